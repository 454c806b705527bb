// SIMPLE: single-byte routes and polls, the answer taken as it comes for the
// poll that asked, a missing one ended by the event loop's timer, "no
// source" as unknown, numbers that do not fit refused.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::simple_test {
namespace {

// 300 sources, 200 destinations; slot 1 serves 1..200 on COM 1 (port index 0).
struct SimpleTest : ::testing::Test, ProtocolFixture {
    SimpleTest() : ProtocolFixture(builtinProtocols(), 300, 200) {
        useSlot(1, kSimple, 1, 1, 200);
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
    // The answer timer's tick once the wait is over, and its tick once the
    // line has settled after it.
    void expire() {
        host.advance(1000);
        EXPECT_TRUE(ports.protocolTimer(kTimerSimpleAnswer));
        host.advance(1000);
        EXPECT_TRUE(ports.protocolTimer(kTimerSimpleAnswer));
    }
};

struct RouteCase {
    const char* name;
    int32_t source, dest;
    Bytes answer;             // to the poll that follows the route
    std::vector<Bytes> sent;  // empty: refused
    int32_t tally;            // 0: unchanged
};

class SimpleRouteTest : public SimpleTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(SimpleRouteTest, SendsTheRouteThenPollsTheDestination) {
    const RouteCase& c = GetParam();
    answer({});  // the router does not answer a route
    answer(c.answer);
    const DestTable before = state().tally;
    ports.encodeRoute(kSimple, c.source, c.dest);
    deliver();
    EXPECT_EQ(serial.writtenOn(0), c.sent);
    expectOnlyTallyChange(before, c.tally != 0 ? c.dest : 0, c.tally);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SimpleRouteTest,
    ::testing::Values(RouteCase{"Example", 5, 3, {0x04}, {{0x82, 0x04}, {0x02}}, 5},
                      RouteCase{"Source255", 255, 128, {0xFE}, {{0xFF, 0xFE}, {0x7F}}, 255},
                      // Source 0 goes out as the wire's "no source".
                      RouteCase{"SourceZero", 0, 3, {0xFF}, {{0x82, 0xFF}, {0x02}}, -1},
                      // A source byte would wrap; 0x80 and up would be route bytes.
                      RouteCase{"Source256", 256, 3, {0x04}, {}, 0},
                      RouteCase{"Dest129", 5, 129, {0x04}, {}, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(SimpleTest, ARefusedRouteSaysWhy) {
    EXPECT_EQ(ports.encodeRoute(kSimple, 256, 3).reason,
              "source 256 is outside 0..255 on the wire");
    EXPECT_EQ(ports.encodeRoute(kSimple, 5, 129).reason,
              "destination 129 is outside 1..128 on the wire");
}

// Nothing written is no route: the outcome says which port would not take it,
// and nothing waits for an answer that cannot come.
TEST_F(SimpleTest, ARouteWhoseWritesFailSaysSo) {
    serial.failWrites = true;
    const EncodeOutcome outcome = ports.encodeRoute(kSimple, 5, 3);
    EXPECT_EQ(outcome.kind, EncodeOutcome::Kind::kWriteFailed);
    EXPECT_EQ(outcome.reason, "write failed on port 1");
    EXPECT_EQ(outcome.protocol, "SIMPLE");
    EXPECT_FALSE(host.timerRunning(kTimerSimpleAnswer));
    EXPECT_EQ(state().tally[3], 0);
}

struct PollCase {
    const char* name;
    int32_t dest;
    Bytes answer;
    Bytes sent;     // empty: refused
    int32_t tally;  // 0: unchanged
    uint32_t commEvents;
    int32_t unanswered;
};

class SimplePollTest : public SimpleTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(SimplePollTest, TakesTheAnswerForTheDestinationJustPolled) {
    const PollCase& c = GetParam();
    answer(c.answer);
    const DestTable before = state().tally;
    poll(c.dest);
    EXPECT_EQ(serial.writtenOn(0),
              c.sent.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.sent});
    expectOnlyTallyChange(before, c.tally != 0 ? c.dest : 0, c.tally);
    EXPECT_EQ(slot(1).commEventCount, c.commEvents);
    EXPECT_EQ(slot(1).unanswered, c.unanswered);
}

INSTANTIATE_TEST_SUITE_P(Polls, SimplePollTest,
                         ::testing::Values(PollCase{"Example", 3, {0x04}, {0x02}, 5, 0, 0},
                                           PollCase{"FirstOfTheSlot", 1, {0x00}, {0x00}, 1, 0, 0},
                                           // 255 is a real source on a 300-source router.
                                           PollCase{"Source255", 3, {0xFE}, {0x02}, 255, 0, 0},
                                           // "No source": unknown, a comm event, the count stays.
                                           PollCase{"NoSource", 3, {0xFF}, {0x02}, -1, 1, 1},
                                           PollCase{"NoAnswer", 3, {}, {0x02}, 0, 0, 1},
                                           PollCase{"LastThatFits", 128, {0x04}, {0x7F}, 5, 0, 0},
                                           PollCase{"BeyondSevenBits", 129, {0x04}, {}, 0, 0, 0}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// No answer: the event loop's timer ends the wait (40 ms and the time the
// poll byte takes on the line at 9600 baud) and clears the device's errors.
TEST_F(SimpleTest, AMissingAnswerIsEndedByTheTimer) {
    poll(3);
    EXPECT_EQ(host.timerPeriod(kTimerSimpleAnswer), 42u);
    const size_t cleared = serial.statusCalls.size();
    expire();
    EXPECT_GT(serial.statusCalls.size(), cleared);
    EXPECT_FALSE(host.timerRunning(kTimerSimpleAnswer));
    EXPECT_EQ(state().tally[3], 0);
    receive(0, {0x04});  // too late: no poll waits for it
    EXPECT_EQ(state().tally[3], 0);
}

// A poll whose answer is late: the line settles for one more answer time,
// the late answer is dropped, and the route asked for meanwhile goes out
// only then, its poll's answer taken for its own destination.
TEST_F(SimpleTest, ALateAnswerIsNotTakenForTheNextCommand) {
    poll(3);
    host.advance(42);
    EXPECT_TRUE(ports.protocolTimer(kTimerSimpleAnswer));  // the wait is over
    EXPECT_TRUE(ports.encodeRoute(kSimple, 7, 4).wentOut());
    EXPECT_EQ(serial.writtenOn(0).size(), 1u) << "nothing goes out while the line settles";
    receive(0, {0x08});  // the late answer for destination 3
    EXPECT_EQ(state().tally[3], 0);
    host.advance(40);
    EXPECT_TRUE(ports.protocolTimer(kTimerSimpleAnswer));
    EXPECT_EQ(serial.writtenOn(0).back(), (Bytes{0x03}));
    receive(0, {0x06});
    EXPECT_EQ(state().tally[4], 7);
    EXPECT_EQ(state().tally[3], 0);
}

// A route asked for while a poll waits goes out, with its own poll, once
// the first poll is answered; each answer is taken for its own poll.
TEST_F(SimpleTest, ARouteQueuedBehindAPendingPollGoesOutWhenThePollIsAnswered) {
    poll(3);
    EXPECT_TRUE(ports.encodeRoute(kSimple, 7, 4).wentOut());
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0x02}}));
    answer({});  // the router does not answer a route
    answer({0x06});
    receive(0, {0x04});
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0x02}, {0x83, 0x06}, {0x03}}));
    deliver();
    EXPECT_EQ(state().tally[4], 7);
}

// While the poll waits the tick passes the slot by and keeps its place.
TEST_F(SimpleTest, OneCommandWaitsAtATimeAndTheTickKeepsItsPlace) {
    poll(3);
    pollTickAt(1, 4);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0x02}}));
    EXPECT_EQ(slot(1).pollDest, 4);
    expire();
    pollTickAt(1, 4);
    EXPECT_EQ(serial.writtenOn(0).back(), Bytes{0x03});
}

TEST_F(SimpleTest, BytesWaitingBeforeAPollAreNotItsAnswer) {
    serial.queue(0, {0x10, 0x11});
    answer({0x04});
    poll(3);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_TRUE(serial.input[0].empty());
}

TEST_F(SimpleTest, RevertiveDelayIsNotConsulted) {
    state().settings.revertiveDelay = 1000;
    answer({0x04});
    poll(3);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 003 005"}));
}

TEST_F(SimpleTest, ASilentRouterFailsTheSlotAndNoSourceRestoresIt) {
    for (int i = 0; i < 5; ++i) {
        poll(3);
        expire();
    }
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5}));
    answer({0xFF});
    poll(3);
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 2}));
    EXPECT_EQ(state().tally[3], -1);
}

}  // namespace
}  // namespace kora::test::simple_test
