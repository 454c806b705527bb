// BTSESSWITCH: the initialise cycle on timer 5, connect request and route
// frames, tally frames pushed by the router, acknowledgements, framing per
// slot, frames that are cut, malformed or carry a bad checksum.
#include <gtest/gtest.h>

#include <ostream>

#include "core/nexus_link.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::btsesswitch_test {
namespace {

const Bytes kInitialise{0x02, 0x0C, 0x60, 0x41, 0xFF, 0x60, 0x42, 0xFF,
                        0x60, 0x44, 0xFF, 0xFF, 0x22, 0x47, 0xA8};
const Bytes kConnectRequest{0x02, 0x03, 0x3F, 0x07, 0x47, 0x70};
const Bytes kAck{0x04};
const Bytes kNack{0x05};
// Destination offset 2, one source word 4: destination 3 (MinDest 1), source 5.
const Bytes kTally3To5{0x02, 0x0B, 0x00, 0x00, 0x47, 0x00, 0x00,
                       0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0xA7};
const Bytes kStartUp{0x02, 0x03, 0x40, 0x00, 0x00, 0xBD};
constexpr int kPauseTimer = 105;

// A tally frame with one entry: destination offset, one source word.
Bytes tallyFrame(uint8_t destOffset, uint8_t sourceWord) {
    Bytes frame{0x02, 0x0B,       0x00, 0x00, 0x47, 0x00,      0x00,
                0x00, destOffset, 0x00, 0x01, 0x00, sourceWord};
    unsigned sum = 0;
    for (size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    frame.push_back(static_cast<uint8_t>(-sum));
    return frame;
}

Bytes firstBytes(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(count));
}

// 300 sources, 40 destinations; slot 1 serves 1..16 on COM 1 (port index 0),
// slot 2 serves 17..32 on COM 2 (port index 1). The panel has been created.
struct BtsTest : ::testing::Test, ProtocolFixture {
    BtsTest() : ProtocolFixture(builtinProtocols(), 300, 40) {
        useSlot(1, kBtsEsSwitch, 1, 1, 16);
        useSlot(2, kBtsEsSwitch, 2, 17, 32);
        ports.openAllPorts();
        state().tally.fill(9);
        ports.startProtocols();
        serial.writes.clear();
    }
    void fireRetryTimer() { EXPECT_TRUE(ports.protocolTimer(5)); }
};

TEST_F(BtsTest, TheCreatedPanelInitialisesEveryBtsSlotAndStartsTimerFive) {
    ProtocolFixture fresh(builtinProtocols(), 300, 40);
    fresh.useSlot(1, kBtsEsSwitch, 1, 1, 16);
    fresh.useSlot(2, kBtsEsSwitch, 2, 17, 32);
    fresh.ports.openAllPorts();
    fresh.ports.startProtocols();
    EXPECT_EQ(fresh.serial.writes,
              (std::vector<std::pair<int32_t, Bytes>>{{0, kInitialise}, {1, kInitialise}}));
    EXPECT_EQ(fresh.host.timerPeriod(5), 10000u);
}

TEST_F(BtsTest, NoBtsSlotNoInitialiseAndNoTimer) {
    ProtocolFixture fresh(builtinProtocols(), 300, 40);
    fresh.useSlot(1, 2, 1, 1, 16);
    fresh.ports.openAllPorts();
    fresh.ports.startProtocols();
    EXPECT_TRUE(fresh.serial.writes.empty());
    EXPECT_FALSE(fresh.host.timerRunning(5));
}

TEST_F(BtsTest, TheInitialiseRepeatsUntilTheRouterSendsATallyFrame) {
    fireRetryTimer();
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kInitialise}));
    receive(0, kTally3To5);
    serial.writes.clear();
    fireRetryTimer();
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_FALSE(host.timerRunning(5));
}

