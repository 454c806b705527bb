/*
 * Checks the driver's link to NEXUS and its partners by calling its window procedure and entry
 * functions on a LinkBench and reading what the fake link, panel, host and boxes recorded. The
 * tests cover finding NEXUS, registering with it (and the refusals that make the driver quit), and
 * external clients and drivers registering and leaving. They also cover tallies and tally queries,
 * text messages that are queued and run only when the host runs posted work, and the packing of
 * texts, values and replies into WM_COPYDATA blocks. Table tests build a fresh LinkBench per case
 * so recorded messages and state never carry between cases. Senders' buffers are often exact-size
 * heap blocks, so the driver's copies must keep within them.
 */
#include <gtest/gtest.h>

#include "core/revertives.h"
#include "core/startup.h"
#include "tests/core/link_fixture.h"

using namespace kora;
using namespace kora::test;

namespace {

// ---- finding NEXUS ----

TEST_F(LinkTest, FindingNexus) {
    // depot is the handle the fake link offers as NEXUS before any broadcast; depotAnswer is what
    // that handle returns to the depot check. answeredBroadcast is the one broadcast NEXUS
    // answers, and broadcasts counts how many were sent.
    struct Case {
        const char* name;
        Hwnd depot;
        int64_t depotAnswer;
        uint32_t answeredBroadcast;  // 0 = NEXUS answers none
        Hwnd expectedNexus;
        size_t broadcasts;
    };
    // A depot handle that gives the expected answer is taken with no broadcast. A wrong answer, or
    // no depot, falls back to broadcasts. An answer to the first broadcast stops before the
    // second, an answer only to 2031 takes both, and no answer leaves nexus at 0 after two.
    const Case cases[] = {
        {"depot handle checks out", 0x500, 0x7777AAAA, 0, 0x500, 0},
        {"depot handle answers wrongly", 0x500, 0x5555, 49153, 0x600, 1},
        {"no depot, first broadcast", 0, 0, 49153, 0x600, 1},
        {"no depot, second broadcast", 0, 0, 2031, 0x600, 2},
        {"nowhere", 0, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.settings.debugMode = 1;
        t.fx.link.depot = c.depot;
        // The depot check counts only when sent with wParam 21845; the workstation query answers
        // 17, which the found cases expect in localWorkstation in place of the bench's 12.
        t.fx.link.answer = [&](const SentMessage& m) -> int64_t {
            if (m.msg == kMsgDepotCheck) return m.wParam == 21845 ? c.depotAnswer : 0;
            if (m.msg == kMsgWorkstation) return 17;
            return 0;
        };
        // NEXUS answers from inside the broadcast, as a message sent to our window.
        t.fx.link.onBroadcast = [&](Hwnd from, uint32_t msg, uint64_t wParam, int64_t) {
            EXPECT_EQ(from, kMainWindow);
            EXPECT_EQ(wParam, kMainWindow);
            if (msg == c.answeredBroadcast) windowProc(t.d, kMsgNexusHere, 0x600, 0);
        };
        // The bench starts with a NEXUS known (registration below sends to kNexusWindow); clearing
        // it makes findNexus search.
        t.st.nexus = 0;
        bool found = findNexus(t.d);

        EXPECT_EQ(found, c.expectedNexus != 0) << c.name;
        EXPECT_EQ(t.st.nexus, c.expectedNexus) << c.name;
        size_t broadcasts = t.fx.link.to(kMsgFindNexus).size() + t.fx.link.to(2031).size();
        EXPECT_EQ(broadcasts, c.broadcasts) << c.name;
        // The depot debug line is written only when the depot handle is the one taken; debugMode
        // was set to 1 above so debug lines are kept.
        EXPECT_EQ(t.fx.debug.contains("kcClient: NEXUS handle from hwndDepot.dll"),
                  c.expectedNexus == 0x500)
            << c.name;
        if (found) {
            EXPECT_EQ(t.st.localWorkstation, 17) << c.name;
            EXPECT_FALSE(t.fx.host.quitCalled) << c.name;
        } else {
            ASSERT_EQ(t.fx.boxes.shown.size(), 1u);
            EXPECT_EQ(t.fx.boxes.shown[0].caption, "! Error !");
            EXPECT_EQ(t.fx.boxes.shown[0].text, "Cannot find KORA Interface NEXUS.EXE");
            EXPECT_TRUE(t.fx.host.quitCalled);
            EXPECT_NE(t.fx.host.exitCode, 0);
            EXPECT_TRUE(t.fx.link.to(kMsgWorkstation).empty());
            EXPECT_EQ(t.fx.files.indexSaves, 0) << "NEXUS unknown: nothing saved";
        }
    }
}

// Nobody answers, so both broadcasts are sent once each; the first carries lParam 4 and 2031
// carries 0.
TEST_F(LinkTest, TheBroadcastsCarryTheirLParams) {
    st.nexus = 0;
    findNexus(d);
    auto first = fx.link.to(kMsgFindNexus), second = fx.link.to(2031);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].lParam, 4);
    EXPECT_EQ(second[0].lParam, 0);
}

