// TVHRCP: route and poll lines on the wire, reply parsing into tallies,
// framing across reads, noise.
#include <gtest/gtest.h>

#include <random>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::tvhrcp_test {
namespace {

// 20 sources, 40 destinations; slot 1 serves 1..40 on COM 2 (port index 1).
struct TvhrcpTest : ::testing::Test, ProtocolFixture {
    TvhrcpTest() : ProtocolFixture(builtinProtocols(), 20, 40) {
        useSlot(1, kTvhrcp, 2, 1, 40);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    std::vector<Bytes> written() const { return serial.writtenOn(1); }
    void reply(const std::string& text) { receiveText(1, text); }
};

// --- Wire format ------------------------------------------------------------------

struct RouteCase {
    int32_t levels, source, dest;
    std::vector<std::string> lines;
};

class TvhrcpRouteTest : public TvhrcpTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(TvhrcpRouteTest, SendsOneSetCommandPerLevel) {
    const RouteCase& c = GetParam();
    state().settings.options.setNumber("TVHRCP_Levels", c.levels);
    ports.encodeRoute(kTvhrcp, c.source, c.dest);
    std::vector<Bytes> expected;
    for (auto& line : c.lines) expected.push_back(textBytes(line));
    EXPECT_EQ(written(), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, TvhrcpRouteTest,
                         ::testing::Values(RouteCase{1, 12, 3, {".SA3,12\r"}},
                                           RouteCase{2, 12, 3, {".SA3,12\r", ".SB3,12\r"}},
                                           RouteCase{
                                               3, 1, 40, {".SA40,1\r", ".SB40,1\r", ".SC40,1\r"}},
                                           RouteCase{0, 12, 3, {}}, RouteCase{-1, 12, 3, {}}));

TEST_F(TvhrcpTest, PollsInterrogateLevelAOnly) {
    state().settings.options.setNumber("TVHRCP_Levels", 0);  // no levels: polls still go out
    slot(1).pollDest = 3;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(written(), (std::vector<Bytes>{textBytes(".IA3,-\r"), textBytes(".IA4,-\r")}));
    EXPECT_TRUE(debug.contains("<VX>-[Port 1 - 1] Tx 2e 49 41 33 2c 2d 0d 00 00"));
}

TEST_F(TvhrcpTest, ARouteToADestinationNoSlotServesSendsNothing) {
    ports.encodeRoute(kTvhrcp, 1, 41);
    EXPECT_TRUE(serial.writes.empty());
}

// --- Replies ------------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
    std::vector<std::string> revertives;
    uint32_t commEvents;
};

class TvhrcpReplyTest : public TvhrcpTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TvhrcpReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    for (int32_t d = 1; d <= 40; ++d) state().tally[d] = 5;
    reply(c.text);
    for (int32_t d = 1; d <= 40; ++d) {
        auto it = c.tallies.find(d);
        EXPECT_EQ(state().tally[d], it == c.tallies.end() ? 5 : it->second) << "dest " << d;
    }
    EXPECT_EQ(revertives(), c.revertives);
    EXPECT_EQ(slot(1).commEventCount, c.commEvents);
}

std::string thirteenEntries() {
    std::string text = ".A";
    for (int d = 1; d <= 13; ++d) text += "A" + std::to_string(d) + ",9 ";
    text.back() = '\r';
    return text;
}
std::map<int32_t, int32_t> firstTwelveToNine() {
    std::map<int32_t, int32_t> m;
    for (int d = 1; d <= 12; ++d) m[d] = 9;
    return m;
}
std::vector<std::string> firstTwelveRevertives() {
    std::vector<std::string> r;
    for (int d = 1; d <= 12; ++d) r.push_back(format("RR 005 %03d 009", d));
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TvhrcpReplyTest,
    ::testing::Values(
        ReplyCase{".AA3,12\r", {{3, 12}}, {"RR 005 003 012"}, 0},
        // A space between entries: two entries, the second changes nothing.
        ReplyCase{".AA3,12 B3,12\r", {{3, 12}}, {"RR 005 003 012"}, 0},
        ReplyCase{".AA3,12 B4,13\r", {{3, 12}, {4, 13}}, {"RR 005 003 012", "RR 005 004 013"}, 0},
        // No separator: the second entry loses its letter and is skipped.
        ReplyCase{".AA3,12B4,13\r", {{3, 12}}, {"RR 005 003 012"}, 0},
        // A ',' as separator gives an empty entry, and the next loses its letter.
        ReplyCase{".AA3,12,B4,13\r", {{3, 12}}, {"RR 005 003 012"}, 0},
        ReplyCase{".AA99,1\r", {}, {}, 1},
        ReplyCase{".AA0,1 B41,2 C7,3\r", {{7, 3}}, {"RR 005 007 003"}, 2},
        ReplyCase{".AA3,25\r", {{3, -1}}, {"RR 005 003 -01"}, 0},
        ReplyCase{".AA3,0\r", {{3, 0}}, {"RR 005 003 000"}, 0},
        ReplyCase{".Aa3,12\r", {}, {}, 0},  // level not an upper-case letter
        ReplyCase{".BA3,12\r", {}, {}, 0},  // not an 'A' reply
        ReplyCase{".A\r", {}, {}, 0},       // no entries
        ReplyCase{".AA3\r", {}, {}, 0},     // no ','
        ReplyCase{".AA3,\r", {}, {}, 0},    // no source
        ReplyCase{".AA,12\r", {}, {}, 0},   // no destination
        // Too long for the entry store (11 characters): passed over.
        ReplyCase{".AA000000003,1 B4,6\r", {{4, 6}}, {"RR 005 004 006"}, 0},
        ReplyCase{".AA00000003,1\r", {{3, 1}}, {"RR 005 003 001"}, 0},
        ReplyCase{thirteenEntries(), firstTwelveToNine(), firstTwelveRevertives(), 0},
        // Noise before the '.' is dropped with the frame.
        ReplyCase{"xx\x01.AA3,12\r", {{3, 12}}, {"RR 005 003 012"}, 0}));

TEST_F(TvhrcpTest, AFrameSplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    reply(".AA3");
    reply(",1");
    EXPECT_EQ(state().tally[3], 0);
    reply("2 B5,7\r");
    EXPECT_EQ(state().tally[3], 12);
    EXPECT_EQ(state().tally[5], 7);
}

TEST_F(TvhrcpTest, ACrWithoutADotKeepsNothingAndALaterFrameIsParsed) {
    reply("noise\r");
    EXPECT_TRUE(revertives().empty());
    reply(".AA3,12");
    reply("\r");
    EXPECT_EQ(state().tally[3], 12);
    reply("\r");  // nothing of that frame is left to be parsed again
    EXPECT_EQ(revertives().size(), 1u);
}

// A '.' always starts a new message: a stray byte or a cut-off message before
// a good reply never costs that reply.
class TvhrcpStrayTest : public TvhrcpTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TvhrcpStrayTest, AGoodReplyAfterStrayBytesIsParsed) {
    reply(GetParam());
    reply(".AA7,9\r");
    EXPECT_EQ(state().tally[7], 9);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 007 009"}));
}

