// Peers that stop answering or go away: each costs one send, is probed with a
// growing delay, and gets every destination once it answers; NEXUS gone is
// looked for again and registered with while the router is still polled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/revertives.h"
#include "core/startup.h"
#include "tests/core/link_fixture.h"

using namespace kora;
using namespace kora::test;

namespace {

constexpr Hwnd kNewNexus = 0x700;

// Messages of one number that went to one window.
size_t sentTo(const FakeLink& link, Hwnd to, uint32_t msg) {
    size_t n = 0;
    for (const SentMessage& m : link.sent)
        if (m.to == to && m.msg == msg) ++n;
    return n;
}

// The 2742 tallies a partner got, as "dest:value".
std::vector<std::string> partnerTallies(const FakeLink& link, Hwnd partner) {
    std::vector<std::string> out;
    for (const SentMessage& m : link.to(kMsgPartnerTally))
        if (m.to == partner)
            out.push_back(std::to_string(m.lParam & 0xFFFF) + ":" +
                          std::to_string(static_cast<int16_t>((m.lParam >> 16) & 0xFFFF)));
    return out;
}

std::vector<std::string> everyTally(const DeviceState& st) {
    std::vector<std::string> out;
    for (int n = 1; n <= st.destCount; ++n)
        out.push_back(std::to_string(n) + ":" + std::to_string(st.tally[n]));
    return out;
}

struct WatchBench : LinkBench {
    WatchBench() {
        for (int n = 1; n <= st.destCount; ++n) st.tally[n] = n;
        st.deviceName = "Studio";
        st.versionText = "1.0";
    }
    // The router reports a new source on a destination.
    void routerChanges(int dest, int source) {
        st.tally[dest] = source;
        revertiveReport(d, dest, dest, kPollReply, 0);
    }
    size_t probesOf(Hwnd window) const { return sentTo(fx.link, window, kWmNull); }
    int faults(LogLevel level, const std::string& text) const {
        return fx.debug.faultCount(level, text);
    }
};

struct PeerWatch : ::testing::Test, WatchBench {};

// ---- partners ----

TEST_F(PeerWatch, PartnerThatStopsAnsweringCostsOneSendAndNexusComesFirst) {
    const struct {
        const char* name;
        uint32_t registration;
        Hwnd window;
    } cases[] = {
        {"external client", kMsgClientRegisterDll, kClientWindow},
        {"external client by WM_COPYDATA", kMsgClientRegisterWm, kClientWindow},
        {"external driver", kMsgDriverRegister, kDriverWindow},
    };
    for (const auto& c : cases) {
        WatchBench t;
        t.send(c.registration, c.window, t.st.deviceNumber);
        t.fx.link.hungWindows.insert(c.window);
        t.fx.link.sent.clear();
        for (int dest = 1; dest <= 4; ++dest) t.routerChanges(dest, 7);

        EXPECT_EQ(sentTo(t.fx.link, c.window, kMsgPartnerTally), 1u) << c.name;
        EXPECT_EQ(t.nexusTexts(kMsgPollReply),
                  (std::vector<std::string>{"RR 005 001 007", "RR 005 002 007", "RR 005 003 007",
                                            "RR 005 004 007"}))
            << c.name;
        // NEXUS had its revertive before the partner's send could hold it up.
        ASSERT_FALSE(t.fx.link.sent.empty());
        EXPECT_EQ(t.fx.link.sent.front().msg, kMsgPollReply) << c.name;
        EXPECT_EQ(t.faults(LogLevel::kWarning, "does not answer"), 1) << c.name;
        EXPECT_EQ(t.stateReports(), std::vector<int64_t>{5}) << c.name << ": partner lost";
    }
}

// The first probe after 1 s, then each delay doubled up to 10 s.
TEST_F(PeerWatch, ProbesOfASilentPeerComeLessOftenUpToTenSeconds) {
    registerClient();
    fx.link.hungWindows.insert(kClientWindow);
    routerChanges(1, 3);
    const struct {
        uint64_t atMs;
        size_t probes;
    } steps[] = {{999, 0},   {1000, 1},  {2999, 1},  {3000, 2}, {7000, 3},
                 {15000, 4}, {24999, 4}, {25000, 5}, {35000, 6}};
    uint64_t clock = 0;
    for (const auto& step : steps) {
        fx.host.advance(step.atMs - clock);
        clock = step.atMs;
        EXPECT_EQ(probesOf(kClientWindow), step.probes) << "at " << step.atMs << " ms";
    }
    EXPECT_EQ(sentTo(fx.link, kClientWindow, kMsgPartnerTally), 1u);
}

TEST_F(PeerWatch, PartnerThatAnswersAProbeAgainGetsEveryDestination) {
    registerClient();
    fx.link.hungWindows.insert(kClientWindow);
    routerChanges(2, 5);
    routerChanges(6, 1);
    fx.link.hungWindows.clear();
    fx.link.sent.clear();

    fx.host.advance(1000);
    EXPECT_EQ(probesOf(kClientWindow), 1u);
    EXPECT_EQ(partnerTallies(fx.link, kClientWindow), everyTally(st));
    EXPECT_EQ(faults(LogLevel::kInfo, "External client window 00000400 answers again"), 1);
    // One message per change again.
    routerChanges(3, 4);
    EXPECT_EQ(partnerTallies(fx.link, kClientWindow).back(), "3:4");
}

// A stopped partner costs one send time-out; its probes after that wait for
// nothing on the driver's thread, and a reply that comes later is taken.
TEST_F(PeerWatch, ProbesOfAStoppedPartnerNeverHoldTheDriverUp) {
    registerClient();
    fx.link.hungWindows.insert(kClientWindow);
    routerChanges(1, 3);
    EXPECT_EQ(fx.link.waits, std::vector<uint32_t>{FakeLink::kSendTimeoutMs});
    fx.link.waits.clear();

    fx.host.advance(36000);  // probes at 1, 3, 7, 15, 25 and 35 s, none answered
    EXPECT_EQ(probesOf(kClientWindow), 6u);
    EXPECT_TRUE(fx.link.waits.empty()) << "a probe must not wait on the driver's thread";
    EXPECT_TRUE(fx.link.probes.empty()) << "each probe is ended once its time is over";

    fx.host.advance(45000 - 36000);  // the seventh goes out; the partner wakes and replies
    fx.link.hungWindows.clear();
    EXPECT_EQ(probesOf(kClientWindow), 7u);
    EXPECT_EQ(faults(LogLevel::kInfo, "answers again"), 0);
    fx.link.sent.clear();
    fx.host.advance(kPeerWatchTickMs);
    EXPECT_EQ(faults(LogLevel::kInfo, "External client window 00000400 answers again"), 1);
    EXPECT_EQ(partnerTallies(fx.link, kClientWindow), everyTally(st));
    EXPECT_TRUE(fx.link.waits.empty());
}

TEST_F(PeerWatch, MessageFromASilentPeerShowsItLives) {
    registerDriver();
    fx.link.hungWindows.insert(kDriverWindow);
    routerChanges(2, 5);
    fx.link.hungWindows.clear();
    fx.link.sent.clear();

    MessageData from;
    from.from = kDriverWindow;
    windowProc(d, kMsgTallyQuery, 2, 0, from);
    EXPECT_EQ(sentTo(fx.link, kDriverWindow, kMsgTallyAnswer), 1u) << "no longer skipped";
    EXPECT_TRUE(partnerTallies(fx.link, kDriverWindow).empty()) << "not inside its send";
    fx.host.advance(kPeerWatchTickMs);
    EXPECT_EQ(partnerTallies(fx.link, kDriverWindow), everyTally(st));
    EXPECT_EQ(probesOf(kDriverWindow), 0u);
}

// The commands NEXUS passes to a client that does not answer are skipped:
// the operator is told once per outage, and how many when it ends.
TEST_F(PeerWatch, CommandsSkippedForASilentClientAreToldAndCounted) {
    registerClient();
    auto passCommands = [this](int n) {
        for (int i = 0; i < n; ++i) sendText(kMsgClientCommand, "RC 5 3 1 ',---' 0");
        fx.host.runPosted();
    };
    const std::string outage =
        "External client window 00000400 does not answer: commands NEXUS passes to it are "
        "skipped until it answers again";
    fx.link.hungWindows.insert(kClientWindow);
    passCommands(3);
    EXPECT_EQ(faults(LogLevel::kWarning, outage), 1);
    EXPECT_TRUE(nexusTexts(kMsgPollReply).empty()) << "not run here either";
    EXPECT_EQ(st.tally[1], 1);

    fx.link.hungWindows.clear();
    fx.host.advance(1000);  // the probe finds it answering
    EXPECT_EQ(faults(LogLevel::kWarning,
                     "External client window 00000400 answers again: 3 commands NEXUS passed to "
                     "it were skipped while it did not answer"),
              1);
    passCommands(1);
    EXPECT_EQ(sentTo(fx.link, kClientWindow, kMsgClientRoute), 2u) << "taken again";

    // The next outage is told again; a client that goes away ends it too.
    fx.host.advance(FaultLimiter::kDefaultWindowMs);
    fx.link.hungWindows.insert(kClientWindow);
    passCommands(1);
    EXPECT_EQ(faults(LogLevel::kWarning, outage), 2);
    fx.link.hungWindows.clear();
    fx.link.deadWindows[kClientWindow] = true;
    fx.host.advance(kPeerWatchTickMs);
    passCommands(1);
    EXPECT_EQ(st.externalClient, 0u);
    EXPECT_EQ(faults(LogLevel::kWarning,
                     "External client window 00000400 is forgotten: 1 command NEXUS passed to it "
                     "was skipped while it did not answer"),
              1);
    EXPECT_EQ(faults(LogLevel::kWarning, "commands NEXUS passes to it are skipped"), 2);
}

// ---- NEXUS that does not answer ----

TEST_F(PeerWatch, NexusThatStopsAnsweringCostsOneSendAndGetsEveryDestinationBack) {
    registerClient();
    showRedundancyMode(d, kModeTxRx);
    fx.link.hungWindows.insert(kNexusWindow);
    fx.link.sent.clear();
    revertiveReport(d, 1, st.destCount, kPollReply, 0);

    EXPECT_EQ(sentTo(fx.link, kNexusWindow, kMsgPollReply), 1u);
    EXPECT_EQ(partnerTallies(fx.link, kClientWindow), everyTally(st)) << "partners still served";
    EXPECT_EQ(faults(LogLevel::kWarning, "NEXUS window 00000100 does not answer"), 1);
    EXPECT_EQ(d.title, "VXR_005 - TXRX - v1.0 - \" Studio \" - NEXUS not answering");

    routerChanges(4, 2);
    fx.link.hungWindows.clear();
    fx.link.sent.clear();
    fx.host.advance(1000);
    EXPECT_EQ(probesOf(kNexusWindow), 1u);
    EXPECT_EQ(nexusTexts(kMsgPollReply).size(), static_cast<size_t>(st.destCount));
    EXPECT_EQ(nexusTexts(kMsgPollReply)[3], "RR 005 004 002");
    EXPECT_EQ(faults(LogLevel::kInfo, "NEXUS window 00000100 answers again"), 1);
    EXPECT_EQ(d.title, "VXR_005 - TXRX - v1.0 - \" Studio \"");
    EXPECT_TRUE(fx.link.to(kMsgRegister).empty()) << "it still knows the driver";
}

// ---- NEXUS gone ----

// A driver whose NEXUS goes away; a new one answers the search once it is up.
struct GoneBench : WatchBench {
    bool newNexusUp = false;
    int64_t registrationAnswer = 0;
    int registeredHooks = 0;

