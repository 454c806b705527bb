// Peers that go away or stop answering while the driver runs against a
// router: NEXUS restarted, NEXUS or a partner stopped (SIGSTOP). The driver
// must find NEXUS again, lose at most one send time-out per outage, and
// bring the peer up to date once it answers again.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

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
