// PROBEL: connect and interrogate messages on the wire, tally and connected
// messages into tallies, checksums, framing, noise and index mapping.
#include <gtest/gtest.h>

#include <random>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::probel_test {
namespace {

// 300 sources, 300 destinations; slot 1 serves 1..200 on COM 1 (port index 0),
// slot 2 serves 201..300 on COM 2 (port index 1).
struct ProbelDriver : ProtocolFixture {
    // Every tally starts at source 0, so a test sees exactly which destinations a message changed.
    ProbelDriver() : ProtocolFixture(builtinProtocols(), 300, 300) {
        useSlot(1, kProbel, 1, 1, 200);
        useSlot(2, kProbel, 2, 201, 300);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    // A route command's fields, as the route request leaves them with the driver.
    void route(int32_t source, int32_t dest) {
        // Filled before encodeRoute, so the driver finds in its command fields the same source and
        // destination as in the call.
        driver.commandFields[1].value = source;
        driver.commandFields[2].value = dest;
        ports.encodeRoute(kProbel, source, dest);
    }
    void useMapping() {
        // Both the setting and the attached map are needed; WithIndexMappingOffTheMappingIsNotUsed
        // attaches the map alone and sees it ignored.
        state().settings.indexMapping = 1;
        ports.setIndexMap(&mapping);
    }
    std::vector<std::string> systemLines() const {
        std::vector<std::string> out;
        // rfind at position 0 tests for the prefix, so the byte traces starting with <VX>- are
        // dropped and only the route messages remain.
        for (auto& l : debug.lines)
            if (l.rfind("<VX>-", 0) != 0) out.push_back(l);
        return out;
    }
    FakeIndexMap mapping;
};

// ProbelDriver stays apart from the gtest base so that afterReads can build a fresh one for each
// way of cutting a stream.
struct ProbelTest : ::testing::Test, ProbelDriver {};

// --- Wire format --------------------------------------------------------------------

struct RouteCase {
    int32_t source, dest;
    int32_t port;
    Bytes bytes;
};

class ProbelRouteTest : public ProbelTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ProbelRouteTest, SendsTheConnectMessage) {
    const RouteCase& c = GetParam();
    // serial.writes holds every write on every port, so the comparison also proves that exactly
    // one message went out, on the port of the slot serving the destination.
    route(c.source, c.dest);
    EXPECT_EQ(serial.writes, (std::vector<std::pair<int32_t, Bytes>>{{c.port, c.bytes}}));
}

// The first and third rows send the same bytes: destination 201 is offset zero on slot 2, just as
// destination 1 is on slot 1.
INSTANTIATE_TEST_SUITE_P(
    Connect, ProbelRouteTest,
    ::testing::Values(RouteCase{1, 1, 0, {0xFF, 0x02, 0x00, 0x00, 0x00, 0x7E}},
                      RouteCase{200, 130, 0, {0xFF, 0x02, 0x11, 0x01, 0x47, 0x25}},
                      // The destination offset counts from the slot's MinDest.
                      RouteCase{1, 201, 1, {0xFF, 0x02, 0x00, 0x00, 0x00, 0x7E}},
                      RouteCase{300, 300, 1, {0xFF, 0x02, 0x02, 0x63, 0x2B, 0x6E}},
                      // The last source ten bits carry.
                      RouteCase{1024, 1, 0, {0xFF, 0x02, 0x07, 0x00, 0x7F, 0x78}}));

TEST_F(ProbelTest, PollsWithTheInterrogateMessage) {
    // One tick polls both slots: slot 1 at its first destination, and slot 2 at 300, the last
    // destination it serves.
    slot(2).pollDest = 300;
    ports.pollTick();
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0xFF, 0x01, 0x00, 0x00, 0x7F}}));
    EXPECT_EQ(serial.writtenOn(1), (std::vector<Bytes>{{0xFF, 0x01, 0x00, 0x63, 0x1C}}));
    // The transmit trace starts with <VX>-, so systemLines leaves it out.
    EXPECT_TRUE(debug.contains("<VX>-[Port 1 - 0] Tx ff 01 00 00 7f 00 00 00 00"));
}

// --- Receiving ------------------------------------------------------------------------

struct ReplyCase {
    int32_t port;  // 0: slot 1 (MinDest 1), 1: slot 2 (MinDest 201)
    Bytes bytes;
    int32_t dest, source;  // the tally expected to change; dest 0 = none
    uint32_t commEvents;
};

