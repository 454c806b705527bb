// SIMOS router and GPI: one-digit commands on the wire (and the numbers that
// have no one-digit form refused), four-byte replies into tallies, the shared
// framing, noise.
#include <gtest/gtest.h>

#include <random>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::simos_test {
namespace {

// 20 sources, 40 destinations; slot 1 (COM 2, port index 1) serves 1..10,
// slot 2 (COM 3, port index 2) serves 11..30.
struct SimosTest : ::testing::Test, ProtocolFixture {
    explicit SimosTest(uint8_t protocol) : ProtocolFixture(builtinProtocols(), 20, 40) {
        useSlot(1, protocol, 2, 1, 10);
        useSlot(2, protocol, 3, 11, 30);
        ports.openAllPorts();
        state().tally.fill(0);
    }
};

struct SimosRouterTest : SimosTest {
    SimosRouterTest() : SimosTest(kSimosRouter) {}
};
struct SimosGpiTest : SimosTest {
    SimosGpiTest() : SimosTest(kSimosGpi) {}
};

// --- Commands ----------------------------------------------------------------------

struct CommandCase {
    uint8_t protocol;
    bool poll;
    int32_t source;
    int32_t dest;
    int32_t slot;      // the slot that serves dest, and its port index
    std::string wire;  // empty: refused
};

void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << int(c.protocol) << (c.poll ? " poll " : " route ") << c.source << "->" << c.dest;
}

class SimosCommandTest : public ProtocolFixture, public ::testing::TestWithParam<CommandCase> {
  public:
    SimosCommandTest() : ProtocolFixture(builtinProtocols(), 20, 40) {}
};

TEST_P(SimosCommandTest, SendsOneDigitFieldsOrRefuses) {
    const CommandCase& c = GetParam();
    const int other = 3 - c.slot;
    useSlot(1, c.protocol, 2, 1, 10);
    useSlot(2, c.protocol, 3, 11, 30);
    if (c.poll) slot(other).speed = 0;  // only the slot under test polls
    ports.openAllPorts();
    // A refused route says why; a refused poll is in the debug log.
    bool refused = false;
    if (c.poll) {
        slot(c.slot).pollDest = c.dest;
        ports.pollTick();
        refused = debug.contains("poll of " + std::to_string(c.dest) + " not sent: ");
    } else {
        refused = ports.encodeRoute(c.protocol, c.source, c.dest).wasRefused();
    }
    std::vector<Bytes> expected;
    if (!c.wire.empty()) expected.push_back(textBytes(c.wire));
    EXPECT_EQ(serial.writtenOn(c.slot), expected);
    EXPECT_EQ(serial.writtenOn(other), std::vector<Bytes>{});
    EXPECT_EQ(refused, c.wire.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimosCommandTest,
    ::testing::Values(
        // Router: source - 1 and the destination within the slot.
        CommandCase{kSimosRouter, false, 3, 2, 1, "R21\r"},  // 52 32 31 0D
        CommandCase{kSimosRouter, false, 1, 1, 1, "R00\r"},
        CommandCase{kSimosRouter, false, 10, 10, 1, "R99\r"},
        CommandCase{kSimosRouter, false, 4, 11, 2, "R30\r"},
        CommandCase{kSimosRouter, false, 4, 20, 2, "R39\r"},
        // Two-digit fields the router would read as other numbers: refused.
        CommandCase{kSimosRouter, false, 11, 1, 1, ""},
        CommandCase{kSimosRouter, false, 20, 1, 1, ""},
        CommandCase{kSimosRouter, false, 0, 1, 1, ""},  // no source 0 on the wire
        CommandCase{kSimosRouter, false, 3, 21, 2, ""},
        // Router polls: 49 31 0D for destination 2.
        CommandCase{kSimosRouter, true, 0, 2, 1, "I1\r"},
        CommandCase{kSimosRouter, true, 0, 10, 1, "I9\r"},
        CommandCase{kSimosRouter, true, 0, 11, 2, "I0\r"},
        CommandCase{kSimosRouter, true, 0, 21, 2, ""},
        // GPI: source 1 is on, any other off; the driver's own destinations.
        CommandCase{kSimosGpi, false, 1, 3, 1, "S31\r"},  // 53 33 31 0D
        CommandCase{kSimosGpi, false, 2, 3, 1, "S30\r"},  // 53 33 30 0D
        CommandCase{kSimosGpi, false, 5, 3, 1, "S30\r"},
        CommandCase{kSimosGpi, false, 0, 3, 1, "S30\r"},
        CommandCase{kSimosGpi, false, 1, 9, 1, "S91\r"},
        // Destinations above 9 have no one-digit form: refused.
        CommandCase{kSimosGpi, false, 1, 10, 1, ""}, CommandCase{kSimosGpi, false, 2, 11, 2, ""},
        CommandCase{kSimosGpi, true, 0, 3, 1, "I3\r"},  // 49 33 0D
        CommandCase{kSimosGpi, true, 0, 10, 1, ""}, CommandCase{kSimosGpi, true, 0, 12, 2, ""}));

// --- Replies -----------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    int32_t portIndex;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
    uint32_t commEvents;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.text);
}

