// The port framework with recording protocols: opening and closing, transmit
// and comm-failure accounting, receive dispatch, tally update and polling.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/main_window.h"
#include "core/nexus_link.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::framework_test {
namespace {

// What the recording protocols saw, per fixture.
struct Recorded {
    // One RouteCall per route() call, in call order; every module made from the test list shares
    // this one Recorded, so routes of different ids interleave here.
    std::vector<RouteCall> routes;
    // One (slot, byte) pair per receive() call, so a test can check that each byte arrived singly
    // and on the slot it expects.
    std::vector<std::pair<int, uint8_t>> bytes;
    // Only destinations a module actually polled; a module whose traits do not advance the poll
    // destination adds nothing here.
    std::vector<int32_t> polls;
    // Entries look like "start 11" or "timer 5 of 11", so a test can tell which module got each
    // call.
    std::vector<std::string> calls;  // start and timer ticks, with the module's id
};

// A protocol that records what the framework asks of it; routes and polls
// write a short message so that transmit accounting can be seen.
class RecordingModule : public ProtocolModule {
  public:
    // The module keeps a reference to Recorded, which must outlive it; in FrameworkTest the
    // RecordedHolder base is built before ProtocolFixture, so this holds.
    RecordingModule(uint8_t id, ProtocolTraits traits, Recorded& recorded)
        : id_(id), traits_(traits), recorded_(recorded) {}
    // Each route writes {0xAA, source, dest} to the slot serving dest and returns transmit's
    // outcome, so the framework's success and failure accounting runs on it; route(4, 7) writes
    // {0xAA, 4, 7}.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        recorded_.routes.push_back({id_, source, dest});
        // Source and dest are cast to one byte each, so numbers above 255 wrap in the message.
        const uint8_t msg[] = {0xAA, static_cast<uint8_t>(source), static_cast<uint8_t>(dest)};
        return ctx.transmit(ctx.slotOfDest(dest), msg, sizeof msg);
    }
    // No framing: every byte is only recorded, which is what the dispatch tests count.
    void receive(ProtocolContext&, int slot, uint8_t byte) override {
        recorded_.bytes.push_back({slot, byte});
    }
    // A protocol whose router pushes its changes sends no poll.
    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        // The kNoPoll row takes this branch; the refused outcome writes nothing, and the polling
        // test expects the slot's poll destination to stay put while the first-pass counter still
        // rises.
        if (!traits_.advancesPollDest) return EncodeOutcome::refused("no poll");
        recorded_.polls.push_back(dest);
        // A poll of dest 1 writes {0xBB, 1}, which is the message the slot-eight test expects on
        // port 8.
        const uint8_t msg[] = {0xBB, static_cast<uint8_t>(dest)};
        return ctx.transmit(ctx.slotOfDest(dest), msg, sizeof msg);
    }
    // Gives "start 1", "start 3", "start 11" when startProtocols runs the test list in row order.
    void start(ProtocolContext&) override { recorded_.calls.push_back(format("start %d", id_)); }
    void timer(ProtocolContext&, int timerId) override {
        recorded_.calls.push_back(format("timer %d of %d", timerId, id_));
    }

  private:
    uint8_t id_;
    ProtocolTraits traits_;
    // Shared with every other module of the same fixture, so all calls land in one place.
    Recorded& recorded_;
};

// kFull and kPlain have default traits; kNoPoll does not advance its poll destination and owns
// timer 5, which is the only timer protocolTimer is expected to accept below.
constexpr uint8_t kFull = 1, kPlain = 3, kNoPoll = 11;
constexpr uint8_t kNotListed = 9;  // an id the list has no module for

// Each row's factory captures recorded by reference, so every module the framework makes writes
// into this fixture's Recorded.
ProtocolList testList(Recorded& recorded) {
    auto row = [&recorded](uint8_t id, ProtocolTraits traits) {
        return ProtocolInfo{id, {}, traits, [id, traits, &recorded] {
                                return std::make_unique<RecordingModule>(id, traits, recorded);
                            }};
    };
    // Row order sets the start order the module test expects: 1, 3, 11.
    return {row(kFull, {}), row(kPlain, {}),
            row(kNoPoll, {.advancesPollDest = false, .ownTimers = {5}})};
}

// Bases are built in declaration order, and RecordedHolder comes before ProtocolFixture in
// FrameworkTest, so `recorded` already exists when testList is called in the ProtocolFixture
// initializer.
struct RecordedHolder {
    Recorded recorded;
};

struct FrameworkTest : ::testing::Test, RecordedHolder, ProtocolFixture {
    // 8 sources and 20 destinations: the tally tests treat source 9 as invalid and destinations 1
    // to 20 as valid.
    FrameworkTest() : ProtocolFixture(testList(recorded), 8, 20) {}
};

// --- Opening and closing -----------------------------------------------------

