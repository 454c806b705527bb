// VISTEK: set and interrogate commands on the wire, video-level replies into
// tallies, acknowledgements, framing across reads, noise.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::vistek_test {
namespace {

// 20 sources, 40 destinations; slot 1 serves 1..40 on COM 2 (port index 1).
struct VistekTest : ::testing::Test, ProtocolFixture {
    VistekTest() : ProtocolFixture(builtinProtocols(), 20, 40) {
        useSlot(1, kVistek, 2, 1, 40);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    std::vector<Bytes> written() const { return serial.writtenOn(1); }
    void reply(const std::string& text) { receiveText(1, text); }
};

// --- Wire format ------------------------------------------------------------------

struct RouteCase {
    int32_t source, dest;
    Bytes wire;
};

class VistekRouteTest : public VistekTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(VistekRouteTest, SendsOneSetCommandForAllLevelsAndLogsIt) {
    const RouteCase& c = GetParam();
    ports.encodeRoute(kVistek, c.source, c.dest);
    EXPECT_EQ(written(), std::vector<Bytes>{c.wire});
    const std::string text(c.wire.begin(), c.wire.end() - 1);
    EXPECT_TRUE(debug.contains("<VX>-" + text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, VistekRouteTest,
    ::testing::Values(RouteCase{12, 5, {0x2E, 0x53, 0x5A, 0x35, 0x2C, 0x31, 0x32, 0x0D}},
                      RouteCase{1, 40, textBytes(".SZ40,1\r")},
                      RouteCase{20, 1, textBytes(".SZ1,20\r")}));

TEST_F(VistekTest, PollsInterrogateAllLevels) {
    slot(1).pollDest = 5;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(written(), (std::vector<Bytes>{Bytes{0x2E, 0x49, 0x5A, 0x35, 0x2C, 0x2D, 0x0D},
                                             textBytes(".IZ6,-\r")}));
}

TEST_F(VistekTest, ARouteToADestinationNoSlotServesSendsNothing) {
    ports.encodeRoute(kVistek, 1, 41);
    EXPECT_TRUE(serial.writes.empty());
}

// --- Replies ------------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
    uint32_t commEvents;
};

class VistekReplyTest : public VistekTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(VistekReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    expectTallyChanges(1, c.text, 40, 5, c.tallies);
    EXPECT_EQ(slot(1).commEventCount, c.commEvents);
    EXPECT_TRUE(written().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, VistekReplyTest,
    ::testing::Values(
        // 2E 41 56 35 2C 31 32 0D
        ReplyCase{".AV5,12\r", {{5, 12}}, 0},
        // Every answer type reads the same on the video level.
        ReplyCase{".SV5,12\r", {{5, 12}}, 0}, ReplyCase{".IV6,1\r", {{6, 1}}, 0},
        ReplyCase{".XV40,20\r", {{40, 20}}, 0}, ReplyCase{".ZV1,0\r", {{1, 0}}, 0},
        ReplyCase{".AV5,5\r", {}, 0},          // the current tally: no revertive
        ReplyCase{".AV3,21\r", {{3, -1}}, 0},  // a source the device lacks is unknown
        ReplyCase{".AA5,12\r", {}, 0},         // another level: dropped silently
        ReplyCase{".Av5,12\r", {}, 0},         // the level letter is upper case
        ReplyCase{".AV41,12\r", {}, 0},        // a destination the device lacks
        ReplyCase{".AV0,12\r", {}, 0},
        ReplyCase{".AV5\r", {}, 0},  // malformed numbers change nothing
        ReplyCase{".AV5,\r", {}, 0}, ReplyCase{".AV,12\r", {}, 0}, ReplyCase{".AVx5,12\r", {}, 0},
        ReplyCase{".AV99999999999,1\r", {}, 0}, ReplyCase{".A\r", {}, 0},
        ReplyCase{".Q\r", {}, 1},  // unknown types are comm events
        ReplyCase{".\r", {}, 1}, ReplyCase{".a\r", {}, 1},
        // Noise before the '.' does not stop the message.
        ReplyCase{"xx.AV5,12\r", {{5, 12}}, 0}));

class VistekAckTest : public VistekTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(VistekAckTest, AnswersOnTheSamePortAndChangesNoTally) {
    useSlot(2, kVistek, 3, 41, 50);
    ports.openAllPorts();
    slot(1).unanswered = 3;
    slot(2).unanswered = state().settings.commErrorLimit - 1;
    receiveText(2, GetParam());  // port index 2: slot 2
    EXPECT_EQ(serial.writtenOn(2), std::vector<Bytes>{Bytes({0x2E, 0x41, 0x0D})});
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(revertives().empty());
    EXPECT_EQ(slot(2).commEventCount, 0u);
    // The acknowledgement awaits no answer: it neither fails the slot nor
    // counts as unanswered.
    EXPECT_EQ(slot(2).commFailed, 0);
    EXPECT_TRUE(stateReports().empty());
    EXPECT_EQ(slot(2).unanswered, 0);
    EXPECT_EQ(slot(1).unanswered, 3);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VistekAckTest,
                         ::testing::Values(".E\r", ".P\r", ".E5,12\r", "x.P\r"));

TEST_F(VistekTest, AnyCrRestoresAFailedSlotAndAMessageClearsTheUnansweredCount) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 7;
    state().settings.goRxOnlyOnComFail = 0;
    state().redundancy = kRxOnly;
    reply("\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().redundancy, kTxRx);
    EXPECT_EQ(panel.text(kCtlPortStatus + 1), "OK");
    slot(1).unanswered = 3;
    reply(".AV1,1");
    EXPECT_EQ(slot(1).unanswered, 3);
    reply("\r");
    EXPECT_EQ(slot(1).unanswered, 0);
}

// A line too long to take is dropped at its CR, and still is the router's
// answer to what was sent.
TEST_F(VistekTest, ALineTooLongToTakeStillAnswersTheTransmissions) {
    ports.encodeRoute(kVistek, 3, 4);
    ports.encodeRoute(kVistek, 5, 6);
    ASSERT_EQ(slot(1).unanswered, 2);
    const DestTable before = state().tally;
    const std::string line = ".AV1,2" + std::string(294, ' ');
    ASSERT_EQ(line.size(), 300u);
    reply(line + "\r");
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(state().tally, before) << "a dropped line is no tally";
}

}  // namespace
}  // namespace kora::test::vistek_test
