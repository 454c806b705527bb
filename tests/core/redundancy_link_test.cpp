/*
 * Tests how the driver moves between TxRx and RxOnly and whom it tells. The inputs are
 * network-status texts from NEXUS, numbered messages that ask about or set the state, slot
 * communication failures and restores, and menu commands. Each case builds a fresh LinkBench, sets
 * the state, settings and slots, and may register an external driver or client whose answers come
 * from the fake link's answer callback. It then sends one input and compares the new state, the
 * state values reported to NEXUS (stateReports), the replies and any message box. Texts are
 * posted, so results are read after runPosted.
 */
#include <gtest/gtest.h>

#include "tests/core/link_fixture.h"

using namespace kora;
using namespace kora::test;

namespace {

constexpr int64_t kNoAnswer = -1;  // no external driver registered

// One network-status request. driverAnswer other than kNoAnswer registers an external driver that
// gives that answer to 2179 and 2180.
struct NsCase {
    const char* name;
    int32_t before;
    const char* request;
    int64_t driverAnswer;
    int32_t after;
    // The state values reported to NEXUS, in order. Empty when the state does not change, as in
    // "TxRx asked for TxRx".
    std::vector<int64_t> reports;
    const char* reply;  // nullptr = no reply
};

TEST_F(LinkTest, NetworkStatusRequests) {
    // The reply echoes the request with device and workstation padded to three digits. It carries
    // the state after the request, not the value asked for. For example, TXRX=3 from RxOnly ends
    // in TxRx, reports 3 and replies TXRX=2. Workstation 13 and a field not named TXRX get no
    // reply at all, and a value that is no state leaves TxRx and replies with it.
    const NsCase cases[] = {
        {"TxRx asked for TxRx",
         kTxRx,
         "NS 5 12 'TXRX=2' a b c",
         kNoAnswer,
         kTxRx,
         {},
         "NS 005 012 'TXRX=2' a b c"},
        {"RxOnly asked for forced TxRx",
         kRxOnly,
         "NS 5 12 'TXRX=3' a b c",
         kNoAnswer,
         kTxRx,
         {3},
         "NS 005 012 'TXRX=2' a b c"},
        {"lower-case name",
         kTxRx,
         "NS 5 12 'txrx=1' a b c",
         kNoAnswer,
         kRxOnly,
         {1},
         "NS 005 012 'TXRX=1' a b c"},
        {"unquoted field",
         kRxOnly,
         "NS 5 12 TxRx=2 x y z",
         kNoAnswer,
         kTxRx,
         {2},
         "NS 005 012 'TXRX=2' x y z"},
        {"another workstation", kTxRx, "NS 5 13 'TXRX=1' a b c", kNoAnswer, kTxRx, {}, nullptr},
        {"another name", kTxRx, "NS 5 12 'MODE=1' a b c", kNoAnswer, kTxRx, {}, nullptr},
        {"external driver refuses RxOnly",
         kTxRx,
         "NS 5 12 'TXRX=1' a b c",
         0,
         kTxRx,
         {},
         "NS 005 012 'TXRX=2' a b c"},
        {"external driver agrees to TxRx",
         kRxOnly,
         "NS 5 12 'TXRX=2' a b c",
         1,
         kTxRx,
         {2},
         "NS 005 012 'TXRX=2' a b c"},
        {"a value that is no state",
         kTxRx,
         "NS 5 12 'TXRX=7' a b c",
         kNoAnswer,
         kTxRx,
         {},
         "NS 005 012 'TXRX=2' a b c"},
    };
    for (const NsCase& c : cases) {
        LinkBench t;
        t.st.redundancy = c.before;
        if (c.driverAnswer != kNoAnswer) {
            t.registerDriver();
            // The driver window gets the case's answer for 2179 and 2180. Every other message sent
            // is answered with 1.
            t.fx.link.answer = [&](const SentMessage& m) -> int64_t {
                return (m.to == kDriverWindow && (m.msg == 2179 || m.msg == 2180)) ? c.driverAnswer
                                                                                   : 1;
            };
        }
        t.sendText(kMsgNetworkStatus, c.request);
        EXPECT_EQ(t.st.redundancy, c.before) << c.name << ": runs only when its turn comes";
        t.fx.host.runPosted();

        EXPECT_EQ(t.st.redundancy, c.after) << c.name;
        EXPECT_EQ(t.stateReports(), c.reports) << c.name;
        auto replies = t.fx.link.to(kMsgNexusText);
        // ASSERT stops the case before replies[0] is read when there is no reply.
        ASSERT_EQ(replies.size(), c.reply ? 1u : 0u) << c.name;
        if (!c.reply) continue;
        EXPECT_EQ(replies[0].text, c.reply) << c.name;
        EXPECT_EQ(replies[0].to, kNexusWindow);
        EXPECT_TRUE(replies[0].viaDll);
        EXPECT_EQ(replies[0].wParam, 0u);
        EXPECT_EQ(replies[0].marker, 1);
        // The length counts the terminating zero. "NS 005 012 'TXRX=2' a b c" has 25 characters,
        // so its length is 26.
        EXPECT_EQ(replies[0].length, std::string(c.reply).size() + 1);
    }
}

// The reply echoes the rest of the request but is cut to 127 characters. The 20-character prefix
// "NS 005 012 'TXRX=2' " leaves room for 107 x's, so the second and third long fields never
// appear, and the length with its terminator is 128.
TEST_F(LinkTest, NetworkStatusReplyIsCutTo127Characters) {
    std::string longField(200, 'x');
    std::string request = "NS 5 12 'TXRX=2' " + longField + " " + longField + " " + longField;
    sendText(kMsgNetworkStatus, request);
    fx.host.runPosted();
    auto replies = fx.link.to(kMsgNexusText);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text.size(), 127u);
    EXPECT_EQ(replies[0].text, ("NS 005 012 'TXRX=2' " + longField).substr(0, 127));
    EXPECT_EQ(replies[0].length, 128u);
}