class ProbelReplyTest : public ProbelTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ProbelReplyTest, ParsesIntoTheTallyTable) {
    const ReplyCase& c = GetParam();
    // The expected table is the old one with at most one destination changed, so any other write
    // to the table fails the test.
    const DestTable before = state().tally;
    receive(c.port, c.bytes);
    DestTable expected = before;
    if (c.dest != 0) expected[c.dest] = c.source;
    EXPECT_EQ(state().tally, expected);
    EXPECT_EQ(revertives().size(), c.dest != 0 ? 1u : 0u);
    // Port index 0 belongs to slot 1 and index 1 to slot 2, hence the + 1.
    EXPECT_EQ(slot(c.port + 1).commEventCount, c.commEvents);
}

// Commands 0x03 and 0x04 with the same fields set the same tally. The last three rows show that
// interrogate and connect messages are still checksummed: the connect ending 0x76 instead of 0x75
// counts a comm event, though neither changes a tally.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbelReplyTest,
    ::testing::Values(
        ReplyCase{0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D}, 1, 1, 0},
        ReplyCase{1, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D}, 201, 1, 0},
        ReplyCase{0, {0xFF, 0x03, 0x11, 0x01, 0x47, 0x24}, 130, 200, 0},
        ReplyCase{0, {0xFF, 0x04, 0x11, 0x01, 0x47, 0x23}, 130, 200, 0},
        // Wrong checksum: a comm event, whatever MinDest is.
        ReplyCase{0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7C}, 0, 0, 1},
        ReplyCase{1, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7C}, 0, 0, 1},
        // The checksum byte is compared whole: bit 7 set never matches.
        ReplyCase{0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0xFD}, 0, 0, 1},
        // A source beyond the source count is stored as unknown.
        ReplyCase{0, {0xFF, 0x03, 0x03, 0x00, 0x00, 0x7A}, 1, -1, 0},
        // A destination beyond the destination count changes nothing.
        ReplyCase{1, {0xFF, 0x03, 0x10, 0x00, 0x00, 0x6D}, 0, 0, 0},
        // Bytes before the first 0xFF are never a message.
        ReplyCase{0, {0x00, 0x03, 0x00, 0x00, 0x00, 0x7D}, 0, 0, 0},
        ReplyCase{0, {0x03, 0x00, 0x00, 0x00, 0x7D}, 0, 0, 0},
        // Noise before the start byte is dropped.
        ReplyCase{0, {0x12, 0x7D, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D}, 1, 1, 0},
        // An unknown command is never completed and dropped at the next 0xFF.
        ReplyCase{0, {0xFF, 0x09, 0, 0, 0, 0, 0, 0xFF, 0x03, 0x00, 0x04, 0x05, 0x74}, 5, 6, 0},
        // After a complete message, bytes without a new 0xFF complete nothing.
        ReplyCase{0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D, 0x03, 0x00, 0x00, 0x00, 0x7D}, 1, 1, 0},
        // Interrogate and connect heard on the line say nothing of a tally.
        ReplyCase{0, {0xFF, 0x01, 0x00, 0x04, 0x7B}, 0, 0, 0},
        ReplyCase{0, {0xFF, 0x02, 0x00, 0x04, 0x05, 0x75}, 0, 0, 0},
        ReplyCase{0, {0xFF, 0x02, 0x00, 0x04, 0x05, 0x76}, 0, 0, 1}));

TEST_F(ProbelTest, AMessageSplitAcrossReadsIsAssembled) {
    // readLimit caps how many bytes one read delivers, so each call arrives in pieces; tally 130
    // stays 0 until the final two bytes complete the message.
    serial.readLimit = 1;
    receive(0, {0xFF, 0x03});
    receive(0, {0x11, 0x01});
    EXPECT_EQ(state().tally[130], 0);
    receive(0, {0x47, 0x24});
    EXPECT_EQ(state().tally[130], 200);
}

TEST_F(ProbelTest, OnlyTheStartByteRestoresAFailedPort) {
    // The slot has failed and the device has fallen back to receive only; with goRxOnlyOnComFail
    // set, restoring the slot also returns it to kTxRx.
    state().settings.goRxOnlyOnComFail = 1;
    slot(1).commFailed = 1;
    slot(1).unanswered = 9;
    state().redundancy = kRxOnly;
    // A complete-looking message without its start byte leaves the slot failed and the redundancy
    // at kRxOnly.
    receive(0, {0x03, 0x00, 0x00, 0x00, 0x7D, 0x10});
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(slot(1).unanswered, 0);  // every byte clears it
    EXPECT_EQ(state().redundancy, kRxOnly);
    receive(0, {0xFF});
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().redundancy, kTxRx);
}

