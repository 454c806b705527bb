// ADRIENNE: route and poll messages with the station address, the route's
// own tally of destination 1, replies gathered in steps of four bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/protocols/fake_context.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::adrienne_test {
namespace {

// 300 sources, 8 destinations; slot 1 serves 1..4 on COM 1 (port index 0).
struct AdrienneTest : ::testing::Test, ProtocolFixture {
    AdrienneTest() : ProtocolFixture(builtinProtocols(), 300, 8) {
        useSlot(1, kAdrienne, 1, 1, 4);
        state().settings.options.setText("AdrienneAddress", "07");
        ports.openAllPorts();
        state().tally.fill(0);
    }
    std::vector<Bytes> written() const { return serial.writtenOn(0); }
};

// --- Routes --------------------------------------------------------------------

struct RouteCase {
    std::array<char, 2> address;
    int32_t source, dest;
    Bytes bytes;  // empty: refused
    int32_t tally1;
    std::vector<std::string> revertives;
};

class AdrienneRouteTest : public AdrienneTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(AdrienneRouteTest, SendsTheSourceTwiceAndTalliesDestinationOne) {
    const RouteCase& c = GetParam();
    state().settings.options.setText("AdrienneAddress",
                                     std::string(c.address.begin(), c.address.end()));
    ports.encodeRoute(kAdrienne, c.source, c.dest);
    EXPECT_EQ(written(), c.bytes.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.bytes});
    EXPECT_EQ(state().tally[1], c.tally1);
    EXPECT_EQ(revertives(), c.revertives);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, AdrienneRouteTest,
    ::testing::Values(
        RouteCase{{'0', '7'}, 3, 1, {0x02, 0x30, 0x37, 0x32, 0x32}, 3, {"RR 005 001 003"}},
        // Whatever destination is named, the one output changes.
        RouteCase{{'0', '7'}, 3, 4, {0x02, 0x30, 0x37, 0x32, 0x32}, 3, {"RR 005 001 003"}},
        RouteCase{{'0', '0'}, 1, 2, {0x02, 0x30, 0x30, 0x30, 0x30}, 1, {"RR 005 001 001"}},
        RouteCase{{'9', '9'}, 0, 1, {0x02, 0x39, 0x39, 0x2F, 0x2F}, 0, {"RR 005 001 000"}},
        RouteCase{{'4', '2'}, 208, 1, {0x02, 0x34, 0x32, 0xFF, 0xFF}, 208, {"RR 005 001 208"}},
        // Sources beyond the byte are refused: nothing sent, no tally.
        RouteCase{{'0', '7'}, 209, 1, {}, 0, {}}, RouteCase{{'0', '7'}, 300, 1, {}, 0, {}},
        RouteCase{{'0', '7'}, -1, 1, {}, 0, {}},
        // A destination that no slot serves sends nothing.
        RouteCase{{'0', '7'}, 3, 5, {}, 0, {}}));

TEST_F(AdrienneTest, ARefusedRouteSaysWhy) {
    const EncodeOutcome outcome = ports.encodeRoute(kAdrienne, 209, 1);
    EXPECT_TRUE(outcome.wasRefused());
    EXPECT_EQ(outcome.reason, "source 209 is outside 0..208 on the wire");
    EXPECT_EQ(outcome.protocol, "ADRIENNE");
}

TEST_F(AdrienneTest, ARouteToTheSameSourceIsReportedAgain) {
    state().tally[1] = 3;
    ports.encodeRoute(kAdrienne, 3, 1);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 001 003"}));
}

TEST_F(AdrienneTest, ARouteIgnoresRevertiveDelay) {
    state().settings.revertiveDelay = 1000;
    ports.encodeRoute(kAdrienne, 3, 1);
    EXPECT_EQ(state().tally[1], 3);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 001 003"}));
}

TEST_F(AdrienneTest, ARouteOnAFailedSlotIsSentButLeavesTheTally) {
    slot(1).commFailed = 1;
    ports.encodeRoute(kAdrienne, 3, 1);
    EXPECT_EQ(written(), (std::vector<Bytes>{{0x02, 0x30, 0x37, 0x32, 0x32}}));
    EXPECT_EQ(state().tally[1], 0);
    EXPECT_TRUE(revertives().empty());
}

TEST_F(AdrienneTest, EveryPollAsksTheSameQuestion) {
    for (int i = 0; i < 5; ++i) ports.pollTick();
    EXPECT_EQ(written(), std::vector<Bytes>(5, Bytes{0x02, 0x30, 0x37, 0x05}));
    EXPECT_EQ(slot(1).pollDest, 2);  // 1, 2, 3, 4, 1, then 2
}