// goRxOnly chooses which failed slots block TxRx: 0 counts any slot, while 2 or 3 counts only that
// slot. In external mode the registered driver's answer decides, even over a failed slot. Without
// a driver the request is refused.
TEST_F(LinkTest, GoTxRxMessage) {
    struct Case {
        const char* name;
        int32_t goRxOnly;
        bool slot2Failed;
        int32_t driverMode;
        int64_t driverAnswer;
        int64_t lParam;
        int64_t result;
        int32_t after;
    };
    const Case cases[] = {
        {"failed slot, any slot counts", 0, true, kInternal, kNoAnswer, 5, 0, kRxOnly},
        {"failed slot not watched", 3, true, kInternal, kNoAnswer, 5, 1, kTxRx},
        {"the watched slot failed", 2, true, kInternal, kNoAnswer, 5, 0, kRxOnly},
        {"all well", 0, false, kInternal, kNoAnswer, 5, 1, kTxRx},
        {"external mode, no driver", 0, false, kExternal, kNoAnswer, 5, 0, kRxOnly},
        {"external driver agrees", 0, true, kExternal, 1, 5, 1, kTxRx},
        {"external driver refuses", 0, false, kExternal, 0, 5, 0, kRxOnly},
        {"another device", 0, false, kInternal, kNoAnswer, 6, 0, kRxOnly},
    };
    for (const Case& c : cases) {
        LinkBench t;
        // Each case starts in RxOnly, so a result of 1 must come with the move to TxRx.
        t.st.redundancy = kRxOnly;
        t.st.settings.goRxOnlyOnComFail = c.goRxOnly;
        t.st.settings.driverMode = c.driverMode;
        t.st.slots[2].inUse = 1;
        t.st.slots[2].commFailed = c.slot2Failed ? 1 : 0;
        t.registerClient();
        if (c.driverAnswer != kNoAnswer) t.registerDriver();
        // Only 2180 sent to the driver window gets the case's answer. Everything else gets 0.
        t.fx.link.answer = [&](const SentMessage& m) -> int64_t {
            return m.to == kDriverWindow && m.msg == 2180 ? c.driverAnswer : 0;
        };
        t.fx.link.sent.clear();
        // send returns the handler's result, which is 1 when the move to TxRx is accepted.
        EXPECT_EQ(t.send(2180, 0, c.lParam), c.result) << c.name;
        EXPECT_EQ(t.st.redundancy, c.after) << c.name;
        EXPECT_TRUE(t.stateReports().empty()) << c.name << ": 2180 is not reported to NEXUS";
        bool clientTold = false;
        // The client learns of an accepted move through 2180 with wParam 2 and lParam 5. It hears
        // nothing about a refusal.
        for (auto& m : t.fx.link.to(2180))
            if (m.to == kClientWindow && m.wParam == 2 && m.lParam == 5) clientTold = true;
        EXPECT_EQ(clientTold, c.result != 0) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(t.fx.panel.text(kCtlStateField), "Tx/Rx") << c.name;
        }
    }
}

