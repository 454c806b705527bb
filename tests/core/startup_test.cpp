/*
 * Tests the driver's start-up sequence, its timers, its menu commands and its shutdown against a
 * fake host. StartBench builds on LinkBench. RecordingServices and the fixture's port and link
 * hooks all append to one shared journal, so a test can compare the exact order of start-up steps
 * and messages. The link's answer function plays the other side: it decides which handle answers
 * the depot check and what the registration returns. Start-up tests go through StartBench::start,
 * while the timer, menu and shutdown tests build the panel with createPanelCore and step the fake
 * clock with fx.host.advance. Table cases each build a fresh bench, so no state carries between
 * cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/revertives.h"
#include "core/startup.h"
#include "tests/core/link_fixture.h"

using namespace kora;
using namespace kora::test;

namespace {

// Start-up services that apply a chosen profile and write every call to a journal.
class RecordingServices : public StartupServices {
  public:
    // Keeps only a reference, so the journal must be constructed first and outlive these services;
    // StartBench guarantees this by declaring journal before services.
    explicit RecordingServices(std::vector<std::string>& journal) : journal_(journal) {}

    // On a refused profile it returns before touching the state, so no sizes are set. Otherwise it
    // gives an 8-by-8 router with every access entry set to 1, the sizes the later poll-reply
    // counts depend on.
    bool loadDeviceProfile(Driver& d) override {
        journal_.push_back("profile");
        if (!profileOk) return false;
        d.state.settings = settings;
        d.state.sourceCount = 8;
        d.state.destCount = 8;
        d.state.access.fill(1);
        return true;
    }
    // Seeds one tally and one virtual route. With firstVirtual 7 in RunsInOrder, destination 8's
    // virtual route of 4 is what makes its poll reply read "RR 005 008 004".
    void loadTallyFiles(Driver& d) override {
        journal_.push_back("tally files");
        d.state.tally[1] = 3;
        d.state.virtualRoute[8] = 4;
    }
    bool startCompanion() override {
        journal_.push_back("companion");
        return companionStarts;
    }
    void createPanel(Driver&) override { journal_.push_back("panel"); }

    // Public knobs that a test sets before calling start(); they are read only when the driver
    // calls back into these services.
    Settings settings;
    bool profileOk = true;
    bool companionStarts = true;

  private:
    std::vector<std::string>& journal_;
};

// A driver about to start, with a NEXUS that answers and a journal of what happens.
struct StartBench : LinkBench {
    // Must stay declared above services, whose constructor binds a reference to it.
    std::vector<std::string> journal;
    RecordingServices services{journal};
    // The only handle whose depot check gets a nonzero reply. Setting it to 0 matches no handle,
    // so the search for the other window fails.
    Hwnd nexusFound = kNexusWindow;
    // Returned to the registration message. 0 leads to kTxRx in RunsInOrder, while 2 is treated as
    // a refusal in FailedStepsEndTheStartThere.
    int64_t registrationAnswer = 0;
    // Sampled at the moment the registration message is sent, to prove the panel's poll timer was
    // started earlier.
    bool pollTimerAtRegistration = false;

    StartBench() {
        // Wipes whatever LinkBench preset, so anything the tests see in st must come from start-up
        // itself.
        st = DeviceState{};  // nothing known before start-up
        fx.link.depot = kNexusWindow;
        // Port calls such as openAllPorts, closeAllPorts and protocols enter the same journal as
        // the services' calls, interleaved in call order.
        fx.ports.onCall = [this](const std::string& call) { journal.push_back(call); };
        // Every sent message is journalled as "msg " plus its number, so the expected journals
        // compare message numbers only.
        fx.link.answer = [this](const SentMessage& m) -> int64_t {
            journal.push_back("msg " + std::to_string(m.msg));
            switch (m.msg) {
                case kMsgDepotCheck:
                    return m.to == nexusFound ? 43690 : 0;
                case kMsgWorkstation:
                    // This reply becomes st.localWorkstation, checked as 12 in RunsInOrder.
                    return 12;
                case kMsgRegister:
                    pollTimerAtRegistration = fx.host.timerRunning(kTimerPoll);
                    return registrationAnswer;
                default:
                    // Any other message is answered with 1.
                    return 1;
            }
        };
    }
    // Device 5 by default, which appears as "005" in texts and as key 5 of fx.link.vxrHwnd.
    bool start(int32_t device = 5) { return startDriver(d, services, device, kMainWindow); }
};

// Mixes the gtest base into StartBench so TEST_F bodies reach the bench's members directly.
struct Startup : ::testing::Test, StartBench {};

TEST(StartupCommandLine, DeviceNumberReadAsAtoi) {
    struct Case {
        const char* line;
        int32_t device;
    };
    // The cases follow atoi: leading spaces are skipped, trailing text is ignored, a sign is kept,
    // text with no number gives 0, and a null line also gives 0.
    const Case cases[] = {{"12abc", 12}, {"", 0}, {"  7", 7}, {"-3", -3}, {"abc", 0}, {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(deviceFromCommandLine(c.line), c.device) << (c.line ? c.line : "(null)");

    // Only argv[1] is parsed; with argc 1 the device is 0, which start-up then rejects.
    const char* withArg[] = {"vxr", "12abc"};
    const char* bare[] = {"vxr"};
    EXPECT_EQ(deviceFromArguments(2, withArg), 12);
    EXPECT_EQ(deviceFromArguments(1, bare), 0);
}

TEST_F(Startup, InvalidDeviceNumberStopsBeforeAnything) {
    // 0, 1000 and -5 are all rejected, while the default 5 passes elsewhere; each value gets a
    // fresh bench so the message box count starts at zero.
    for (int32_t device : {0, 1000, -5}) {
        StartBench t;
        EXPECT_FALSE(t.start(device));
        ASSERT_EQ(t.fx.boxes.shown.size(), 1u);
        EXPECT_EQ(t.fx.boxes.shown[0].caption, "! Error !");
        EXPECT_EQ(t.fx.boxes.shown[0].text,
                  "The driver Id supplied as a command line parameter is either missing or "
                  "invalid!");
        // An empty journal shows that no service, port or message was touched before the
        // rejection.
        EXPECT_TRUE(t.journal.empty()) << device;
        EXPECT_TRUE(t.fx.host.quitCalled);
        EXPECT_EQ(t.fx.host.exitCode, 1);
    }
}

TEST_F(Startup, RunsInOrder) {
    // firstVirtual 7 produces the two poll replies, fwdBuffDelay 500 starts the forward-buffer
    // timer, and debugMode 1 enables the "running" debug line.
    services.settings.firstVirtual = 7;
    services.settings.fwdBuffDelay = 500;
    services.settings.debugMode = 1;
    ASSERT_TRUE(start());

    // The profile loads before the ports open, the tally files load only after the two link
    // messages, the panel is created before protocols and registration, and the companion starts
    // last.
    const std::vector<std::string> expected = {
        "profile",   "openAllPorts", "msg 49552", "msg 2119", "tally files", "panel",
        "protocols", "msg 2193",     "msg 2187",  "msg 2187", "companion",
    };
    EXPECT_EQ(journal, expected);
    EXPECT_TRUE(pollTimerAtRegistration) << "the panel's timers run before registration";
    EXPECT_EQ(st.nexus, kNexusWindow);
    EXPECT_EQ(st.localWorkstation, 12);
    EXPECT_EQ(st.redundancy, kTxRx);
    EXPECT_EQ(fx.link.vxrHwnd.at(5), kMainWindow);
    EXPECT_TRUE(fx.host.timerRunning(kTimerForwardBuffer));
    EXPECT_EQ(fx.link.texts(kMsgPollReply),
              (std::vector<std::string>{"RR 005 007 000", "RR 005 008 004"}));
    EXPECT_TRUE(fx.debug.contains("<VX>-005 VXR 1 - VXR running... "));
    // After a successful start, menu items 902, 905, 906 and 907 are expected to be grayed.
    EXPECT_TRUE(fx.panel.menu(906).grayed && fx.panel.menu(905).grayed &&
                fx.panel.menu(907).grayed && fx.panel.menu(902).grayed);
    EXPECT_FALSE(fx.host.quitCalled);
}

// Each failure ends the journal with closeAllPorts and quits with code 1. Only the refused
// registration, which got past the tally files, saves the index and lock files, once each; neither
// the poll timer nor the save timer is left running.
TEST_F(Startup, FailedStepsEndTheStartThere) {
    struct Case {
        const char* name;
        bool profileOk;
        Hwnd nexus;
        int64_t registration;
        std::vector<std::string> journal;
        int indexSaves;
    };
    const Case cases[] = {
        {"profile without sizes", false, kNexusWindow, 0, {"profile", "closeAllPorts"}, 0},
        {"no NEXUS", true, 0, 0, {"profile", "openAllPorts", "msg 49552", "closeAllPorts"}, 0},
        {"registration refused",
         true,
         kNexusWindow,
         2,
         {"profile", "openAllPorts", "msg 49552", "msg 2119", "tally files", "panel", "protocols",
          "msg 2193", "msg 2186", "closeAllPorts"},
         1},
    };
    for (const Case& c : cases) {
        StartBench t;
        t.services.profileOk = c.profileOk;
        t.nexusFound = c.nexus;  // 0: the depot's handle does not answer, nor does anyone
        t.registrationAnswer = c.registration;
        EXPECT_FALSE(t.start()) << c.name;
        EXPECT_EQ(t.journal, c.journal) << c.name;
        EXPECT_TRUE(t.fx.host.quitCalled) << c.name;
        EXPECT_EQ(t.fx.host.exitCode, 1) << c.name;
        EXPECT_EQ(t.fx.files.indexSaves, c.indexSaves) << c.name;
        EXPECT_EQ(t.fx.files.lockSaves, c.indexSaves) << c.name;
        EXPECT_FALSE(t.fx.host.timerRunning(kTimerPoll)) << c.name;
        EXPECT_FALSE(t.fx.host.timerRunning(kTimerSave)) << c.name;
    }
}

// NEXUS that gives no answer to the registration holds nothing up: the
// driver runs on, unregistered, and registers once NEXUS answers.
TEST_F(Startup, RegistrationWithoutAnswerIsMadeOnceNexusAnswers) {
    services.settings.firstVirtual = 7;
    // Hangs the window just before registration, because the fixture sends "protocols" immediately
    // before the register message, so registration goes unanswered while the earlier steps
    // succeed.
    fx.ports.onCall = [this](const std::string& call) {
        if (call == "protocols") fx.link.hungWindows.insert(kNexusWindow);
    };
    ASSERT_TRUE(start());
    EXPECT_FALSE(fx.host.quitCalled);
    EXPECT_TRUE(fx.boxes.shown.empty());
    EXPECT_EQ(st.redundancy, kNotRegistered);
    EXPECT_EQ(fx.debug.faultCount(LogLevel::kWarning,
                                  "NEXUS window 00000100 did not answer the registration of "
                                  "device 5"),
              1);
    // The title marks the unregistered state and the reason, and both disappear once registration
    // succeeds.
    EXPECT_EQ(d.title, "VXR_005 - NOT REGISTERED - v - \"  \" - NEXUS not answering");
    EXPECT_TRUE(fx.link.texts(kMsgPollReply).empty()) << "skipped while NEXUS does not answer";
    EXPECT_TRUE(fx.link.vxrHwnd.empty());

    // Once the window answers again, one second of clock is enough for a second register message.
    // That brings redundancy to kTxRx, fills vxrHwnd and sends one poll reply per destination, 8
    // here.
    fx.link.hungWindows.clear();
    fx.host.advance(1000);
    EXPECT_EQ(fx.link.to(kMsgRegister).size(), 2u);
    EXPECT_EQ(st.redundancy, kTxRx);
    EXPECT_EQ(d.title, "VXR_005 - TXRX - v - \"  \"");
    EXPECT_EQ(fx.link.vxrHwnd.at(5), kMainWindow);
    EXPECT_EQ(fx.link.texts(kMsgPollReply).size(), 8u) << "every destination once registered";
}

TEST_F(Startup, MissingCompanionIsOnlyLogged) {
    services.companionStarts = false;
    // A companion that fails to start still lets start() return true; the failure shows up only as
    // a debug line.
    EXPECT_TRUE(start());
    EXPECT_TRUE(fx.debug.contains(
        "VXR32 requires ro32dud.exe in order to support the messaging that some applications "
        "require."));
    EXPECT_FALSE(fx.host.quitCalled);
}

TEST_F(Startup, PanelCreationDecidesTimersAndCommands) {
    struct Case {
        const char* name;
        int32_t simulation;
        int32_t inhibit;
        int32_t driverMode;
        bool portsOpened;
        bool pollTimer;
        bool commandsEnabled;
        const char* commandField;
    };
    // In simulation no ports open and no poll timer runs. Inhibit disables commands and shows
    // "Inhibit" until the router answers. External mode opens no ports yet still polls and accepts
    // commands.
    const Case cases[] = {
        {"simulation", 1, 1, kInternal, false, false, true, ""},
        {"inhibited until the router answers", 0, 1, kInternal, true, true, false, "Inhibit"},
        {"not inhibited", 0, 0, kInternal, true, true, true, ""},
        // Commands run from the start: "Inhibit" would say they were dropped.
        {"external driver mode", 0, 1, kExternal, false, true, true, ""},
    };
    for (const Case& c : cases) {
        StartBench t;
        t.services.settings.simulation = c.simulation;
        t.services.settings.inhibitNetworkOnStart = c.inhibit;
        t.services.settings.driverMode = c.driverMode;
        // initTallyDelay becomes the poll period, so the expected period is 200 and the counter
        // starts at 1.
        t.services.settings.initTallyDelay = 200;
        ASSERT_TRUE(t.start()) << c.name;
        EXPECT_EQ(t.fx.ports.opened, c.portsOpened ? 1 : 0) << c.name;
        EXPECT_EQ(t.fx.host.timerRunning(kTimerPoll), c.pollTimer) << c.name;
        if (c.pollTimer) {
            EXPECT_EQ(t.fx.host.timerPeriod(kTimerPoll), 200u) << c.name;
            EXPECT_EQ(t.st.initialPollCounter, 1) << c.name;
        }
        // The save timer is 60000 ms in every case, whatever the mode.
        EXPECT_EQ(t.fx.host.timerPeriod(kTimerSave), 60000u) << c.name;
        EXPECT_FALSE(t.fx.host.timerRunning(kTimerDelayedTally)) << c.name;
        EXPECT_EQ(t.fx.panel.text(kCtlCommandCount), c.commandField) << c.name;
        EXPECT_EQ(t.fx.panel.text(kCtlDriverField),
                  c.driverMode == kExternal ? "External" : "Internal")
            << c.name;

        // A command from NEXUS is obeyed only when commands are enabled.
        t.sendText(kMsgCommandText, "RP 5 2 2 0");
        t.fx.host.runPosted();
        EXPECT_EQ(t.fx.link.texts(kMsgPollReply).size(), c.commandsEnabled ? 1u : 0u) << c.name;
    }
}

// A period below 10 ms would spin the loop (0 polled ~21 000 times a second).
TEST_F(Startup, TimerPeriodsBelowTenMillisecondsRunAtTen) {
    struct Case {
        int32_t configured;
        uint32_t period;
    };
    // Values under 10 run at 10 and 10 upward are kept, so 11 gives 11. Both negative values and
    // INT32_MAX expect 0x7FFFFFFF.
    const Case cases[] = {{0, 10},  {1, 10},    {9, 10},           {10, 10},
                          {11, 11}, {250, 250}, {-5, 0x7FFFFFFFu}, {INT32_MAX, 0x7FFFFFFFu}};
    for (const Case& c : cases) {
        StartBench t;
        t.services.settings.initTallyDelay = c.configured;
        // 0 switches these two off; any other value is a period.
        t.services.settings.revertiveDelay = c.configured == 0 ? 1 : c.configured;
        t.services.settings.fwdBuffDelay = c.configured == 0 ? 1 : c.configured;
        ASSERT_TRUE(t.start()) << c.configured;
        // With configured 0, the revertive and forward-buffer delays were set to 1, so their
        // timers clamp to 10 instead of switching off.
        const uint32_t offPeriod = c.configured == 0 ? 10u : c.period;
        EXPECT_EQ(t.fx.host.timerPeriod(kTimerPoll), c.period) << c.configured;
        EXPECT_EQ(t.fx.host.timerPeriod(kTimerDelayedTally), offPeriod) << c.configured;
        EXPECT_EQ(t.fx.host.timerPeriod(kTimerForwardBuffer), offPeriod) << c.configured;
    }
}

TEST_F(Startup, PortRows) {
    // The controls for slot n sit at 5000+n, 5100+n, 5200+n, 5400+n and 5500+n. Slot 1 in use
    // fills all of them, with destinations shown as three digits.
    st.slots[1] = PortSlot{};
    st.slots[1].inUse = 1;
    st.slots[1].comNumber = 3;
    st.slots[1].minDest = 1;
    st.slots[1].maxDest = 16;
    st.slots[2].comNumber = 4;  // configured but not in use
    createPanelCore(d);
    EXPECT_EQ(fx.panel.text(5501), "3");
    EXPECT_EQ(fx.panel.text(5001), "OK");
    EXPECT_EQ(fx.panel.text(5101), "001");
    EXPECT_EQ(fx.panel.text(5201), "016");
    EXPECT_EQ(fx.panel.text(5401), "0");
    // Slot 2 is only configured: its COM number is shown, but its status and destination fields
    // stay blank.
    EXPECT_EQ(fx.panel.text(5502), "4");
    EXPECT_EQ(fx.panel.text(5002), "");
    EXPECT_EQ(fx.panel.text(5102), "");
    EXPECT_EQ(fx.panel.text(kCtlClientField), "Internal");
}

// ---- timers ----

TEST_F(LinkTest, SaveEveryTenMinutes) {
    // saveDelay counts minutes: 10 means the first save comes at 600000 ms and not at 540000.
    st.settings.saveDelay = 10;
    createPanelCore(d);
    fx.host.advance(9 * 60000);
    EXPECT_EQ(fx.files.indexSaves, 0);
    fx.host.advance(60000);
    EXPECT_EQ(fx.files.indexSaves, 1);
    fx.host.advance(10 * 60000);
    EXPECT_EQ(fx.files.indexSaves, 2);
    EXPECT_EQ(fx.files.lockSaves, 0) << "the lock file is saved by RL and shutdown only";
}

// The saves of the save timer over three hours, by SaveDelay; a negative
// one never saves by the timer, but shutdown still saves.
TEST(SaveTimer, SavesEverySaveDelayMinutesAndNeverWhenNegative) {
    struct Case {
        int32_t saveDelay;
        int savesIn180Minutes;
    };
    // Over 180 minutes the saves number 180 divided by saveDelay, so 3 gives 60. Any negative
    // delay gives none.
    const Case cases[] = {{1, 180}, {3, 60}, {10, 18}, {-1, 0}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveDelay);
        LinkBench t;
        t.st.settings.saveDelay = c.saveDelay;
        t.st.settings.simulation = 1;  // no poll timer to step through
        createPanelCore(t.d);
        t.fx.host.advance(180 * 60000);
        EXPECT_EQ(t.fx.files.indexSaves, c.savesIn180Minutes);
        // Closing still adds exactly one save, even when the timer never saved.
        t.send(kWmClose, 0);
        EXPECT_EQ(t.fx.files.indexSaves, c.savesIn180Minutes + 1) << "saved at shutdown";
    }
}

TEST_F(LinkTest, DelayedTalliesReportOnlyChanges) {
    st.settings.revertiveDelay = 250;
    st.tally[1] = 3;  // loaded from the index file
    st.tally[2] = 5;
    createPanelCore(d);
    EXPECT_EQ(fx.host.timerPeriod(kTimerDelayedTally), 250u);

    // The first tick finds the loaded tallies unchanged, so nothing is reported and tally[1] keeps
    // 3.
    fx.host.advance(250);
    EXPECT_TRUE(fx.link.texts(kMsgPollReply).empty()) << "loaded tallies are no news";
    EXPECT_EQ(st.tally[1], 3);

    st.delayedTally[2] = 4;  // a router report waiting
    // The period is 250 ms and a tick already fell at 250, so the next one comes at 500: 249 ms on
    // is still too early, and 1 ms more sends the report and updates tally[2].
    fx.host.advance(249);
    EXPECT_TRUE(fx.link.texts(kMsgPollReply).empty());
    fx.host.advance(1);
    EXPECT_EQ(fx.link.texts(kMsgPollReply), (std::vector<std::string>{"RR 005 002 004"}));
    EXPECT_EQ(st.tally[2], 4);
    // A further tick with nothing waiting sends nothing new.
    fx.host.advance(250);
    EXPECT_EQ(fx.link.texts(kMsgPollReply).size(), 1u);

    // A tally the external driver writes straight into the table is not undone.
    st.settings.driverMode = kExternal;
    // The quiet tally writes tally[6] directly; the next tick neither reports it nor reverts it,
    // because it was never put in delayedTally.
    send(kMsgDriverTallyQuiet, 6, 7);
    fx.host.advance(250);
    EXPECT_EQ(st.tally[6], 7);
    EXPECT_EQ(fx.link.texts(kMsgPollReply).size(), 1u);
}

TEST_F(LinkTest, PollAndForwardBufferTimers) {
    // A poll period of 100 ms gives 3 polls in 300 ms. Slot 1 with protocol 1 covers destinations
    // 1 to 8, so the later route lands on slot 1.
    st.settings.initTallyDelay = 100;
    st.settings.fwdBuffDelay = 500;
    st.slots[1].protocolId = 1;
    st.slots[1].minDest = 1;
    st.slots[1].maxDest = 8;
    createPanelCore(d);
    fx.host.advance(300);
    EXPECT_EQ(fx.ports.polls, 3);

    startForwardBuffer(d);
    // A route command waits in the forward buffer until the 500 ms tick, while the poll is
    // answered as soon as posted messages run.
    sendText(kMsgCommandText, "RC 5 1 2 ',---' 0");
    sendText(kMsgCommandText, "RP 5 3 3 0");
    fx.host.runPosted();
    EXPECT_EQ(fx.link.texts(kMsgPollReply).size(), 1u) << "the poll runs at once";
    EXPECT_TRUE(fx.ports.routes.empty()) << "the route waits for its tick";
    fx.host.advance(499);
    EXPECT_TRUE(fx.ports.routes.empty());
    fx.host.advance(1);
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{1, 1, 2}}));
}

TEST_F(LinkTest, OtherTimersGoToTheirOwners) {
    std::vector<int> ticks;
    d.hooks.timer = [&](int id) { ticks.push_back(id); };
    // Timers the core does not own go to hooks.timer. At 10000 ms timer 5 fires once and
    // kTimerEnable twice; timer 6 is not passed on and ends stopped.
    fx.host.startTimer(5, 10000);  // a protocol's timer, none running here
    fx.host.startTimer(kTimerEnable, 5000);
    fx.host.startTimer(6, 1000);
    fx.host.advance(10000);
    EXPECT_EQ(ticks, (std::vector<int>{7, 5, 7}));
    EXPECT_FALSE(fx.host.timerRunning(6));
}

// ---- menu and shutdown ----

TEST_F(LinkTest, ClearErrors) {
    // Every slot's count is zeroed, but only a slot in use gets its error field rewritten, so slot
    // 2 keeps showing the stale "4".
    st.slots[1].inUse = 1;
    st.slots[1].commEventCount = 9;
    st.slots[2].commEventCount = 4;
    fx.panel.setText(5402, "4");
    send(kWmCommand, kCmdClearErrors);
    EXPECT_EQ(st.slots[1].commEventCount, 0u);
    EXPECT_EQ(st.slots[2].commEventCount, 0u);
    EXPECT_EQ(fx.panel.text(5401), "0");
    EXPECT_EQ(fx.panel.text(5402), "4") << "a slot not in use shows nothing new";
}

TEST_F(LinkTest, UnknownMenuCommandsGoToThePanel) {
    int command = 0;
    // Command ids the core does not handle are passed to hooks.command unchanged.
    d.hooks.command = [&](int id) { command = id; };
    send(kWmCommand, 40053);
    EXPECT_EQ(command, 40053);
}

TEST_F(LinkTest, Shutdown) {
    struct Case {
        const char* name;
        uint32_t msg;
        uint64_t wParam;
        Hwnd nexus;
        int32_t redundancy;
        int32_t driverMode;
        bool partners;
    };
    // Exit, close, the close message and end of session all take the same shutdown path. The cases
    // differ in whether the NEXUS window is known, whether the device registered, the driver mode,
    // and whether partner windows registered.
    const Case cases[] = {
        {"exit, registered, internal", kWmCommand, kCmdExit, kNexusWindow, kTxRx, kInternal, false},
        {"close, external with partners", kWmClose, 0, kNexusWindow, kRxOnly, kExternal, true},
        {"NEXUS says close", kMsgClose, 0, kNexusWindow, kTxRx, kInternal, true},
        {"end of session, NEXUS never found", kWmQueryEndSession, 0, 0, kNotRegistered, kInternal,
         false},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.settings.debugMode = 1;
        t.st.settings.revertiveDelay = 250;
        t.st.settings.fwdBuffDelay = 500;
        t.st.nexus = c.nexus;
        t.st.redundancy = c.redundancy;
        t.st.settings.driverMode = c.driverMode;
        if (c.partners) {
            t.registerDriver();
            t.registerClient();
        }
        int panelStops = 0;
        t.d.hooks.panelStop = [&] { ++panelStops; };
        createPanelCore(t.d);
        startForwardBuffer(t.d);
        // The enable timer is started and the sent list is cleared, so only shutdown's own
        // messages and timer stops are checked.
        t.fx.host.startTimer(kTimerEnable, 5000);
        t.fx.link.sent.clear();

        t.send(c.msg, c.wParam);

        EXPECT_TRUE(t.fx.debug.contains("<VX>-005 VXR 1 - VXR closing... ")) << c.name;
        auto closing = t.fx.link.to(kMsgClosing);
        // The closing notice goes only to a known NEXUS window and carries the main window as
        // wParam.
        ASSERT_EQ(closing.size(), c.nexus ? 1u : 0u) << c.name;
        if (c.nexus) {
            EXPECT_EQ(closing[0].to, kNexusWindow);
            EXPECT_EQ(closing[0].wParam, kMainWindow);
        }
        std::vector<Hwnd> toldToClose;
        // With partners, the client is always told to close; the driver is told only in external
        // mode.
        for (auto& m : t.fx.link.to(kMsgClose)) toldToClose.push_back(m.to);
        std::vector<Hwnd> expectedClose;
        if (c.partners) expectedClose.push_back(kClientWindow);
        if (c.partners && c.driverMode == kExternal) expectedClose.push_back(kDriverWindow);
        EXPECT_EQ(toldToClose, expectedClose) << c.name;
        // Ports are closed only in internal mode, where start-up opened them.
        EXPECT_EQ(t.fx.ports.closed, c.driverMode == kInternal ? 1 : 0) << c.name;
        EXPECT_EQ(panelStops, 1) << c.name;
        for (int timer : {1, 2, 3, 4, 7})
            EXPECT_FALSE(t.fx.host.timerRunning(timer)) << c.name << " timer " << timer;
        // The index and lock files are saved only when the NEXUS window is known.
        EXPECT_EQ(t.fx.files.indexSaves, c.nexus ? 1 : 0) << c.name;
        EXPECT_EQ(t.fx.files.lockSaves, c.nexus ? 1 : 0) << c.name;
        // A registered device has its vxrHwnd entry set to 0, while an unregistered one never got
        // an entry.
        if (c.redundancy != kNotRegistered) {
            EXPECT_EQ(t.fx.link.vxrHwnd.at(5), 0u) << c.name;
        } else {
            EXPECT_EQ(t.fx.link.vxrHwnd.count(5), 0u) << c.name;
        }
        EXPECT_TRUE(t.fx.host.quitCalled) << c.name;
        // Shutdown quits with code 0, unlike the failed starts, which quit with 1.
        EXPECT_EQ(t.fx.host.exitCode, 0) << c.name;
    }
}

}  // namespace
