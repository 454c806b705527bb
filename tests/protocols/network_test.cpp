// NETWORK: route and query messages on the wire, tally messages into tallies,
// the silent first set reported at once, levels and router types, noise.
#include <gtest/gtest.h>

#include <random>

#include "core/nexus_link.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::network_test {
namespace {

// 200 sources, 16 destinations; slot 1 serves 1..16 on COM 1 (port index 0).
// VIDEO router, level 2: level code A2, query C2.
struct NetworkTest : ::testing::Test, ProtocolFixture {
    NetworkTest() : ProtocolFixture(builtinProtocols(), 200, 16) {
        useSlot(1, kNetwork, 1, 1, 16);
        state().settings.options.setNumber("NetworkRouterType", 0xA0);
        state().settings.options.setNumber("NetworkRouterLvl", 2);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    std::vector<Bytes> written() const { return serial.writtenOn(0); }
    void reply(const Bytes& bytes) { receive(0, bytes); }
    // Past the first full set: every change is reported as it comes.
    void completeFirstSet() { state().initialTalliesComplete = 1; }
};

// --- Wire format --------------------------------------------------------------------

struct RouteCase {
    int32_t minDest, source, dest;
    Bytes bytes;  // empty: refused
};

class NetworkRouteTest : public NetworkTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(NetworkRouteTest, SendsTheLevelCodeAndOffsets) {
    const RouteCase& c = GetParam();
    slot(1).minDest = c.minDest;
    ports.encodeRoute(kNetwork, c.source, c.dest);
    EXPECT_EQ(written(), c.bytes.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.bytes});
    EXPECT_EQ(slot(1).unanswered, c.bytes.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, NetworkRouteTest,
    ::testing::Values(RouteCase{1, 5, 3, {0xA2, 0x02, 0x04}},
                      RouteCase{1, 1, 1, {0xA2, 0x00, 0x00}},
                      RouteCase{1, 128, 16, {0xA2, 0x0F, 0x7F}},
                      // Offsets past 7 bits would start another message: refused.
                      RouteCase{1, 129, 3, {}}, RouteCase{1, 0, 3, {}}, RouteCase{-200, 5, 3, {}}));

TEST_F(NetworkTest, EveryPollSendsTheSameQueryForTheLevel) {
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(written(), (std::vector<Bytes>{{0xC2, 0x00}, {0xC2, 0x00}}));
    EXPECT_EQ(slot(1).pollDest, 3);
}

TEST_F(NetworkTest, TheQueryCodeIgnoresTheRouterType) {
    state().settings.options.setNumber("NetworkRouterType", 0x90);
    state().settings.options.setNumber("NetworkRouterLvl", 15);
    ports.pollTick();
    EXPECT_EQ(written(), (std::vector<Bytes>{{0xCF, 0x00}}));
}

TEST_F(NetworkTest, ANetworkSlotWantsSlowPolling) {
    EXPECT_EQ(protocolTraits(kNetwork).minPollPeriod, 10000);
}

// --- Replies ------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    Bytes bytes;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
};

class NetworkReplyTest : public NetworkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(NetworkReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    completeFirstSet();
    reply(c.bytes);
    for (int32_t d = 1; d <= 16; ++d) {
        auto it = c.tallies.find(d);
        EXPECT_EQ(state().tally[d], it == c.tallies.end() ? 0 : it->second) << "dest " << d;
    }
    EXPECT_EQ(revertives().size(), c.tallies.size());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NetworkReplyTest,
    ::testing::Values(ReplyCase{"Tally", {0xA2, 0x02, 0x04}, {{3, 5}}},
                      // A byte before the level code is overwritten by it.
                      ReplyCase{"LeadingDataByte", {0x05, 0xA2, 0x02, 0x04}, {{3, 5}}},
                      // A top-bit byte restarts the message.
                      ReplyCase{"Restarted", {0xA2, 0x02, 0xA2, 0x02, 0x04}, {{3, 5}}},
                      // A top-bit byte is never data: it starts a message, so
                      // no source of 129 is read.
                      ReplyCase{"TopBitSource", {0xA2, 0x02, 0x80}, {}},
                      ReplyCase{"OtherLevel", {0xA3, 0x02, 0x04}, {}},
                      ReplyCase{"AudioOnAVideoRouter", {0x92, 0x02, 0x04}, {}},
                      ReplyCase{"DestBeyondTheDevice", {0xA2, 0x10, 0x04}, {}},
                      ReplyCase{"SourceBeyondTheDevice", {0xA2, 0x02, 0x7F}, {{3, 128}}},
                      ReplyCase{
                          "TwoTallies", {0xA2, 0x00, 0x01, 0xA2, 0x0F, 0x09}, {{1, 2}, {16, 10}}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(NetworkTest, AnAudioRouterTakesItsOwnLevelCodeOnly) {
    state().settings.options.setNumber("NetworkRouterType", 0x90);
    state().settings.options.setNumber("NetworkRouterLvl", 3);
    completeFirstSet();
    reply({0xA3, 0x02, 0x04, 0x93, 0x01, 0x06});
    EXPECT_EQ(state().tally[3], 0);
    EXPECT_EQ(state().tally[2], 7);
}

TEST_F(NetworkTest, TheFirstSetIsStoredSilentlyAndReportedWithTheLastRealDest) {
    state().externalDriver = 0x55;
    for (uint8_t d = 0; d < 15; ++d) reply({0xA2, d, static_cast<uint8_t>(d + 1)});
    EXPECT_TRUE(revertives().empty());
    EXPECT_EQ(state().tally[15], 16);
    EXPECT_EQ(link.to(kMsgTallyAnswer).size(), 15u);  // the external driver hears each
    reply({0xA2, 0x0F, 0x00});
    ASSERT_EQ(revertives().size(), 16u);
    EXPECT_EQ(revertives().front(), "RR 005 001 002");
    EXPECT_EQ(revertives().back(), "RR 005 016 001");
    EXPECT_EQ(state().initialTalliesComplete, 1);
    reply({0xA2, 0x0F, 0x00});  // unchanged: nothing more
    reply({0xA2, 0x0F, 0x02});
    EXPECT_EQ(revertives().back(), "RR 005 016 003");
    EXPECT_EQ(revertives().size(), 17u);
}

TEST_F(NetworkTest, WithVirtualsTheFirstSetEndsBeforeTheFirstVirtual) {
    state().settings.firstVirtual = 9;
    reply({0xA2, 0x07, 0x03});
    EXPECT_EQ(revertives().size(), 8u);
    EXPECT_EQ(state().initialTalliesComplete, 1);
}

TEST_F(NetworkTest, AnyCompleteMessageRestoresTheSlotAndEnablesCommands) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 9;
    state().commandsEnabled = 0;
    reply({0xA2});
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(slot(1).commFailed, 1);  // not a whole message yet
    reply({0x01, 0x01});               // a whole message, of another level
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().commandsEnabled, 1);
}

// The command field stops saying "Inhibit" once commands are taken, and
// is left alone while they already are.
TEST_F(NetworkTest, TheCommandFieldIsRefreshedWhenCommandsTurnOn) {
    state().commandsEnabled = 0;
    state().commandCounter = 12;
    panel.setText(kCtlCommandCount, "Inhibit");
    reply({0xA2, 0x02});
    EXPECT_EQ(panel.text(kCtlCommandCount), "Inhibit");
    reply({0x04});
    EXPECT_EQ(panel.text(kCtlCommandCount), "00000012");
    panel.setText(kCtlCommandCount, "mark");
    reply({0xA2, 0x02, 0x05});
    EXPECT_EQ(panel.text(kCtlCommandCount), "mark");
}

TEST_F(NetworkTest, WithARevertiveDelayTalliesWaitInTheDelayedTable) {
    completeFirstSet();
    state().settings.revertiveDelay = 500;
    reply({0xA2, 0x02, 0x04});
    EXPECT_EQ(state().tally[3], 0);
    EXPECT_EQ(state().delayedTally[3], 5);
    EXPECT_TRUE(revertives().empty());
}

TEST_F(NetworkTest, NoiseNeverStallsTheReceiver) {
    completeFirstSet();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        Bytes chunk(37);
        for (auto& b : chunk) b = static_cast<uint8_t>(byte(rng));
        reply(chunk);
    }
    state().tally[3] = 0;
    reply({0xA2, 0x02, 0x04});
    EXPECT_EQ(state().tally[3], 5);
}

}  // namespace
}  // namespace kora::test::network_test