// ---- registration ----

TEST_F(LinkTest, RegistrationAnswers) {
    struct Case {
        int64_t answer;
        const char* box;  // nullptr = none
    };
    // Answer 0 is acceptance; 1 to 3 are refusals, each with its own box; any other nonzero
    // answer, such as 7, refuses and quits without a box.
    const Case cases[] = {
        {0, nullptr},
        {1, "Request refused - ID supplied is invalid"},
        {2, "Request refused - A driver has already registered this Id"},
        {3, "Request refused - NEXUS has not been enabled in Driver Mode"},
        {7, nullptr},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.redundancy = kNotRegistered;
        t.fx.link.answer = [&](const SentMessage& m) -> int64_t {
            return m.msg == kMsgRegister ? c.answer : 0;
        };
        bool accepted = registerWithNexus(t.d);
        auto reg = t.fx.link.to(kMsgRegister);
        ASSERT_EQ(reg.size(), 1u);
        EXPECT_EQ(reg[0].to, kNexusWindow);
        EXPECT_EQ(reg[0].wParam, kMainWindow);
        // lParam is the bench's device number, 5, and wParam the main window that NEXUS will talk
        // to.
        EXPECT_EQ(reg[0].lParam, 5);
        EXPECT_EQ(accepted, c.answer == 0) << c.answer;
        // On acceptance the state goes to TxRx, the window is recorded for device 5, and the state
        // field and title show it, but no state report is sent.
        if (c.answer == 0) {
            EXPECT_EQ(t.st.redundancy, kTxRx);
            EXPECT_EQ(t.fx.link.vxrHwnd.at(5), kMainWindow);
            EXPECT_EQ(t.fx.panel.text(kCtlStateField), "Tx/Rx");
            EXPECT_NE(t.d.title.find("TXRX"), std::string::npos);
            EXPECT_TRUE(t.stateReports().empty()) << "registration reports nothing";
            EXPECT_FALSE(t.fx.host.quitCalled);
            EXPECT_TRUE(t.fx.boxes.shown.empty());
            continue;
        }
        // Every refusal leaves the driver unregistered and quits with a nonzero code.
        EXPECT_EQ(t.st.redundancy, kNotRegistered) << c.answer;
        EXPECT_TRUE(t.fx.host.quitCalled) << c.answer;
        EXPECT_NE(t.fx.host.exitCode, 0) << c.answer;
        EXPECT_EQ(t.fx.link.vxrHwnd.count(5), 0u) << "never registered, never released";
        if (c.box) {
            ASSERT_EQ(t.fx.boxes.shown.size(), 1u) << c.answer;
            EXPECT_EQ(t.fx.boxes.shown[0].caption, "! Error !");
            EXPECT_EQ(t.fx.boxes.shown[0].text, c.box);
        } else {
            EXPECT_TRUE(t.fx.boxes.shown.empty()) << c.answer;
        }
    }
}

// Device number 1000 is refused before any kMsgRegister is sent, with its own box and exit code 1.
TEST_F(LinkTest, RegistrationRefusesAnInvalidDeviceWithoutAsking) {
    st.deviceNumber = 1000;
    EXPECT_FALSE(registerWithNexus(d));
    EXPECT_TRUE(fx.link.to(kMsgRegister).empty());
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_EQ(fx.boxes.shown[0].text, "The supplied driver Id is invalid");
    EXPECT_EQ(fx.host.exitCode, 1);
}

// ---- partners ----

