// A salvo: the control system fires 100 routes at once at a router whose
// protocol waits for each answer (SIMPLE, COX). Every route must reach the
// router, in the order fired, and come back to NEXUS; the time the whole
// salvo takes is measured and printed.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

constexpr int kDests = 120;
constexpr int kSources = 16;
constexpr int kInitialSource = 2;
constexpr int kSalvo = 100;

struct SalvoCase {
    const char* name;
    const char* profileWord;
    const char* simulatorName;
};

// Route k of the salvo: destinations spread over the router, never two the
// same, each to a source other than the one it holds.
int salvoDest(int k) {
    return k * 37 % kDests + 1;
}
int salvoSource(int k) {
    return 3 + k % 13;
}

class Salvo : public DriverRig, public ::testing::WithParamInterface<SalvoCase> {};

TEST_P(Salvo, EveryRouteReachesTheRouterInOrder) {
    const SalvoCase& c = GetParam();
    install_.writeProfile(kDevice,
                          routerProfile({{1, c.profileWord, 1, kDests}}, {}, kSources, kDests));
    startRouter(c.simulatorName,
                {"--initial-source", std::to_string(kInitialSource), "--seed", "1", "--dests",
                 std::to_string(kDests), "--sources", std::to_string(kSources)});
    startNexus();
    startRegisteredDriver();
    // The first poll pass is over: what follows is the salvo and the steady polls.
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(kDests, kInitialSource)));
    router_->skipSeenLines();
    nexus_->skipSeenLines();

    std::vector<std::string> routes;
    std::map<int, int> expected;
    for (int dest = 1; dest <= kDests; ++dest) expected[dest] = kInitialSource;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kSalvo; ++k) {
        nexus_->writeLine("RC 5 " + std::to_string(salvoSource(k)) + " " +
                          std::to_string(salvoDest(k)) + " ',---' 1");
        routes.push_back("ROUTE " + std::to_string(salvoDest(k)) + " " +
                         std::to_string(salvoSource(k)));
        expected[salvoDest(k)] = salvoSource(k);
    }
    bool whole = true;
    for (int k = 0; k < kSalvo && whole; ++k)
        whole = nexus_->waitForLine(revertiveOf(salvoDest(k), salvoSource(k))).has_value();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(whole) << "not every route of the salvo came back to NEXUS";
    std::printf("[ measured ] %s salvo of %d routes: %lld ms\n", c.name, kSalvo,
                static_cast<long long>(took.count()));
    RecordProperty("salvo_ms", static_cast<int>(took.count()));

    // The router's own account, once its last line has been read.
    EXPECT_TRUE(router_->waitForLine(startsWith(routes.back())));
    EXPECT_EQ(router_->outputMatching(startsWith("ROUTE ")), routes);
    EXPECT_EQ(polledTallies(kDests), expected);
    EXPECT_FALSE(driver_->waitForErrorLine(contains("refused"), std::chrono::milliseconds(0)));
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(Protocols, Salvo,
                         ::testing::Values(SalvoCase{"Simple", "SIMPLE", "simple"},
                                           SalvoCase{"Cox", "COX", "cox"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace e2e