INSTANTIATE_TEST_SUITE_P(Noise, TvhrcpStrayTest,
                         ::testing::Values(".", "x.y", ".AA7,6", "..", ".AA7,6.", "\r.A"));

TEST_F(TvhrcpTest, AFrameThatWrapsTheRingIsParsed) {
    reply(std::string(250, 'x'));
    reply(".AA3,12\r");  // '.' at 250, the frame ends at 1
    EXPECT_EQ(state().tally[3], 12);
}

TEST_F(TvhrcpTest, AFrameStartingInTheLastByteOfTheRingIsNotLost) {
    reply(std::string(255, 'x'));
    reply(".AA3,12\r");  // '.' at 255
    EXPECT_EQ(state().tally[3], 12);
    reply("\r");  // nothing of that frame is left to be parsed again
    EXPECT_EQ(revertives().size(), 1u);
}

TEST_F(TvhrcpTest, AFrameLongerThan254BytesIsDroppedAndTheNextOneParsed) {
    reply(".AA3,12" + std::string(247, ' ') + "\r");  // 255 bytes
    EXPECT_EQ(state().tally[3], 0);
    reply(".AA3,12" + std::string(246, ' ') + "\r");  // 254 bytes
    EXPECT_EQ(state().tally[3], 12);
}

TEST_F(TvhrcpTest, AnyCrRestoresAFailedSlotAndAFrameClearsTheUnansweredCount) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 7;
    state().settings.goRxOnlyOnComFail = 0;
    state().redundancy = kRxOnly;
    reply("\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().redundancy, kTxRx);
    EXPECT_EQ(panel.text(kCtlPortStatus + 1), "OK");
    slot(1).unanswered = 3;
    reply("nothing yet");
    EXPECT_EQ(slot(1).unanswered, 3);
    reply(".AA1,1\r");
    EXPECT_EQ(slot(1).unanswered, 0);
}

// --- Noise -------------------------------------------------------------------------

TEST_F(TvhrcpTest, NoiseWithoutADotNeverChangesATally) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255), size(1, 40);
    const DestTable before = state().tally;
    for (int round = 0; round < 300; ++round) {
        Bytes chunk;
        for (int i = size(rng); i > 0; --i) {
            uint8_t b = static_cast<uint8_t>(byte(rng));
            chunk.push_back(b == '.' ? '\r' : b);
        }
        serial.readLimit = static_cast<size_t>(size(rng));
        receive(1, chunk);
    }
    EXPECT_EQ(state().tally, before);
    EXPECT_TRUE(revertives().empty());
    reply(".AA3,12\r");
    EXPECT_EQ(state().tally[3], 12);
}

TEST_F(TvhrcpTest, RandomBytesNeverStallTheReceiver) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        Bytes chunk(64);
        for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
        receive(1, chunk);
    }
    reply("\r");  // ends whatever partial frame the noise left
    state().tally[3] = 0;
    reply(".AA3,12\r");
    EXPECT_EQ(state().tally[3], 12);
}

}  // namespace
}  // namespace kora::test::tvhrcp_test