// --- Replies -------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    Bytes bytes;
    int32_t tally1;  // 0: unchanged
    bool heard;      // a failed slot would come back
};

// The module alone, over a fake context: slot 1 serves 1..4.
class AdrienneReplyTest : public ::testing::TestWithParam<ReplyCase> {
  protected:
    AdrienneReplyTest() { ctx.useSlot(1, kAdrienne, 1, 4); }
    FakeContext ctx{300, 8};
    std::unique_ptr<ProtocolModule> module = builtinModule(kAdrienne);
};

TEST_P(AdrienneReplyTest, TakesTheSourceOfTheOneOutput) {
    const ReplyCase& c = GetParam();
    ctx.state.tally[2] = 9;
    ctx.feed(*module, 1, c.bytes);
    EXPECT_EQ(ctx.state.tally[1], c.tally1);
    EXPECT_EQ(ctx.state.tally[2], 9);
    ASSERT_EQ(ctx.stored.size(), c.tally1 != 0 ? 1u : 0u);
    if (c.tally1 != 0) {
        EXPECT_EQ(ctx.stored[0].dest, 1);
        EXPECT_TRUE(ctx.stored[0].rule.delayed);  // the common rule
    }
    const auto has = [&](const std::string& verb) {
        return std::find(ctx.verbs.begin(), ctx.verbs.end(), verb) != ctx.verbs.end();
    };
    EXPECT_EQ(has("heard 1"), c.heard);
    EXPECT_TRUE(has("answered 1"));  // any byte is a sign of life
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AdrienneReplyTest,
    ::testing::Values(ReplyCase{"Example", {0x32, 0x00, 0x31}, 3, true},
                      ReplyCase{"AnyMiddleByte", {0x32, 0xAB, 0x31}, 3, true},
                      // Four bytes without a reply are dropped as a group.
                      ReplyCase{
                          "GroupDropped", {0x41, 0x41, 0x41, 0x41, 0x32, 0x00, 0x31}, 3, true},
                      ReplyCase{"HighestSource", {0xFF, 0x00, 0x31}, 208, true},
                      ReplyCase{"BeyondTheSources", {0x2E, 0x00, 0x31}, -1, true},
                      ReplyCase{"NoMark", {0x32, 0x00, 0x30}, 0, false},
                      // The mark must be the third byte of a group.
                      ReplyCase{"MarkMisplaced", {0x32, 0x31, 0x00, 0x00}, 0, false},
                      ReplyCase{"ShortReply", {0x32, 0x31}, 0, false}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Through the framework: the heard slot is back, the transmissions answered.
TEST_F(AdrienneTest, AReplyRestoresAFailedSlotAndAnswersItsTransmissions) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 4;
    receive(0, {0x32, 0x00, 0x31});
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 001 003"}));
}

TEST_F(AdrienneTest, AReplySplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    receive(0, {0x32});
    receive(0, {0x00});
    EXPECT_EQ(state().tally[1], 0);
    receive(0, {0x31, 0x33, 0x00, 0x31});
    EXPECT_EQ(state().tally[1], 4);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 001 003", "RR 005 001 004"}));
}

TEST_F(AdrienneTest, AnUnchangedReplyIsNotReportedAndADelayWaits) {
    receive(0, {0x32, 0x00, 0x31});
    receive(0, {0x32, 0x00, 0x31});
    EXPECT_EQ(revertives().size(), 1u);
    state().settings.revertiveDelay = 1000;
    receive(0, {0x35, 0x00, 0x31});
    EXPECT_EQ(state().tally[1], 3);
    EXPECT_EQ(state().delayedTally[1], 6);
    EXPECT_EQ(revertives().size(), 1u);
}

TEST_F(AdrienneTest, NoiseNeverStallsTheReceiver) {
    std::mt19937 rng(14);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        Bytes chunk(37);
        for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
        receive(0, chunk);
    }
    // Replies fall back into step within a few of them.
    state().tally[1] = 0;
    for (int i = 0; i < 4; ++i) receive(0, {0x39, 0x00, 0x31});
    EXPECT_EQ(state().tally[1], 10);
    // The last reply left nothing behind: the next one is read whole.
    receive(0, {0x3A, 0x00, 0x31});
    EXPECT_EQ(state().tally[1], 11);
}

}  // namespace
}  // namespace kora::test::adrienne_test
