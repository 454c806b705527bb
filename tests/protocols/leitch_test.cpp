// LEITCH: upper-case hexadecimal commands on one level, status lines into
// tallies, line feeds, over-long lines, noise.
#include <gtest/gtest.h>

#include <ostream>

#include "core/nexus_link.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::leitch_test {
namespace {

// 300 sources, 600 destinations; slot 1 serves 1..16 on COM 2 (port index
// 1), slot 2 serves 17..600 on COM 3 (port index 2). LeitchLevel 1.
struct LeitchTest : ::testing::Test, ProtocolFixture {
    // The tally table is zeroed so that any nonzero entry after a reply can only have come from
    // the LEITCH module.
    LeitchTest() : ProtocolFixture(builtinProtocols(), 300, 600) {
        useSlot(1, kLeitch, 2, 1, 16);
        useSlot(2, kLeitch, 3, 17, 600);
        ports.openAllPorts();
        // Level 1 is the default here; the parameterised tests overwrite it with their own level
        // before encoding.
        state().settings.options.setNumber("LeitchLevel", 1);
        state().tally.fill(0);
    }
    void reply(const std::string& text, int32_t portIndex = 1) { receiveText(portIndex, text); }
};

// --- Wire format ------------------------------------------------------------------

struct CommandCase {
    // level is written to the LeitchLevel option, and portIndex is the port whose writes are
    // checked, which follows from the slot that serves dest.
    int32_t level, source, dest, portIndex;
    std::vector<std::string> lines;  // empty: refused, nothing sent
};

class LeitchRouteTest : public LeitchTest, public ::testing::WithParamInterface<CommandCase> {};

// For source 16 and dest 3 at level 1, the source is sent as 16-1=15 ("F") and the destination as
// its offset in slot 1, 3-1=2. Dest 17 is offset 0 in slot 2, dest 600 is 583 ("247") and source
// 300 is 299 ("12B"). Level 10 is "A", level 16 is "10", and level -1 is refused.
TEST_P(LeitchRouteTest, SendsLevelDestinationAndSourceInUpperCaseHex) {
    const CommandCase& c = GetParam();
    state().settings.options.setNumber("LeitchLevel", c.level);
    const EncodeOutcome outcome = ports.encodeRoute(kLeitch, c.source, c.dest);
    EXPECT_EQ(serial.writtenOn(c.portIndex), textLines(c.lines));
    // A case with no expected lines must report a refusal, and a case with lines must not.
    EXPECT_EQ(outcome.wasRefused(), c.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, LeitchRouteTest,
                         ::testing::Values(CommandCase{1, 16, 3, 1, {"@ X:1/2,F\r"}},
                                           CommandCase{1, 1, 17, 2, {"@ X:1/0,0\r"}},
                                           CommandCase{10, 1, 17, 2, {"@ X:A/0,0\r"}},
                                           CommandCase{1, 300, 600, 2, {"@ X:1/247,12B\r"}},
                                           CommandCase{16, 16, 3, 1, {"@ X:10/2,F\r"}},
                                           CommandCase{0, 16, 3, 1, {"@ X:0/2,F\r"}},
                                           CommandCase{-1, 16, 3, 1, {}}));

class LeitchPollTest : public LeitchTest, public ::testing::WithParamInterface<CommandCase> {};

// For level 1 and dest 3 the query is "@ X?12\r": the level digit, then offset 2 with no
// separator. That is why level 16 is refused; its two digits would be ambiguous.
TEST_P(LeitchPollTest, AsksWithLevelAndDestinationSideBySide) {
    const CommandCase& c = GetParam();
    state().settings.options.setNumber("LeitchLevel", c.level);
    // The module's poll is called directly, so a single call shows both writes without the port
    // framework's tick.
    const EncodeOutcome outcome = ports.module(kLeitch)->poll(ports, c.dest);
    EXPECT_EQ(serial.writtenOn(c.portIndex), textLines(c.lines));
    EXPECT_EQ(outcome.wasRefused(), c.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Polls, LeitchPollTest,
                         ::testing::Values(CommandCase{1, 0, 3, 1, {"@ ?\rT F\r", "@ X?12\r"}},
                                           CommandCase{10, 0, 17, 2, {"@ ?\rT F\r", "@ X?A0\r"}},
                                           CommandCase{15, 0, 600, 2, {"@ ?\rT F\r", "@ X?F247\r"}},
                                           // A level of two digits would run into the destination.
                                           CommandCase{16, 0, 3, 1, {}},
                                           CommandCase{-1, 0, 3, 1, {}}));

// A poll is two writes: the first that fails decides the outcome, even when
// the second goes out.
TEST_F(LeitchTest, APollWhoseFirstWriteFailsDidNotGoOut) {
    // Only the first of the poll's two writes fails, so just the query line is recorded. The
    // outcome still reports the failure.
    serial.failingWrites = 1;
    const EncodeOutcome outcome = ports.module(kLeitch)->poll(ports, 3);
    EXPECT_EQ(serial.writtenOn(1), textLines({"@ X?12\r"}));
    EXPECT_FALSE(outcome.wentOut());
    EXPECT_EQ(outcome.reason, "write failed on port 1");
}

TEST_F(LeitchTest, ARouteIsLoggedInDecimalAndAsSent) {
    ports.encodeRoute(kLeitch, 16, 3);
    // The log shows the same zero-based numbers as the command, in decimal: source 16 is 15 and
    // dest 3 is 2.
    EXPECT_TRUE(debug.contains("Router Connect 15 2"));
    EXPECT_TRUE(debug.contains("@ X:1/2,F"));
}

// --- Status lines -------------------------------------------------------------------

struct StatusCase {
    std::string text;
    int32_t portIndex;
    // Destinations not listed are expected to keep the preset value.
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
};

class LeitchStatusTest : public LeitchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(LeitchStatusTest, UpdatesTheTallyTable) {
    const StatusCase& c = GetParam();
    // Every tally starts at 5, so a change to any destination shows up. expectChangedTallies then
    // checks all 600 against 5 and the listed exceptions.
    for (int32_t d = 1; d <= 600; ++d) state().tally[d] = 5;
    reply(c.text, c.portIndex);
    expectChangedTallies(600, 5, c.tallies);
}

// "S:1247,12B" on port 2 is level 1, dest offset 0x247=583 plus 17 = 600, and source 0x12B+1 =
// 300. "S:11FF,X" is dest 0x1FF+1 = 512 and no source (-1), even though it arrives on slot 1.
// "S:1258,0" is 0x258+17 = 617, beyond the 600 destinations, so nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Lines, LeitchStatusTest,
    ::testing::Values(
        StatusCase{"S:12,F\r", 1, {{3, 16}}}, StatusCase{"S:12,F\r\n", 1, {{3, 16}}},
        StatusCase{"S:12,f\r", 1, {{3, 16}}},
        // The status of the slot's own first destination (offset 0).
        StatusCase{"S:10,0\r", 2, {{17, 1}}}, StatusCase{"S:1247,12B\r", 2, {{600, 300}}},
        StatusCase{"S:1FF,X\r", 1, {{256, -1}}},  // no source; level 1, dest FF
        StatusCase{"S:11FF,X\r", 1, {{512, -1}}},
        StatusCase{"S:12,1FF\r", 1, {{3, -1}}},  // beyond the sources
        StatusCase{"S:1258,0\r", 2, {}},         // beyond the device
        StatusCase{"S:1\n2,3\r", 1, {{3, 4}}},   // line feeds are dropped
        // Echo and prompt characters may come first.
        StatusCase{">S:12,F\r", 1, {{3, 16}}}, StatusCase{"@ > \x01S:12,F\r", 1, {{3, 16}}},
        // "S:" anywhere else is no status line.
        StatusCase{"ERRORS:1A,3\r", 1, {}}, StatusCase{"xx\x01S:12,F\r", 1, {}},
        StatusCase{"> 3S:12,F\r", 1, {}}, StatusCase{"S:S:12,F\r", 1, {}},
        // Another level's status leaves the tally alone.
        StatusCase{"S:A2,F\r", 1, {}}, StatusCase{"S:02,F\r", 1, {}}, StatusCase{"S:G2,F\r", 1, {}},
        // Malformed fields change nothing.
        StatusCase{"S:12\r", 1, {}}, StatusCase{"S:1,3\r", 1, {}}, StatusCase{"S:12,\r", 1, {}},
        StatusCase{"S:12,G\r", 1, {}}, StatusCase{"S:1G,3\r", 1, {}},
        StatusCase{"S:112345678,3\r", 1, {}}, StatusCase{"S:12;F\r", 1, {}},
        StatusCase{"T:12,F\r", 1, {}}, StatusCase{"@ X:1/2,F\r", 1, {}}));

// A router of several levels answers one line per level: only the
// profile's level sets the tally, whatever the order of the lines.
struct LevelCase {
    int32_t level;
    int32_t tally3;
};

// Lets googletest print a readable level when a parameterised case fails.
std::ostream& operator<<(std::ostream& out, const LevelCase& c) {
    return out << "level " << c.level;
}

class LeitchLevelTest : public LeitchTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LeitchLevelTest, OnlyTheProfilesLevelCounts) {
    state().settings.options.setNumber("LeitchLevel", GetParam().level);
    // The four lines carry levels 0, 1, 2 and F with sources 4, 16, 8 and 10. Levels 3 and 16
    // match none of them, so dest 3 keeps its 0.
    reply("S:02,3\r\nS:12,F\r\nS:22,7\r\nS:F2,9\r\n");
    EXPECT_EQ(state().tally[3], GetParam().tally3);
    // A revertive is expected exactly when the profile's level matched a line.
    EXPECT_EQ(revertives().size(), GetParam().tally3 != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, LeitchLevelTest,
                         ::testing::Values(LevelCase{0, 4}, LevelCase{1, 16}, LevelCase{2, 8},
                                           LevelCase{15, 10}, LevelCase{3, 0}, LevelCase{16, 0}));

TEST_F(LeitchTest, AStatusLineIsLoggedWithItsResult) {
    reply("S:12,F\r");
    EXPECT_TRUE(debug.contains("S:12,F"));
    EXPECT_TRUE(debug.contains("Result -> 1/3,10"));
}

TEST_F(LeitchTest, ANewTallyGoesToTheExternalDriverToo) {
    // A nonzero external driver makes the new tally go out as a tally-answer message, with the
    // destination in wParam and the source in lParam.
    state().externalDriver = 0x777;
    reply("S:12,F\r");
    const auto sent = link.to(kMsgTallyAnswer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wParam, 3u);
    EXPECT_EQ(sent[0].lParam, 16);
}

TEST_F(LeitchTest, WithRevertiveDelayTheTallyWaits) {
    // With a revertive delay, the source lands in delayedTally while tally and the revertive list
    // stay untouched.
    state().settings.revertiveDelay = 500;
    reply("S:12,F\r");
    EXPECT_EQ(state().delayedTally[3], 16);
    EXPECT_EQ(state().tally[3], 0);
    EXPECT_TRUE(revertives().empty());
}

struct EnableCase {
    std::string text;
    bool enables;
};

class LeitchEnableTest : public LeitchTest, public ::testing::WithParamInterface<EnableCase> {};

// The command field stops saying "Inhibit" once commands are taken.
TEST_P(LeitchEnableTest, ALineOfThreeOrMoreCharactersEnablesCommands) {
    // The counter is shown as eight zero-padded digits once commands are enabled, so 7 becomes
    // "00000007".
    state().commandCounter = 7;
    panel.setText(kCtlCommandCount, "Inhibit");
    reply(GetParam().text);
    EXPECT_EQ(state().commandsEnabled, GetParam().enables ? 1 : 0);
    EXPECT_EQ(panel.text(kCtlCommandCount), GetParam().enables ? "00000007" : "Inhibit");
    EXPECT_TRUE(revertives().empty());
}

// Line feeds are dropped before the length is counted. So "S:\n\n\r" is two characters and does
// not enable commands, while "S:1" is three and does.
INSTANTIATE_TEST_SUITE_P(Lines, LeitchEnableTest,
                         ::testing::Values(EnableCase{"\r", false}, EnableCase{"S\r", false},
                                           EnableCase{"S:\r", false}, EnableCase{"S:\n\n\r", false},
                                           EnableCase{"S:1\r", true}, EnableCase{"abc\r", true}));

TEST_F(LeitchTest, ALineSplitAcrossReadsIsAssembled) {
    // With readLimit 1 the bytes arrive in separate reads; the tally must not change until the
    // carriage return completes the line.
    serial.readLimit = 1;
    reply("S:1");
    reply("2,");
    EXPECT_EQ(state().tally[3], 0);
    reply("F\r");
    EXPECT_EQ(state().tally[3], 16);
}

TEST_F(LeitchTest, ALineLongerThan254CharactersIsDroppedWhole) {
    // The length counts the characters before the carriage return: 6 + 249 = 255. The dropped line
    // neither sets a tally nor enables commands.
    reply("S:12,F" + std::string(249, ' ') + "\r");  // 255 characters
    EXPECT_EQ(state().tally[3], 0);
    EXPECT_EQ(state().commandsEnabled, 0);
    // The next line, at 254 characters, is parsed normally, so dropping a long line leaves no
    // leftover bytes behind.
    reply("S:12,F" + std::string(248, ' ') + "\r");  // 254 characters
    EXPECT_EQ(state().tally[3], 16);
}

TEST_F(LeitchTest, EveryByteRestoresTheSlot) {
    // With slot 2 out of use, only slot 1 is polled. Two ticks make enough unanswered
    // transmissions to reach the error limit of 3 and fail the slot.
    state().settings.commErrorLimit = 3;
    slot(2).inUse = 0;
    ports.pollTick();
    ports.pollTick();  // two transmissions a poll
    EXPECT_EQ(slot(1).commFailed, 1);
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().front(), 5u);
    // A lone line feed never forms a line, yet it still clears commFailed, which shows the slot is
    // restored per byte, not per line.
    reply("\n");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(stateReports().back(), 2u);
    slot(1).unanswered = 2;
    reply("x");
    EXPECT_EQ(slot(1).unanswered, 0);
}

TEST_F(LeitchTest, RandomBytesNeverStallTheReceiver) {
    // Noise goes in on port 1, the port that slot 1 reads.
    feedNoise(1, 23, 200);
    reply("\r");  // ends whatever line the noise left, too long or not
    // The tally is reset after the noise, so the check only reflects the status line that follows.
    state().tally[3] = 0;
    reply("S:12,F\r");
    EXPECT_EQ(state().tally[3], 16);
}

}  // namespace
}  // namespace kora::test::leitch_test