TEST_F(FrameworkTest, OpensEverySlotWithSpeedWithItsLineSettingsAndNotifies) {
    // useSlot takes slot, protocol id, COM number, min dest, max dest and an optional speed; here
    // COM3 serves 1..4 at 9600, so with the fake's default its port index is 3 - 1 = 2.
    useSlot(1, kFull, 3, 1, 4).parity = 'e';
    // A speed of 0 is expected to clear inUse, leave portIndex at -1 and open nothing.
    useSlot(2, kFull, 4, 5, 8, 0);  // Speed 0: not in use
    PortSlot& third = useSlot(3, kFull, 7, 9, 12, 19200);
    third.parity = 'o';
    third.dataBits = 7;
    third.stopBits = 2;  // kept, but one stop bit is always opened
    // Failure state set before opening, so the test can show that opening resets it.
    third.commFailed = 1;
    third.commEventCount = 9;
    ports.openAllPorts();

    // Opens come in slot order: COM3 with 9600 baud, 8 data bits, stop-bit code 0 and parity code
    // 2 for 'e'; COM7 with 7 data bits, code 0 again despite stopBits 2, and parity code 1 for
    // 'o'.
    EXPECT_EQ(serial.opens, (std::vector<OpenCall>{{3, 9600, 8, 0, 2}, {7, 19200, 7, 0, 1}}));
    // Each opened port is notified with the fixture's window handle and a read chunk of 1.
    EXPECT_EQ(serial.notifies, (std::vector<NotifyCall>{{2, 0x4242, 1}, {6, 0x4242, 1}}));
    EXPECT_EQ(slot(1).portIndex, 2);
    EXPECT_EQ(slot(3).portIndex, 6);
    EXPECT_EQ(slot(2).inUse, 0);
    EXPECT_EQ(slot(2).portIndex, -1);
    // Slot 3 serves 9..12, so its poll destination starts at its minDest.
    EXPECT_EQ(slot(3).pollDest, 9);
    EXPECT_EQ(slot(3).commFailed, 0);
    EXPECT_EQ(slot(3).commEventCount, 0u);
    // The debug line gives the COM number and the value the open returned.
    EXPECT_TRUE(debug.contains("<VX>-COM3 2"));
    EXPECT_TRUE(debug.contains("<VX>-COM7 6"));
}

TEST_F(FrameworkTest, ParityLettersGiveTheLibraryCodes) {
    // Each slot s gets COM s and the range s..s, so the five opens come back in case order.
    const std::pair<char, int32_t> cases[] = {{'n', 0}, {'o', 1}, {'e', 2}, {'m', 3}, {'s', 4}};
    int s = 1;
    for (auto [letter, code] : cases) {
        useSlot(s, kFull, s, s, s).parity = letter;
        ++s;
    }
    ports.openAllPorts();
    ASSERT_EQ(serial.opens.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(serial.opens[i].parity, cases[i].second) << i;
}

// An open result of -2 leaves the slot in use with portIndex -1; no notify is made, and the error
// quotes the library's problem text for port index 2 (COM3 - 1).
TEST_F(FrameworkTest, APortThatCannotOpenIsLoggedAndNotNotified) {
    useSlot(1, kFull, 3, 1, 4);
    serial.openResults[3] = -2;
    serial.problems[2] = "/dev/ttyUSB2: line settings refused";
    ports.openAllPorts();
    EXPECT_EQ(slot(1).portIndex, -1);
    EXPECT_EQ(slot(1).inUse, 1);
    EXPECT_TRUE(serial.notifies.empty());
    EXPECT_TRUE(debug.contains("<VX>-COM3 -2"));
    EXPECT_EQ(debug.faultCount(LogLevel::kError,
                               "Can't open serial port 3 (/dev/ttyUSB2: line settings refused)"),
              1);
}

// A device that is not there at start is waited for: the slot is notified
// and polled, fails as on a silent line, and works once the device appears.
// The operator's lines come whatever DebugMode says, each once; DebugMode
// adds only the wire trace and the status lines, the failure's once too.
class LateDeviceTest : public FrameworkTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(LateDeviceTest, FailsUntilTheDeviceAppearsAndLogsEachChangeOnce) {
    const int32_t debugMode = GetParam();
    // 1 when DebugMode is on, so the expected trace-line counts below scale to 0 or to their full
    // value.
    const int traced = debugMode != 0 ? 1 : 0;
    state().settings.debugMode = debugMode;
    state().settings.commErrorLimit = 3;
    useSlot(1, kFull, 3, 1, 4);
    // comOpenPortOrWait hands back index 2 for COM3 but every write fails until deviceAppears; the
    // slot is still expected to get portIndex 2 and a notify.
    serial.missingDevices[3] = "/dev/ttyUSB2: No such file or directory";
    ports.openAllPorts();
    EXPECT_EQ(slot(1).portIndex, 2);
    EXPECT_EQ(serial.notifies, (std::vector<NotifyCall>{{2, 0x4242, 1}}));
    EXPECT_EQ(debug.faultCount(LogLevel::kError,
                               "Can't open serial port 3 (/dev/ttyUSB2: No such file or "
                               "directory); trying again until it opens"),
              1);

    // Limit 3: the slot fails on the third failed poll and shows error count 1; ticks 4 to 10 add
    // 7 more comm events, giving 8.
    for (int i = 0; i < 10; ++i) ports.pollTick();
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{kModeCommFailure}));
    EXPECT_EQ(panel.text(kCtlPortErrors + 1), "8");
    // A bad frame on a failed slot counts as one more event, 8 to 9, without another fault line.
    ports.badFrame(1);  // a bad frame on the failed slot: counted, no line
    EXPECT_EQ(panel.text(kCtlPortErrors + 1), "9");
    EXPECT_EQ(debug.faultCount(LogLevel::kWarning,
                               "Comms fail on port 1 (COM3: /dev/ttyUSB2: No such file or "
                               "directory)"),
              1);
    // Any "Comms fail" warning at all appears only once, however many ticks fail after the third.
    EXPECT_EQ(debug.faultCount(LogLevel::kWarning, "Comms fail"), 1);
    auto countLines = [this](const std::string& part) {
        return std::count_if(debug.lines.begin(), debug.lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(countLines("VXR 1 - Comms fail on port 1 "), traced);
    // Every one of the ten polls is traced even though each write failed, but only when DebugMode
    // is on.
    EXPECT_EQ(countLines("] Tx bb "), 10 * traced);

    // The fake now counts port 2 as open and clears its problem, so the next poll's write goes
    // through; it is the only message on port 2, because failed writes are never recorded.
    serial.deviceAppears(3);
    ports.pollTick();
    EXPECT_EQ(serial.writtenOn(2).size(), 1u);
    // A reception on the failed slot restores it: a TxRx report and a single info line.
    ports.heard(1);  // the router answered
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().back(), static_cast<uint64_t>(kModeTxRx));
    EXPECT_EQ(debug.faultCount(LogLevel::kInfo, "Comms ok on port 1 (COM3 answers again)"), 1);

    // Silent again: a new failure, with the reason the framework knows.
    serial.failWrites = true;
    // Six ticks with every write failing: the third fails the slot again, and since portProblem is
    // now empty the reason given is the unanswered count.
    for (int i = 0; i < 6; ++i) ports.pollTick();
    EXPECT_EQ(debug.faultCount(LogLevel::kWarning,
                               "Comms fail on port 1 (COM3: no answer to 3 transmissions)"),
              1);
    EXPECT_EQ(countLines("VXR 1 - Comms fail on port 1 "), 2 * traced);
    // Without DebugMode every debug line is expected to be a fault line.
    if (debugMode == 0) {
        EXPECT_EQ(debug.lines.size(), debug.faults.size()) << "only faults";
    }
    // Dest 2 belongs to slot 1; the failed write's reason names the slot number, not port index 2.
    const EncodeOutcome routed = ports.encodeRoute(kFull, 4, 2);
    EXPECT_EQ(routed.kind, EncodeOutcome::Kind::kWriteFailed);
    EXPECT_EQ(routed.reason, "write failed on port 1");
}