TEST_F(BtsTest, AStartUpFrameStartsTheInitialiseCycleAgain) {
    receive(0, kTally3To5);
    fireRetryTimer();  // replied: the timer stops
    serial.writes.clear();
    receive(1, kStartUp);
    EXPECT_EQ(serial.writtenOn(1), (std::vector<Bytes>{kAck, kInitialise}));
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kInitialise}));
    EXPECT_TRUE(
        debug.contains("<VX>-Start-up message (STUR) received, re-initialising with "
                       "device for revertive updates..."));
    EXPECT_EQ(host.timerPeriod(5), 10000u);
    serial.writes.clear();
    fireRetryTimer();  // no tally frame since: initialise again
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kInitialise}));
}

TEST_F(BtsTest, PollTicksSendNothingAndTheDestinationStays) {
    ports.pollTick();
    ports.pollTick();
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(slot(1).pollDest, 1);
    EXPECT_EQ(slot(2).pollDest, 17);
}

// --- Routes ------------------------------------------------------------------------

TEST_F(BtsTest, TheFirstRouteAfterAnInitialiseSendsTheConnectRequestEverywhere) {
    ports.encodeRoute(kBtsEsSwitch, 5, 2);
    ports.encodeRoute(kBtsEsSwitch, 6, 18);
    const Bytes route5To2{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x01, 0xB4};
    const Bytes route6To18{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x05, 0x00, 0x01, 0xB3};
    EXPECT_EQ(serial.writes,
              (std::vector<std::pair<int32_t, Bytes>>{
                  {0, kConnectRequest}, {1, kConnectRequest}, {0, route5To2}, {1, route6To18}}));
    receive(0, kStartUp);
    serial.writes.clear();
    ports.encodeRoute(kBtsEsSwitch, 5, 2);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kConnectRequest, route5To2}));
}

TEST_F(BtsTest, ARouteIsWrittenToTheDebugLogAsAHexDump) {
    state().tally.fill(0);
    ports.encodeRoute(kBtsEsSwitch, 300, 16);
    const std::string rule = "<VX>-" + std::string(58, '-');
    std::vector<std::string> dump;
    for (auto& l : debug.lines)
        if (l == rule || l.rfind("<VX>-Bytes", 0) == 0) dump.push_back(l);
    EXPECT_EQ(dump, (std::vector<std::string>{
                        rule, "<VX>-Bytes 00-0A : 02 07 42 FF FF 01 2B 00 0F 7E ", rule}));
}

struct RouteCase {
    const char* name;
    int32_t source, dest;
    bool sent;
};

