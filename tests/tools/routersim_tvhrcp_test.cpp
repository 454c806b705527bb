// The TVHRCP router over its real pty: ASCII lines from '.' to CR.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::tvhrcp_test {
namespace {

std::vector<std::string> tvhrcpArgs(int levels, int dests, int sources, int minDest = 1) {
    return {"--protocol", "tvhrcp",
            "--levels",   std::to_string(levels),
            "--dests",    std::to_string(dests),
            "--sources",  std::to_string(sources),
            "--min-dest", std::to_string(minDest),
            "--seed",     "7"};
}

struct RouteCase {
    const char* name;
    int levels, dests, sources, minDest;
    std::string routeText;  // what the driver sends for the route
    std::string answer;     // what the router answers
    std::vector<std::string> events;
    std::string pollText;    // the driver's poll afterwards
    std::string pollAnswer;  // the crosspoint state on the wire
    std::string dumpLine;
};

void PrintTo(const RouteCase& param, std::ostream* out) {
    *out << param.name;
}

class TvhrcpRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(TvhrcpRoute, RouteChangesTableAnswersAndPollShowsIt) {
    const RouteCase& c = GetParam();
    SimProcess sim(tvhrcpArgs(c.levels, c.dests, c.sources, c.minDest));
    DriverEnd driver(sim.ptyPath());

    driver.send(c.routeText);
    EXPECT_EQ(driver.read(c.answer.size()), bytesOf(c.answer));
    for (const std::string& event : c.events) EXPECT_EQ(sim.nextLine(), event);