// Runs the late-device test once with DebugMode off and once with it on.
INSTANTIATE_TEST_SUITE_P(DebugMode, LateDeviceTest, ::testing::Values(0, 1));

// An id with no module and protocol 0 both still get their ports opened and notified, on port
// indexes 1 and 2 from COM2 and COM3.
TEST_F(FrameworkTest, EveryPortIsNotifiedWithOrWithoutAProtocol) {
    useSlot(1, kNotListed, 2, 1, 4);
    useSlot(2, 0, 3, 5, 8);  // no protocol: still notified, bytes are dropped
    ports.openAllPorts();
    EXPECT_EQ(serial.notifies, (std::vector<NotifyCall>{{1, 0x4242, 1}, {2, 0x4242, 1}}));
}

// Slot 3 has speed 0 and is not closed; slot 2's open returned -1 and is still closed with that
// -1, giving {1, -1}.
TEST_F(FrameworkTest, CloseAllPortsClosesEveryInUseSlotIncludingFailedOpens) {
    useSlot(1, kFull, 2, 1, 4);
    useSlot(2, kFull, 3, 5, 8);
    useSlot(3, kFull, 4, 9, 10, 0);
    serial.openResults[3] = -1;
    ports.openAllPorts();
    ports.closeAllPorts();
    EXPECT_EQ(serial.closed, (std::vector<int32_t>{1, -1}));
}

// --- Routes and transmit -------------------------------------------------------

TEST_F(FrameworkTest, RoutesGoToTheRowOfTheProtocolIdOnTheLowestSlotOfTheDest) {
    // Slot 1 (port 1) serves 1..10 and slot 2 (port 2) serves 5..15, so destinations 5..10 lie in
    // both.
    useSlot(1, kFull, 2, 1, 10);
    useSlot(2, kFull, 3, 5, 15);
    ports.openAllPorts();
    ports.encodeRoute(kFull, 4, 7);   // both slots hold 7: the lower one wins
    ports.encodeRoute(kFull, 4, 12);  // only slot 2
    ports.encodeRoute(0, 4, 7);       // no row: nothing
    ports.encodeRoute(17, 4, 7);      // outside the table: nothing
    EXPECT_EQ(serial.writtenOn(1), (std::vector<Bytes>{{0xAA, 4, 7}}));
    EXPECT_EQ(serial.writtenOn(2), (std::vector<Bytes>{{0xAA, 4, 12}}));
}