TEST_F(LinkTest, ExternalClientRegistration) {
    struct Case {
        uint32_t msg;
        int64_t lParam;
        bool registered;
        uint8_t kind;
        const char* field;
    };
    // 2774 and 49264 both register a DLL link but show different field texts. 49164 with the
    // 0x4000 flag registers a WM_COPYDATA link. lParam 6 is another device, so nothing happens.
    // The flag is stripped before the device check, so 5 | 0x4000 still matches device 5.
    const Case cases[] = {
        {2774, 5, true, kLinkDll, "External"},
        {49264, 5, true, kLinkDll, "Ext (DLL)"},
        {49264, 5 | 0x4000, true, kLinkDll, "Ext (DLL)"},
        {49164, 5 | 0x4000, true, kLinkCopyData, "Ext (WM)"},
        {49164, 6, false, kLinkPlain, ""},
        {2774, 5 | 0x4000, false, kLinkPlain, ""},  // only 49164/49264 carry the flag
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.send(c.msg, kClientWindow, c.lParam);
        EXPECT_EQ(t.st.externalClient, c.registered ? kClientWindow : 0) << c.msg;
        EXPECT_EQ(t.st.clientLinkKind, c.kind) << c.msg;
        EXPECT_EQ(t.fx.panel.text(kCtlClientField), c.field) << c.msg;
        // The acceptance goes to the client window with the main window as wParam and the bare
        // device number 5 as lParam, without the flag the client sent.
        auto accepted = t.fx.link.to(kMsgClientAccepted);
        ASSERT_EQ(accepted.size(), c.registered ? 1u : 0u) << c.msg;
        if (c.registered) {
            EXPECT_EQ(accepted[0].to, kClientWindow);
            EXPECT_EQ(accepted[0].wParam, kMainWindow);
            EXPECT_EQ(accepted[0].lParam, 5);
        }
    }
}

// A deregistration for device 6 leaves the client; the alternate message for device 5 clears it,
// resets the link kind to plain and shows "Internal".
TEST_F(LinkTest, ExternalClientDeregistration) {
    registerClient(kMsgClientRegisterWm);
    send(kMsgClientDeregister, 0, 6);
    EXPECT_EQ(st.externalClient, kClientWindow) << "another device's message";
    send(kMsgClientDeregisterAlt, 0, 5);
    EXPECT_EQ(st.externalClient, 0u);
    EXPECT_EQ(st.clientLinkKind, kLinkPlain);
    EXPECT_EQ(fx.panel.text(kCtlClientField), "Internal");
}

TEST_F(LinkTest, ExternalDriverRegistrationAndDeregistration) {
    struct Case {
        const char* name;
        bool registerFirst;
        int32_t configured;
        int64_t lParam;
        bool forgotten;
        std::vector<int64_t> reports;
        const char* field;
    };
    // With nobody registered nothing is sent and the field keeps its text. Another device's
    // message keeps the driver and the "Ext (DLL)" text from registering. For device 5 the driver
    // is forgotten: configured internal switches driverMode back to internal with no report;
    // configured external sends one state report with wParam 5.
    const Case cases[] = {
        {"nobody registered", false, kInternal, 5, false, {}, "unchanged"},
        {"another device", true, kInternal, 6, false, {}, "Ext (DLL)"},
        {"configured internal", true, kInternal, 5, true, {}, "Internal"},
        {"configured external", true, kExternal, 5, true, {5}, "External"},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.settings.configuredDriverMode = c.configured;
        t.st.settings.driverMode = kExternal;
        t.fx.panel.setText(kCtlDriverField, "unchanged");
        if (c.registerFirst) {
            t.send(kMsgDriverRegisterAlt, kDriverWindow, 5);
            auto accepted = t.fx.link.to(kMsgDriverAccepted);
            ASSERT_EQ(accepted.size(), 1u);
            EXPECT_EQ(accepted[0].to, kDriverWindow);
            EXPECT_EQ(accepted[0].wParam, kMainWindow);
            EXPECT_EQ(accepted[0].lParam, 5);
        }
        // Cleared so that only the deregistration's own messages are compared.
        t.fx.link.sent.clear();
        t.send(kMsgDriverDeregister, 0, c.lParam);
        EXPECT_EQ(t.st.externalDriver == 0, !c.registerFirst || c.forgotten) << c.name;
        EXPECT_EQ(t.stateReports(), c.reports) << c.name;
        EXPECT_EQ(t.fx.panel.text(kCtlDriverField), c.field) << c.name;
        if (!c.registerFirst) {
            EXPECT_TRUE(t.fx.link.sent.empty()) << c.name;
        }
        if (c.forgotten && c.configured == kInternal) {
            EXPECT_EQ(t.st.settings.driverMode, kInternal) << c.name;
        }
    }
}