    driver.send(c.pollText);
    EXPECT_EQ(driver.read(c.pollAnswer.size()), bytesOf(c.pollAnswer));
    const std::string dest = c.dumpLine.substr(5, c.dumpLine.find(' ', 5) - 5);
    EXPECT_EQ(sim.dump(dest), std::vector<std::string>{c.dumpLine});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TvhrcpRoute,
    ::testing::Values(
        // Two levels: one set per level, routing source 12 to destination 3.
        RouteCase{"TwoLevels",
                  2,
                  40,
                  20,
                  1,
                  ".SA3,12\r.SB3,12\r",
                  ".AA3,12\r.AB3,12\r",
                  {"ROUTE 3 12 A", "ROUTE 3 12 B"},
                  ".IA3,-\r",
                  ".AA3,12\r",
                  "DUMP 3 12 12"},
        // Only level B moves; the poll asks level A, which kept its source.
        RouteCase{"OneLevelOfTwo",
                  2,
                  40,
                  20,
                  1,
                  ".SB7,9\r",
                  ".AB7,9\r",
                  {"ROUTE 7 9 B"},
                  ".IA7,-\r",
                  ".AA7,1\r",
                  "DUMP 7 1 9"},
        // Highest destination and source of the table.
        RouteCase{"TableCorner",
                  1,
                  40,
                  20,
                  1,
                  ".SA40,20\r",
                  ".AA40,20\r",
                  {"ROUTE 40 20 A"},
                  ".IA40,-\r",
                  ".AA40,20\r",
                  "DUMP 40 20"},
        // A second port slot: its numbers on the wire are still the control system's.
        RouteCase{"SecondSlot",
                  1,
                  16,
                  20,
                  17,
                  ".SA17,5\r",
                  ".AA17,5\r",
                  {"ROUTE 17 5 A"},
                  ".IA17,-\r",
                  ".AA17,5\r",
                  "DUMP 17 5"},
        // Noise before the '.' and a message split by the line are taken as one.
        RouteCase{"NoiseBeforeFrame",
                  1,
                  40,
                  20,
                  1,
                  "xx\r#.SA2,3\r",
                  ".AA2,3\r",
                  {"ROUTE 2 3 A"},
                  ".IA2\r",
                  ".AA2,3\r",
                  "DUMP 2 3"}),
    CaseName());

TEST(Tvhrcp, PollOfUntouchedTableGivesInitialSource) {
    std::vector<std::string> args = tvhrcpArgs(1, 40, 20);
    args.insert(args.end(), {"--initial-source", "4"});
    SimProcess sim(args);
    DriverEnd driver(sim.ptyPath());
    driver.send(".IA3,-\r");
    EXPECT_EQ(driver.read(7), bytesOf(".AA3,4\r"));
    EXPECT_EQ(sim.nextLine(), "POLL 3 A");
}

struct BadCase {
    const char* name;
    std::string text;
    std::string event;  // the start of the event line
};

void PrintTo(const BadCase& param, std::ostream* out) {
    *out << param.name;
}

class TvhrcpBadFrame : public ::testing::TestWithParam<BadCase> {};

// A frame the router cannot take gets no answer and changes nothing: the
// next good poll is answered first, and with the untouched state.
TEST_P(TvhrcpBadFrame, IsRejectedWithoutAnswer) {
    const BadCase& c = GetParam();
    SimProcess sim(tvhrcpArgs(2, 40, 20));
    DriverEnd driver(sim.ptyPath());
    driver.send(c.text);
    const std::string event = sim.nextLine();
    EXPECT_EQ(event.substr(0, c.event.size()), c.event) << event;
    driver.send(".IA3,-\r");
    EXPECT_EQ(driver.read(7), bytesOf(".AA3,1\r"));
    EXPECT_EQ(sim.nextLine(), "POLL 3 A");
    EXPECT_EQ(sim.dump("3"), std::vector<std::string>{"DUMP 3 1 1"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TvhrcpBadFrame,
    ::testing::Values(
        BadCase{"DestAboveTable", ".SA99,3\r", "BAD destination out of range: 2E 53 41 39 39"},
        BadCase{"DestZero", ".SA0,3\r", "BAD destination out of range"},
        BadCase{"PollAboveTable", ".IA41,-\r", "BAD destination out of range"},
        BadCase{"SourceAboveTable", ".SA3,25\r", "BAD source out of range"},
        BadCase{"SourceZero", ".SA3,0\r", "BAD source out of range"},
        BadCase{"LevelNotConfigured", ".SC3,2\r", "BAD unknown level"},
        BadCase{"LowerCaseLevel", ".Sa3,2\r", "BAD malformed route"},
        BadCase{"MissingSource", ".SA3\r", "BAD malformed route"},
        BadCase{"TrailingSpace", ".SA3,2 \r", "BAD malformed route"},
        BadCase{"NegativeDest", ".SA-3,2\r", "BAD malformed route"},
        BadCase{"NumberTooBig", ".SA99999999999999999999999,2\r", "BAD malformed route"},
        BadCase{"PollWithJunk", ".IA3,x\r", "BAD malformed interrogate"},
        BadCase{"ReplyFromDriverSide", ".AA3,12\r", "BAD unknown message"},
        BadCase{"UnknownKind", ".XA3,2\r", "BAD unknown message"},
        BadCase{"Empty", ".\r", "BAD unknown message"},
        BadCase{"TooLong", "." + std::string(300, 'S') + "\r", "BAD frame too long"}),
    CaseName());

struct ReportCase {
    const char* name;
    bool pushReplies;  // --push-replies
    int levels;
    std::string control;
    std::string event;
    std::string report;  // what the router sends by itself
    std::string pollText;
    std::string pollAnswer;
};

void PrintTo(const ReportCase& param, std::ostream* out) {
    *out << param.name;
}

class TvhrcpChangeReport : public ::testing::TestWithParam<ReportCase> {};

// A route made on another panel is reported at once in one '.U' update line
// of at most twelve entries (with --push-replies, in the '.A' form), and the
// next poll shows it too.
TEST_P(TvhrcpChangeReport, SetFromControlIsReported) {
    const ReportCase& c = GetParam();
    std::vector<std::string> args = tvhrcpArgs(c.levels, 40, 20);
    if (c.pushReplies) args.push_back("--push-replies");
    SimProcess sim(args);
    DriverEnd driver(sim.ptyPath());
    sim.command(c.control);
    EXPECT_EQ(sim.nextLine(), c.event);
    EXPECT_EQ(driver.read(c.report.size()), bytesOf(c.report));
    driver.send(c.pollText);
    EXPECT_EQ(driver.read(c.pollAnswer.size()), bytesOf(c.pollAnswer));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TvhrcpChangeReport,
    ::testing::Values(
        ReportCase{"AllLevels", false, 2, "set 5 7", "SET 5 7", ".UA5,7 B5,7\r", ".IA5,-\r",
                   ".AA5,7\r"},
        ReportCase{"OneLevel", false, 2, "set 5 9 B", "SET 5 9 B", ".UB5,9\r", ".IA5,-\r",
                   ".AA5,1\r"},
        ReportCase{"ThirteenLevelsTakeTwoLines", false, 13, "set 1 2", "SET 1 2",
                   ".UA1,2 B1,2 C1,2 D1,2 E1,2 F1,2 G1,2 H1,2 I1,2 J1,2 K1,2 L1,2\r.UM1,2\r",
                   ".IM1,-\r", ".AM1,2\r"},
        ReportCase{"AllLevelsAsReplies", true, 2, "set 5 7", "SET 5 7", ".AA5,7 B5,7\r", ".IA5,-\r",
                   ".AA5,7\r"},
        ReportCase{"ThirteenLevelsAsReplies", true, 13, "set 1 2", "SET 1 2",
                   ".AA1,2 B1,2 C1,2 D1,2 E1,2 F1,2 G1,2 H1,2 I1,2 J1,2 K1,2 L1,2\r.AM1,2\r",
                   ".IM1,-\r", ".AM1,2\r"}),
    CaseName());

}  // namespace
}  // namespace routersim_test::tvhrcp_test