TEST_F(ProbelTest, ABufferFullOfNoiseDropsBytesAndStillRecovers) {
    // A start byte followed by 400 noise bytes fills the receive buffer; a later 0xFF must still
    // begin a fresh message.
    receive(0, {0xFF});
    receive(0, Bytes(400, 0x55));
    EXPECT_EQ(state().tally[1], 0);  // the full buffer made no message
    receive(0, {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D});
    EXPECT_EQ(state().tally[1], 1);
}

TEST_F(ProbelTest, NoiseWithoutStartBytesNeverChangesATally) {
    // A fixed seed keeps the noise the same on every run. The bytes stop at 0xFE, so no message
    // can start, and read sizes vary from 1 to 50.
    std::mt19937 rng(4321);
    std::uniform_int_distribution<int> byte(0, 0xFE), size(1, 50);
    const DestTable before = state().tally;
    for (int round = 0; round < 300; ++round) {
        Bytes chunk(static_cast<size_t>(size(rng)));
        for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
        serial.readLimit = static_cast<size_t>(size(rng));
        receive(0, chunk);
    }
    EXPECT_EQ(state().tally, before);
    EXPECT_TRUE(revertives().empty());
    // A proper message afterwards shows the noise left the receiver ready.
    receive(0, {0xFF, 0x03, 0x11, 0x01, 0x47, 0x24});
    EXPECT_EQ(state().tally[130], 200);
}

TEST_F(ProbelTest, RandomBytesNeverStallTheReceiver) {
    // Here 0xFF does occur, so the noise may start messages and even set tallies, on both ports
    // alternately; tally 130 is reset before the final check for that reason.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        Bytes chunk(40);
        for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
        receive(round % 2, chunk);
    }
    state().tally[130] = 0;
    receive(0, {0xFF, 0x03, 0x11, 0x01, 0x47, 0x24});
    EXPECT_EQ(state().tally[130], 200);
}

// --- The same bytes in any reads ------------------------------------------------------

struct StreamCase {
    const char* name;
    Bytes bytes;
    bool failedBefore;  // slot 1 has failed when the bytes arrive
    std::vector<std::string> revertives;
    uint32_t commEvents;
};

// What a stream left on slot 1 and its driver.
struct StreamOutcome {
    DestTable tally;
    std::vector<std::string> revertives, systemLines;
    uint32_t commEvents;
    int32_t commFailed, unanswered;
};