class BtsRouteTest : public BtsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(BtsRouteTest, RefusesNumbersBeyondSixteenBits) {
    ports.encodeRoute(kBtsEsSwitch, GetParam().source, GetParam().dest);
    EXPECT_EQ(serial.writes.empty(), !GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Routes, BtsRouteTest,
                         ::testing::Values(RouteCase{"SourceOne", 1, 1, true},
                                           RouteCase{"SourceZero", 0, 1, false},
                                           RouteCase{"Source65537", 65537, 1, false},
                                           RouteCase{"NoSlot", 1, 33, false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct UnchangedCase {
    const char* name;
    int32_t revertiveDelay;
    int32_t tally, delayed;
    std::vector<std::string> revertives;
    int64_t toExternal;
};

class BtsUnchangedRouteTest : public BtsTest,
                              public ::testing::WithParamInterface<UnchangedCase> {};

// The router stays quiet about a route that changes nothing; the driver
// reports it itself.
TEST_P(BtsUnchangedRouteTest, IsReportedByTheDriver) {
    const UnchangedCase& c = GetParam();
    state().settings.revertiveDelay = c.revertiveDelay;
    state().externalDriver = 0x77;
    state().tally[2] = 5;
    state().delayedTally[2] = 0;
    ports.encodeRoute(kBtsEsSwitch, 5, 2);
    EXPECT_EQ(state().tally[2], c.tally);
    EXPECT_EQ(state().delayedTally[2], c.delayed);
    EXPECT_EQ(revertives(), c.revertives);
    const auto told = link.to(kMsgTallyAnswer);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].wParam, 2u);
    EXPECT_EQ(told[0].lParam, c.toExternal);
}

INSTANTIATE_TEST_SUITE_P(Routes, BtsUnchangedRouteTest,
                         ::testing::Values(UnchangedCase{"Now", 0, 5, 0, {"RR 005 002 005"}, 5},
                                           UnchangedCase{"Delayed", 500, 0, 5, {}, 0}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Frames from the router ----------------------------------------------------------

struct FrameCase {
    const char* name;
    int32_t port;
    Bytes bytes;
    std::map<int32_t, int32_t> tallies;  // the destinations that change
    Bytes answer;                        // what the driver sends back
    uint32_t commEvents;
    bool replied;
};

class BtsFrameTest : public BtsTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BtsFrameTest, TakesTheEntriesOfAGoodTallyFrame) {
    const FrameCase& c = GetParam();
    receive(c.port, c.bytes);
    for (int32_t d = 1; d <= 40; ++d) {
        auto it = c.tallies.find(d);
        EXPECT_EQ(state().tally[d], it == c.tallies.end() ? 9 : it->second) << "dest " << d;
    }
    Bytes sent;
    for (auto& w : serial.writtenOn(c.port)) sent.insert(sent.end(), w.begin(), w.end());
    EXPECT_EQ(sent, c.answer);
    EXPECT_EQ(slot(c.port + 1).commEventCount, c.commEvents);
    serial.writes.clear();
    fireRetryTimer();
    EXPECT_EQ(serial.writes.empty(), c.replied);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BtsFrameTest,
    ::testing::Values(
        FrameCase{"NoEntries", 0, {0x02, 0x04, 0x00, 0x00, 0x47, 0x00, 0xB5}, {}, kAck, 0, true},
        FrameCase{"OneEntry", 0, kTally3To5, {{3, 5}}, kAck, 0, true},
        FrameCase{"SecondSlotCountsFromItsMinDest", 1, kTally3To5, {{19, 5}}, kAck, 0, true},
        FrameCase{"NoSources",
                  0,
                  {0x02, 0x09, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0xAE},
                  {{3, 0}},
                  kAck,
                  0,
                  true},
        FrameCase{"TwoEntries",
                  0,
                  {0x02, 0x14, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,
                   0x04, 0x47, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x06, 0x4B},
                  {{3, 5}, {6, 7}},
                  kAck,
                  0,
                  true},
        // The walk stops at an entry that does not begin with 'G'.
        FrameCase{"SecondEntryNotG",
                  0,
                  {0x02, 0x14, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,
                   0x04, 0x48, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x06, 0x4A},
                  {{3, 5}},
                  kAck,
                  0,
                  true},
        // An entry cut by the end of the frame is not read past it.
        FrameCase{"EntryCutShort",
                  0,
                  {0x02, 0x0D, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04,
                   0x47, 0x00, 0x5E},
                  {{3, 5}},
                  kAck,
                  0,
                  true},
        // Source 257 with 300 sources is real; a destination beyond the device is not.
        FrameCase{"SourceAndDestinationRange",
                  0,
                  {0x02, 0x14, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x01,
                   0x00, 0x47, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x00, 0x06, 0xEF},
                  {{3, 257}},
                  kAck,
                  0,
                  true},
        FrameCase{
            "WrongChecksum",
            0,
            {0x02, 0x0B, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0xA6},
            {},
            kNack,
            1,
            false},
        FrameCase{
            "NotATallyFrame", 0, {0x02, 0x04, 0x00, 0x00, 0x48, 0x00, 0xB4}, {}, kAck, 1, false},
        // Single bytes outside frames are only logged.
        FrameCase{"SingleBytes", 0, {0x05, 0x33, 0x04}, {}, {}, 0, false},
        // A length that cannot fit the buffer drops the frame; the next STX starts afresh.
        FrameCase{"LengthBeyondTheBuffer",
                  0,
                  joined({{0x02, 0xFE, 0x47, 0x47}, kTally3To5}),
                  {{3, 5}},
                  kAck,
                  0,
                  true}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(BtsTest, SingleBytesAreLogged) {
    receive(0, {0x05, 0x33, 0x02, 0xFE});
    EXPECT_TRUE(debug.contains("<VX>-NACK"));
    EXPECT_TRUE(debug.contains("<VX>-Unknown primary response 33"));
    EXPECT_TRUE(debug.contains("<VX>-BTSESSWITCH: frame length 254 does not fit, frame dropped"));
}

TEST_F(BtsTest, RouterModeReportsEveryEntryDriverModeOnlyChanges) {
    receive(0, kTally3To5);
    receive(0, kTally3To5);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 003 005", "RR 005 003 005"}));
    state().settings.revertiveMode = kDriverMode;
    receive(0, kTally3To5);
    EXPECT_EQ(revertives().size(), 2u);
}

TEST_F(BtsTest, WithARevertiveDelayEntriesWait) {
    state().settings.revertiveDelay = 500;
    receive(0, kTally3To5);
    EXPECT_EQ(state().tally[3], 9);
    EXPECT_EQ(state().delayedTally[3], 5);
    EXPECT_TRUE(revertives().empty());
}

TEST_F(BtsTest, AFrameSplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    receive(0, Bytes(kTally3To5.begin(), kTally3To5.begin() + 6));
    EXPECT_EQ(state().tally[3], 9);
    receive(0, Bytes(kTally3To5.begin() + 6, kTally3To5.end()));
    EXPECT_EQ(state().tally[3], 5);
}

// Each slot gathers its own frame: interleaved frames of two slots stay apart.
TEST_F(BtsTest, FramesOfTwoSlotsStayApart) {
    receive(0, Bytes(kTally3To5.begin(), kTally3To5.begin() + 7));
    receive(1, kTally3To5);
    receive(0, Bytes(kTally3To5.begin() + 7, kTally3To5.end()));
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(state().tally[19], 5);
    EXPECT_EQ(slot(1).commEventCount + slot(2).commEventCount, 0u);
}

// --- Frames cut short -----------------------------------------------------------------

class BtsCutFrameTest : public BtsTest, public ::testing::WithParamInterface<size_t> {};

// The router cut a frame and sent the next one at once: the bytes run
// together. The glued frame fails its checksum and is rejected; the frame
// that came after it is found among the bytes and taken, whichever byte the
// first one was cut at (the cut frame's own data holds an 02 at index 8).
TEST_P(BtsCutFrameTest, TheNextFrameIsFoundInTheBytesGathered) {
    const Bytes cut = firstBytes(tallyFrame(5, 6), GetParam());
    receive(0, joined({cut, kTally3To5}));
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(state().tally[6], 9);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{joined({kNack, kAck})}));
    EXPECT_EQ(slot(1).commEventCount, 1u);
    EXPECT_FALSE(host.timerRunning(kPauseTimer));
}

INSTANTIATE_TEST_SUITE_P(CutAt, BtsCutFrameTest, ::testing::Range<size_t>(1, 14));

// Several frames glued after a cut one: each is found and acknowledged.
TEST_F(BtsTest, EveryFrameAfterACutOneIsTaken) {
    const Bytes cut = firstBytes(tallyFrame(5, 6), 10);
    receive(0, joined({cut, tallyFrame(0, 1), tallyFrame(1, 2), kTally3To5}));
    EXPECT_EQ(state().tally[1], 2);
    EXPECT_EQ(state().tally[2], 3);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(state().tally[6], 9);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{joined({kNack, kAck, kAck, kAck})}));
}

// Data bytes of a false frame are not read as single bytes: an 04 among
// them restores nothing.
TEST_F(BtsTest, BytesOfAFalseFrameAreNotSingleBytes) {
    slot(1).commFailed = 1;
    const Bytes cut = firstBytes(tallyFrame(2, 4), 13);  // ... 02 00 01 00 04
    receive(0, joined({cut, kTally3To5}));
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(slot(1).commFailed, 1);
}

// A pause ends a half frame: the next frame then starts clean. At 9600
// baud the pause is 50 ms; at 1200 baud, 20 characters: 183 ms.
struct PauseCase {
    const char* name;
    uint32_t speed;
    uint64_t pauseMs;
    bool ended;
};

std::ostream& operator<<(std::ostream& out, const PauseCase& c) {
    return out << c.name;
}

class BtsPauseTest : public BtsTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(BtsPauseTest, EndsAHalfFrame) {
    const PauseCase& c = GetParam();
    slot(1).speed = c.speed;
    const Bytes cut = firstBytes(tallyFrame(5, 6), 7);
    receive(0, cut);
    EXPECT_TRUE(host.timerRunning(kPauseTimer));
    host.advance(c.pauseMs);
    EXPECT_TRUE(ports.protocolTimer(kPauseTimer));
    EXPECT_EQ(slot(1).commEventCount, c.ended ? 1u : 0u);
    EXPECT_EQ(host.timerRunning(kPauseTimer), !c.ended);
    if (!c.ended) return;
    receive(0, kTally3To5);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kAck}));
    EXPECT_FALSE(host.timerRunning(kPauseTimer));
}