// 2179 and 2181 are questions about one device. In internal mode without a driver, 2179 answers 0
// and 2181 answers 1 unless a slot has failed. In external mode a missing or dead driver gives 1
// and 0. A live driver's answers (7 and 9) are passed on in either mode. Device 6 always gets 0.
TEST_F(LinkTest, MayGoRxOnlyAndHealthy) {
    struct Case {
        const char* name;
        int32_t driverMode;
        bool driver;
        bool driverAlive;
        bool slotFailed;
        int64_t mayGoRxOnly;
        int64_t healthy;
    };
    // The external driver answers 2179 with 7 and 2181 with 9, to tell its answers apart.
    const Case cases[] = {
        {"internal, healthy", kInternal, false, true, false, 0, 1},
        {"internal, failed slot", kInternal, false, true, true, 0, 0},
        {"external, no driver", kExternal, false, true, false, 1, 0},
        {"external, driver gone", kExternal, true, false, false, 1, 0},
        {"external, driver answers", kExternal, true, true, false, 7, 9},
        {"internal, driver answers", kInternal, true, true, true, 7, 9},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.settings.driverMode = c.driverMode;
        t.st.settings.goRxOnlyOnComFail = 0;
        t.st.slots[1].inUse = 1;
        t.st.slots[1].commFailed = c.slotFailed ? 1 : 0;
        if (c.driver) t.registerDriver();
        // A window marked dead counts as no driver, even though one was registered.
        if (!c.driverAlive) t.fx.link.deadWindows[kDriverWindow] = true;
        t.fx.link.answer = [](const SentMessage& m) -> int64_t {
            if (m.to != kDriverWindow) return 0;
            return m.msg == 2179 ? 7 : m.msg == 2181 ? 9 : 0;
        };
        EXPECT_EQ(t.send(2179, 0, 5), c.mayGoRxOnly) << c.name;
        EXPECT_EQ(t.send(2181, 0, 5), c.healthy) << c.name;
        EXPECT_EQ(t.send(2179, 0, 6), 0) << c.name;
        EXPECT_EQ(t.send(2181, 0, 6), 0) << c.name;
        EXPECT_EQ(t.st.redundancy, kTxRx) << c.name << ": questions change nothing";
    }
}

// 2190 moves to RxOnly whatever device its lParam names, here 99. The panel shows "Rx Only" and
// nothing is reported to NEXUS. The driver is told with the main window as wParam, and the client
// with wParam 1.
TEST_F(LinkTest, GoRxOnlyReadAndSetState) {
    registerDriver();
    registerClient();
    fx.link.sent.clear();
    EXPECT_EQ(send(2190, 0, 99), 0) << "no device test";
    EXPECT_EQ(st.redundancy, kRxOnly);
    EXPECT_EQ(fx.panel.text(kCtlStateField), "Rx Only");
    EXPECT_TRUE(stateReports().empty());
    auto told = fx.link.to(2190);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].to, kDriverWindow);
    EXPECT_EQ(told[0].wParam, kMainWindow);
    EXPECT_EQ(told[1].to, kClientWindow);
    EXPECT_EQ(told[1].wParam, 1u);

    // 2732 returns the state. 2733 sets it from wParam: 3 gives TxRx and reports 3, and 5 is
    // reported but leaves the state as it is. A wParam wider than 32 bits is refused and never
    // reported. For example, 0x100000001, whose low half is 1, does not make RxOnly, and
    // 0x1FFFFFFFF is logged as 8589934591.
    EXPECT_EQ(send(2732), kRxOnly);
    EXPECT_EQ(send(2733, 3), kTxRx);
    EXPECT_EQ(stateReports(), (std::vector<int64_t>{3}));
    EXPECT_EQ(send(2733, 5), kTxRx) << "mode 5 leaves the state";
    EXPECT_EQ(send(2733, 0x100000001ull), kTxRx) << "no state hides in the high bits";
    EXPECT_EQ(send(2733, 0x1FFFFFFFFull), kTxRx);
    EXPECT_EQ(stateReports(), (std::vector<int64_t>{3, 5})) << "wider modes never reach NEXUS";
    EXPECT_TRUE(fx.debug.contains("Set state refused: mode 8589934591 is not a 32-bit number"));
    EXPECT_EQ(send(2732), kTxRx);
}

// Every failure reports 5. The move to RxOnly, reported as 1, happens only when goRxOnly is 0 (any
// slot) or names the failed slot, and never for -1. Restoring reports 2 and gives TxRx in every
// case, even when the state never left TxRx.
TEST_F(LinkTest, CommFailureRules) {
    struct Case {
        int32_t goRxOnly;
        int slot;
        std::vector<int64_t> reports;
        int32_t after;
    };
    const Case cases[] = {
        {-1, 1, {5}, kTxRx},     {-1, 2, {5}, kTxRx}, {0, 1, {5, 1}, kRxOnly},
        {0, 2, {5, 1}, kRxOnly}, {2, 1, {5}, kTxRx},  {2, 2, {5, 1}, kRxOnly},
    };
    for (const Case& c : cases) {
        LinkBench t;
        t.st.settings.goRxOnlyOnComFail = c.goRxOnly;
        t.st.slots[c.slot].inUse = 1;
        t.st.slots[c.slot].commFailed = 1;  // the framework marks the slot first
        reportCommFailure(t.d, c.slot);
        EXPECT_EQ(t.stateReports(), c.reports) << c.goRxOnly << "/" << c.slot;
        EXPECT_EQ(t.st.redundancy, c.after) << c.goRxOnly << "/" << c.slot;

        // The framework clears the flag on a good reply; TxRx comes back.
        t.fx.link.sent.clear();
        t.st.slots[c.slot].commFailed = 0;
        reportCommRestored(t.d);
        EXPECT_EQ(t.stateReports(), (std::vector<int64_t>{2})) << c.goRxOnly << "/" << c.slot;
        EXPECT_EQ(t.st.redundancy, kTxRx);
    }
}

