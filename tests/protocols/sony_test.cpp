// SONY: connect and status request frames with their checksums and debug
// lines, status replies into tallies, framing per slot, refused numbers.
#include <gtest/gtest.h>

#include <random>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::sony_test {
namespace {

const Bytes kConnect5To3{0x02, 0x06, 0x31, 0x01, 0x01, 0x22, 0x05, 0x03, 0x9D};
const Bytes kStatus3{0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x03, 0x63};
const Bytes kReply5On3{0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x05, 0x03, 0x4D};

// 100 sources, 180 destinations; slot 1 serves 33..180 on COM 1 (port index
// 0), slot 2 serves 1..32 on COM 2 (port index 1).
struct SonyTest : ::testing::Test, ProtocolFixture {
    SonyTest() : ProtocolFixture(builtinProtocols(), 100, 180) {
        useSlot(1, kSony, 1, 33, 180);
        useSlot(2, kSony, 2, 1, 32);
        ports.openAllPorts();
        state().tally.fill(0);
        debug.lines.clear();
    }
    // The driver's own debug lines, without their "<VX>-" mark.
    std::vector<std::string> debugLines() const {
        std::vector<std::string> out;
        for (auto& l : debug.lines)
            if (l.rfind("<VX>-", 0) == 0) out.push_back(l.substr(5));
        return out;
    }
};

// --- Routes and polls -------------------------------------------------------------

struct RouteCase {
    int32_t address, source, dest;
    int32_t port;
    std::vector<Bytes> frames;  // empty: refused
};

class SonyRouteTest : public SonyTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(SonyRouteTest, SendsConnectThenStatusRequest) {
    const RouteCase& c = GetParam();
    state().settings.options.setNumber("SonyAddress", c.address);
    ports.encodeRoute(kSony, c.source, c.dest);
    std::vector<std::pair<int32_t, Bytes>> expected;
    for (auto& f : c.frames) expected.push_back({c.port, f});
    EXPECT_EQ(serial.writes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SonyRouteTest,
    ::testing::Values(RouteCase{1, 5, 3, 1, {kConnect5To3, kStatus3}},
                      // MinDest 33: destination 35 is 3 within the slot.
                      RouteCase{1, 5, 35, 0, {kConnect5To3, kStatus3}},
                      // The address byte counts as a signed byte in the sum; the 8 bits agree.
                      RouteCase{128,
                                5,
                                3,
                                1,
                                {{0x02, 0x06, 0x31, 0x80, 0x01, 0x22, 0x05, 0x03, 0x1E},
                                 {0x02, 0x05, 0x31, 0x80, 0x01, 0x62, 0x03, 0xE4}}},
                      RouteCase{1,
                                127,
                                159,
                                0,
                                {{0x02, 0x06, 0x31, 0x01, 0x01, 0x22, 0x7F, 0x7F, 0xA7},
                                 {0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x7F, 0xE7}}},
                      RouteCase{1,
                                0,
                                1,
                                1,
                                {{0x02, 0x06, 0x31, 0x01, 0x01, 0x22, 0x00, 0x01, 0xA4},
                                 {0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x01, 0x65}}},
                      // Numbers beyond 7 bits would name another crosspoint: refused.
                      RouteCase{1, 130, 3, 1, {}}, RouteCase{1, 128, 3, 1, {}},
                      RouteCase{1, -1, 3, 1, {}},
                      RouteCase{1, 5, 161, 0, {}},  // destination within slot 129
                      RouteCase{1, 5, 160, 0, {}},  // 128
                      RouteCase{1, 5, 181, 0, {}}));

TEST_F(SonyTest, ARouteWritesItsDebugLinesInOrder) {
    ports.encodeRoute(kSony, 5, 35);
    EXPECT_EQ(debugLines(),
              (std::vector<std::string>{"(Sony)Router Connect 5 3",
                                        "Byte 6",
                                        "Byte 49",
                                        "Byte 1",
                                        "Byte 1",
                                        "Byte 34",
                                        "Byte 5",
                                        "Byte 3",
                                        "Checksum 99",
                                        "Checksum should be 9d 157",
                                        "[Port 1 - 0] Tx 02 06 31 01 01 22 05 03 9d",
                                        "Byte 5",
                                        "Byte 49",
                                        "Byte 1",
                                        "Byte 1",
                                        "Byte 98",
                                        "Byte 3",
                                        "Checksum 157",
                                        "Checksum should be 63 99",
                                        "[Port 1 - 0] Tx 02 05 31 01 01 62 03 63 00"}));
}

TEST_F(SonyTest, ARefusedRouteSaysWhy) {
    EXPECT_EQ(ports.encodeRoute(kSony, 130, 3).reason, "source 130 is outside 0..127 on the wire");
    EXPECT_EQ(ports.encodeRoute(kSony, 5, 161).reason,
              "destination 161 is outside 33..159 on the wire");
}

TEST_F(SonyTest, PollsAskForTheStatusOfEachDestinationInTurn) {
    slot(1).pollDest = 159;
    ports.pollTick();  // slot 1: 159 (7F); slot 2: 1
    ports.pollTick();  // slot 1: 160 (128): refused; slot 2: 2
    EXPECT_EQ(serial.writtenOn(0),
              (std::vector<Bytes>{{0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x7F, 0xE7}}));
    EXPECT_EQ(serial.writtenOn(1),
              (std::vector<Bytes>{{0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x01, 0x65},
                                  {0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x02, 0x64}}));
    EXPECT_TRUE(debug.contains(
        "<VX>-SONY: poll of 160 not sent: destination 160 is outside 33..159 on the wire"));
}

// --- Replies ---------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    int32_t port;
    Bytes bytes;
    int32_t dest, source;  // dest 0: no tally changes
    uint32_t commEvents;
};

class SonyReplyTest : public SonyTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SonyReplyTest, UpdatesTheTallyOfAStatusReplyOnly) {
    const ReplyCase& c = GetParam();
    state().tally.fill(9);
    const DestTable before = state().tally;
    receive(c.port, c.bytes);
    expectOnlyTallyChange(before, c.dest, c.source);
    EXPECT_EQ(slot(c.port + 1).commEventCount, c.commEvents);
}