// kMsgDriverTally sets the tally and sends a revertive to NEXUS with device, destination and
// source as three digits each: "RR 005 004 006". The quiet form sets the tally without a
// revertive, but the panel redraws destination 4 because it is the selected one.
TEST_F(LinkTest, TalliesFromTheExternalDriver) {
    st.settings.driverMode = kExternal;
    int refreshed = 0;
    fx.panel.selectedDestination = 4;
    fx.panel.refreshDestination = [&](int dest) { refreshed = dest; };

    send(kMsgDriverTally, 4, 6);  // with a revertive
    EXPECT_EQ(st.tally[4], 6);
    EXPECT_EQ(nexusTexts(kMsgPollReply), (std::vector<std::string>{"RR 005 004 006"}));

    send(kMsgDriverTallyQuiet, 4, 7);  // without one, but the panel redraws
    EXPECT_EQ(st.tally[4], 7);
    EXPECT_EQ(nexusTexts(kMsgPollReply).size(), 1u);
    EXPECT_EQ(refreshed, 4);

    // Numbers that no check may let through, however a peer packs them.
    send(kMsgDriverTally, 9, 1);
    send(kMsgDriverTally, 4, 9);
    send(kMsgDriverTally, 0x100000004ull, 1);
    send(kMsgDriverTallyQuiet, 4, int64_t{1} << 32);
    EXPECT_EQ(st.tally[4], 7);
    EXPECT_EQ(nexusTexts(kMsgPollReply).size(), 1u);
}

// In the default internal mode a tally from the external driver becomes a route: the recorded call
// carries slot 1's protocol id 2, source 6 from lParam and destination 3 from wParam, because 3
// lies within slot 1's 1 to 8.
TEST_F(LinkTest, RouteFromTheExternalDriverPathInInternalMode) {
    st.slots[1].protocolId = 2;
    st.slots[1].minDest = 1;
    st.slots[1].maxDest = 8;
    send(kMsgDriverTally, 3, 6);  // wParam destination, lParam source
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 6, 3}}));
}

// A query returns the tally and also sends it to the registered driver as kMsgTallyAnswer, with
// destination and tally.
TEST_F(LinkTest, TallyQuery) {
    st.tally[3] = 6;
    registerDriver();
    EXPECT_EQ(send(kMsgTallyQuery, 3), 6);
    auto answers = fx.link.to(kMsgTallyAnswer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].to, kDriverWindow);
    EXPECT_EQ(answers[0].wParam, 3u);
    EXPECT_EQ(answers[0].lParam, 6);

    // The answer is the tally as it stands after the external driver has had its say.
    fx.link.answer = [&](const SentMessage& m) -> int64_t {
        if (m.msg == kMsgTallyAnswer) windowProc(d, kMsgDriverTallyQuiet, 3, 2);
        return 0;
    };
    EXPECT_EQ(send(kMsgTallyQuery, 3), 2);

    fx.link.sent.clear();
    EXPECT_EQ(send(kMsgTallyQuery, 5000), -1) << "beyond the table";
    EXPECT_TRUE(fx.link.sent.empty());
}

// Tally 1234 into a 2-byte block leaves only "1" and its terminator: the text is cut to the
// sender's size. An out-of-range destination such as 4096 leaves the buffer as it was.
TEST_F(LinkTest, TallyTextNeverWritesPastTheSendersBuffer) {
    st.tally[3] = 1234;
    auto small = exactBlock("zz", 2);
    windowProc(d, kMsgTallyText, 3, 0, MessageData{small.get(), 2});
    EXPECT_STREQ(small.get(), "1");

    char big[16] = "untouched";
    windowProc(d, kMsgTallyText, 4096, 0, MessageData{big, sizeof big});
    EXPECT_STREQ(big, "untouched");
    windowProc(d, kMsgTallyText, 3, 0, MessageData{big, sizeof big});
    EXPECT_STREQ(big, "1234");
    windowProc(d, kMsgTallyText, 3, 0x1234);  // no buffer: lParam is never a pointer
}