INSTANTIATE_TEST_SUITE_P(Pauses, BtsPauseTest,
                         ::testing::Values(PauseCase{"Fast50ms", 9600, 50, true},
                                           PauseCase{"Fast49ms", 9600, 49, false},
                                           PauseCase{"Slow100ms", 1200, 100, false},
                                           PauseCase{"Slow183ms", 1200, 183, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A half frame that ends in a pause may hold the start of a whole frame
// that came before the pause: it is found there.
TEST_F(BtsTest, APauseReadsTheHalfFrameAgainFromTheNextStx) {
    const Bytes longCut = firstBytes(
        Bytes{0x02, 0x14, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x06}, 3);
    receive(0, joined({longCut, kTally3To5}));  // 17 of the 23 bytes the first one says
    EXPECT_EQ(state().tally[3], 9);
    host.advance(50);
    ports.protocolTimer(kPauseTimer);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kAck}));
    EXPECT_FALSE(host.timerRunning(kPauseTimer));
}

// The tick may come late, after the rest of the frame has reached the
// line but before the driver has read it: the frame is completed, not cut.
TEST_F(BtsTest, BytesWaitingOnTheLineAreTakenBeforeAPauseCounts) {
    receive(0, firstBytes(kTally3To5, 7));
    host.advance(500);
    serial.queue(0, Bytes(kTally3To5.begin() + 7, kTally3To5.end()));
    ports.protocolTimer(kPauseTimer);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(slot(1).commEventCount, 0u);
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{kAck}));
    EXPECT_FALSE(host.timerRunning(kPauseTimer));
}