// The trace always shows nine bytes: a three-byte message is padded with six zeros, a twelve-byte
// one is cut to its first nine, and both go to the port whole.
TEST_F(FrameworkTest, TransmitLogShowsNineBytesPaddingShortMessagesWithZeros) {
    // Slot 2 on COM4 gets port index 3, so the trace reads "[Port 2 - 3]" and the bytes land on
    // port 3.
    useSlot(2, kFull, 4, 1, 4);
    ports.openAllPorts();
    // On the heap and exactly as long as the message, so a read past its end is caught.
    auto shortMsg = std::make_unique<uint8_t[]>(3);
    // Three assignments chained with the comma operator.
    shortMsg[0] = 0xFF, shortMsg[1] = 0x01, shortMsg[2] = 0x7F;
    ports.transmit(2, shortMsg.get(), 3);
    const Bytes longMsg{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ports.transmit(2, longMsg.data(), longMsg.size());

    EXPECT_TRUE(debug.contains("<VX>-[Port 2 - 3] Tx ff 01 7f 00 00 00 00 00 00"));
    EXPECT_TRUE(debug.contains("<VX>-[Port 2 - 3] Tx 01 02 03 04 05 06 07 08 09"));
    EXPECT_EQ(serial.writtenOn(3), (std::vector<Bytes>{{0xFF, 0x01, 0x7F}, longMsg}));
}

// A failed write reads comGetStatus once and logs the flags as four hex digits; the slot's
// unanswered count rises to 1.
TEST_F(FrameworkTest, AFailedWriteLogsTheErrorFlags) {
    useSlot(1, kFull, 2, 1, 4);
    ports.openAllPorts();
    serial.failWrites = true;
    serial.errorFlags = 0x0008;
    const uint8_t msg[] = {1};
    const EncodeOutcome outcome = ports.transmit(1, msg, 1);
    EXPECT_EQ(outcome.kind, EncodeOutcome::Kind::kWriteFailed);
    EXPECT_EQ(outcome.reason, "write failed on port 1");
    EXPECT_TRUE(debug.contains("<VX>-Tx Error '0x0008' on Port 1"));
    EXPECT_EQ(slot(1).unanswered, 1);
}

// --- Comm failure and restore ---------------------------------------------------

struct CommFailureCase {
    // The goRxOnlyOnComFail setting for the case.
    int32_t goRxOnly;
    int failingSlot;
    // The exact state reports expected when the slot fails; none come before it.
    std::vector<uint64_t> reports;  // state reports at the failure
    // The redundancy state expected after the failure.
    int32_t stateAfter;
};

class CommFailureTest : public FrameworkTest,
                        public ::testing::WithParamInterface<CommFailureCase> {};

// Limit 3, slot 1 serves 1..4 and slot 2 serves 5..8; the cases show -1 gives no RxOnly, 0 gives
// it for slot 2, and 2 gives it for slot 2 but not for slot 1.
TEST_P(CommFailureTest, FailsAtTheLimitAndRestoresOnAGoodReception) {
    const CommFailureCase& c = GetParam();
    state().settings.commErrorLimit = 3;
    state().settings.goRxOnlyOnComFail = c.goRxOnly;
    useSlot(1, kFull, 2, 1, 4);
    useSlot(2, kFull, 3, 5, 8);
    ports.openAllPorts();
    const int s = c.failingSlot;
    // A destination that only the failing slot serves, so each route is an unanswered transmission
    // on that slot.
    const int32_t dest = s == 1 ? 2 : 6;

    ports.encodeRoute(kFull, 1, dest);
    ports.encodeRoute(kFull, 1, dest);
    EXPECT_EQ(slot(s).commFailed, 0);
    EXPECT_TRUE(stateReports().empty());

    ports.encodeRoute(kFull, 1, dest);  // third unanswered transmission
    EXPECT_EQ(slot(s).commFailed, 1);
    EXPECT_EQ(stateReports(), c.reports);
    EXPECT_EQ(state().redundancy, c.stateAfter);
    EXPECT_EQ(panel.text(kCtlPortStatus + s), "Fail");
    EXPECT_EQ(panel.text(kCtlPortErrors + s), "1");
    EXPECT_TRUE(debug.contains("<VX>-005 VXR 1 - Comms fail on port " + std::to_string(s) + " "));

    // Still failed: every transmission is another comm event, no new report.
    ports.encodeRoute(kFull, 1, dest);
    EXPECT_EQ(panel.text(kCtlPortErrors + s), "2");
    EXPECT_EQ(stateReports(), c.reports);

    // A reception clears the failed flag and the unanswered count, and counts as a third event, so
    // the error count reads "3".
    ports.heard(s);
    EXPECT_EQ(slot(s).commFailed, 0);
    EXPECT_EQ(slot(s).unanswered, 0);
    EXPECT_EQ(panel.text(kCtlPortStatus + s), "OK");
    EXPECT_EQ(panel.text(kCtlPortErrors + s), "3");
    EXPECT_TRUE(debug.contains("<VX>-005 VXR 1 - Comms ok on port " + std::to_string(s) + " "));
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().back(), static_cast<uint64_t>(kModeTxRx));
    EXPECT_EQ(state().redundancy, kTxRx);
}

INSTANTIATE_TEST_SUITE_P(
    GoRxOnlyOnComFail, CommFailureTest,
    ::testing::Values(CommFailureCase{-1, 1, {kModeCommFailure}, kTxRx},
                      CommFailureCase{0, 2, {kModeCommFailure, kModeRxOnly}, kRxOnly},
                      CommFailureCase{2, 2, {kModeCommFailure, kModeRxOnly}, kRxOnly},
                      CommFailureCase{2, 1, {kModeCommFailure}, kTxRx}));

// Limit 1, so each slot fails on its first route; goRxOnlyOnComFail 3 names slot 3, whose failure
// adds one more report after the two failure reports.
TEST_F(FrameworkTest, RestoreReportsTxRxOnlyWhenTheNamedSlotIsNotFailed) {
    state().settings.commErrorLimit = 1;
    state().settings.goRxOnlyOnComFail = 3;
    useSlot(2, kFull, 3, 1, 4);
    useSlot(3, kFull, 4, 5, 8);
    ports.openAllPorts();
    ports.encodeRoute(kFull, 1, 2);
    ports.encodeRoute(kFull, 1, 6);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 5, 1}));

    // Slot 2 recovers, but slot 3, the named slot, is still failed, so no report is added.
    ports.heard(2);  // slot 3 still failed: no TxRx
    EXPECT_EQ(stateReports().size(), 3u);
    ports.heard(3);
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().back(), static_cast<uint64_t>(kModeTxRx));
    // A reception on a slot that is not failed reports nothing: still four reports.
    ports.heard(3);  // not failed any more: nothing
    EXPECT_EQ(stateReports().size(), 4u);
}