// The workstation query answers the bench's 12. A pass-through goes to NEXUS with its wParam and
// lParam unchanged and returns NEXUS's answer. A comm notify hands wParam 3 to the ports. The
// source filter splits lParam: the high 16 bits give type 2, the low bits source 7.
TEST_F(LinkTest, SmallMessages) {
    EXPECT_EQ(send(kMsgWorkstation), 12);

    fx.link.answer = [](const SentMessage& m) -> int64_t { return m.msg == 49244 ? 77 : 0; };
    EXPECT_EQ(send(kMsgNexusPassThrough, 9, -3), 77);
    auto passed = fx.link.to(kMsgNexusPassThrough);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].to, kNexusWindow);
    EXPECT_EQ(passed[0].wParam, 9u);
    EXPECT_EQ(passed[0].lParam, -3);

    send(kMsgCommNotify, 3);
    EXPECT_EQ(fx.ports.received, (std::vector<int32_t>{3}));

    send(kMsgSourceFilter, 0, (2 << 16) | 7);
    EXPECT_EQ(st.sourceFilterType, 2);
    EXPECT_EQ(st.sourceFilterSource, 7);
}

// ---- queued text messages ----

TEST_F(LinkTest, TextMessagesRunAfterTheSendersCallReturned) {
    // The command text answers 0 and the client command 1, but none runs inside the call: all
    // three wait as posted work and then run in the order sent, giving their revertives in that
    // order.
    EXPECT_EQ(sendText(kMsgCommandText, "RP 5 1 1 0"), 0);
    EXPECT_EQ(sendText(kMsgClientCommand, "RP 5 2 2 0"), 1);
    EXPECT_EQ(sendText(kMsgCommandText, "RP 5 3 3 0"), 0);
    EXPECT_TRUE(fx.link.sent.empty()) << "nothing runs inside the sender's call";
    EXPECT_EQ(fx.host.pendingCount(), 3u);

    fx.host.runPosted();
    EXPECT_EQ(nexusTexts(kMsgPollReply),
              (std::vector<std::string>{"RR 005 001 000", "RR 005 002 000", "RR 005 003 000"}));
}

TEST_F(LinkTest, TextMessagesWithoutTerminatorOrPayload) {
    // The sender's bytes end without a NUL: the copy stops at the end of the payload.
    auto raw = exactBlock("RP 5 4 4 0", 10);
    // The copy takes all 10 bytes of a payload with no NUL, and freeing the block before the
    // posted run shows the queued text is held by the driver.
    windowProc(d, kMsgCommandText, 0, 0, MessageData{raw.get(), 10});
    raw.reset();  // the copy no longer depends on the sender's memory
    // No payload, or a queued-text message that this driver never posted: nothing runs.
    send(kMsgCommandText, 0, 0x1234);
    send(kMsgQueuedText, kMsgCommandText, 0x1234);
    fx.host.runPosted();
    EXPECT_EQ(nexusTexts(kMsgPollReply), (std::vector<std::string>{"RR 005 004 000"}));
}

