// Peers that go away or stop answering while the driver runs against a
// router: NEXUS restarted, NEXUS or a partner stopped (SIGSTOP). The driver
// must find NEXUS again, lose at most one send time-out per outage, bring
// the peer up to date once it answers again, and keep the router's line and
// the routes going meanwhile: the longest quiet spell on the line and the
// worst route latency are measured and printed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

constexpr int kInitialSource = 2;

// The simulator's "POLL d", with or without a level letter.
LineMatch pollOf(int dest) {
    const std::string text = "POLL " + std::to_string(dest);
    return
        [text](const std::string& line) { return line == text || line.rfind(text + " ", 0) == 0; };
}

// The bus's line for a send that got no reply in time.
const LineMatch kSendTimedOut = contains("no reply within");

class LinkRecovery : public DriverRig {
  protected:
    // A 16 x 16 TVHRCP router on COM 1, every destination on the initial
    // source, with NEXUS and the driver up and the first poll pass done.
    void startAll() {
        install_.writeProfile(kDevice, routerProfile({{1, "TVHRCP", 1, 16}}));
        startRouter("tvhrcp", {"--initial-source", std::to_string(kInitialSource), "--seed", "1",
                               "--dests", "16", "--sources", "16"});
        startNexus();
        startRegisteredDriver();
        ASSERT_TRUE(nexus_->waitForLine(revertiveOf(16, kInitialSource)));
    }

    // The router changes each crosspoint by itself; the driver's polls find them.
    void changeOnRouter(const std::map<int, int>& changes) {
        for (const auto& [dest, source] : changes)
            router_->writeLine("set " + std::to_string(dest) + " " + std::to_string(source));
    }

    // Until the driver has polled the whole range after the changes were made.
    void waitForPollPassAfter(const std::map<int, int>& changes) {
        for (const auto& [dest, source] : changes)
            ASSERT_TRUE(router_->waitForLine(
                startsWith("SET " + std::to_string(dest) + " " + std::to_string(source))));
        ASSERT_TRUE(router_->waitForLine(pollOf(1)));
        ASSERT_TRUE(router_->waitForLine(pollOf(16)));
    }

    // Waits for a 2187 revertive of every destination 1..16, in order, and
    // returns what they carried.
    std::map<int, int> reportOfEveryDestination(Process& nexus) {
        std::map<int, int> reported;
        for (int dest = 1; dest <= 16; ++dest) {
            auto line = nexus.waitForLine(revertiveFor(dest));
            if (!line) break;
            int device = 0, d = 0, s = 0;
            if (std::sscanf(line->c_str() + line->find("RR "), "RR %d %d %d", &device, &d, &s) == 3)
                reported[d] = s;
        }
        return reported;
    }

    // The external client, registered and then stopped.
    Process& stoppedClient() {
        Process& client = startPartner("client");
        client.signal(SIGSTOP);
        return client;
    }

    long timeoutsSoFar() const {
        auto lines = driver_->errorLines();
        return std::count_if(lines.begin(), lines.end(), kSendTimedOut);
    }
};

TEST_F(LinkRecovery, RestartedNexusGetsTheDriverBackWithEveryDestination) {
    startAll();
    Process& oldNexus = *nexus_;
    oldNexus.signal(SIGKILL);  // leaves its socket file and nexus.hwnd behind
    ASSERT_EQ(oldNexus.waitExit(), 128 + SIGKILL);

    // Found while nothing was sent to it; meanwhile the router still changes.
    EXPECT_TRUE(driver_->waitForErrorLine(contains("NEXUS lost")));
    const std::map<int, int> changes{{3, 7}, {12, 9}};
    changeOnRouter(changes);
    waitForPollPassAfter(changes);

    auto previous = std::move(nexus_);
    Process& nexus = startNexus();
    ASSERT_TRUE(nexus.waitForLine(startsWith("REGISTERED device=5")))
        << "the driver did not register with the new NEXUS";
    EXPECT_EQ(reportOfEveryDestination(nexus), talliesOf(kInitialSource, changes));
    EXPECT_TRUE(driver_->waitForErrorLine(contains("NEXUS found again")));

    // And it is NEXUS's driver again: commands and revertives flow.
    nexus.writeLine("RC 5 4 5 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 5 4")));
    EXPECT_TRUE(nexus.waitForLine(revertiveOf(5, 4)));
    stopDriver();
}

