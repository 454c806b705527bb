// VISTEK, SIMOS router and GPI, QUARTZ over the real simulator's pty: each a
// script of exchanges, what the driver sends or a control line, and what the
// router answers and reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::exchanges_test {
namespace {

struct Step {
    std::string control;              // a control line, or
    std::string send;                 // what the driver sends
    std::string answer;               // the bytes the router sends back ("" for none)
    std::vector<std::string> events;  // the event lines that follow, by their start
};

struct ScriptCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
};

void PrintTo(const ScriptCase& param, std::ostream* out) {
    *out << param.name;
}

Step send(std::string text, std::string answer, std::vector<std::string> events) {
    return Step{"", std::move(text), std::move(answer), std::move(events)};
}
Step control(std::string line, std::vector<std::string> events, std::string answer) {
    return Step{std::move(line), "", std::move(answer), std::move(events)};
}
// A message the router must reject: no answer, a BAD line.
Step bad(std::string text, const std::string& why) {
    return Step{"", std::move(text), "", {"BAD " + why + ":"}};
}

class RouterScript : public ::testing::TestWithParam<ScriptCase> {};

// A rejected message gets no answer: the next step's answer would come
// after stray bytes and not match.
TEST_P(RouterScript, AnswersAndReportsAsTheWireFormatSays) {
    const ScriptCase& c = GetParam();
    SimProcess sim(c.args);
    DriverEnd driver(sim.ptyPath());
    for (const Step& step : c.steps) {
        const std::string what = step.control.empty() ? step.send : step.control;
        if (!step.control.empty()) sim.command(step.control);
        if (!step.send.empty()) driver.send(step.send);
        for (const std::string& event : step.events) {
            const std::string line = sim.nextLine();
            EXPECT_EQ(line.substr(0, event.size()), event) << what << " gave " << line;
        }
        if (!step.answer.empty()) {
            EXPECT_EQ(hexOf(driver.read(step.answer.size())), hexOf(bytesOf(step.answer))) << what;
        }
    }
}

std::vector<std::string> args(const char* protocol, int dests, int sources,
                              std::vector<std::string> more = {}) {
    std::vector<std::string> all{"--protocol", protocol,
                                 "--dests",    std::to_string(dests),
                                 "--sources",  std::to_string(sources),
                                 "--seed",     "7"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, RouterScript,
    ::testing::Values(
        ScriptCase{
            "Vistek",
            args("vistek", 40, 20),
            {send(".SZ5,12\r", ".SV5,12\r", {"ROUTE 5 12"}),
             send(".IZ5,-\r", ".AV5,12\r", {"POLL 5"}),
             // A change made elsewhere is announced with ".E", which
             // wants ".A" back; the acknowledgement gets no answer.
             control("set 7 3", {"SET 7 3"}, ".E\r.AV7,3\r"), send(".A\r", "", {}),
             send(".IZ7,-\r", ".AV7,3\r", {"POLL 7"}), send("xx\r.IZ1,-\r", ".AV1,1\r", {"POLL 1"}),
             bad(".SZ41,1\r", "destination out of range"), bad(".SZ5,21\r", "source out of range"),
             bad(".SA5,1\r", "unknown message"), bad(".IZ5\r", "malformed interrogate"),
             bad(".SZ5,1 \r", "malformed route"), send(".IZ5,-\r", ".AV5,12\r", {"POLL 5"})}},
        ScriptCase{"SimosRouter",
                   args("simosrtr", 10, 12),
                   {// Source - 1, then the destination's place in the table.
                    send("R21\r", "R21\r", {"ROUTE 2 3"}), send("I1\r", "I12\r", {"POLL 2"}),
                    // Numbers from 10 on are letters.
                    control("set 10 11", {"SET 10 11"}, "RA9\r"),
                    send("I9\r", "I9A\r", {"POLL 10"}), bad("R100\r", "malformed route"),
                    bad("RC0\r", "source out of range"), bad("XYZ\r", "unknown message"),
                    bad("I:\r", "malformed interrogate"), send("I1\r", "I12\r", {"POLL 2"})}},
        ScriptCase{"SimosRouterSecondSlot",
                   args("simosrtr", 10, 12, {"--min-dest", "11"}),
                   {send("R30\r", "R30\r", {"ROUTE 11 4"}), send("I0\r", "I03\r", {"POLL 11"})}},
        ScriptCase{"SimosGpi",
                   args("simosgpi", 9, 2, {"--initial-source", "2"}),
                   {// Source 2 is off ('0'), source 1 on ('1').
                    send("I3\r", "I30\r", {"POLL 3"}), send("S31\r", "S31\r", {"ROUTE 3 1"}),
                    send("I3\r", "I31\r", {"POLL 3"}), send("S30\r", "S30\r", {"ROUTE 3 2"}),
                    control("set 5 1", {"SET 5 1"}, "S51\r"), bad("I10\r", "malformed interrogate"),
                    bad("S32\r", "malformed switch"), bad("I0\r", "destination out of range"),
                    send("I5\r", "I51\r", {"POLL 5"})}},
        ScriptCase{
            "Quartz",
            args("quartz", 40, 20, {"--levels", "3"}),
            {// Levels V, A and B; a route is answered with an update.
             send(".SVAB5,12\r", ".UVAB005,0012\r",
                  {"ROUTE 5 12 V", "ROUTE 5 12 A", "ROUTE 5 12 B"}),
             send(".IV5\r", ".AV005,0012\r", {"POLL 5 V"}),
             send(".SA6,7\r", ".UA006,0007\r", {"ROUTE 6 7 A"}),
             send(".IV6\r", ".AV006,0001\r", {"POLL 6 V"}),
             send(".IA6\r", ".AA006,0007\r", {"POLL 6 A"}),
             control("set 8 9", {"SET 8 9"}, ".UVAB008,0009\r"),
             // The control line's level letter counts from A: B is the second, 'A'.
             control("set 8 4 B", {"SET 8 4 B"}, ".UA008,0004\r"),
             bad(".SVZ5,1\r", "unknown level"), bad(".IVA5\r", "malformed interrogate"),
             bad(".SV41,1\r", "destination out of range"),
             bad(".SV0,1\r", "destination out of range"), bad(".SV5,21\r", "source out of range"),
             bad(".XV5\r", "unknown message"), send(".IB8\r", ".AB008,0009\r", {"POLL 8 B"})}},
        ScriptCase{"QuartzSecondSlot",
                   args("quartz", 20, 20, {"--min-dest", "101"}),
                   {send(".SV1,3\r", ".UV001,0003\r", {"ROUTE 101 3 V"}),
                    send(".IV20\r", ".AV020,0001\r", {"POLL 120 V"})}}),
    CaseName());

// The wire formats' limits: a table the messages cannot address is refused.
struct LimitCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const LimitCase& param, std::ostream* out) {
    *out << param.name;
}

class RouterLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RouterLimits, RefusesATableTheWireCannotCarry) {
    EXPECT_EQ(runToExit(GetParam().args), 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RouterLimits,
                         ::testing::Values(LimitCase{"SimosRouterDests", args("simosrtr", 11, 10)},
                                           LimitCase{"SimosGpiDests", args("simosgpi", 10, 2)},
                                           LimitCase{"SimosGpiSources", args("simosgpi", 9, 3)},
                                           LimitCase{"QuartzLevels",
                                                     args("quartz", 16, 16, {"--levels", "8"})}),
                         CaseName());

}  // namespace
}  // namespace routersim_test::exchanges_test