TEST_F(LinkTest, ClientCommandText) {
    struct Case {
        const char* name;
        bool client;
        int64_t clientAnswer;
        bool clientAlive;
        bool runsLocally;
        bool clientKept;
        std::vector<int64_t> reports;
    };
    // With no client the command runs here. A client answering 1 takes it. A client that answers 0
    // but is alive is kept, and the command does not run here. A client whose window is gone is
    // dropped and one state report with wParam 5 is sent.
    const Case cases[] = {
        {"no client: runs here", false, 0, true, true, false, {}},
        {"client takes it", true, 1, true, false, true, {}},
        {"client silent but alive", true, 0, true, false, true, {}},
        {"client gone", true, 0, false, false, false, {5}},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.settings.debugMode = 1;
        if (c.client) t.registerClient();
        if (!c.clientAlive) t.fx.link.deadWindows[kClientWindow] = true;
        t.fx.link.textResult = c.clientAnswer;
        t.sendText(kMsgClientCommand, "RP 5 1 1 0");
        t.fx.host.runPosted();

        auto toClient = t.fx.link.to(kMsgClientRoute);
        ASSERT_EQ(toClient.size(), c.client ? 1u : 0u) << c.name;
        // The text goes to the client with wParam 0, marker 1 and length 11: the 10 characters of
        // "RP 5 1 1 0" plus the terminator.
        if (c.client) {
            EXPECT_EQ(toClient[0].to, kClientWindow);
            EXPECT_EQ(toClient[0].text, "RP 5 1 1 0");
            EXPECT_EQ(toClient[0].wParam, 0u);
            EXPECT_EQ(toClient[0].marker, 1);
            EXPECT_EQ(toClient[0].length, 11u);
        }
        // The revertive only appears when the command ran here (and it is not
        // the client path's 2742, which goes to the client).
        EXPECT_EQ(!t.nexusTexts(kMsgPollReply).empty(), c.runsLocally) << c.name;
        EXPECT_EQ(t.st.externalClient != 0, c.clientKept) << c.name;
        EXPECT_EQ(t.stateReports(), c.reports) << c.name;
        // The not-acknowledging debug line is written whenever a client answered 0, whether or not
        // its window is still alive.
        EXPECT_EQ(t.fx.debug.contains("External client is not acknowledging our messages..."),
                  c.client && c.clientAnswer == 0)
            << c.name;
    }
}

TEST_F(LinkTest, DriverAndNexusTexts) {
    // 2123 goes on to NEXUS as it came.
    sendText(kMsgNexusText, "NS 005 012 'TXRX=2' a b c");
    fx.host.runPosted();
    auto passed = fx.link.to(kMsgNexusText);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].to, kNexusWindow);
    EXPECT_TRUE(passed[0].viaDll);
    EXPECT_EQ(passed[0].text, "NS 005 012 'TXRX=2' a b c");

    // 2121: the external driver gets it; when it does not take it, it is an NS request here.
    for (int64_t answer : {1, 0}) {
        LinkBench t;
        t.registerDriver();
        t.fx.link.textResult = answer;
        t.sendText(kMsgDriverText, "NS 5 12 'TXRX=2' a b c");
        t.fx.host.runPosted();
        auto toDriver = t.fx.link.to(kMsgDriverText);
        ASSERT_EQ(toDriver.size(), 1u);
        EXPECT_EQ(toDriver[0].to, kDriverWindow);
        EXPECT_EQ(toDriver[0].length, 24u) << "size + 1";
        EXPECT_EQ(t.nexusTexts(kMsgNexusText).size(), answer == 0 ? 1u : 0u);
    }
    // With no external driver the NS request is handled here, and the text sent to NEXUS has its
    // numbers widened to three digits: "5 12" becomes "005 012".
    LinkBench noDriver;
    noDriver.sendText(kMsgDriverText, "NS 5 12 'TXRX=2' a b c");
    noDriver.fx.host.runPosted();
    EXPECT_EQ(noDriver.nexusTexts(kMsgNexusText),
              (std::vector<std::string>{"NS 005 012 'TXRX=2' a b c"}));
}

// ---- ext messages and WM_COPYDATA ----

TEST_F(LinkTest, ExtMessageByLinkKind) {
    struct Case {
        uint8_t kind;
        bool viaDll;
        bool viaCopyData;
    };
    // The DLL link and the plain link both go through the DLL; only the copy-data link sends a
    // WM_COPYDATA.
    for (const Case& c : {Case{kLinkDll, true, false}, Case{kLinkCopyData, false, true},
                          Case{kLinkPlain, true, false}}) {
        LinkBench t;
        t.st.externalClient = kClientWindow;
        t.st.clientLinkKind = c.kind;
        sendTextToClient(t.d, kMsgClientRoute, "RC 5 1 2 ',---' 0");
        ASSERT_EQ(t.fx.link.sent.size(), 1u);
        const SentMessage& m = t.fx.link.sent[0];
        EXPECT_EQ(m.to, kClientWindow);
        EXPECT_EQ(m.viaDll, c.viaDll) << int(c.kind);
        EXPECT_EQ(m.msg == kMsgCopyData, c.viaCopyData) << int(c.kind);
        EXPECT_EQ(m.text, "RC 5 1 2 ',---' 0");
    }
}