    GoneBench() {
        d.hooks.registered = [this] { ++registeredHooks; };
        fx.link.answer = [this](const SentMessage& m) -> int64_t {
            if (m.msg == kMsgWorkstation) return 21;
            if (m.msg == kMsgRegister) return registrationAnswer;
            return 1;
        };
        fx.link.onBroadcast = [this](Hwnd, uint32_t msg, uint64_t, int64_t) {
            if (newNexusUp && msg == kMsgFindNexus) windowProc(d, kMsgNexusHere, kNewNexus, 0);
        };
        fx.host.startTimer(kTimerPoll, 200);
    }
    size_t searches() const { return fx.link.to(kMsgFindNexus).size(); }
    void nexusDies() { fx.link.deadWindows[kNexusWindow] = true; }
};

struct NexusGone : ::testing::Test, GoneBench {};

TEST_F(NexusGone, SendThatFindsItGoneStartsASearchWithGrowingDelay) {
    showRedundancyMode(d, kModeTxRx);
    nexusDies();
    routerChanges(1, 4);
    routerChanges(2, 4);
    EXPECT_EQ(sentTo(fx.link, kNexusWindow, kMsgPollReply), 1u) << "the gone window is skipped";
    EXPECT_EQ(faults(LogLevel::kWarning, "NEXUS lost: its window 00000100 is gone"), 1);
    EXPECT_EQ(d.title, "VXR_005 - TXRX - v1.0 - \" Studio \" - NEXUS lost, searching");

    // 0.5 s, then each delay doubled up to 10 s; the router is polled all along.
    const struct {
        uint64_t atMs;
        size_t searches;
    } steps[] = {{499, 0},   {500, 1},   {1500, 2},  {3500, 3}, {7500, 4},
                 {15500, 5}, {25499, 5}, {25500, 6}, {35500, 7}};
    uint64_t clock = 0;
    for (const auto& step : steps) {
        fx.host.advance(step.atMs - clock);
        clock = step.atMs;
        EXPECT_EQ(searches(), step.searches) << "at " << step.atMs << " ms";
    }
    EXPECT_EQ(fx.ports.polls, 35500 / 200);
    EXPECT_TRUE(fx.link.to(kMsgRegister).empty());
}

TEST_F(NexusGone, NewNexusGetsTheRegistrationTheStateAndEveryDestination) {
    const struct {
        int32_t state;
        int64_t modeReported;
        const char* title;
    } cases[] = {
        {kTxRx, kModeTxRx, "VXR_005 - TXRX - v1.0 - \" Studio \""},
        {kRxOnly, kModeRxOnly, "VXR_005 - RxOnly - v1.0 - \" Studio \""},
    };
    for (const auto& c : cases) {
        GoneBench t;
        t.st.redundancy = c.state;
        startPeerWatch(t.d);
        t.nexusDies();
        t.fx.host.advance(kLivenessCheckMs);
        t.routerChanges(5, 9);
        t.newNexusUp = true;
        t.fx.link.sent.clear();
        t.fx.host.advance(kFirstSearchDelayMs);

        EXPECT_EQ(t.st.nexus, kNewNexus);
        EXPECT_EQ(sentTo(t.fx.link, kNewNexus, kMsgRegister), 1u);
        EXPECT_EQ(t.st.localWorkstation, 21);
        EXPECT_EQ(t.st.redundancy, c.state);
        EXPECT_EQ(t.stateReports(), std::vector<int64_t>{c.modeReported});
        EXPECT_EQ(t.fx.link.vxrHwnd[5], kMainWindow);
        EXPECT_EQ(t.registeredHooks, 1);
        const auto revertives = t.nexusTexts(kMsgPollReply);
        EXPECT_EQ(revertives.size(), c.state == kTxRx ? 8u : 0u) << "RxOnly reports nothing";
        if (c.state == kTxRx) {
            EXPECT_EQ(revertives[4], "RR 005 005 009");
        }
        EXPECT_EQ(sentTo(t.fx.link, kNexusWindow, kMsgPollReply), 0u);
        EXPECT_EQ(t.faults(LogLevel::kInfo, "NEXUS found again: window 00000700"), 1);
        EXPECT_EQ(t.d.title, c.title);

        // No search while it answers; its window is checked now and then instead.
        t.fx.host.advance(60000);
        EXPECT_EQ(t.searches(), 1u);
    }
}

// A new NEXUS writes the handle file as it starts: the driver need not wait
// for the next search, however long the delay has grown.
TEST_F(NexusGone, WindowNewInTheHandleFileIsTriedAtOnce) {
    fx.link.depot = kNexusWindow;  // still names the window that went
    fx.link.answer = [](const SentMessage& m) -> int64_t {
        if (m.msg == kMsgDepotCheck) return m.to == kNewNexus ? 43690 : 0;
        return m.msg == kMsgWorkstation ? 21 : 0;
    };
    nexusDies();
    routerChanges(1, 2);
    fx.host.advance(20000);
    const size_t searchesSoFar = searches();
    EXPECT_EQ(sentTo(fx.link, kNexusWindow, kMsgDepotCheck), searchesSoFar)
        << "the stale file costs only the searches";

    fx.link.depot = kNewNexus;
    fx.host.advance(kPeerWatchTickMs);
    EXPECT_EQ(st.nexus, kNewNexus);
    EXPECT_EQ(sentTo(fx.link, kNewNexus, kMsgRegister), 1u);
    EXPECT_EQ(searches(), searchesSoFar) << "found by the file, no broadcast";
}

// The search asks every window at once with the short limit: a window that
// does not reply costs that limit once a round, not the send time-out twice,
// and a peer known to be silent is not asked at all.
TEST_F(NexusGone, SearchWaitsOneShortLimitAtMostAndLeavesSilentPeersOut) {
    constexpr Hwnd kStranger = 0x500;
    const struct {
        const char* name;
        bool strangerHung, clientSilent;
        size_t waitsPerSearch;
    } cases[] = {
        {"a window nobody knows is hung", true, false, 1},
        {"the external client is stopped and known silent", false, true, 0},
        {"every window answers", false, false, 0},
    };
    for (const auto& c : cases) {
        GoneBench t;
        t.fx.link.depot = kNexusWindow;  // the handle file still names the window that went
        t.fx.link.desktop = {kStranger, kClientWindow};
        t.registerClient();
        if (c.clientSilent) {
            t.fx.link.hungWindows.insert(kClientWindow);
            t.routerChanges(2, 6);
        }
        if (c.strangerHung) t.fx.link.hungWindows.insert(kStranger);
        t.nexusDies();
        t.routerChanges(1, 4);
        t.fx.link.waits.clear();

        t.fx.host.advance(26000);
        ASSERT_EQ(t.searches(), 6u) << c.name;
        EXPECT_EQ(t.fx.link.waits,
                  std::vector<uint32_t>(c.waitsPerSearch * t.searches(), kSearchReplyMs))
            << c.name;
        // Each round's second broadcast leaves out what the first found silent.
        for (size_t i = 0; i < t.fx.link.skipped.size(); ++i) {
            std::vector<Hwnd> expected;
            if (c.clientSilent) expected.push_back(kClientWindow);
            if (c.strangerHung && i % 2 == 1) expected.push_back(kStranger);
            EXPECT_EQ(t.fx.link.skipped[i], expected) << c.name << ", broadcast " << i;
        }
        EXPECT_EQ(t.fx.link.skipped.size(), 2 * t.searches()) << c.name;
    }
}

// The handle file is read on every tick while NEXUS is lost; a window it
// names is tried once, and the window that went not at all, so the search
// keeps its growing delay.
TEST_F(NexusGone, HandleFileTriesAWindowOnceNotEveryTick) {
    constexpr Hwnd kStranger = 0x500;  // answers, but is not NEXUS
    const struct {
        const char* name;
        Hwnd named;
        std::vector<uint64_t> searchTimes;  // ms after NEXUS was lost
    } cases[] = {
        {"names the window that went", kNexusWindow, {500, 1500, 3500}},
        {"names a new window that fails the check", kStranger, {250, 1250, 3250}},
    };
    for (const auto& c : cases) {
        GoneBench t;
        t.fx.link.depot = c.named;
        t.nexusDies();
        t.routerChanges(1, 4);
        std::vector<uint64_t> searchTimes;
        for (uint64_t at = kPeerWatchTickMs; at <= 5000; at += kPeerWatchTickMs) {
            const size_t before = t.searches();
            t.fx.host.advance(kPeerWatchTickMs);
            if (t.searches() != before) searchTimes.push_back(at);
        }
        EXPECT_EQ(searchTimes, c.searchTimes) << c.name;
        EXPECT_EQ(sentTo(t.fx.link, c.named, kMsgDepotCheck), c.searchTimes.size()) << c.name;
        EXPECT_EQ(t.st.nexus, kNexusWindow) << c.name << ": still the window that went";
    }
}

TEST_F(NexusGone, GoneWindowIsNoticedWhileNothingIsSent) {
    startPeerWatch(d);
    nexusDies();
    fx.host.advance(kLivenessCheckMs - 1);
    EXPECT_EQ(faults(LogLevel::kWarning, "NEXUS lost"), 0);
    fx.host.advance(1);
    EXPECT_EQ(faults(LogLevel::kWarning, "NEXUS lost"), 1);
    newNexusUp = true;
    fx.host.advance(kFirstSearchDelayMs);
    EXPECT_EQ(st.nexus, kNewNexus);
    EXPECT_EQ(nexusTexts(kMsgPollReply).size(), 8u);
}

TEST_F(NexusGone, RefusedRegistrationIsLoggedAndTriedAgain) {
    nexusDies();
    routerChanges(1, 2);
    newNexusUp = true;
    registrationAnswer = 2;
    fx.host.advance(500);
    EXPECT_EQ(faults(LogLevel::kError,
                     "NEXUS window 00000700 refused to register device 5: Request refused - A "
                     "driver has already registered this Id"),
              1);
    EXPECT_EQ(sentTo(fx.link, kNewNexus, kMsgPollReply), 0u) << "nothing goes to a NEXUS that "
                                                                "refused";
    EXPECT_FALSE(fx.host.quitCalled) << "the driver runs on";

    registrationAnswer = 0;
    fx.host.advance(1000);
    EXPECT_EQ(sentTo(fx.link, kNewNexus, kMsgRegister), 2u);
    EXPECT_EQ(faults(LogLevel::kInfo, "NEXUS found again"), 1);
}

TEST_F(NexusGone, NexusThatStopsAnsweringAndThenGoesIsLookedFor) {
    fx.link.hungWindows.insert(kNexusWindow);
    routerChanges(1, 2);
    fx.link.hungWindows.clear();
    nexusDies();
    fx.host.advance(1000);  // the probe finds the window gone
    EXPECT_EQ(faults(LogLevel::kWarning, "NEXUS lost"), 1);
    newNexusUp = true;
    fx.host.advance(kFirstSearchDelayMs);
    EXPECT_EQ(st.nexus, kNewNexus);
}

TEST_F(PeerWatch, ShutdownStopsTheWatch) {
    startPeerWatch(d);
    EXPECT_TRUE(fx.host.timerRunning(kTimerPeerWatch));
    shutdown(d);
    EXPECT_FALSE(fx.host.timerRunning(kTimerPeerWatch));
}

}  // namespace
