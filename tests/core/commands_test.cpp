/*
 * Tests command handling on a Driver built by DriverFixture. tokenize and readCommandFields split
 * a command line into fields that each hold a text and an int value; readCommandFields writes into
 * a store kept in the driver, so fields a command leaves out keep their values from earlier
 * commands. commandEntry counts each command, checks the device, ranges and workstation access,
 * then routes (RC), polls (RP, RQ), locks (RL), refreshes (RF) or renames (RM), and the revertives
 * are read back from the fake link. In simulation mode with a forward-buffer delay, routes are
 * queued and run one per timer tick driven by the fake host clock. Other tests cover pass-through
 * in external mode and the format helper.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/revertives.h"
#include "tests/support/fakes.h"

using namespace kora;
using namespace kora::test;

namespace {

// Each test gets a fresh fixture, and d is declared after fx, so it binds to a driver that already
// exists.
struct Commands : ::testing::Test {
    DriverFixture fx;
    Driver& d = fx.driver;
    // These are the texts of every kMsgPollReply message, in the order they were sent.
    std::vector<std::string> revertives() const { return fx.link.texts(kMsgPollReply); }
};

// max is how many fields to read. value is the leading integer of the text: 0 when the text has
// none, and clamped to the int32 range.
TEST_F(Commands, TokenizerFieldsTable) {
    struct Case {
        const char* text;
        int max;
        std::vector<std::pair<std::string, int>> fields;
    };
    // Field 0 is the first word after the command letters. "12abc" gives 12, a quoted name gives
    // 0, and ±99999999999 saturate to INT32_MAX and INT32_MIN.
    const Case cases[] = {
        {"RC 5 12 3 ',---' 7", 5, {{"5", 5}, {"12", 12}, {"3", 3}, {",---", 0}, {"7", 7}}},
        {"RC   5    -12 3", 3, {{"5", 5}, {"-12", -12}, {"3", 3}}},
        {"RM 5 0 3 'Camera 1' 0", 5, {{"5", 5}, {"0", 0}, {"3", 3}, {"Camera 1", 0}, {"0", 0}}},
        // Text glued to a closing quote is dropped; the next field starts after the space.
        {"RM 5 0 3 'ab'cd 9", 5, {{"5", 5}, {"0", 0}, {"3", 3}, {"ab", 0}, {"9", 9}}},
        // An unclosed quote runs to the end.
        {"RM 5 1 2 'open ended", 4, {{"5", 5}, {"1", 1}, {"2", 2}, {"open ended", 0}}},
        {"RC 12abc 7x 3", 3, {{"12abc", 12}, {"7x", 7}, {"3", 3}}},
        {"RC 99999999999 -99999999999 1",
         3,
         {{"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"1", 1}}},
    };
    for (const Case& c : cases) {
        // The empty third argument gives tokenize a fresh field set, unlike readCommandFields,
        // which writes into d's store.
        const CommandFields fields = tokenize(c.text, c.max, {});
        for (size_t k = 0; k < c.fields.size(); ++k) {
            EXPECT_EQ(fields[k].text, c.fields[k].first) << c.text << " field " << k;
            EXPECT_EQ(fields[k].value, c.fields[k].second) << c.text << " field " << k;
        }
    }
}

TEST_F(Commands, TokenizerStopsAtMaximumAndKeepsLaterFields) {
    // The first call fills all six fields of d's field store.
    readCommandFields(d, "RC 1 2 3 4 5 6", 6);
    // A maximum of 2 overwrites only fields 0 and 1 of the store.
    const CommandFields& f = readCommandFields(d, "RP 7 8 9 10 11 12", 2);
    EXPECT_EQ(f[0].value, 7);
    EXPECT_EQ(f[1].value, 8);
    EXPECT_EQ(f[2].value, 3);  // beyond the maximum: left from the earlier command
    EXPECT_EQ(f[5].value, 6);
    // A maximum above the six fields there are reads six and no further.
    const CommandFields all = tokenize("RC 1 2 3 4 5 6 7 8", 9, {});
    EXPECT_EQ(all[5].value, 6);
}

TEST_F(Commands, LongFieldIsCutTo254) {
    // The 400-character name is cut, but the closing quote is still found, so field 4 parses as 0.
    std::string text = "RM 5 0 1 '" + std::string(400, 'x') + "' 0";
    const CommandFields f = tokenize(text.c_str(), 5, {});
    EXPECT_EQ(f[3].text.size(), 254u);
    EXPECT_EQ(f[4].value, 0);
}

TEST_F(Commands, FieldsCarryOverBetweenRouteCommands) {
    // Simulation mode lets a route set the tally directly.
    fx.state().settings.simulation = 1;
    // Only workstations 0 and 7 are allowed.
    fx.state().access.fill(0);
    fx.state().access[0] = 1;
    fx.state().access[7] = 1;
    // This routes source 1 to destination 2 from workstation 7; each route answers with "RR device
    // destination source" in three digits each.
    commandEntry(d, "RC 5 1 2 ',---' 7");
    EXPECT_EQ(fx.state().tally[2], 1);
    // Destination 2 and workstation 7 are left over from the earlier command.
    commandEntry(d, "RC 5 4");
    EXPECT_EQ(fx.state().tally[2], 4);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 002 001", "RR 005 002 004"}));
}

TEST_F(Commands, PollRanges) {
    struct Case {
        const char* command;
        std::vector<std::string> expected;
    };
    // With 8 destinations, a last of 99 is clipped to 8, while a first above the last, a first of
    // 0, a first beyond 8 or another device give nothing. XP answers like RP, ZP gets nothing, and
    // workstation 1001 is refused.
    const Case cases[] = {
        {"RP 5 3 2 0", {}},
        {"RP 5 3 99 0",
         {"RR 005 003 000", "RR 005 004 000", "RR 005 005 000", "RR 005 006 000", "RR 005 007 000",
          "RR 005 008 000"}},
        {"RP 5 10 12 0", {}},
        {"RP 5 0 3 0", {}},
        {"RP 4 1 2 0", {}},
        {"XP 5 8 8 0", {"RR 005 008 000"}},
        {"ZP 5 1 1 0", {}},
        {"RP 5 1 1 1001", {}},
    };
    for (const Case& c : cases) {
        fx.link.sent.clear();
        commandEntry(d, c.command);
        EXPECT_EQ(revertives(), c.expected) << c.command;
    }
}

// 12 sources and 6 destinations, workstation 2 not allowed: every check of
// RP, RQ, RL and RF at the first and last value it accepts and one beyond.
TEST(CommandChecks, FirstAndLastOfEachRange) {
    struct Case {
        const char* command;
        size_t revertives;  // of 2187 and 2188 together
        int locked;         // destinations locked afterwards
        int lockSaves;
        int reloads;
    };
    // RP clips a last above 6 (1..12 gives 6 replies) but refuses a first of 7. RL refuses a last
    // of 7 outright. Workstations 0 and 1000 pass, while 1001, -1 and the barred 2 do not. An
    // accepted RF reports all 6 destinations and reloads access once.
    const Case cases[] = {
        {"RP 5 1 6 0", 6, 0, 0, 0},      {"RP 5 6 6 0", 1, 0, 0, 0},
        {"RP 5 7 7 0", 0, 0, 0, 0},      {"RP 5 0 6 0", 0, 0, 0, 0},
        {"RP 5 1 12 0", 6, 0, 0, 0},     {"RP 5 1 1 1000", 1, 0, 0, 0},
        {"RP 5 1 1 1001", 0, 0, 0, 0},   {"RP 5 1 1 2", 0, 0, 0, 0},
        {"RQ 5 6 6 1000", 1, 0, 0, 0},   {"RQ 5 1 7 1001", 0, 0, 0, 0},
        {"RL 5 1 6 1 0", 0, 6, 1, 0},    {"RL 5 6 6 1 1000", 0, 1, 1, 0},
        {"RL 5 1 7 1 0", 0, 0, 0, 0},    {"RL 5 0 6 1 0", 0, 0, 0, 0},
        {"RL 5 1 6 1 1001", 0, 0, 0, 0}, {"RL 5 1 6 1 2", 0, 0, 0, 0},
        {"RF 5 0", 6, 0, 0, 1},          {"RF 5 1000", 6, 0, 0, 1},
        {"RF 5 1001", 0, 0, 0, 0},       {"RF 5 -1", 0, 0, 0, 0},
        {"RF 5 2", 0, 0, 0, 0},          {"RF 4 0", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new fixture for each case starts the lock, save and reload counts at zero.
        DriverFixture fx(5, 12, 6);
        fx.state().access[2] = 0;
        commandEntry(fx.driver, c.command);
        // RQ answers on kMsgBatchReply and the others on kMsgPollReply, so both are summed.
        const size_t sent =
            fx.link.texts(kMsgPollReply).size() + fx.link.texts(kMsgBatchReply).size();
        EXPECT_EQ(sent, c.revertives) << c.command;
        int locked = 0;
        // The loop runs from 0 through kMaxDest, so entry 0 is counted too.
        for (int n = 0; n <= kMaxDest; ++n) locked += fx.state().lock[n] != 0;
        EXPECT_EQ(locked, c.locked) << c.command;
        EXPECT_EQ(fx.files.lockSaves, c.lockSaves) << c.command;
        EXPECT_EQ(fx.access.reloads, c.reloads) << c.command;
    }
}

// What a command does not do is told on standard error, whatever DebugMode
// says: a person at NEXUS sees why nothing happened.
TEST_F(Commands, CommandsNotTakenSayWhy) {
    fx.state().settings.simulation = 1;
    fx.state().settings.sourceToDest = 1;
    // With commands disabled, both routes are dropped.
    fx.state().commandsEnabled = 0;
    commandEntry(d, "RC 5 1 2 ',---' 1");
    commandEntry(d, "RC 5 3 2 ',---' 1");  // the same line again: held back and counted
    // One info fault for two dropped commands shows the repeat adds no second line.
    EXPECT_EQ(fx.debug.faultCount(LogLevel::kInfo,
                                  "Commands are dropped until the first poll "
                                  "pass over the router is done"),
              1);
    EXPECT_EQ(fx.state().tally[2], 0);

    fx.state().commandsEnabled = 1;
    // The fixture's device has 8 sources and 8 destinations, so source 9 or destination 9 each
    // give one warning.
    commandEntry(d, "RC 5 9 2 ',---' 1");  // 8 sources
    commandEntry(d, "RC 5 1 9 ',---' 1");  // 8 destinations
    EXPECT_EQ(fx.debug.faultCount(LogLevel::kWarning,
                                  "Route of 9 to 2 on device 5 ignored: the device has 8 sources "
                                  "and 8 destinations"),
              1);
    EXPECT_EQ(fx.debug.faultCount(LogLevel::kWarning, "Route of 1 to 9 on device 5 ignored"), 1);
    commandEntry(d, "RC 5 1 2 ',---' 1");
    EXPECT_EQ(fx.state().tally[2], 1);
    // The three faults are the info line and the two warnings; the valid route adds none.
    EXPECT_EQ(fx.debug.faults.size(), 3u);
}

TEST_F(Commands, PollPassesWorkstationAsFlags) {
    // Workstation 33 becomes the wParam of each revertive, sent to state().nexus with marker 1 and
    // a length that counts the terminating NUL.
    commandEntry(d, "RP 5 1 2 33");
    auto sent = fx.link.to(kMsgPollReply);
    ASSERT_EQ(sent.size(), 2u);
    for (auto& m : sent) {
        EXPECT_EQ(m.wParam, 33u);
        EXPECT_EQ(m.to, fx.state().nexus);
        EXPECT_EQ(m.marker, 1);
        EXPECT_EQ(m.length, m.text.size() + 1);
    }
}

TEST_F(Commands, QueryMarksOnlyTheLastOfTheBatch) {
    // RQ sends every reply on kMsgBatchReply, and only the last one carries the 0x8000 bit, which
    // marks the end of the batch.
    commandEntry(d, "RQ 5 1 3 4");
    auto sent = fx.link.to(kMsgBatchReply);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].wParam, 4u);
    EXPECT_EQ(sent[1].wParam, 4u);
    EXPECT_EQ(sent[2].wParam, 4u | 0x8000u);
    EXPECT_TRUE(fx.link.to(kMsgPollReply).empty());
}

TEST_F(Commands, WorkstationAccessGatesCommands) {
    // Only workstations 0 and 3 are allowed, so 2 and -1 get no revertive.
    fx.state().access.fill(0);
    fx.state().access[0] = 1;
    fx.state().access[3] = 1;
    commandEntry(d, "RP 5 1 1 2");
    EXPECT_TRUE(revertives().empty());
    commandEntry(d, "RP 5 1 1 3");
    EXPECT_EQ(revertives().size(), 1u);
    commandEntry(d, "RP 5 1 1 -1");
    EXPECT_EQ(revertives().size(), 1u);
}

TEST_F(Commands, LockSetsRangeAndWritesLockFile) {
    // RL takes device, first, last, lock state and workstation, and a lock answers with no
    // revertive.
    commandEntry(d, "RL 5 2 4 1 0");
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(fx.state().lock[n], (n >= 2 && n <= 4) ? 1 : 0) << n;
    EXPECT_EQ(fx.files.lockSaves, 1);
    EXPECT_TRUE(revertives().empty());

    // First above last changes nothing but still writes the file.
    commandEntry(d, "RL 5 4 2 0 0");
    EXPECT_EQ(fx.state().lock[3], 1);
    EXPECT_EQ(fx.files.lockSaves, 2);

    // An invalid destination drops the command entirely.
    commandEntry(d, "RL 5 4 9 0 0");
    EXPECT_EQ(fx.files.lockSaves, 2);
}

TEST_F(Commands, LockRefreshesTheSelectedDestination) {
    std::vector<int> refreshed;
    fx.panel.refreshDestination = [&](int dest) { refreshed.push_back(dest); };
    fx.panel.selectedDestination = 6;
    commandEntry(d, "RL 5 1 2 1 0");
    EXPECT_TRUE(refreshed.empty());
    commandEntry(d, "RL 5 5 7 1 0");
    EXPECT_EQ(refreshed, std::vector<int>{6});
}

TEST_F(Commands, RefreshReloadsAccessAndReportsEverything) {
    // RF sends one revertive for each of the 8 destinations, each carrying workstation 12 in
    // wParam.
    commandEntry(d, "RF 5 12");
    EXPECT_EQ(fx.access.reloads, 1);
    auto sent = fx.link.to(kMsgPollReply);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0].wParam, 12u);
}

TEST_F(Commands, NameReplacesListLines) {
    fx.panel.listsCreated = true;
    fx.panel.setLines(kCtlSourceList, {"0001: a", "0002: b", "0003: c"});
    fx.panel.select(kCtlSourceList, 1);
    fx.panel.setLines(kCtlDestList, {"0001: x", "0002: y"});

    commandEntry(d, "RM 5 0 2 'Camera 2' 0");
    EXPECT_EQ(fx.panel.control(kCtlSourceList).lines,
              (std::vector<std::string>{"0001: a", "0002: Camera 2", "0003: c"}));
    EXPECT_EQ(fx.panel.control(kCtlSourceList).selection, 1);

    // An unquoted name is a single field.
    commandEntry(d, "RM 5 1 1 Monitor 0");
    ASSERT_FALSE(fx.panel.control(kCtlDestList).lines.empty());
    EXPECT_EQ(fx.panel.control(kCtlDestList).lines[0], "0001: Monitor");

    // Type 1 with an invalid destination, or another type, does nothing.
    commandEntry(d, "RM 5 1 9 'x' 0");
    commandEntry(d, "RM 5 2 1 'x' 0");
    EXPECT_EQ(fx.panel.control(kCtlDestList).lines,
              (std::vector<std::string>{"0001: Monitor", "0002: y"}));
}

TEST_F(Commands, NameWithParkEntryAndVirtualIndex) {
    fx.panel.listsCreated = true;
    fx.state().panelOptions.park = 1;
    fx.state().settings.firstVirtual = 3;
    fx.panel.setLines(kCtlSourceList, {"Park", "0001: a", "0002: b", "0003v: c"});
    commandEntry(d, "RM 5 0 3 'Virtual' 0");
    EXPECT_EQ(fx.panel.control(kCtlSourceList).lines,
              (std::vector<std::string>{"Park", "0001: a", "0002: b", "0003v: Virtual"}));
}

TEST_F(Commands, NameWithoutALineAtThatPositionAddsNone) {
    fx.panel.listsCreated = true;
    fx.panel.setLines(kCtlSourceList, {"0001: a", "0002: b"});
    // Without a park entry, source 0 has no line, and 5 lies beyond the two lines, so both names
    // are ignored.
    commandEntry(d, "RM 5 0 0 'zero' 0");  // source 0, no park entry: no line for it
    commandEntry(d, "RM 5 0 5 'five' 0");  // beyond the lines the list holds
    EXPECT_EQ(fx.panel.control(kCtlSourceList).lines,
              (std::vector<std::string>{"0001: a", "0002: b"}));
}

TEST_F(Commands, NameWithoutListsDoesNothing) {
    fx.panel.listsCreated = false;
    commandEntry(d, "RM 5 0 1 'x' 0");
    EXPECT_TRUE(fx.panel.control(kCtlSourceList).lines.empty());
}

TEST_F(Commands, DisabledCommandsAreDroppedAndShowInhibit) {
    // A dropped command is not counted, and the count control shows "Inhibit".
    fx.state().commandsEnabled = 0;
    commandEntry(d, "RP 5 1 1 0");
    EXPECT_TRUE(revertives().empty());
    EXPECT_EQ(fx.panel.text(kCtlCommandCount), "Inhibit");
    EXPECT_EQ(fx.state().commandCounter, 0);
}

TEST_F(Commands, EntryCountsAndShowsCommands) {
    // Even an unknown command is counted, and the counter shows as eight zero-padded digits.
    commandEntry(d, "RP 5 1 1 0");
    commandEntry(d, "QQ nonsense");
    EXPECT_EQ(fx.state().commandCounter, 2);
    EXPECT_EQ(fx.panel.text(kCtlCommandCount), "00000002");
}

TEST_F(Commands, EntryCutsCommandTo511) {
    fx.state().settings.debugMode = 1;
    // The 2011-character line is cut to 511 before it is logged; the poll fields lie within the
    // kept part, so the poll still answers.
    std::string huge = "RP 5 1 1 0 " + std::string(2000, 'z');
    commandEntry(d, huge.c_str());
    EXPECT_EQ(revertives().size(), 1u);
    ASSERT_FALSE(fx.debug.lines.empty());
    EXPECT_EQ(fx.debug.lines[0], "<VX>-" + huge.substr(0, 511));
}

TEST_F(Commands, DebugLogOnlyWithDebugMode) {
    // At debug mode 0 nothing is logged.
    commandEntry(d, "RP 5 1 1 0");
    EXPECT_TRUE(fx.debug.lines.empty());
    fx.state().settings.debugMode = 1;
    commandEntry(d, "RP 5 1 1 0");
    EXPECT_TRUE(fx.debug.contains("<VX>-Parsing - [RP 5 1 1 0]"));
    EXPECT_TRUE(fx.debug.contains("<VX>-RR 005 001 000"));
}

struct ForwardBufferTest : Commands {
    // The fake host's timer handler calls forwardBufferTick for the forward-buffer timer id, and
    // startForwardBuffer arms it. With simulation on and a 500 ms delay, routes are queued instead
    // of run.
    void SetUp() override {
        fx.state().settings.simulation = 1;
        fx.state().settings.fwdBuffDelay = 500;
        fx.host.setHandlers(nullptr, [this](int id) {
            if (id == kTimerForwardBuffer) forwardBufferTick(d);
        });
        startForwardBuffer(d);
    }
};

TEST_F(ForwardBufferTest, RoutesRunOnePerTickInArrivalOrder) {
    // The queue holds eight routes n to n, then sources 2 and 3 to destination 1; none has run
    // yet.
    for (int n = 1; n <= 8; ++n) commandEntry(d, format("RC 5 %d %d ',---' 0", n, n).c_str());
    commandEntry(d, "RC 5 2 1 ',---' 0");
    commandEntry(d, "RC 5 3 1 ',---' 0");
    EXPECT_TRUE(revertives().empty());
    // A non-route command runs at once while the routes wait.
    commandEntry(d, "RP 5 8 8 0");
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 008 000"});
    fx.link.sent.clear();

    // Nothing runs at 499 ms; the first tick at 500 runs the oldest route.
    fx.host.advance(499);
    EXPECT_TRUE(revertives().empty());
    fx.host.advance(1);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 001 001"});
    // Nine more ticks run the remaining nine routes, 10 in all, and the counter of 11 is the 10
    // routes plus the poll.
    fx.host.advance(500 * 9);
    auto all = revertives();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[7], "RR 005 008 008");
    EXPECT_EQ(all[8], "RR 005 001 002");
    EXPECT_EQ(all[9], "RR 005 001 003");
    EXPECT_EQ(fx.state().commandCounter, 11);
}

// A salvo larger than 32 routes: none lost, and the last route to a
// destination is the one that stands.
TEST_F(ForwardBufferTest, SalvoOfFortyRunsInArrivalOrderWithNoneLost) {
    // This fixture has its own 40 sources and 8 destinations and its own timer handler, so it runs
    // apart from fx.
    DriverFixture big(5, 40, 8);
    big.state().settings.simulation = 1;
    big.state().settings.fwdBuffDelay = 500;
    big.host.setHandlers(nullptr, [&big](int id) {
        if (id == kTimerForwardBuffer) forwardBufferTick(big.driver);
    });
    startForwardBuffer(big.driver);
    for (int source = 1; source <= 40; ++source)
        commandEntry(big.driver, format("RC 5 %d 1 ',---' 0", source).c_str());
    // 45 ticks are more than the 40 queued routes need.
    big.host.advance(500 * 45);
    const auto all = big.link.texts(kMsgPollReply);
    ASSERT_EQ(all.size(), 40u);
    for (int source = 1; source <= 40; ++source)
        EXPECT_EQ(all[static_cast<size_t>(source - 1)], format("RR 005 001 %03d", source));
    // The last route to destination 1, source 40, is the one that stands.
    EXPECT_EQ(big.state().tally[1], 40);
}

TEST_F(ForwardBufferTest, PastTheBoundTheNewestIsRefusedWithADebugLine) {
    // forwardBufferPut fills the queue directly, and n % 8 + 1 cycles sources 1..8, all routed to
    // destination 1.
    constexpr size_t kBound = ForwardBuffer::kMaxPending;
    static_assert(kBound >= 4096, "a salvo to every destination must fit");
    for (size_t n = 0; n < kBound; ++n)
        ASSERT_TRUE(forwardBufferPut(d, format("RC 5 %zu 1 ',---' 0", n % 8 + 1).c_str()));
    EXPECT_FALSE(fx.debug.contains("refused"));
    // One put beyond the bound returns false.
    EXPECT_FALSE(forwardBufferPut(d, "RC 5 7 2 ',---' 0"));
    EXPECT_TRUE(fx.debug.contains("refused [RC 5 7 2 ',---' 0]"));
    // Nothing already waiting was overwritten: the oldest still runs first.
    fx.host.advance(500);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 001 001"});
    // One tick runs one route, leaving kBound - 1 queued.
    EXPECT_EQ(fx.state().forwardBuffer.pending.size(), kBound - 1);
}

// A queued command keeps its whole text: cut short, a long name would lose the
// workstation field and the route would run with the one left by an earlier command.
TEST_F(ForwardBufferTest, LongRouteKeepsItsWorkstationField) {
    // Only workstation 0 is allowed.
    fx.state().access.fill(0);
    fx.state().access[0] = 1;
    commandEntry(d, "RP 5 1 1 0");  // leaves workstation 0 in the field store
    // Workstation 9 is barred, so the route is refused and only the earlier poll's revertive is
    // seen.
    commandEntry(d, ("RC 5 3 2 '" + std::string(100, 'x') + "' 9").c_str());
    fx.host.advance(500);
    EXPECT_EQ(fx.state().tally[2], 0);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 001 000"});
}

TEST_F(Commands, ExternalModePassesCommandsOnExceptLockedRoutes) {
    // In external mode, commands are passed on as message 2740 to the externalDriver handle.
    fx.state().settings.driverMode = kExternal;
    fx.state().externalDriver = 0x777;
    fx.state().lock[3] = 1;
    commandEntry(d, "RC 5 1 2 ',---' 0");
    commandEntry(d, "RC 5 1 3 ',---' 0");
    commandEntry(d, "RP 5 1 1 0");
    // Only two are passed on: the route to the locked destination 3 is held back.
    auto passed = fx.link.to(2740);
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[0].text, "RC 5 1 2 ',---' 0");
    EXPECT_EQ(passed[0].to, 0x777u);
    EXPECT_EQ(passed[0].length, passed[0].text.size() + 1);
    EXPECT_EQ(passed[1].text, "RP 5 1 1 0");
    // The route still runs locally: EXTERNAL mode sends 2738 to the external driver.
    auto routes = fx.link.to(kMsgExternalRoute);
    ASSERT_EQ(routes.size(), 1u);
    // wParam carries destination 2 and lParam carries source 1.
    EXPECT_EQ(routes[0].wParam, 2u);
    EXPECT_EQ(routes[0].lParam, 1);
}

}  // namespace

namespace {

TEST(FormatText, ShortAndLongTexts) {
    // %03d pads -1 to width 3 including the sign, giving "-01".
    EXPECT_EQ(format("RR %03d %03d %03d", 5, 12, -1), "RR 005 012 -01");
    const std::string longText(1000, 'x');
    // A result of 1002 characters comes back whole.
    EXPECT_EQ(format("<%s>", longText.c_str()), "<" + longText + ">");
    EXPECT_EQ(format("%s", ""), "");
}

}  // namespace