TEST_F(LinkTest, CopyDataPackingOfATextAndItsReply) {
    st.externalClient = kClientWindow;
    st.clientLinkKind = kLinkCopyData;
    // The client answers inside our send with its own WM_COPYDATA, as the bus delivers it.
    char replyText[] = "ABCDEFGH";
    // The fake client replies from inside the send with reply code value 1 and eight bytes, as a
    // real client's reply would arrive during the call.
    fx.link.answer = [&](const SentMessage& m) -> int64_t {
        if (m.msg != kMsgCopyData || m.to != kClientWindow) return 0;
        sendCopyData(kClientWindow, packed(kMsgCopyDataReply, 1), replyText, sizeof replyText);
        return 1;
    };
    // A caller's buffer of exactly its text: the packing must not read past it.
    auto text = exactBlock("RC 5", 5);
    ExtMessage m;
    m.from = kMainWindow;
    m.to = kClientWindow;
    m.msg = kMsgClientRoute;
    m.wParam = 0x12345;
    m.text = text.get();
    m.textLength = 5;
    m.replySize = 4;
    m.linkKind = kLinkCopyData;
    // The send returns the value carried in the client's reply code, 1 here, as the value-packing
    // test below shows with 9.
    EXPECT_EQ(extMessageSend(d, m), 1);

    ASSERT_EQ(fx.link.sent.size(), 1u);
    EXPECT_EQ(fx.link.sent[0].wParam, kMainWindow) << "wParam = the sending window";
    // lParam packs the message number above 16 bits and only the low 16 bits of wParam: 0x12345
    // keeps 0x2345.
    EXPECT_EQ(static_cast<uint64_t>(fx.link.sent[0].lParam), packed(2776, 0x2345));
    ASSERT_FALSE(fx.link.copyDataBytes.empty());
    ASSERT_EQ(fx.link.copyDataBytes[0].size(), 513u);
    // The block is always 513 bytes: the 5-byte text, then zeros to fill, with nothing read beyond
    // the caller's five bytes.
    EXPECT_EQ(fx.link.copyDataBytes[0], std::string("RC 5") + std::string(509, '\0'));
    // Four bytes of the reply came back; the fifth is still the caller's own.
    EXPECT_EQ(std::string(text.get(), 5), std::string("ABCD\0", 5));

    // A client that does not reply is not credited with the last reply.
    fx.link.answer = nullptr;
    // With no reply during this send the result is 0, not the 1 left from the earlier reply.
    EXPECT_EQ(sendTextToClient(d, kMsgClientRoute, "RC 5 1 2 ',---' 0"), 0);
}

TEST_F(LinkTest, CopyDataPackingOfAValue) {
    ExtMessage m;
    m.from = kMainWindow;
    m.to = kClientWindow;
    m.msg = 2180;
    m.wParam = 2;
    m.value = 0xBEEF;
    m.marker = 0;
    m.linkKind = kLinkCopyData;
    fx.link.answer = [&](const SentMessage&) -> int64_t {
        char unused[16] = "ignored";
        sendCopyData(kClientWindow, packed(kMsgCopyDataReply, 9), unused, 16);
        return 1;
    };
    EXPECT_EQ(extMessageSend(d, m), 9);
    ASSERT_FALSE(fx.link.copyDataBytes.empty());
    // A value is written as eight lowercase hex digits in a 16-byte block: 0xBEEF gives "0000beef"
    // and eight zero bytes.
    EXPECT_EQ(fx.link.copyDataBytes[0], std::string("0000beef") + std::string(8, '\0'));
    ASSERT_FALSE(fx.link.sent.empty());
    EXPECT_EQ(static_cast<uint64_t>(fx.link.sent[0].lParam), packed(2180, 2));

    // Sending the reply code itself returns the send's own result.
    m.msg = kMsgCopyDataReply;
    fx.link.answer = [](const SentMessage&) -> int64_t { return 42; };
    EXPECT_EQ(extMessageSend(d, m), 42);
}