// A fresh driver takes the stream in reads of the given sizes, in order.
StreamOutcome afterReads(const StreamCase& c, const std::vector<size_t>& reads) {
    // Each call builds its own driver, so no framing state or tally carries over from one way of
    // cutting to the next.
    ProbelDriver d;
    // unanswered starts at 2, so the outcome shows whether the bytes cleared it.
    d.slot(1).unanswered = 2;
    if (c.failedBefore) d.slot(1).commFailed = 1;
    size_t at = 0;
    // The read sizes are taken in order from the start of the stream; every caller passes sizes
    // that add up to its length.
    for (size_t n : reads) {
        d.receive(0, Bytes(c.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           c.bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    return {d.state().tally,          d.revertives(),       d.systemLines(),
            d.slot(1).commEventCount, d.slot(1).commFailed, d.slot(1).unanswered};
}

void expectSameOutcome(const StreamOutcome& got, const StreamOutcome& whole) {
    EXPECT_EQ(got.tally, whole.tally);
    EXPECT_EQ(got.revertives, whole.revertives);
    EXPECT_EQ(got.systemLines, whole.systemLines);
    EXPECT_EQ(got.commEvents, whole.commEvents);
    EXPECT_EQ(got.commFailed, whole.commFailed);
    EXPECT_EQ(got.unanswered, whole.unanswered);
}

class ProbelStreamTest : public ::testing::TestWithParam<StreamCase> {};

// In one read the stream gives the expected tallies; cut in two at every
// position, or a byte per read, it gives exactly the same.
TEST_P(ProbelStreamTest, GivesTheSameResultsHoweverTheReadsCutIt) {
    const StreamCase& c = GetParam();
    const size_t size = c.bytes.size();
    // The single-read outcome is the reference: it is checked against the case, and every other
    // cut is compared with it field by field, system lines included.
    const StreamOutcome whole = afterReads(c, {size});
    EXPECT_EQ(whole.revertives, c.revertives);
    EXPECT_EQ(whole.commEvents, c.commEvents);
    // Every stream has at least one byte, and any byte clears the two unanswered transmissions
    // that afterReads set up.
    EXPECT_EQ(whole.unanswered, 0);
    // Cuts run from after the first byte to before the last, so neither read is empty.
    for (size_t cut = 1; cut < size; ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        expectSameOutcome(afterReads(c, {cut, size - cut}), whole);
    }
    SCOPED_TRACE("a byte per read");
    expectSameOutcome(afterReads(c, std::vector<size_t>(size, 1)), whole);
}

// Concatenates the parts in order, so a stream can be written as messages and noise side by side.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kTally1 = {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D};    // 1 <- 1
const Bytes kTally130 = {0xFF, 0x03, 0x11, 0x01, 0x47, 0x24};  // 130 <- 200
const Bytes kTally5 = {0xFF, 0x03, 0x00, 0x04, 0x05, 0x74};    // 5 <- 6

// Each case's name becomes its test name through the lambda at the end. AMessageCutByANewStart
// shows a 0xFF dropping an unfinished message, and the last two cases show that a failed slot
// stays failed until a start byte arrives.
INSTANTIATE_TEST_SUITE_P(
    Streams, ProbelStreamTest,
    ::testing::Values(
        StreamCase{"TwoTallies",
                   joined({kTally1, kTally130}),
                   false,
                   {"RR 005 001 001", "RR 005 130 200"},
                   0},
        StreamCase{"ABadChecksumThenATally",
                   joined({{0xFF, 0x03, 0x00, 0x00, 0x00, 0x7C}, kTally5}),
                   false,
                   {"RR 005 005 006"},
                   1},
        StreamCase{"AMessageCutByANewStart",
                   joined({{0xFF, 0x03, 0x11, 0x01}, {0xFF, 0x04, 0x11, 0x01, 0x47, 0x23}}),
                   false,
                   {"RR 005 130 200"},
                   0},
        StreamCase{"NoiseAroundMessages",
                   joined({{0x12, 0x7D, 0x00},
                           kTally1,
                           {0x03, 0x00, 0x00, 0x00, 0x7D, 0x55},
                           kTally130,
                           {0x03, 0x00}}),
                   false,
                   {"RR 005 001 001", "RR 005 130 200"},
                   0},
        StreamCase{"CommandsThatAreNoTally",
                   joined({{0xFF, 0x09, 0, 0, 0, 0, 0},
                           {0xFF, 0x01, 0x00, 0x04, 0x7B},
                           {0xFF, 0x02, 0x00, 0x04, 0x05, 0x75},
                           {0xFF, 0x02, 0x00, 0x04, 0x05, 0x76},
                           kTally5}),
                   false,
                   {"RR 005 005 006"},
                   1},
        StreamCase{"AFullBufferOfNoise",
                   joined({{0xFF}, Bytes(300, 0x55), kTally1}),
                   false,
                   {"RR 005 001 001"},
                   0},
        StreamCase{"AFailedSlotComesBackAtTheStartByte",
                   joined({{0x03, 0x11, 0x01, 0x47, 0x24}, kTally5, {0xFF, 0x03}}),
                   true,
                   {"RR 005 005 006"},
                   1},
        StreamCase{
            "AFailedSlotStaysFailedWithoutOne", Bytes{0x03, 0x00, 0x00, 0x00, 0x7D}, true, {}, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Index mapping -----------------------------------------------------------------------

TEST_F(ProbelTest, MappedRoutesSendTheRealNumbersAndTraceThem) {
    // Maps run from control system numbers to real ones: source 3 is real 7, and destinations 2, 6
    // and 10 are real 5, 6 and 201.
    useMapping();
    mapping.sources = {{3, 7}, {4, 4}};
    mapping.dests = {{2, 5}, {6, 6}, {10, 201}};
    route(3, 2);   // real 7 to 5
    route(4, 6);   // unchanged
    route(3, 10);  // real destination served by slot 2, sent on slot 1 (slot of 10)
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0xFF, 0x02, 0x00, 0x04, 0x06, 0x74},
                                                       {0xFF, 0x02, 0x00, 0x05, 0x03, 0x76},
                                                       {0xFF, 0x02, 0x10, 0x48, 0x06, 0x20}}));
    // A pair that maps to itself is traced as a plain request on the device, not as a change.
    EXPECT_EQ(systemLines(),
              (std::vector<std::string>{
                  "Request to route 3 to 2 changed by device 5 IndexMapping to route real 7 to 5",
                  "Request to route 4 to 6 on device 5",
                  "Request to route 3 to 10 changed by device 5 IndexMapping to route real 7 to "
                  "201"}));
}

TEST_F(ProbelTest, AnUnmappedSourceOrDestinationIsNotRouted) {
    // An unmapped number becomes real -1: the refusal is logged before the request trace, and
    // nothing is written on any port.
    useMapping();
    mapping.sources = {{3, 7}};
    mapping.dests = {{2, 5}};
    route(9, 2);
    route(3, 8);
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(systemLines(),
              (std::vector<std::string>{
                  "Cannot route because source 9 is NOT mapped in device 5 sourceMapping ini file",
                  "Request to route 9 to 2 changed by device 5 IndexMapping to route real -1 to 5",
                  "Cannot route because dest 8 is NOT mapped in device 5 destMapping ini file",
                  "Request to route 3 to 8 changed by device 5 IndexMapping to route real 7 to "
                  "-1"}));
}

TEST_F(ProbelTest, MappedPollsAskForTheRealDestinationAndSkipUnmappedOnes) {
    useMapping();
    mapping.dests = {{1, 5}};  // 2 is not mapped
    ports.pollTick();          // slot 1 polls 1, slot 2 polls 201 (unmapped)
    ports.pollTick();          // slot 1 polls 2 (unmapped)
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0xFF, 0x01, 0x00, 0x04, 0x7B}}));
    EXPECT_TRUE(serial.writtenOn(1).empty());
    // Polling skipped unmapped 2 without sending anything, so the next tick asks for 3.
    EXPECT_EQ(slot(1).pollDest, 3);
}

