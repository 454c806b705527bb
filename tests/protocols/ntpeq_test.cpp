// NTPEQ: outputs named by group and position letter, group queries, single
// and group replies, framing across reads, noise.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::ntpeq_test {
namespace {

// 20 sources, 38 destinations; slot 1 serves 1..10 on COM 2 (port index 1),
// slot 2 serves 11..38 on COM 3 (port index 2).
struct NtpeqTest : ::testing::Test, ProtocolFixture {
    NtpeqTest() : ProtocolFixture(builtinProtocols(), 20, 38) {
        useSlot(1, kNtpeq, 2, 1, 10);
        useSlot(2, kNtpeq, 3, 11, 38);
        ports.openAllPorts();
        for (int32_t d = 1; d <= 38; ++d) state().tally[d] = 5;
    }
    void reply(const std::string& text, int32_t portIndex = 1) { receiveText(portIndex, text); }
    // Every tally is 5 but those of `changed`.
    void expectTallies(const std::map<int32_t, int32_t>& changed) {
        for (int32_t d = 1; d <= 38; ++d) {
            auto it = changed.find(d);
            EXPECT_EQ(state().tally[d], it == changed.end() ? 5 : it->second) << "dest " << d;
        }
    }
};

// --- Wire format ------------------------------------------------------------------

struct RouteCase {
    int32_t source, dest, portIndex;
    std::string line;
};

class NtpeqRouteTest : public NtpeqTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(NtpeqRouteTest, NamesGroupAndPositionLetter) {
    const RouteCase& c = GetParam();
    ports.encodeRoute(kNtpeq, c.source, c.dest);
    EXPECT_EQ(serial.writtenOn(c.portIndex), textLines({c.line}));
    EXPECT_TRUE(debug.contains(c.line.substr(0, c.line.size() - 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Letters, NtpeqRouteTest,
    ::testing::Values(RouteCase{7, 8, 1, ".ZI2,7\r"}, RouteCase{3, 1, 1, ".ZG1,3\r"},
                      RouteCase{3, 5, 1, ".ZK1,3\r"}, RouteCase{3, 6, 1, ".ZG2,3\r"},
                      RouteCase{20, 10, 1, ".ZK2,20\r"},
                      // The numbers are the control system's, whatever MinDest is.
                      RouteCase{4, 11, 2, ".ZG3,4\r"}, RouteCase{4, 38, 2, ".ZI8,4\r"}));

TEST_F(NtpeqTest, EveryDestinationOfAGroupQueriesTheWholeGroup) {
    slot(2).inUse = 0;
    slot(1).pollDest = 5;
    for (int i = 0; i < 7; ++i) ports.pollTick();
    EXPECT_EQ(serial.writtenOn(1), textLines({".ZM1,-\r", ".ZM2,-\r", ".ZM2,-\r", ".ZM2,-\r",
                                              ".ZM2,-\r", ".ZM2,-\r", ".ZM1,-\r"}));
}

// --- Replies ------------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
    std::vector<int32_t> reported;       // destinations in the revertives, in order
};

class NtpeqReplyTest : public NtpeqTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(NtpeqReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    reply(c.text);
    expectTallies(c.tallies);
    std::vector<std::string> expected;
    for (int32_t d : c.reported)
        expected.push_back(format("RR 005 %03d %03d", d, state().tally[d]));
    EXPECT_EQ(revertives(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NtpeqReplyTest,
    ::testing::Values(
        ReplyCase{".qI2,7\r", {{8, 7}}, {8}}, ReplyCase{".qK1,3\r", {{5, 3}}, {5}},
        ReplyCase{".qG2,3\r", {{6, 3}}, {6}},
        ReplyCase{".qI2,5\r", {}, {}},  // unchanged: no report
        ReplyCase{".qM2,1,2,3,4,5,0\r", {{6, 1}, {7, 2}, {8, 3}, {9, 4}, {10, 5}}, {6, 7, 8, 9}},
        // Only positions 2 and 4 change: 2..4 in one report, 3 with them.
        ReplyCase{".qM1,5,9,5,9,5,0\r", {{2, 9}, {4, 9}}, {2, 3, 4}},
        ReplyCase{".qM1,5,5,5,5,5,0\r", {}, {}},
        // The last destinations of group 8 (36..40) lie beyond the device's 38.
        ReplyCase{".qM8,1,2,3,4,5,0\r", {{36, 1}, {37, 2}, {38, 3}}, {36, 37, 38}},
        ReplyCase{".qM9,1,2,3,4,5,0\r", {}, {}},
        ReplyCase{".qM1,25,5,5,5,5,0\r", {{1, -1}}, {1}},  // beyond the sources: unknown
        ReplyCase{".qI2,25\r", {{8, -1}}, {8}},
        ReplyCase{".qM2,1,2,3,4,5\r", {{6, 1}, {7, 2}, {8, 3}, {9, 4}, {10, 5}}, {6, 7, 8, 9}},
        // Malformed fields change nothing.
        ReplyCase{".qM2,1,2,3,4\r", {}, {}}, ReplyCase{".qM2,1,2,x,4,5,0\r", {}, {}},
        ReplyCase{".qI2\r", {}, {}}, ReplyCase{".qI2,\r", {}, {}}, ReplyCase{".qI,7\r", {}, {}},
        ReplyCase{".qI99999999999,1\r", {}, {}},
        ReplyCase{".qI429496729,1\r", {}, {}},  // a group beyond every destination
        ReplyCase{".qI0,7\r", {}, {}},
        ReplyCase{".qL2,7\r", {}, {}},  // letters other than G..K and M
        ReplyCase{".qF2,7\r", {}, {}}, ReplyCase{".qN2,7\r", {}, {}}, ReplyCase{".QI2,7\r", {}, {}},
        ReplyCase{".ZI2,7\r", {}, {}},  // an echo of a route
        ReplyCase{".q\r", {}, {}},
        // A '.' always starts a new message: noise before it is dropped.
        ReplyCase{"xx\x01.qI2,7\r", {{8, 7}}, {8}}, ReplyCase{".qI2.qI2,7\r", {{8, 7}}, {8}}));

// Replies are read in the numbering the commands use, so the answer to a
// route lands on the routed destination on every slot.
TEST_F(NtpeqTest, ReplyNumbersAreTheCommandsOnEverySlot) {
    ports.encodeRoute(kNtpeq, 4, 11);
    EXPECT_EQ(serial.writtenOn(2), textLines({".ZG3,4\r"}));
    reply(".qG3,4\r", 2);
    expectTallies({{11, 4}});
    reply(".qG1,3\r", 2);
    expectTallies({{1, 3}, {11, 4}});
}

TEST_F(NtpeqTest, WithRevertiveDelayAGroupReplyWaitsInTheDelayedTable) {
    state().settings.revertiveDelay = 500;
    state().delayedTally.fill(7);
    reply(".qM2,1,2,3,4,5,0\r");  // 10 keeps its 5 and is written all the same
    EXPECT_TRUE(revertives().empty());
    expectTallies({});
    for (int32_t d = 6; d <= 10; ++d) EXPECT_EQ(state().delayedTally[d], d - 5) << d;
    EXPECT_EQ(state().delayedTally[5], 7);
}

TEST_F(NtpeqTest, TheGroupIsLoggedOnePositionALine) {
    reply(".qM2,1,2,3,4,5,0\r");
    EXPECT_TRUE(debug.contains(".qM2,1,2,3,4,5,0"));
    EXPECT_TRUE(debug.contains("Tally > iDest=6 iSource=1"));
    EXPECT_TRUE(debug.contains("Tally > iDest=10 iSource=5"));
}

TEST_F(NtpeqTest, AFrameSplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    reply(".qM2,1,");
    reply("2,3,4");
    expectTallies({});
    reply(",5,0\r");
    expectTallies({{6, 1}, {7, 2}, {8, 3}, {9, 4}, {10, 5}});
}

TEST_F(NtpeqTest, AFrameLongerThan256BytesIsDroppedAndTheNextOneParsed) {
    reply(".qI2,7" + std::string(250, ' ') + "\r");  // 257 bytes
    expectTallies({});
    reply(".qI2,7" + std::string(249, ' ') + "\r");  // 256 bytes
    expectTallies({{8, 7}});
}

TEST_F(NtpeqTest, ASilentRouterFailsTheSlotAndAnyCrRestoresIt) {
    state().settings.commErrorLimit = 3;
    slot(2).inUse = 0;
    for (int i = 0; i < 3; ++i) ports.pollTick();
    EXPECT_EQ(slot(1).commFailed, 1);
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().front(), 5u);
    reply("\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(stateReports().back(), 2u);
    slot(1).unanswered = 2;
    reply("noise\r");
    EXPECT_EQ(slot(1).unanswered, 2);  // no frame has answered yet
    reply(".qI1,1\r");
    EXPECT_EQ(slot(1).unanswered, 0);
}

TEST_F(NtpeqTest, RandomBytesNeverStallTheReceiver) {
    feedNoise(1, 17, 200);
    for (int32_t d = 1; d <= 38; ++d) state().tally[d] = 5;
    reply(".qI2,7\r");
    expectTallies({{8, 7}});
}

}  // namespace
}  // namespace kora::test::ntpeq_test
