// COX: route and poll commands with their checksums, answers read right after
// each command (bounded), refused numbers, leftovers discarded.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test {
namespace {

constexpr uint8_t kCox = 4;

// 90 sources, 300 destinations; slot 1 serves 1..300 on COM 1 (port index 0).
struct CoxTest : ::testing::Test, ProtocolFixture {
    CoxTest() : ProtocolFixture(builtinProtocols(), 90, 300) {
        useSlot(1, kCox, 1, 1, 300);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    void answer(const Bytes& bytes) { answerNextWrite(0, bytes); }
    void poll(int32_t dest) { pollTickAt(1, dest); }
    // One command sent (none when `sent` is empty), its answer taken whole.
    void expectExchange(const Bytes& sent, const DestTable& before, int32_t dest, int32_t tally,
                        uint32_t commEvents) {
        EXPECT_EQ(serial.writtenOn(0),
                  sent.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{sent});
        expectOnlyTallyChange(before, tally != 0 ? dest : 0, tally);
        EXPECT_EQ(slot(1).commEventCount, commEvents);
        EXPECT_TRUE(serial.input[0].empty());
    }
};

TEST_F(CoxTest, ThePortGivesNoNotification) {
    EXPECT_TRUE(serial.notifies.empty());
    receive(0, {0x04, 0xFC});  // nothing takes bytes outside a command
    EXPECT_EQ(state().tally, DestTable{});
}

// --- Routes ------------------------------------------------------------------------

struct RouteCase {
    const char* name;
    int32_t source, dest;
    Bytes answer;  // empty: none
    Bytes sent;    // empty: refused
    int32_t tally;
    uint32_t commEvents;
};

class CoxRouteTest : public CoxTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(CoxRouteTest, SendsTheRouteAndTakesItsAnswer) {
    const RouteCase& c = GetParam();
    if (!c.answer.empty()) answer(c.answer);
    const DestTable before = state().tally;
    ports.encodeRoute(kCox, c.source, c.dest);
    expectExchange(c.sent, before, c.dest, c.tally, c.commEvents);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CoxRouteTest,
    ::testing::Values(RouteCase{"Accepted", 5, 1, {0x04}, {0x01, 0x04, 0x00, 0xFB}, 5, 0},
                      RouteCase{"LastOfTheByte", 90, 256, {0x04}, {0x01, 0x59, 0xFF, 0xA7}, 90, 0},
                      RouteCase{"NotAccepted", 5, 1, {0x05}, {0x01, 0x04, 0x00, 0xFB}, 0, 1},
                      RouteCase{"NoAnswer", 5, 1, {}, {0x01, 0x04, 0x00, 0xFB}, 0, 0},
                      // What follows the answer is discarded.
                      RouteCase{
                          "Leftovers", 5, 1, {0x04, 0x33, 0x44}, {0x01, 0x04, 0x00, 0xFB}, 5, 0},
                      // Numbers beyond a byte are refused: nothing sent.
                      RouteCase{"SourceZero", 0, 1, {}, {}, 0, 0},
                      RouteCase{"Source257", 257, 1, {}, {}, 0, 0},
                      RouteCase{"Dest257", 5, 257, {}, {}, 0, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(CoxTest, AnAcceptedRouteToTheSameSourceChangesNothing) {
    state().tally[1] = 5;
    answer({0x04});
    ports.encodeRoute(kCox, 5, 1);
    EXPECT_EQ(state().tally[1], 5);
    EXPECT_TRUE(revertives().empty());
    EXPECT_TRUE(debug.contains("<VX>-Byte = 04"));
}

TEST_F(CoxTest, ARefusedRouteSaysWhy) {
    const EncodeOutcome outcome = ports.encodeRoute(kCox, 257, 1);
    EXPECT_TRUE(outcome.wasRefused());
    EXPECT_EQ(outcome.reason, "source 257 is outside 1..256 on the wire");
}

// --- Polls ---------------------------------------------------------------------------

struct PollCase {
    const char* name;
    int32_t dest;
    Bytes answer;
    Bytes sent;
    int32_t tally;  // 0: unchanged
    uint32_t commEvents;
};

class CoxPollTest : public CoxTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(CoxPollTest, TakesAMatchingAnswerAsTheTally) {
    const PollCase& c = GetParam();
    if (!c.answer.empty()) answer(c.answer);
    const DestTable before = state().tally;
    poll(c.dest);
    expectExchange(c.sent, before, c.dest, c.tally, c.commEvents);
}

INSTANTIATE_TEST_SUITE_P(
    Polls, CoxPollTest,
    ::testing::Values(PollCase{"Example", 1, {0x04, 0xFC}, {0x02, 0x00, 0xFE}, 5, 0},
                      PollCase{"SourceOne", 2, {0x00, 0x00}, {0x02, 0x01, 0xFD}, 1, 0},
                      PollCase{"CheckByteWrong", 1, {0x04, 0xFB}, {0x02, 0x00, 0xFE}, 0, 1},
                      // Source 100 with 90 sources: unknown.
                      PollCase{"BeyondTheSources", 1, {0x63, 0x9D}, {0x02, 0x00, 0xFE}, -1, 0},
                      PollCase{
                          "ThirdByteDiscarded", 1, {0x04, 0xFC, 0x07}, {0x02, 0x00, 0xFE}, 5, 0},
                      PollCase{"HalfAnAnswer", 1, {0x04}, {0x02, 0x00, 0xFE}, 0, 0},
                      PollCase{"NoAnswer", 1, {}, {0x02, 0x00, 0xFE}, 0, 0},
                      PollCase{"LastOfTheByte", 256, {0x04, 0xFC}, {0x02, 0xFF, 0xFF}, 5, 0},
                      PollCase{"Dest257", 257, {0x04, 0xFC}, {}, 0, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(CoxTest, TheAnswerIsWaitedForAWhile) {
    answer({0x04, 0xFC});
    poll(1);
    ASSERT_FALSE(serial.readWaits.empty());
    EXPECT_EQ(serial.readWaits[0], 0);  // what was waiting before the poll
    EXPECT_EQ(serial.readWaits[1], 100);
}

// A late answer to an earlier command is not taken for this one's.
TEST_F(CoxTest, BytesWaitingBeforeAPollAreDiscarded) {
    serial.queue(0, {0x09, 0xF7});
    answer({0x04, 0xFC});
    poll(1);
    EXPECT_EQ(state().tally[1], 5);
}

TEST_F(CoxTest, WithARevertiveDelayAnswersWaitInTheDelayedTable) {
    state().settings.revertiveDelay = 700;
    answer({0x04});
    ports.encodeRoute(kCox, 5, 1);
    answer({0x06, 0xFA});
    poll(2);
    EXPECT_EQ(state().delayedTally[1], 5);
    EXPECT_EQ(state().delayedTally[2], 7);
    EXPECT_EQ(state().tally[1], 0);
    EXPECT_EQ(state().tally[2], 0);
    EXPECT_TRUE(revertives().empty());
}

TEST_F(CoxTest, ASilentRouterFailsTheSlotAndAnAnswerRestoresIt) {
    state().settings.goRxOnlyOnComFail = 0;
    for (int i = 0; i < 5; ++i) poll(1);
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 1}));
    EXPECT_EQ(serial.statusCalls.size(), 5u);  // device errors cleared each time
    answer({0x04, 0xFB});                      // a wrong check byte still shows the router is there
    poll(1);
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 1, 2}));
}

}  // namespace
}  // namespace kora::test