// Each slot's pause is its own: a half frame on slot 2 that is still
// coming stays while slot 1's ends.
TEST_F(BtsTest, APauseEndsOnlyTheSlotThatPaused) {
    receive(0, firstBytes(kTally3To5, 5));
    host.advance(30);
    receive(1, firstBytes(kTally3To5, 5));
    host.advance(20);
    ports.protocolTimer(kPauseTimer);
    receive(1, Bytes(kTally3To5.begin() + 5, kTally3To5.end()));
    EXPECT_EQ(slot(1).commEventCount, 1u);
    EXPECT_EQ(state().tally[19], 5);
    EXPECT_EQ(slot(2).commEventCount, 0u);
}

// The answers to the frames of one read go out in one write, in the order
// of the frames, and leave the line's unanswered count at 0.
TEST_F(BtsTest, TheAnswersToTheFramesOfOneReadGoOutInOneWrite) {
    Bytes bad = tallyFrame(4, 4);
    bad.back() ^= 0x01;
    serial.readLimit = 5;  // the read comes in pieces; it is still one read
    receive(0, joined({tallyFrame(0, 1), tallyFrame(1, 2), bad, kTally3To5}));
    EXPECT_EQ(serial.writtenOn(0), (std::vector<Bytes>{{0x04, 0x04, 0x05, 0x04}}));
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(state().tally[1], 2);
    EXPECT_EQ(state().tally[3], 5);
    EXPECT_EQ(state().tally[5], 9);
}

TEST_F(BtsTest, OnlyAnAcknowledgementRestoresAFailedSlot) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 6;
    receive(0, {0x33});
    receive(0, kTally3To5);
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(slot(1).unanswered, 0);
    receive(0, {0x04});
    EXPECT_EQ(slot(1).commFailed, 0);
}

}  // namespace
}  // namespace kora::test::btsesswitch_test
