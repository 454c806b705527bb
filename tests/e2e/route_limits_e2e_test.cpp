// Routes whose numbers the router's wire cannot carry, between real
// processes: with RevertiveMode DRIVER the control system is shown what the
// router holds, the router is sent nothing, and the operator reads why.
#include <string>
#include <vector>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

class RouteLimits : public DriverRig {
  protected:
    // A 200 x 16 device in RevertiveMode DRIVER (ParkSource 0) against a
    // router whose crosspoints all hold source 2.
    void startAll(const std::string& word, const std::string& simulator,
                  const std::vector<std::string>& routerArgs = {}) {
        install_.writeProfile(
            kDevice, routerProfile({{1, word, 1, 16}},
                                   {{"RevertiveMode", "DRIVER"}, {"ParkSource", "0"}}, 200, 16));
        std::vector<std::string> args{"--initial-source", "2"};
        args.insert(args.end(), routerArgs.begin(), routerArgs.end());
        startRouter(simulator, args);
        startNexus();
        startRegisteredDriver();
        // The first poll pass has reported every destination and enabled commands.
        ASSERT_TRUE(nexus_->waitForLine(revertiveOf(16, 2)));
        nexus_->skipSeenLines();
    }

    // A route the router can take, sent after the one under test: once it
    // has reached the router, whatever the first one sent is there too.
    void routeSentinel() {
        nexus_->writeLine("RC 5 4 5 ',---' 1");
        EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 5 4")));
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, 4)));
    }

    // The router took no route to dest and rejected nothing.
    void expectNothingOnTheWireFor(int dest) {
        EXPECT_EQ(router_->outputMatching(startsWith("ROUTE " + std::to_string(dest) + " ")),
                  std::vector<std::string>{});
        EXPECT_EQ(router_->outputMatching(startsWith("BAD ")), std::vector<std::string>{});
    }
};

TEST_F(RouteLimits, SonySourceBeyondSevenBitsShowsWhatTheRouterHolds) {
    startAll("SONY", "sony");
    nexus_->writeLine("RC 5 130 3 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, 2)));
    routeSentinel();

    EXPECT_EQ(nexus_->outputMatching(revertiveOf(3, 130)), std::vector<std::string>{});
    expectNothingOnTheWireFor(3);
    EXPECT_TRUE(driver_->waitForErrorLine(contains(
        "Route 130 to 3 on device 5 refused by SONY: source 130 is outside 0..127 on the wire")));
    EXPECT_EQ(polledTallies(), talliesOf(2, {{5, 4}}));
    stopDriver();
}

// Park with ParkSource 0 would go out as source offset -1, which the wire
// wraps to source 1024: a router that large would connect it.
TEST_F(RouteLimits, ProbelParkWithParkSourceZeroNeverReachesTheRouter) {
    startAll("PROBEL", "probel", {"--sources", "1024"});
    nexus_->writeLine("RC 5 0 1 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(1, 2)));
    routeSentinel();

    EXPECT_EQ(nexus_->outputMatching(revertiveOf(1, 0)), std::vector<std::string>{});
    EXPECT_EQ(nexus_->outputMatching(revertiveOf(1, 1024)), std::vector<std::string>{});
    expectNothingOnTheWireFor(1);
    EXPECT_TRUE(driver_->waitForErrorLine(contains(
        "Route 0 to 1 on device 5 refused by PROBEL: source 0 is outside 1..1024 on the wire")));
    EXPECT_EQ(polledTallies(), talliesOf(2, {{5, 4}}));
    stopDriver();
}

}  // namespace
}  // namespace e2e