Bytes withTail(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// "Source 5 on 3" with length byte `length`, its checksum at offset 8 as in
// a status reply, then `padding` zero bytes.
Bytes padded(uint8_t length, size_t padding) {
    Bytes frame{0x02, length, 0x31, 0x01, 0x01, 0x72, 0x05, 0x03};
    unsigned sum = 0;
    for (size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    frame.push_back(static_cast<uint8_t>(-sum));
    frame.resize(frame.size() + padding, 0x00);
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SonyReplyTest,
    ::testing::Values(
        ReplyCase{"Example", 1, kReply5On3, 3, 5, 0},
        ReplyCase{"MinDest33", 0, kReply5On3, 35, 5, 0},
        ReplyCase{
            "WrongChecksum", 1, {0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x05, 0x03, 0x4C}, 0, 0, 1},
        ReplyCase{"WrongChecksumMinDest33",
                  0,
                  {0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x05, 0x03, 0x4C},
                  0,
                  0,
                  1},
        // A connect frame heard on the line is no status reply.
        ReplyCase{"NotAStatusReply", 1, kConnect5To3, 0, 0, 1},
        // Five data bytes with a good checksum: too short to be a status reply.
        ReplyCase{"ShortFrame", 1, {0x02, 0x05, 0x31, 0x01, 0x01, 0x72, 0x05, 0x51}, 0, 0, 1},
        ReplyCase{"SourceZero", 1, {0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x00, 0x03, 0x52}, 3, 0, 0},
        ReplyCase{"SourceBeyondTheCount",
                  1,
                  {0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x7F, 0x03, 0xD3},
                  3,
                  -1,
                  0},
        // Bytes before the STX are stored but never make a frame.
        ReplyCase{"NoiseFirst", 1, withTail({0x41, 0x42}, kReply5On3), 3, 5, 0},
        // A 0x02 inside a frame is data: here the destination.
        ReplyCase{"StxAsData", 1, {0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x05, 0x02, 0x4E}, 2, 5, 0},
        // A frame of 17 bytes (length 14) still completes, and as no status
        // reply counts a comm event; one of 18 bytes (length 15) runs past
        // position 16 and is dropped without one.
        ReplyCase{"SeventeenBytes", 1, padded(0x0E, 8), 0, 0, 1},
        ReplyCase{"EighteenBytes", 1, padded(0x0F, 9), 0, 0, 0},
        // Length 20 never completes; dropped past position 16, the next frame counts.
        ReplyCase{"LengthTwenty", 1, withTail(withTail({0x02, 0x14}, Bytes(20, 0x00)), kReply5On3),
                  3, 5, 0},
        // Bytes no STX opened that fit the length rule are no frame.
        ReplyCase{"UnopenedFrame", 1, {0x00, 0x01, 0x00, 0x72}, 0, 0, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(SonyTest, AReplyWritesItsDebugLines) {
    receive(1, kReply5On3);
    const std::vector<std::string> lines = debugLines();
    const std::vector<std::string> head(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"(0) - 02 '.'", "(1) - 06 '.'", ">>> 1 2",
                                              "(2) - 31 '1'", ">>> 2 8"}));
    const std::vector<std::string> tail(lines.end() - 7, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Checksum should be 4d 77", "CheckSum is 4d, 77",
                                              "[Port 2] Rx 02 06 31 01 01 72", "TALLY",
                                              "Dest valid", "UPDATING", "RR 005 003 005"}));
}

TEST_F(SonyTest, AnUnchangedTallyIsNotUpdatedAgain) {
    receive(1, kReply5On3);
    debug.lines.clear();
    receive(1, kReply5On3);
    ASSERT_FALSE(debugLines().empty());
    EXPECT_EQ(debugLines().back(), "Dest valid");
    EXPECT_EQ(revertives().size(), 1u);
}

TEST_F(SonyTest, WithARevertiveDelayTheTallyWaits) {
    state().settings.revertiveDelay = 500;
    receive(1, kReply5On3);
    EXPECT_EQ(state().tally[3], 0);
    EXPECT_EQ(state().delayedTally[3], 5);
    EXPECT_TRUE(revertives().empty());
}

TEST_F(SonyTest, AFrameSplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    receive(1, Bytes(kReply5On3.begin(), kReply5On3.begin() + 4));
    receive(1, Bytes(kReply5On3.begin() + 4, kReply5On3.end() - 1));
    EXPECT_EQ(state().tally[3], 0);
    receive(1, {kReply5On3.back()});
    EXPECT_EQ(state().tally[3], 5);
}

// Each slot gathers its own frame: one half-received on slot 1 neither takes
// nor spoils the frames of slot 2.
TEST_F(SonyTest, TwoSlotsKeepTheirFramesApart) {
    receive(0, Bytes(kReply5On3.begin(), kReply5On3.begin() + 5));
    receive(1, {0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x07, 0x04, 0x4A});
    receive(0, Bytes(kReply5On3.begin() + 5, kReply5On3.end()));
    EXPECT_EQ(state().tally[4], 7);
    EXPECT_EQ(state().tally[35], 5);
    EXPECT_EQ(slot(1).commEventCount + slot(2).commEventCount, 0u);
}

TEST_F(SonyTest, AnStxRestoresAFailedSlot) {
    slot(2).commFailed = 1;
    slot(2).unanswered = 7;
    receive(1, {0x41});
    EXPECT_EQ(slot(2).commFailed, 1);
    EXPECT_EQ(slot(2).unanswered, 0);
    receive(1, {0x02});
    EXPECT_EQ(slot(2).commFailed, 0);
}

TEST_F(SonyTest, NoiseNeverStallsTheReceiver) {
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        Bytes chunk(23);
        for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
        receive(round % 2, chunk);
    }
    // Whatever frame the noise opened is closed within 17 bytes.
    receive(1, Bytes(17, 0x00));
    state().tally[3] = 0;
    receive(1, kReply5On3);
    EXPECT_EQ(state().tally[3], 5);
}

}  // namespace
}  // namespace kora::test::sony_test