void expectReply(SimosTest& t, const ReplyCase& c) {
    t.expectTallyChanges(c.portIndex, c.text, 40, 5, c.tallies);
    EXPECT_EQ(t.slot(c.portIndex).commEventCount, c.commEvents);
    EXPECT_TRUE(t.serial.writes.empty());
}

class SimosRouterReplyTest : public SimosRouterTest,
                             public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SimosRouterReplyTest, UpdatesTheTallyTable) {
    expectReply(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SimosRouterReplyTest,
    ::testing::Values(ReplyCase{"R21\r", 1, {{2, 3}}, 0},  // 52 32 31 0D: destination 2, source 3
                      ReplyCase{"I12\r", 1, {{2, 3}}, 0},
                      ReplyCase{"RA1\r", 1, {{2, 11}}, 0},  // letters from 'A' are 11 on
                      ReplyCase{"RK0\r", 1, {{1, -1}}, 0},  // 21 is beyond the sources: unknown
                      ReplyCase{"R/0\r", 1, {{1, 0}}, 0},   // '/' is 0
                      ReplyCase{"I94\r", 1, {}, 0},         // the current tally: no revertive
                      ReplyCase{"I9:\r", 1, {{10, 11}}, 0},
                      ReplyCase{"I0\xF0\r", 1, {{1, -1}}, 0},  // 0x80 upwards counts from '0'
                      // Slot 2 counts its destinations from its own first one.
                      ReplyCase{"R30\r", 2, {{11, 4}}, 0}, ReplyCase{"I93\r", 2, {{20, 4}}, 0},
                      ReplyCase{"IJ3\r", 2, {{30, 4}}, 0},
                      // Destinations outside the slot name no crosspoint of its router.
                      ReplyCase{"I:3\r", 1, {}, 0}, ReplyCase{"I/3\r", 1, {}, 0},
                      ReplyCase{"IK3\r", 2, {}, 0}, ReplyCase{"I\xF0\x33\r", 1, {}, 0},
                      // Other lengths are dropped; other types are comm events.
                      ReplyCase{"R2\r", 1, {}, 0}, ReplyCase{"R211\r", 1, {}, 0},
                      ReplyCase{"\r", 1, {}, 0}, ReplyCase{"XYZ\r", 1, {}, 1},
                      ReplyCase{"S21\r", 1, {}, 1},
                      // A line is everything since the last CR.
                      ReplyCase{"R2\rI12\r", 1, {{2, 3}}, 0}));

class SimosGpiReplyTest : public SimosGpiTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SimosGpiReplyTest, UpdatesTheTallyTable) {
    expectReply(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SimosGpiReplyTest,
    ::testing::Values(ReplyCase{"I31\r", 1, {{3, 1}}, 0},  // on
                      ReplyCase{"S30\r", 1, {{3, 2}}, 0},  // off
                      ReplyCase{"I37\r", 1, {{3, 2}}, 0},  // any state but 1 is off
                      ReplyCase{"S9x\r", 1, {{9, 2}}, 0},
                      // Destinations are the driver's own, whatever slot hears them.
                      ReplyCase{"S51\r", 2, {{5, 1}}, 0},
                      // A destination digit that is no digit changes nothing.
                      ReplyCase{"I:1\r", 1, {}, 0}, ReplyCase{"I01\r", 1, {}, 0},
                      ReplyCase{"R31\r", 1, {}, 1}, ReplyCase{"XYZ\r", 1, {}, 1},
                      ReplyCase{"I3\r", 1, {}, 0}, ReplyCase{"I310\r", 1, {}, 0}));

// --- Framing ------------------------------------------------------------------------

TEST_F(SimosRouterTest, AReplySplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    receiveText(1, "R");
    receiveText(1, "21");
    EXPECT_EQ(state().tally[2], 0);
    receiveText(1, "\r");
    EXPECT_EQ(state().tally[2], 3);
}

TEST_F(SimosGpiTest, AnOverLongLineIsDroppedWholeAndTheNextReplyParsed) {
    receiveText(1, std::string(300, 'x') + "I31\r");
    EXPECT_EQ(state().tally[3], 0);
    receiveText(1, "I41\r");
    EXPECT_EQ(state().tally[4], 1);
}

// Every CR is a sign of life, whatever the line's length.
class SimosLifeTest : public SimosRouterTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SimosLifeTest, AnyCrRestoresAFailedSlotAndClearsTheUnansweredCount) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 7;
    state().settings.goRxOnlyOnComFail = 0;
    state().redundancy = kRxOnly;
    receiveText(1, GetParam().substr(0, GetParam().size() - 1));
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(slot(1).unanswered, 7);
    receiveText(1, "\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(state().redundancy, kTxRx);
    EXPECT_EQ(panel.text(kCtlPortStatus + 1), "OK");
}

