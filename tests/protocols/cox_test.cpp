// COX: route and poll commands with their checksums, answers taken as they
// come and matched to the command that asked, a missing answer ended by the
// event loop's timer, refused numbers, leftovers discarded.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "protocols/answered_commands.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::cox_test {
namespace {

// 90 sources, 300 destinations; slot 1 serves 1..300 on COM 1 (port index 0).
struct CoxTest : ::testing::Test, ProtocolFixture {
    CoxTest() : ProtocolFixture(builtinProtocols(), 90, 300) {
        useSlot(1, kCox, 1, 1, 300);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    void answer(const Bytes& bytes) { answerNextWrite(0, bytes); }
    // The line's bytes reach the driver (WM_COMMNOTIFY).
    void deliver() { ports.receiveDispatch(0); }
    void poll(int32_t dest) {
        pollTickAt(1, dest);
        deliver();
    }
    EncodeOutcome route(int32_t source, int32_t dest) {
        EncodeOutcome outcome = ports.encodeRoute(kCox, source, dest);
        deliver();
        return outcome;
    }
    // The answer timer's tick once the wait is over.
    void expire() {
        host.advance(1000);
        EXPECT_TRUE(ports.protocolTimer(kTimerCoxAnswer));
        host.advance(1000);
        EXPECT_TRUE(ports.protocolTimer(kTimerCoxAnswer));  // the line has settled
    }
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

TEST_F(CoxTest, ThePortIsNotifiedAndBytesNoCommandAwaitsAreDropped) {
    EXPECT_EQ(serial.notifies, (std::vector<NotifyCall>{{0, 0x4242, 1}}));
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
    route(c.source, c.dest);
    expectExchange(c.sent, before, c.dest, c.tally, c.commEvents);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CoxRouteTest,
    ::testing::Values(RouteCase{"Accepted", 5, 1, {0x04}, {0x01, 0x04, 0x00, 0xFB}, 5, 0},
                      RouteCase{"LastOfTheByte", 90, 256, {0x04}, {0x01, 0x59, 0xFF, 0xA7}, 90, 0},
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
    route(5, 1);
    EXPECT_EQ(state().tally[1], 5);
    EXPECT_TRUE(revertives().empty());
    EXPECT_TRUE(debug.contains("<VX>-Byte = 04"));
}

// The router says no: a comm event, and the destination is polled next so
// that the tally shows what the router holds.
TEST_F(CoxTest, ARouteTheRouterDoesNotAcceptIsFollowedByAPollOfItsDestination) {
    answer({0x05});
    answer({0x06, 0xFA});
    EXPECT_TRUE(route(5, 1).wentOut());
    deliver();
    EXPECT_EQ(serial.writtenOn(0),
              (std::vector<Bytes>{{0x01, 0x04, 0x00, 0xFB}, {0x02, 0x00, 0xFE}}));
    EXPECT_EQ(slot(1).commEventCount, 1u);
    EXPECT_EQ(state().tally[1], 7);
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

// --- One command at a time --------------------------------------------------------

// The answer may come in pieces; it is the poll's that asked for it.
TEST_F(CoxTest, AnAnswerInPiecesIsMatchedToThePollThatAskedForIt) {
    poll(1);
    receive(0, {0x04});
    EXPECT_EQ(state().tally[1], 0);
    receive(0, {0xFC, 0x33});  // and what follows it is dropped
    EXPECT_EQ(state().tally[1], 5);
    EXPECT_EQ(revertives().size(), 1u);
    EXPECT_FALSE(host.timerRunning(kTimerCoxAnswer));
}

// While a command waits for its answer nothing else goes out on the line:
// the poll tick passes the slot by and keeps its poll destination.
TEST_F(CoxTest, OneCommandWaitsAtATimeAndTheTickKeepsItsPlace) {
    poll(1);
    pollTickAt(1, 2);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0x02, 0x00, 0xFE}}));
    EXPECT_EQ(slot(1).pollDest, 2);
    receive(0, {0x04, 0xFC});
    pollTickAt(1, 2);
    EXPECT_EQ(serial.writtenOn(0).back(), (Bytes{0x02, 0x01, 0xFD}));
    EXPECT_EQ(slot(1).pollDest, 3);
}

// A route asked for while a poll waits goes out once the poll is answered,
// and takes its own answer.
TEST_F(CoxTest, ARouteQueuedBehindAPendingPollGoesOutWhenThePollIsAnswered) {
    poll(1);
    EXPECT_TRUE(ports.encodeRoute(kCox, 5, 2).wentOut());  // queued counts as sent
    EXPECT_EQ(serial.writtenOn(0).size(), 1u);
    answer({0x04});
    receive(0, {0x06, 0xFA});
    EXPECT_EQ(state().tally[1], 7);
    EXPECT_EQ(serial.writtenOn(0).back(), (Bytes{0x01, 0x04, 0x01, 0xFA}));
    deliver();
    EXPECT_EQ(state().tally[2], 5);
    EXPECT_FALSE(host.timerRunning(kTimerCoxAnswer));
}

// No answer: the event loop's timer ends the wait (100 ms and the time the
// command takes on the line, 3 bytes at 9600 baud) and clears the device's
// errors; the transmission still counts as unanswered.
TEST_F(CoxTest, AMissingAnswerIsEndedByTheTimer) {
    poll(1);
    EXPECT_EQ(host.timerPeriod(kTimerCoxAnswer), 104u);
    host.advance(103);
    EXPECT_TRUE(ports.protocolTimer(kTimerCoxAnswer));
    EXPECT_TRUE(host.timerRunning(kTimerCoxAnswer));  // not yet
    const size_t cleared = serial.statusCalls.size();
    host.advance(1);
    ports.protocolTimer(kTimerCoxAnswer);
    EXPECT_GT(serial.statusCalls.size(), cleared);
    EXPECT_EQ(host.timerPeriod(kTimerCoxAnswer), 100u);  // the line settles
    host.advance(100);
    ports.protocolTimer(kTimerCoxAnswer);
    EXPECT_FALSE(host.timerRunning(kTimerCoxAnswer));
    EXPECT_EQ(slot(1).unanswered, 1);
    EXPECT_EQ(state().tally[1], 0);
}

// An answer that reached the line before the tick is taken, however late
// the tick.
TEST_F(CoxTest, AnAnswerWaitingOnTheLineBeatsALateTick) {
    poll(1);
    serial.queue(0, {0x04, 0xFC});
    expire();
    EXPECT_EQ(state().tally[1], 5);
    EXPECT_EQ(slot(1).unanswered, 0);
}

// An answer that comes after the wait is over belongs to no command: it is
// dropped before the next command goes out, not taken for its answer.
TEST_F(CoxTest, AnAnswerAfterTheTimeoutIsNotTakenForTheNextCommands) {
    poll(1);
    expire();
    serial.queue(0, {0x04, 0xFC});  // late
    answer({0x06, 0xFA});
    poll(2);
    EXPECT_EQ(state().tally[1], 0);
    EXPECT_EQ(state().tally[2], 7);
}

// A salvo waits in order behind the poll being answered, and goes out one
// command per answer; only a queue no salvo fills refuses.
TEST_F(CoxTest, SalvoWaitsInOrderAndOnlyAFullQueueRefuses) {
    poll(1);
    for (int dest = 1; dest <= 100; ++dest)
        ASSERT_TRUE(ports.encodeRoute(kCox, 5, dest).wentOut()) << dest;
    receive(0, {0x04, 0xFC});
    for (int dest = 1; dest <= 100; ++dest) {
        const Bytes route{0x01, 0x04, static_cast<uint8_t>(dest - 1),
                          static_cast<uint8_t>((256 - 5 - (dest - 1)) & 0xFF)};
        ASSERT_EQ(serial.writtenOn(0).back(), route) << dest;
        receive(0, {0x04});
    }
    EXPECT_EQ(serial.writtenOn(0).size(), 101u);

    poll(1);
    for (size_t i = 0; i < kMostWaitingCommands; ++i)
        ASSERT_TRUE(ports.encodeRoute(kCox, 5, 2).wentOut()) << i;
    const EncodeOutcome outcome = ports.encodeRoute(kCox, 5, 2);
    EXPECT_TRUE(outcome.wasRefused());
    EXPECT_EQ(outcome.reason, "4096 commands already wait for the router's answers");
}

// Two COX lines wait for their answers each on their own.
TEST_F(CoxTest, EachLineWaitsForItsOwnAnswer) {
    useSlot(2, kCox, 2, 301, 400);  // beyond the device's destinations: polls only
    ports.openAllPorts();
    pollTickAt(1, 1);
    slot(2).pollDest = 301;
    ports.pollTick();  // slot 1 waits, slot 2 polls
    EXPECT_EQ(serial.writtenOn(0).size(), 1u);
    EXPECT_EQ(serial.writtenOn(1), (std::vector<Bytes>{{0x02, 0x00, 0xFE}}));
    receive(1, {0x04, 0xFC});
    EXPECT_TRUE(host.timerRunning(kTimerCoxAnswer));  // slot 1 still waits
    receive(0, {0x04, 0xFC});
    EXPECT_EQ(state().tally[1], 5);
    EXPECT_FALSE(host.timerRunning(kTimerCoxAnswer));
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
    route(5, 1);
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
    for (int i = 0; i < 5; ++i) {
        poll(1);
        const size_t cleared = serial.statusCalls.size();
        expire();
        EXPECT_GT(serial.statusCalls.size(), cleared);  // device errors cleared each time
    }
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 1}));
    answer({0x04, 0xFB});  // a wrong check byte still shows the router is there
    poll(1);
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 1, 2}));
}

}  // namespace
}  // namespace kora::test::cox_test