struct MappedReplyCase {
    Bytes bytes;
    int32_t dest, source;  // dest 0 = no change
};

class ProbelMappedReplyTest : public ProbelTest,
                              public ::testing::WithParamInterface<MappedReplyCase> {};

TEST_P(ProbelMappedReplyTest, TranslatesBackToControlSystemNumbers) {
    // Each reply carries real numbers, which are mapped back through the same tables to the
    // control system's numbers before they are stored.
    useMapping();
    mapping.sources = {{3, 7}, {8, 7}, {4, 4}};  // real 7: the smaller number, 3
    mapping.dests = {{2, 5}, {6, 6}};
    const DestTable before = state().tally;
    receive(0, GetParam().bytes);
    DestTable expected = before;
    if (GetParam().dest != 0) expected[GetParam().dest] = GetParam().source;
    EXPECT_EQ(state().tally, expected);
}

// The first two rows repeat the fields of the route messages in
// MappedRoutesSendTheRealNumbersAndTraceThem with command 0x03, and come back as 2 <- 3 and 6 <-
// 4.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbelMappedReplyTest,
    ::testing::Values(MappedReplyCase{{0xFF, 0x03, 0x00, 0x04, 0x06, 0x73}, 2, 3},
                      MappedReplyCase{{0xFF, 0x03, 0x00, 0x05, 0x03, 0x75}, 6, 4},
                      // Real source 2 is not mapped: unknown.
                      MappedReplyCase{{0xFF, 0x03, 0x00, 0x04, 0x01, 0x78}, 2, -1},
                      // Real destination 3 is not mapped: ignored.
                      MappedReplyCase{{0xFF, 0x03, 0x00, 0x02, 0x06, 0x75}, 0, 0}));

TEST_F(ProbelTest, WithIndexMappingOffTheMappingIsNotUsed) {
    mapping.sources = {{3, 7}};
    mapping.dests = {{2, 5}};
    // The map is attached but settings.indexMapping stays off, so the route and the reply use the
    // numbers as given. The route 3 to 2 goes out unchanged, and the reply that the mapped test
    // reads as 2 <- 3 here stores source 7 on destination 5, with no trace lines.
    ports.setIndexMap(&mapping);
    route(3, 2);
    receive(0, {0xFF, 0x03, 0x00, 0x04, 0x06, 0x73});
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0xFF, 0x02, 0x00, 0x01, 0x02, 0x7B}}));
    EXPECT_EQ(state().tally[5], 7);
    EXPECT_TRUE(systemLines().empty());
}

}  // namespace
}  // namespace kora::test::probel_test
