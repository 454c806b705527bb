// PESA: fixed-width commands with their two-character checksum, the query
// after each route, tally lines into tallies, framing across reads, noise.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::pesa_test {
namespace {

// 1200 sources, 1100 destinations; slot 1 serves 1..50 on COM 2 (port index
// 1), slot 2 serves 51..1100 on COM 3 (port index 2).
struct PesaTest : ::testing::Test, ProtocolFixture {
    PesaTest() : ProtocolFixture(builtinProtocols(), 1200, 1100) {
        useSlot(1, kPesa, 2, 1, 50);
        useSlot(2, kPesa, 3, 51, 1100);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    void reply(const std::string& text, int32_t portIndex = 1) { receiveText(portIndex, text); }
};

// --- Wire format ------------------------------------------------------------------

struct RouteCase {
    int32_t source, dest, portIndex;
    std::vector<std::string> lines;  // empty: refused, nothing sent
};

class PesaRouteTest : public PesaTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(PesaRouteTest, SendsTheRouteThenQueriesTheDestination) {
    const RouteCase& c = GetParam();
    const EncodeOutcome outcome = ports.encodeRoute(kPesa, c.source, c.dest);
    EXPECT_EQ(serial.writtenOn(c.portIndex), textLines(c.lines));
    EXPECT_EQ(outcome.wasRefused(), c.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, PesaRouteTest,
    ::testing::Values(RouteCase{2, 1, 1, {"H0010026;\r\n", "Y001>:\r\n"}},
                      RouteCase{3, 2, 1, {"H0020036=\r\n", "Y002>;\r\n"}},
                      RouteCase{12, 60, 2, {"H0100126<\r\n", "Y010>:\r\n"}},  // MinDest 51
                      RouteCase{999, 1049, 2, {"H9999999>\r\n", "Y99904\r\n"}},
                      RouteCase{1000, 1, 1, {}},  // four digits
                      RouteCase{0, 1, 1, {}},     // no source 0 on the wire
                      RouteCase{1, 1050, 2, {}}));

TEST_F(PesaTest, CommandsAreLoggedWithTheirChecksum) {
    ports.encodeRoute(kPesa, 2, 1);
    EXPECT_TRUE(debug.contains("H0010026;"));
    EXPECT_TRUE(debug.contains("Y001>:"));
}

TEST_F(PesaTest, PollsQueryOneDestinationATime) {
    slot(2).inUse = 0;
    slot(1).pollDest = 16;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(serial.writtenOn(1), textLines({"Y016?0\r\n", "Y017?1\r\n"}));
}

TEST_F(PesaTest, AQueryBeyondThreeDigitsIsRefused) {
    const EncodeOutcome outcome = ports.module(kPesa)->poll(ports, 1050);
    EXPECT_TRUE(serial.writtenOn(2).empty());
    EXPECT_EQ(outcome.reason, "destination 1050 is outside 51..1049 on the wire");
}

// --- Replies ------------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    int32_t portIndex;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
};

class PesaReplyTest : public PesaTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PesaReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    for (int32_t d = 1; d <= 1100; ++d) state().tally[d] = 5;
    reply(c.text, c.portIndex);
    expectChangedTallies(1100, 5, c.tallies);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PesaReplyTest,
    ::testing::Values(
        ReplyCase{"00101006\n", 1, {{1, 6}}},
        ReplyCase{"00101006\r\n", 1, {{1, 6}}},  // CR before LF
        ReplyCase{"01001012\n", 2, {{60, 12}}},  // MinDest 51
        // Two characters after the fields (a checksum or not) are
        // not tested: the same reply.
        ReplyCase{"0100101285\r\n", 2, {{60, 12}}}, ReplyCase{"0100101286\r\n", 2, {{60, 12}}},
        ReplyCase{"01001012<5\r\n", 2, {{60, 12}}}, ReplyCase{"01001012ZZ\n", 2, {{60, 12}}},
        // Offsets of 100 and more come back too.
        ReplyCase{"10001007\n", 2, {{150, 7}}}, ReplyCase{"1000100789\r\n", 2, {{150, 7}}},
        ReplyCase{"00101999\n", 1, {{1, 999}}}, ReplyCase{"00101000\n", 1, {{1, 0}}},
        // Malformed or not a tally: nothing changes.
        ReplyCase{"00001006\n", 1, {}},  // offset 0 names no destination
        ReplyCase{"0010106\n", 1, {}},   // a field short
        ReplyCase{"001 1006\n", 1, {}}, ReplyCase{"0010x006\n", 1, {}},
        ReplyCase{"-0101006\n", 1, {}}, ReplyCase{"H0010026;\r\n", 1, {}},  // an echo of a command
        ReplyCase{"Y001>:\r\n", 1, {}}, ReplyCase{"\n", 1, {}},
        ReplyCase{"00101006", 1, {}}));  // no LF yet

TEST_F(PesaTest, AReplyIsLoggedWithItsThreeFields) {
    reply("00101005\n");
    EXPECT_TRUE(debug.contains("Revertive 1 1 5"));
}

TEST_F(PesaTest, ASourceBeyondTheDeviceIsUnknown) {
    state().sourceCount = 20;
    reply("00201021\n");
    EXPECT_EQ(state().tally[2], -1);
}

TEST_F(PesaTest, ADestinationBeyondTheDeviceIsIgnored) {
    state().destCount = 50;
    reply("05101007\n");
    EXPECT_EQ(state().tally[51], 0);
    EXPECT_TRUE(revertives().empty());
}

TEST_F(PesaTest, ALineSplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    reply("0010");
    reply("10");
    EXPECT_EQ(state().tally[1], 0);
    reply("05\r\n");
    EXPECT_EQ(state().tally[1], 5);
}

TEST_F(PesaTest, ALineLongerThan256BytesIsDroppedWhole) {
    reply("00101005" + std::string(248, ' ') + "\n");  // 257 bytes
    EXPECT_EQ(state().tally[1], 0);
    reply("00101005" + std::string(247, ' ') + "\n");  // 256 bytes
    EXPECT_EQ(state().tally[1], 5);
}

TEST_F(PesaTest, EveryByteRestoresTheSlot) {
    state().settings.commErrorLimit = 3;
    slot(2).inUse = 0;
    for (int i = 0; i < 3; ++i) ports.pollTick();
    EXPECT_EQ(slot(1).commFailed, 1);
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().front(), 5u);
    reply("x");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(stateReports().back(), 2u);
    slot(1).unanswered = 2;
    reply("y");
    EXPECT_EQ(slot(1).unanswered, 0);
}

TEST_F(PesaTest, RandomBytesNeverStallTheReceiver) {
    feedNoise(1, 31, 200);
    reply("\n");  // ends whatever line the noise left, too long or not
    state().tally[1] = 0;
    reply("00101005\n");
    EXPECT_EQ(state().tally[1], 5);
}

}  // namespace
}  // namespace kora::test::pesa_test