INSTANTIATE_TEST_SUITE_P(Lines, SimosLifeTest,
                         ::testing::Values("\r", "R21\r", "XYZ\r", "toolong\r",
                                           std::string(300, 'y') + "\r"));

TEST_F(SimosGpiTest, ASilentBankFailsTheSlot) {
    state().settings.commErrorLimit = 2;
    state().settings.goRxOnlyOnComFail = 0;
    slot(2).speed = 0;
    slot(2).inUse = 0;
    slot(1).pollDest = 1;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 1}));
    receiveText(1, "I21\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().tally[2], 1);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 1, 2}));
}

// --- Noise -------------------------------------------------------------------------

struct NoiseCase {
    uint8_t protocol;
    std::string reply;  // sets destination 2 afterwards
    int32_t source;
};

void PrintTo(const NoiseCase& c, std::ostream* out) {
    *out << int(c.protocol);
}

class SimosNoiseTest : public ProtocolFixture, public ::testing::TestWithParam<NoiseCase> {
  public:
    SimosNoiseTest() : ProtocolFixture(builtinProtocols(), 20, 40) {}
};

// Noise lines are never three characters long here, so none may change a tally.
TEST_P(SimosNoiseTest, RandomLinesNeverChangeATallyNorStallTheReceiver) {
    const NoiseCase& c = GetParam();
    useSlot(1, c.protocol, 2, 1, 10);
    ports.openAllPorts();
    state().tally.fill(0);
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> byte(0, 255), size(1, 40);
    for (int round = 0; round < 300; ++round) {
        Bytes chunk;
        for (int i = size(rng); i > 0; --i) chunk.push_back(static_cast<uint8_t>(byte(rng)));
        if (chunk.size() == 3) chunk.push_back('x');
        for (uint8_t& b : chunk)
            if (b == '\r') b = 'y';
        chunk.push_back('\r');
        serial.readLimit = static_cast<size_t>(size(rng));
        receive(1, chunk);
    }
    EXPECT_TRUE(revertives().empty());
    receiveText(1, c.reply);
    EXPECT_EQ(state().tally[2], c.source);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SimosNoiseTest,
                         ::testing::Values(NoiseCase{kSimosRouter, "I12\r", 3},
                                           NoiseCase{kSimosGpi, "I21\r", 1}));

}  // namespace
}  // namespace kora::test::simos_test