TEST_F(LinkTest, CopyDataRequestWithAValue) {
    char value[16] = "00000000";
    // A copy-data request is answered at once with 1, and the value goes back to the window named
    // in the incoming wParam as a reply whose lParam packs the reply code with 12. The block holds
    // 12 as "0000000c".
    EXPECT_EQ(sendCopyData(kClientWindow, packed(kMsgWorkstation, 0), value, 16), 1);
    ASSERT_EQ(fx.link.sent.size(), 1u);
    const SentMessage& reply = fx.link.sent[0];
    EXPECT_EQ(reply.msg, kMsgCopyData);
    EXPECT_EQ(reply.to, kClientWindow) << "back to the window in the incoming wParam";
    EXPECT_EQ(reply.wParam, kMainWindow);
    EXPECT_EQ(static_cast<uint64_t>(reply.lParam), packed(kMsgCopyDataReply, 12));
    ASSERT_FALSE(fx.link.copyDataBytes.empty());
    EXPECT_EQ(fx.link.copyDataBytes[0], std::string("0000000c") + std::string(8, '\0'));

    // The value arrives as lParam: 2174 with type 2, source 7.
    char filter[16] = "00020007";
    sendCopyData(kClientWindow, packed(kMsgSourceFilter, 0), filter, 16);
    EXPECT_EQ(st.sourceFilterType, 2);
    EXPECT_EQ(st.sourceFilterSource, 7);
}

TEST_F(LinkTest, CopyDataRequestWithATextOrBuffer) {
    st.tally[3] = 7;
    char buffer[513] = {};
    // The tally text is written into a 513-byte copy, and that copy goes back to the client as the
    // reply, starting with "7" and its terminator.
    EXPECT_EQ(sendCopyData(kClientWindow, packed(kMsgTallyText, 3), buffer, 513), 1);
    ASSERT_EQ(fx.link.copyDataBytes.size(), 1u);
    EXPECT_EQ(fx.link.copyDataBytes[0].size(), 513u);
    EXPECT_EQ(fx.link.copyDataBytes[0].substr(0, 2), std::string("7\0", 2))
        << "the reply carries what the handler wrote";

    // A command text sent by copy data is queued like a plain one and runs only when the host runs
    // posted work.
    char command[513] = "RP 5 2 2 0";
    sendCopyData(kClientWindow, packed(kMsgCommandText, 0), command, 513);
    fx.host.runPosted();
    EXPECT_EQ(nexusTexts(kMsgPollReply), (std::vector<std::string>{"RR 005 002 000"}));
}

TEST_F(LinkTest, CopyDataFromAPeerThatLies) {
    // cbData shorter than the data the reply would echo: the reply is built from
    // a copy of 513 bytes, never from the sender's 2 bytes.
    auto tiny = exactBlock("zz", 2);
    sendCopyData(kClientWindow, packed(kMsgTallyText, 3), tiny.get(), 2);
    ASSERT_EQ(fx.link.copyDataBytes.size(), 1u);
    EXPECT_EQ(fx.link.copyDataBytes[0].size(), 513u);

    // A text without a terminator within cbData.
    auto unterminated = exactBlock("RP 5 6 6 0", 10);
    sendCopyData(kClientWindow, packed(kMsgCommandText, 0), unterminated.get(), 10);
    fx.host.runPosted();
    EXPECT_EQ(nexusTexts(kMsgPollReply), (std::vector<std::string>{"RR 005 006 000"}));

    // A WM_COPYDATA packed inside one must not turn a number into a pointer.
    char nested[16] = "00001234";
    // The nested WM_COPYDATA is answered with 1.
    EXPECT_EQ(sendCopyData(kClientWindow, packed(kMsgCopyData, 0), nested, 16), 1);

    // A reply with a short block and no data at all.
    auto shortReply = exactBlock("ok", 2);
    // A reply stores its packed value as the result and the text as the reply text, even from a
    // 2-byte block; with no data only the result changes.
    sendCopyData(kClientWindow, packed(kMsgCopyDataReply, 3), shortReply.get(), 2);
    EXPECT_EQ(d.extReply.result, 3);
    EXPECT_EQ(std::string(d.extReply.text.data()), "ok");
    sendCopyData(kClientWindow, packed(kMsgCopyDataReply, 4), nullptr, 513);
    EXPECT_EQ(d.extReply.result, 4);
    // Without a copy-data structure the message answers 0 and its lParam is not used.
    EXPECT_EQ(windowProc(d, kMsgCopyData, kClientWindow, 0x1234), 0) << "no structure";
}

}  // namespace