// Every good reception is stamped with the host clock, failed slot or not;
// a slot that never heard its router keeps -1.
TEST_F(FrameworkTest, GoodReceptionsStampTheSlotWithTheHostClock) {
    state().settings.commErrorLimit = 1;
    useSlot(1, kFull, 3, 1, 4);
    useSlot(2, kFull, 4, 5, 8);
    ports.openAllPorts();
    EXPECT_EQ(slot(1).lastReceptionMs, -1);
    // Advancing the host clock makes the stamp differ from any earlier value, so a stale stamp
    // would be caught.
    host.advance(1500);
    ports.heard(1);
    EXPECT_EQ(slot(1).lastReceptionMs, static_cast<int64_t>(host.nowMs()));
    // With limit 1 this single unanswered route fails slot 1.
    ports.encodeRoute(kFull, 1, 2);
    ASSERT_EQ(slot(1).commFailed, 1);
    host.advance(2500);
    ports.heard(1);
    EXPECT_EQ(slot(1).lastReceptionMs, static_cast<int64_t>(host.nowMs()));
    EXPECT_EQ(slot(2).lastReceptionMs, -1);
}

// Two unanswered routes, then a bad frame counts as the router answering and resets unanswered to
// 0, so two more routes stay below the limit of 3.
TEST_F(FrameworkTest, AnOkCommEventClearsTheUnansweredCount) {
    state().settings.commErrorLimit = 3;
    useSlot(1, kFull, 2, 1, 4);
    ports.openAllPorts();
    ports.encodeRoute(kFull, 1, 2);
    ports.encodeRoute(kFull, 1, 2);
    ports.badFrame(1);
    EXPECT_EQ(slot(1).unanswered, 0);
    ports.encodeRoute(kFull, 1, 2);
    ports.encodeRoute(kFull, 1, 2);
    EXPECT_EQ(slot(1).commFailed, 0);
}

// --- Receive dispatch ------------------------------------------------------------

TEST_F(FrameworkTest, TheHandlerSeesEveryByteSinglyWhateverTheReadSize) {
    useSlot(1, kFull, 2, 1, 4);
    useSlot(2, kFull, 3, 5, 8);
    ports.openAllPorts();
    // Ten bytes read three at a time: reads of 3, 3, 3 and 1, then a read of 0 ends the loop.
    serial.readLimit = 3;
    Bytes in;
    for (int i = 0; i < 10; ++i) in.push_back(static_cast<uint8_t>(0xF0 + i));
    receive(2, in);
    ASSERT_EQ(recorded.bytes.size(), 10u);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(recorded.bytes[i], std::make_pair(2, in[i]));
    EXPECT_EQ(serial.lastReadResult, 0);  // read until a read gave nothing
    // The port status is read once for the whole burst, not once per read.
    EXPECT_EQ(serial.statusCalls, (std::vector<int32_t>{2}));
}

// Slot 1 has an id with no module, slot 2 has protocol 0, and port 9 belongs to no slot; in all
// three cases the input queue is emptied and no handler sees a byte.
TEST_F(FrameworkTest, BytesOfAPortWithoutHandlerOrSlotAreReadAndDropped) {
    useSlot(1, kNotListed, 2, 1, 4);
    useSlot(2, 0, 3, 5, 8);
    ports.openAllPorts();
    receive(1, {1, 2, 3});
    receive(2, {4, 5});
    receive(9, {6});  // no slot has port 9
    EXPECT_TRUE(recorded.bytes.empty());
    EXPECT_TRUE(serial.input[1].empty());
    EXPECT_TRUE(serial.input[2].empty());
    EXPECT_TRUE(serial.input[9].empty());
}

TEST_F(FrameworkTest, TwoSlotsOnOnePortIndexFeedTheLowerSlot) {
    useSlot(1, kFull, 2, 1, 4);
    useSlot(2, kFull, 3, 5, 8);
    ports.openAllPorts();
    // Slot 1 is given slot 2's port index by hand after opening.
    slot(1).portIndex = 2;  // as if both slots had the same port index
    receive(2, {7});
    EXPECT_EQ(recorded.bytes, (std::vector<std::pair<int, uint8_t>>{{1, 7}}));
}

// --- Tally update -------------------------------------------------------------------

struct TallyCase {
    // dest and source go to tallyUpdate with the given RevertiveDelay.
    int32_t dest, source, revertiveDelay;
    // Expected tally and delayed tally for the probed destination afterwards.
    int32_t tallyAfter, delayedAfter;
    // Revertive lines expected; empty means nothing was reported.
    std::vector<std::string> revertives;
};

class TallyUpdateTest : public FrameworkTest, public ::testing::WithParamInterface<TallyCase> {};