TEST_F(LinkRecovery, StoppedPartnerCostsOneTimeoutAndIsRefreshedAfter) {
    startAll();
    Process& client = startPartner("client");
    client.signal(SIGSTOP);

    const std::map<int, int> changes{{2, 5}, {6, 8}, {9, 11}, {14, 3}};
    changeOnRouter(changes);
    for (const auto& [dest, source] : changes)
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(dest, source)))
            << "NEXUS did not get the change of " << dest;
    EXPECT_EQ(timeoutsSoFar(), 1) << "a stopped partner must cost one time-out, not one per "
                                     "message";
    EXPECT_EQ(nexus_->outputMatching(stateReport(5)).size(), 1u) << "the partner's loss";

    client.skipSeenLines();
    client.signal(SIGCONT);
    for (const auto& [dest, source] : talliesOf(kInitialSource, changes))
        ASSERT_TRUE(client.waitForLine(startsWith(partnerTally(dest, source))))
            << "no refresh of destination " << dest;
    EXPECT_TRUE(driver_->waitForErrorLine(contains("answers again")));

    // Back to one message per change.
    router_->writeLine("set 4 13");
    EXPECT_TRUE(client.waitForLine(startsWith(partnerTally(4, 13))));
    EXPECT_EQ(timeoutsSoFar(), 1);
    stopDriver();
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest time between two of the times, or from `from` to the first
// and from the last to `to`.
milliseconds longestGap(Clock::time_point from, const std::vector<Clock::time_point>& times,
                        Clock::time_point to) {
    Clock::duration longest{};
    Clock::time_point previous = from;
    for (Clock::time_point t : times) {
        if (t < from || t > to) continue;
        longest = std::max(longest, t - previous);
        previous = t;
    }
    longest = std::max(longest, to - previous);
    return std::chrono::duration_cast<milliseconds>(longest);
}

// NEXUS is gone, and the external client is stopped: each search for NEXUS
// asks the client's window too, and must not hold the polls up for more
// than a short wait.
TEST_F(LinkRecovery, SearchForNexusPastAStoppedClientKeepsTheLineGoing) {
    startAll();
    Process& client = stoppedClient();
    nexus_->signal(SIGKILL);
    ASSERT_EQ(nexus_->waitExit(), 128 + SIGKILL);
    ASSERT_TRUE(driver_->waitForErrorLine(contains("NEXUS lost")));

    // Searches 0.5, 1.5, 3.5 and 7.5 s after the loss was seen.
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(9));
    const Clock::time_point to = Clock::now();
    const milliseconds quiet = longestGap(from, router_->outputTimes(startsWith("POLL ")), to);
    std::printf(
        "[ measured ] longest quiet spell on the line while NEXUS is searched for: %lld ms\n",
        static_cast<long long>(quiet.count()));
    RecordProperty("quiet_ms", static_cast<int>(quiet.count()));
    EXPECT_LT(quiet, milliseconds(1000)) << "the search held the polls up";

    client.signal(SIGCONT);
    stopDriver();
}

// A stopped partner is probed now and then while routes keep coming: no
// route waits for a probe.
TEST_F(LinkRecovery, RoutesKeepFlowingPastTheProbesOfAStoppedPartner) {
    startAll();
    Process& client = stoppedClient();
    // A change for the client: its send times out once, and it is known silent.
    changeOnRouter({{2, 5}});
    ASSERT_TRUE(driver_->waitForErrorLine(contains("does not answer")));

    // Its probes come 1, 3 and 7 s later; routes go one after another meanwhile.
    std::map<int, int> tallies = talliesOf(kInitialSource, {{2, 5}});
    milliseconds worst{};
    int routes = 0;
    for (const Clock::time_point end = Clock::now() + std::chrono::milliseconds(8500);
         Clock::now() < end; ++routes) {
        const int dest = 1 + routes % 16;
        const int source = tallies[dest] == 7 ? 8 : 7;
        nexus_->skipSeenLines();
        const Clock::time_point sent = Clock::now();
        // A route of the driver's own (2736): NEXUS's commands would go to the client.
        nexus_->writeLine("send 5 2736 " + std::to_string(dest) + " " + std::to_string(source));
        ASSERT_TRUE(nexus_->waitForLine(revertiveOf(dest, source))) << "route " << routes;
        worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - sent));
        tallies[dest] = source;
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::printf("[ measured ] %d routes while a partner is stopped, worst latency %lld ms\n",
                routes, static_cast<long long>(worst.count()));
    RecordProperty("worst_route_ms", static_cast<int>(worst.count()));
    EXPECT_EQ(timeoutsSoFar(), 1) << "a stopped partner must cost one time-out";
    const int last = 1 + (routes - 1) % 16;
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", last, tallies[last])));

    client.signal(SIGCONT);
    stopDriver();
}

TEST_F(LinkRecovery, StoppedNexusCostsOneTimeoutAndGetsEveryDestinationAfter) {
    startAll();
    nexus_->signal(SIGSTOP);
    const std::map<int, int> changes{{1, 4}, {8, 6}, {15, 10}};
    changeOnRouter(changes);
    // The router keeps being polled: each change is seen while NEXUS sleeps.
    waitForPollPassAfter(changes);
    EXPECT_TRUE(driver_->waitForErrorLine(contains("NEXUS window")));

    nexus_->skipSeenLines();
    nexus_->signal(SIGCONT);
    EXPECT_TRUE(driver_->waitForErrorLine(contains("answers again")));
    // What NEXUS got before it stopped is behind us: the report after it
    // comes back is whole.
    EXPECT_TRUE(nexus_->waitForLine(startsWith("OTHER 0 ")));
    EXPECT_EQ(reportOfEveryDestination(*nexus_), talliesOf(kInitialSource, changes));
    EXPECT_EQ(timeoutsSoFar(), 1);
    stopDriver();
}

}  // namespace
}  // namespace e2e