// Restoring is refused while a watched slot still fails. Here slot 3 fails, so goRxOnly 0 and 3
// stay in RxOnly, while 2 and -1 go back to TxRx with one report.
TEST_F(LinkTest, RestoreWaitsForTheWatchedSlots) {
    struct Case {
        int32_t goRxOnly;
        bool reported;
    };
    // Slot 2 came back; slot 3 is still failed.
    for (const Case& c : {Case{0, false}, Case{3, false}, Case{2, true}, Case{-1, true}}) {
        LinkBench t;
        t.st.redundancy = kRxOnly;
        t.st.settings.goRxOnlyOnComFail = c.goRxOnly;
        t.st.slots[2].inUse = t.st.slots[3].inUse = 1;
        t.st.slots[3].commFailed = 1;
        reportCommRestored(t.d);
        EXPECT_EQ(t.stateReports().size(), c.reported ? 1u : 0u) << c.goRxOnly;
        EXPECT_EQ(t.st.redundancy, c.reported ? kTxRx : kRxOnly) << c.goRxOnly;
    }
}

// Menu ids 40033, 40031 and 40032 are the set-TxRx, force-TxRx and RxOnly commands named in the
// cases. A refused set stays silent, but a refused force shows an information box. RxOnly happens
// even when the driver answers 0.
TEST_F(LinkTest, RedundancyMenu) {
    struct Case {
        const char* name;
        int command;
        int64_t driverAnswer;
        std::vector<int64_t> reports;
        int32_t after;
        bool box;
    };
    const Case cases[] = {
        {"set TxRx, no driver", 40033, kNoAnswer, {2}, kTxRx, false},
        {"set TxRx, driver refuses", 40033, 0, {}, kRxOnly, false},
        {"set TxRx, driver agrees", 40033, 1, {2}, kTxRx, false},
        {"force, no driver", 40031, kNoAnswer, {3}, kTxRx, false},
        {"force, driver refuses", 40031, 0, {}, kRxOnly, true},
        {"force, driver agrees", 40031, 1, {3}, kTxRx, false},
        {"RxOnly, driver refuses", 40032, 0, {1}, kRxOnly, false},
    };
    for (const Case& c : cases) {
        LinkBench t;
        // Each case starts in the opposite state, so any command that is carried out changes it.
        t.st.redundancy = c.command == 40032 ? kTxRx : kRxOnly;
        if (c.driverAnswer != kNoAnswer) t.registerDriver();
        t.fx.link.answer = [&](const SentMessage& m) -> int64_t {
            // Every message to the driver window gets the case's answer, whichever question it is.
            return m.to == kDriverWindow ? c.driverAnswer : 0;
        };
        // The menu id goes in wParam of the command message.
        t.send(kWmCommand, static_cast<uint64_t>(c.command));
        EXPECT_EQ(t.stateReports(), c.reports) << c.name;
        EXPECT_EQ(t.st.redundancy, c.after) << c.name;
        ASSERT_EQ(t.fx.boxes.shown.size(), c.box ? 1u : 0u) << c.name;
        if (c.box) {
            EXPECT_EQ(t.fx.boxes.shown[0].caption, "Device 005: Force TxRx mode error");
            EXPECT_EQ(t.fx.boxes.shown[0].text,
                      "Can't force VXR32 TxRx state - external won't let me");
            EXPECT_EQ(t.fx.boxes.shown[0].icon, BoxIcon::kInformation);
        }
        if (c.driverAnswer != kNoAnswer) {
            // The driver is asked with 2190 before going RxOnly and with 2180 before either TxRx
            // command, naming device 5 in lParam.
            uint32_t asked = c.command == 40032 ? 2190u : 2180u;
            auto questions = t.fx.link.to(asked);
            ASSERT_FALSE(questions.empty()) << c.name;
            EXPECT_EQ(questions[0].to, kDriverWindow);
            EXPECT_EQ(questions[0].wParam, 0u);
            EXPECT_EQ(questions[0].lParam, 5);
        }
    }
}

}  // namespace