TEST_P(TallyUpdateTest, StoresReportsOrDelays) {
    const TallyCase& c = GetParam();
    // Every tally starts at 3, so source 3 is the unchanged case.
    state().tally.fill(3);
    state().settings.revertiveDelay = c.revertiveDelay;
    ports.tallyUpdate(c.dest, c.source);
    // For an invalid dest the test reads dest 1 instead, which must still hold 3 and a delayed 0.
    const int32_t probe = (c.dest >= 1 && c.dest <= 20) ? c.dest : 1;
    EXPECT_EQ(state().tally[probe], c.tallyAfter);
    EXPECT_EQ(state().delayedTally[probe], c.delayedAfter);
    EXPECT_EQ(revertives(), c.revertives);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TallyUpdateTest,
    ::testing::Values(TallyCase{4, 7, 0, 7, 0, {"RR 005 004 007"}},
                      TallyCase{4, 0, 0, 0, 0, {"RR 005 004 000"}},
                      TallyCase{4, 9, 0, -1, 0, {"RR 005 004 -01"}},   // source > count
                      TallyCase{4, -5, 0, -1, 0, {"RR 005 004 -01"}},  // source < 0
                      TallyCase{4, 3, 0, 3, 0, {}},                    // unchanged
                      TallyCase{0, 7, 0, 3, 0, {}},                    // dest 0
                      TallyCase{21, 7, 0, 3, 0, {}},                   // dest > count
                      TallyCase{5000, 7, 0, 3, 0, {}},                 // beyond the tables
                      TallyCase{4, 7, 100, 3, 7, {}},                  // delayed
                      // Back to the stored value: that is what stands.
                      TallyCase{4, 3, 100, 3, 3, {}}));

// Delay 1500: 5 then 3 leaves 3 as the delayed value; at the timer tick it matches the stored 3,
// so nothing is reported; a later 6 is stored and reported at the next tick.
TEST_F(FrameworkTest, TheLastDelayedValueStandsEvenWhenItIsTheStoredOne) {
    state().tally.fill(3);
    state().delayedTally.fill(3);
    state().settings.revertiveDelay = 1500;
    ports.tallyUpdate(4, 5);
    ports.tallyUpdate(4, 3);
    timerTick(driver, kTimerDelayedTally);
    EXPECT_EQ(state().tally[4], 3);
    EXPECT_TRUE(revertives().empty());
    ports.tallyUpdate(4, 6);
    timerTick(driver, kTimerDelayedTally);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 004 006"}));
}

// A protocol's own rule: straight into the table (the delayed table kept in
// step), unchanged tallies reported, the external driver told.
TEST_F(FrameworkTest, TallyRulesStoreDirectlyReportUnchangedAndTellTheExternalDriver) {
    state().tally.fill(3);
    state().delayedTally.fill(3);
    state().settings.revertiveDelay = 1500;
    state().externalDriver = 0x77;
    // No delay, report even an unchanged tally, and tell the external driver.
    const TallyRule rule{.delayed = false, .reportUnchanged = true, .tellExternalDriver = true};
    EXPECT_TRUE(ports.storeTally(4, 3, rule));
    // Source 9 is beyond 8 sources, so -1 goes into both the tally and the delayed table, and the
    // call still returns true.
    EXPECT_TRUE(ports.storeTally(5, 9, rule));  // 9 is no source of 8
    // Dest 21 is beyond the 20 destinations: false, nothing stored.
    EXPECT_FALSE(ports.storeTally(21, 1, rule));
    EXPECT_EQ(state().tally[5], -1);
    EXPECT_EQ(state().delayedTally[5], -1);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 004 003", "RR 005 005 -01"}));
    // Each stored tally sent one tally-answer message; the second carries dest 5 in wParam.
    ASSERT_EQ(link.to(kMsgTallyAnswer).size(), 2u);
    EXPECT_EQ(link.to(kMsgTallyAnswer)[1].wParam, 5u);
    state().settings.driverMode = kExternal;  // the external driver drives: not told
    ports.storeTally(6, 1, rule);
    EXPECT_EQ(link.to(kMsgTallyAnswer).size(), 2u);
    // A rule without report stores 2 but adds no revertive line.
    ports.storeTally(7, 2, TallyRule{.delayed = false, .report = false});
    EXPECT_EQ(state().tally[7], 2);
    EXPECT_EQ(revertives().size(), 3u);
}

// --- Modules: made per framework, started, given their timer -------------------

TEST_F(FrameworkTest, ModulesAreStartedOnceAndGetOnlyTheTimerTheyOwn) {
    // Each module is started once, in list order.
    ports.startProtocols();
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"start 1", "start 3", "start 11"}));
    recorded.calls.clear();
    // Timer 5 is owned by kNoPoll and reaches only it; timer 7 is owned by no row, so it returns
    // false and no module gets a call.
    EXPECT_TRUE(ports.protocolTimer(5));
    EXPECT_FALSE(ports.protocolTimer(7));
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"timer 5 of 11"}));
}

// State a module keeps lives in its own framework: two side by side do not
// see each other's.
class CountingModule : public ProtocolModule {
  public:
    // Each byte stores tally 1 = the module's own running count, so the value read back shows how
    // many bytes that module instance has seen.
    void receive(ProtocolContext& ctx, int, uint8_t) override { ctx.tallyUpdate(1, ++count_); }

  private:
    int32_t count_ = 0;
};

