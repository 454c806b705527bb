// QUARTZ: set and interrogate commands with the levels text, answers and
// updates into tallies, slot-relative destinations, framing, noise.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::quartz_test {
namespace {

// 20 sources, 120 destinations; slot 1 (COM 2, port index 1) serves 1..40,
// slot 2 (COM 3, port index 2) serves 101..120.
struct QuartzTest : ::testing::Test, ProtocolFixture {
    QuartzTest() : ProtocolFixture(builtinProtocols(), 20, 120) {
        useSlot(1, kQuartz, 2, 1, 40);
        useSlot(2, kQuartz, 3, 101, 120);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    void reply(const std::string& text) { receiveText(1, text); }
};

// --- Commands ----------------------------------------------------------------------

struct CommandCase {
    std::string levels;
    bool poll;
    int32_t source, dest;
    int32_t slot;      // the slot that serves dest, and its port index
    std::string wire;  // empty: nothing sent
};

void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.levels << (c.poll ? " poll " : " route ") << c.source << "->" << c.dest;
}

class QuartzCommandTest : public QuartzTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(QuartzCommandTest, SendsTheLevelsAndTheDestinationWithinTheSlot) {
    const CommandCase& c = GetParam();
    state().settings.options.setText("QuartzLevels", c.levels);
    // A refused route says why; a refused poll is in the debug log.
    bool refused = false;
    if (c.poll) {
        slot(3 - c.slot).inUse = 0;  // only the slot under test polls
        slot(c.slot).pollDest = c.dest;
        ports.pollTick();
        refused = debug.contains("QUARTZ: poll of " + std::to_string(c.dest) +
                                 " not sent: QuartzLevels names no level");
    } else {
        refused =
            ports.encodeRoute(kQuartz, c.source, c.dest).reason == "QuartzLevels names no level";
    }
    std::vector<Bytes> expected;
    if (!c.wire.empty()) expected.push_back(textBytes(c.wire));
    EXPECT_EQ(serial.writtenOn(c.slot), expected);
    EXPECT_EQ(serial.writtenOn(3 - c.slot), std::vector<Bytes>{});
    EXPECT_EQ(refused, c.wire.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, QuartzCommandTest,
                         ::testing::Values(
                             // 2E 53 56 41 42 35 2C 31 32 0D
                             CommandCase{"VAB", false, 12, 5, 1, ".SVAB5,12\r"},
                             CommandCase{"V", false, 1, 1, 1, ".SV1,1\r"},
                             CommandCase{"VAB", false, 7, 101, 2, ".SVAB1,7\r"},
                             CommandCase{"VAB", false, 20, 120, 2, ".SVAB20,20\r"},
                             // The driver keeps at most seven level letters.
                             CommandCase{"VABCDEFGH", false, 4, 3, 1, ".SVABCDEF3,4\r"},
                             CommandCase{"", false, 4, 3, 1, ""},
                             // Polls name the first level only: 2E 49 56 35 0D.
                             CommandCase{"VAB", true, 0, 5, 1, ".IV5\r"},
                             CommandCase{"A", true, 0, 40, 1, ".IA40\r"},
                             CommandCase{"VAB", true, 0, 101, 2, ".IV1\r"},
                             CommandCase{"", true, 0, 5, 1, ""}));

TEST_F(QuartzTest, ARouteToADestinationNoSlotServesSendsNothing) {
    ports.encodeRoute(kQuartz, 1, 50);
    EXPECT_TRUE(serial.writes.empty());
}

// --- Replies -----------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
    int32_t portIndex = 1;
    std::string levels = "VAB";
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.text) << " " << c.levels;
}

class QuartzReplyTest : public QuartzTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(QuartzReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    state().settings.options.setText("QuartzLevels", c.levels);
    expectTallyChanges(c.portIndex, c.text, 120, 5, c.tallies);
    // Nothing a router says here is a comm event.
    EXPECT_EQ(slot(c.portIndex).commEventCount, 0u);
    EXPECT_TRUE(serial.writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, QuartzReplyTest,
    ::testing::Values(
        ReplyCase{".AV005,0012\r", {{5, 12}}}, ReplyCase{".UVAB005,0012\r", {{5, 12}}},
        ReplyCase{".AA005,0012\r", {}},  // another level
        ReplyCase{".UA005,0012\r", {}},
        ReplyCase{".AV5,12\r", {{5, 12}}},  // up to three and four digits
        ReplyCase{".AV005,0000\r", {{5, 0}}}, ReplyCase{".AV005,0021\r", {{5, -1}}},
        ReplyCase{".AV005,0005\r", {}},  // the current tally: no revertive
        // An update's numbers follow its own level letters, whatever they are.
        ReplyCase{".UVXY005,0012\r", {{5, 12}}}, ReplyCase{".UV005,0012\r", {{5, 12}}, 1, "V"},
        ReplyCase{".UV012,0003\r", {{12, 3}}}, ReplyCase{".UVABCD012,0003\r", {{12, 3}}},
        ReplyCase{".UVABCDEF007,0001\r", {{7, 1}}, 1, "VABCDEFGH"},
        // A fourth destination digit, or a fifth source digit, is not read.
        ReplyCase{".AV0005,0012\r", {}}, ReplyCase{".AV005,00123\r", {{5, 12}}},
        // Malformed numbers change nothing.
        ReplyCase{".AV-05,0012\r", {}}, ReplyCase{".AV005;0012\r", {}}, ReplyCase{".AV005,\r", {}},
        ReplyCase{".AV,0012\r", {}}, ReplyCase{".AV 05,0012\r", {}}, ReplyCase{".A\r", {}},
        ReplyCase{".XV005,0012\r", {}}, ReplyCase{".\r", {}},
        // Destinations count within the slot, from 1, up to its last.
        ReplyCase{".AV000,0001\r", {}}, ReplyCase{".AV041,0001\r", {}},
        ReplyCase{".AV001,0007\r", {{101, 7}}, 2}, ReplyCase{".UVAB020,0003\r", {{120, 3}}, 2},
        ReplyCase{".AV021,0003\r", {}, 2},  // beyond the destination count
        ReplyCase{".AV005,0012\r", {}, 1, ""},
        // Bytes before the '.' are dropped; a line without one parses as nothing.
        ReplyCase{"ab.AV005,0012\r", {{5, 12}}}, ReplyCase{"AV005,0012\r", {}}));

// Numbers of three digits without leading zeros, in answers and updates.
TEST_F(QuartzTest, ThreeDigitDestinationsAreRead) {
    slot(1).maxDest = 120;
    reply(".UVAB105,0012\r");
    EXPECT_EQ(state().tally[105], 12);
    reply(".AV110,0019\r");
    EXPECT_EQ(state().tally[110], 19);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 105 012", "RR 005 110 019"}));
}

TEST_F(QuartzTest, OnlyAFullStopShowsTheLinkAlive) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 7;
    state().settings.goRxOnlyOnComFail = 0;
    state().redundancy = kRxOnly;
    reply("AV003,0012\r");
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(slot(1).unanswered, 7);
    reply(".");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(slot(1).unanswered, 0);
    EXPECT_EQ(state().redundancy, kTxRx);
    EXPECT_EQ(panel.text(kCtlPortStatus + 1), "OK");
}

}  // namespace
}  // namespace kora::test::quartz_test