TEST(FrameworkInstances, KeepTheirModulesStateApart) {
    const ProtocolList list{{1, {"COUNT"}, {}, [] { return std::make_unique<CountingModule>(); }}};
    // Both fixtures use the same list, yet each is expected to make its own module.
    ProtocolFixture a(list), b(list);
    for (ProtocolFixture* f : {&a, &b}) {
        f->useSlot(1, 1, 2, 1, 8);
        f->ports.openAllPorts();
    }
    // Three bytes give a count of 3 in a and one byte gives 1 in b.
    a.receive(1, {0, 0, 0});
    b.receive(1, {0});
    EXPECT_EQ(a.state().tally[1], 3);
    EXPECT_EQ(b.state().tally[1], 1);
}

// The framework holds every id its list has, however large.
TEST(FrameworkIds, AnIdAboveTheBuiltInOnesReachesItsModule) {
    Recorded recorded;
    const uint8_t id = 200;
    // The row's owned timer is expected to arrive as "timer 104 of 200" below.
    const ProtocolList list{{id, {"LATE"}, {.ownTimers = {kTimerCoxAnswer}}, [&recorded, id] {
                                 return std::make_unique<RecordingModule>(id, ProtocolTraits{},
                                                                          recorded);
                             }}};
    ProtocolFixture f(list);
    f.useSlot(1, id, 2, 1, 8);
    f.ports.openAllPorts();
    const EncodeOutcome outcome = f.ports.encodeRoute(id, 3, 4);
    // The outcome carries the row's second field, "LATE", as its protocol.
    EXPECT_EQ(outcome.protocol, "LATE");
    EXPECT_EQ(recorded.routes, (std::vector<RouteCall>{{id, 3, 4}}));
    EXPECT_TRUE(f.ports.protocolTimer(kTimerCoxAnswer));
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"timer 104 of 200"}));
}

TEST_F(FrameworkTest, SlotEightIsOpenedPolledAndFedLikeTheOthers) {
    // Slot 8 on COM9 gets port index 8 and serves 1..2.
    useSlot(8, kFull, 9, 1, 2);
    ports.openAllPorts();
    EXPECT_EQ(slot(8).portIndex, 8);
    ports.pollTick();
    EXPECT_EQ(serial.writtenOn(8), (std::vector<Bytes>{{0xBB, 1}}));
    // After polling dest 1 the slot's poll destination moves on to 2.
    EXPECT_EQ(slot(8).pollDest, 2);
    receive(8, {0x42});
    EXPECT_EQ(recorded.bytes, (std::vector<std::pair<int, uint8_t>>{{8, 0x42}}));
}

// Zero bytes is counted as a failed write: the flags logged are 0 and unanswered rises to 1.
TEST_F(FrameworkTest, AMessageOfNoBytesIsAFailedTransmission) {
    useSlot(1, kFull, 2, 1, 4);
    ports.openAllPorts();
    ports.transmit(1, nullptr, 0);
    EXPECT_TRUE(debug.contains("<VX>-Tx Error '0x0000' on Port 1"));
    EXPECT_EQ(slot(1).unanswered, 1);
}

// --- Polling --------------------------------------------------------------------------

TEST_F(FrameworkTest, EachSlotWalksItsOwnRangeAndShowsThePollDestination) {
    // Slot 1 walks 1..3, slot 2 walks 11..12; each tick polls slot 1 then slot 2 and steps each
    // one on, wrapping to minDest after maxDest.
    useSlot(1, kFull, 2, 1, 3);
    useSlot(2, kFull, 3, 11, 12);
    useSlot(3, kFull, 4, 13, 14, 0);  // Speed 0: never polled
    ports.openAllPorts();
    for (int i = 0; i < 4; ++i) ports.pollTick();
    EXPECT_EQ(recorded.polls, (std::vector<int32_t>{1, 11, 2, 12, 3, 11, 1, 12}));
    EXPECT_EQ(serial.writtenOn(1).size(), 4u);
    EXPECT_EQ(serial.writtenOn(2).size(), 4u);
    EXPECT_TRUE(serial.writtenOn(3).empty());
    // The panel shows the next destination to poll with four digits: slot 1 polled 1, 2, 3, 1, so
    // it shows 0002.
    EXPECT_EQ(panel.text(kCtlPortPollDest + 1), "0002");
    EXPECT_EQ(panel.text(kCtlPortPollDest + 2), "0011");
    // A slot with speed 0 gets no poll-destination text at all.
    EXPECT_FALSE(panel.has(kCtlPortPollDest + 3));
}

// The minimised panel gets no text, yet the poll destination still moves from 1 to 2.
TEST_F(FrameworkTest, AMinimisedPanelIsNotWrittenButPollingGoesOn) {
    useSlot(1, kFull, 2, 1, 3);
    ports.openAllPorts();
    panel.minimised = true;
    ports.pollTick();
    EXPECT_FALSE(panel.has(kCtlPortPollDest + 1));
    EXPECT_EQ(slot(1).pollDest, 2);
}

// Refused polls leave pollDest at 5 and write nothing, but each tick still raises the first-pass
// counter by one, 1 to 3.
TEST_F(FrameworkTest, ASlotWithoutPollEncoderStaysButRaisesTheCounter) {
    useSlot(1, kNoPoll, 2, 5, 9);
    ports.openAllPorts();
    state().initialPollCounter = 1;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(slot(1).pollDest, 5);
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(state().initialPollCounter, 3);
}

// COM2 does not open, yet the slot is still polled; each write fails, the flags read as -1 print
// as 0xffffffff, and with limit 2 the second failure fails the slot and, with goRxOnlyOnComFail 0,
// adds RxOnly.
TEST_F(FrameworkTest, AnUnopenedPortStaysInThePollCycleAndFails) {
    state().settings.commErrorLimit = 2;
    state().settings.goRxOnlyOnComFail = 0;
    useSlot(1, kFull, 2, 1, 3);
    serial.openResults[2] = -1;
    ports.openAllPorts();
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(recorded.polls, (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(debug.contains("<VX>-Tx Error '0xffffffff' on Port 1"));
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{kModeCommFailure, kModeRxOnly}));
}

struct FirstPassCase {
    int32_t netUpdateOnStart;
    std::vector<std::string> revertives;
};

class FirstPassTest : public FrameworkTest, public ::testing::WithParamInterface<FirstPassCase> {};

// The served count is 3 + 2 = 5 and each tick adds one per slot: 1, 3, 5 leaves the pass running;
// 7 is above 5 and ends it.
TEST_P(FirstPassTest, EndsOnTheTickWhereTheCounterExceedsTheServedCount) {
    state().destCount = 3;
    state().tally = {};
    state().tally[2] = 4;
    state().commandCounter = 42;
    state().settings.netUpdateOnStart = GetParam().netUpdateOnStart;
    state().settings.initTallyDelay = 100;
    state().settings.tallyDelay = 900;
    useSlot(1, kFull, 2, 1, 3);
    useSlot(2, kFull, 3, 4, 5);  // served: 5
    ports.openAllPorts();
    host.startTimer(kTimerPoll, 100);
    state().initialPollCounter = 1;

    // The trailing comments give the counter after each tick.
    ports.pollTick();  // 3
    ports.pollTick();  // 5: not above 5 yet
    EXPECT_EQ(state().initialPollCounter, 5);
    EXPECT_EQ(state().commandsEnabled, 0);
    EXPECT_EQ(host.timerPeriod(kTimerPoll), 100u);
    EXPECT_FALSE(panel.has(kCtlCommandCount));

    ports.pollTick();  // 7
    EXPECT_EQ(state().initialPollCounter, 0);
    EXPECT_EQ(state().commandsEnabled, 1);
    // At the end of the pass the poll timer switches from initTallyDelay to tallyDelay.
    EXPECT_EQ(host.timerPeriod(kTimerPoll), 900u);
    // The command count is shown as eight zero-padded digits.
    EXPECT_EQ(panel.text(kCtlCommandCount), "00000042");
    // With NetUpdateOnStart 1 every destination 1..3 is reported with its tally: 0, 4 and 0.
    EXPECT_EQ(revertives(), GetParam().revertives);

    // Steady polling: the end-of-pass steps do not run again.
    host.startTimer(kTimerPoll, 5);
    // The counter is 0 now, so this tick runs no end-of-pass step and leaves the 5 ms period
    // alone.
    ports.pollTick();
    EXPECT_EQ(state().initialPollCounter, 0);
    EXPECT_EQ(host.timerPeriod(kTimerPoll), 5u);
    EXPECT_EQ(revertives(), GetParam().revertives);
}

INSTANTIATE_TEST_SUITE_P(
    NetUpdateOnStart, FirstPassTest,
    ::testing::Values(FirstPassCase{0, {}},
                      FirstPassCase{1, {"RR 005 001 000", "RR 005 002 004", "RR 005 003 000"}}));

// A TallyDelay below 10 ms would spin the loop: steady polling runs at 10 ms.
TEST_F(FrameworkTest, FirstPassEndWithTallyDelayZeroPollsEveryTenMilliseconds) {
    // With nothing served, the counter of 1 already exceeds 0, so the first tick ends the pass.
    state().settings.tallyDelay = 0;
    state().servedDestCount = 0;
    state().initialPollCounter = 1;
    host.startTimer(kTimerPoll, 100);
    ports.pollTick();
    EXPECT_EQ(state().initialPollCounter, 0);
    // A TallyDelay of 0 is expected to become a 10 ms period.
    EXPECT_EQ(host.timerPeriod(kTimerPoll), 10u);
}

TEST_F(FrameworkTest, WithoutSlotsInUseTheFirstPassEndsOnlyWhenNothingIsServed) {
    // No slot is in use, so ticks do not raise the counter and 1 never exceeds 4.
    state().initialPollCounter = 1;
    state().servedDestCount = 4;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(state().initialPollCounter, 1);
    EXPECT_EQ(state().commandsEnabled, 0);

    // Once nothing is served, 1 exceeds 0 and the next tick ends the pass.
    state().servedDestCount = 0;
    ports.pollTick();
    EXPECT_EQ(state().initialPollCounter, 0);
    EXPECT_EQ(state().commandsEnabled, 1);
}

TEST_F(FrameworkTest, SteadyPollingNeverRestartsTheTimerWhateverTheServedCount) {
    // A slot with MaxDest below MinDest makes the served count negative.
    state().servedDestCount = -3;
    // A counter of 0 means the first pass is over, so even NetUpdateOnStart sends nothing and
    // commands stay disabled.
    state().initialPollCounter = 0;
    state().settings.netUpdateOnStart = 1;
    host.startTimer(kTimerPoll, 5);
    ports.pollTick();
    EXPECT_EQ(host.timerPeriod(kTimerPoll), 5u);
    EXPECT_TRUE(revertives().empty());
    EXPECT_EQ(state().commandsEnabled, 0);
}

}  // namespace
}  // namespace kora::test::framework_test
