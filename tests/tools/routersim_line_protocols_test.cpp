// The BTSASCII, NTPEQ, LEITCH and PESA routers over their real pty: what the
// driver sends, what the router answers and tells, bad frames, and routes
// made on another panel.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::line_protocols_test {
namespace {

// One exchange: an optional control line, bytes from the driver, the
// router's answer (nothing when empty) and its event lines.
struct Step {
    // Sent with sim.command before any byte is written; an empty string skips it. When set, events
    // must start with the event it causes, because that line is read right after the command.
    std::string control;
    // Written to the pty as is and may hold several frames or junk, as in "ZW999\rZR002\r". Only
    // the listed answer and events are expected, so anything else arriving first breaks the exact
    // comparisons below.
    std::string send;
    // Checked by reading exactly its length. A longer answer leaves its extra bytes unread, and
    // they can only show up as a mismatch at a later read in the same case.
    std::string answer;
    // Compared line by line with nextLine as exact text, so one event missing from the table
    // shifts every later comparison of the case.
    std::vector<std::string> events;
};

// One parameter row. `name` becomes the test name through CaseName and is printed by PrintTo,
// `args` start the simulator, and `steps` run in order against one process, so state from earlier
// steps carries into later ones.
struct SimCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
};

// gtest finds this overload by argument lookup and prints a failing parameter by its name instead
// of dumping its bytes.
void PrintTo(const SimCase& param, std::ostream* out) {
    *out << param.name;
}

// Every run gets the protocol and a fixed --seed 3, then the extra flags: withArgs("pesa",
// {"--dests", "60"}) gives {"--protocol", "pesa", "--seed", "3", "--dests", "60"}.
std::vector<std::string> withArgs(const std::string& protocol, std::vector<std::string> more) {
    std::vector<std::string> args{"--protocol", protocol, "--seed", "3"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class LineRouter : public ::testing::TestWithParam<SimCase> {};

// Answers come in order and nothing else comes between them: each read takes
// exactly the expected bytes.
TEST_P(LineRouter, AnswersAndReportsAsItsProtocolSays) {
    const SimCase& c = GetParam();
    // The constructor waits for READY, so ptyPath is known before DriverEnd opens it.
    SimProcess sim(c.args);
    DriverEnd driver(sim.ptyPath());
    for (const Step& step : c.steps) {
        size_t seen = 0;  // the control line's own event comes before any byte is sent
        if (!step.control.empty()) {
            sim.command(step.control);
            // at() throws std::out_of_range for a row with a control line but no events, and gtest
            // reports that as a failure instead of reading past the vector.
            EXPECT_EQ(sim.nextLine(), step.events.at(seen++));
        }
        // Control-only rows leave send empty and write nothing, so their answer is one the router
        // sends unasked.
        if (!step.send.empty()) driver.send(step.send);
        // An empty answer means no read at all. The sent text is streamed with a failure to tell
        // steps apart, because rows repeat similar answers.
        if (!step.answer.empty()) {
            EXPECT_EQ(driver.read(step.answer.size()), bytesOf(step.answer)) << step.send;
        }
        // The remaining events follow the answer. nextLine returns "" on timeout, so a missing
        // event fails this comparison instead of hanging.
        for (; seen < step.events.size(); ++seen)
            EXPECT_EQ(sim.nextLine(), step.events[seen]) << step.send;
    }
}

// CaseName turns each row's name into the test name, as in
// Protocols/LineRouter.AnswersAndReportsAsItsProtocolSays/Pesa, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Protocols, LineRouter,
    ::testing::Values(
        SimCase{"BtsAscii",
                withArgs("btsascii", {"--dests", "40", "--sources", "20", "--min-dest", "41"}),
                {{"", "ZS002015\r", "ZY\r", {"ROUTE 43 16"}},
                 {"", "ZW999\rZR002\r", "ZR002015\r", {"POLL 43"}},
                 // A change made elsewhere shows on the next poll only.
                 {"set 44 7", "ZR003\r", "ZR003006\r", {"SET 44 7", "POLL 44"}},
                 {"", "xx\rZZR039\r", "ZR039000\r", {"POLL 80"}}}},
        SimCase{"Ntpeq",
                withArgs("ntpeq", {"--dests", "16", "--sources", "20"}),
                {{"", ".ZI2,7\r", ".qI2,7\r", {"ROUTE 8 7"}},
                 {"",
                  ".ZM2,-\r",
                  ".qM2,1,1,7,1,1,0\r",
                  {"POLL 6", "POLL 7", "POLL 8", "POLL 9", "POLL 10"}},
                 // Positions the router does not have answer 0.
                 {"", "x.ZM4,-\r", ".qM4,1,0,0,0,0,0\r", {"POLL 16"}},
                 {"set 5 9", "", ".qK1,9\r", {"SET 5 9"}}}},
        SimCase{"Leitch",
                withArgs("leitch", {"--dests", "600", "--sources", "300", "--levels", "2"}),
                {{"", "@ X:1/2,F\r", "S:12,F\r\n", {"ROUTE 3 16"}},
                 {"", "@ ?\rT F\r@ X?12\r", "S:12,F\r\n", {"POLL 3"}},
                 {"", "@ X:2/257,12b\r", "S:2257,12B\r\n", {"ROUTE 600 300"}},
                 {"set 5 9", "", "S:14,8\r\nS:24,8\r\n", {"SET 5 9"}},
                 {"set 5 10 B", "", "S:24,9\r\n", {"SET 5 10 B"}},
                 {"", "@ X?1\n4\r", "S:14,8\r\n", {"POLL 5"}}}},
        // Level 0 is the first level too, told by the number last used for it.
        SimCase{"LeitchLevelZero",
                withArgs("leitch", {"--dests", "16", "--sources", "16"}),
                {{"", "@ ?\rT F\r@ X?02\r", "S:02,0\r\n", {"POLL 3"}},
                 {"set 5 9", "", "S:04,8\r\n", {"SET 5 9"}},
                 {"", "@ X:0/2,E\r", "S:02,E\r\n", {"ROUTE 3 15"}},
                 {"", "@ X:1/2,F\r", "S:12,F\r\n", {"ROUTE 3 16"}},
                 {"set 5 10", "", "S:14,9\r\n", {"SET 5 10"}}}},
        SimCase{"Pesa",
                withArgs("pesa", {"--dests", "60", "--sources", "20", "--min-dest", "51"}),
                {{"", "H0100126<\r\n", "", {"ROUTE 60 12"}},
                 {"", "Y010>:\r\n", "0100101285\r\n", {"POLL 60"}},
                 {"set 52 3", "Y002>;\r\n", "0020100386\r\n", {"SET 52 3", "POLL 52"}},
                 {"", "Y060>?\r\n", "0600100188\r\n", {"POLL 110"}}}}),
    CaseName());

// One rejected frame. Only the start of the event is compared, so any detail after it, such as the
// echoed frame, may vary.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    // Sent once, on its own. For BtsTooLong it is 302 bytes: "Z", 300 ones and a carriage return.
    std::string text;
    std::string event;  // the start of the event line
    std::string poll;   // a good poll afterwards, and its answer
    std::string answer;
};

// Prints a failing parameter by name, as for SimCase.
void PrintTo(const BadCase& param, std::ostream* out) {
    *out << param.name;
}

class LineRouterBadFrame : public ::testing::TestWithParam<BadCase> {};

// A frame the router cannot take gets no answer and changes nothing: the next
// good poll is answered first, with the untouched state.
TEST_P(LineRouterBadFrame, IsRejectedWithoutAnswer) {
    const BadCase& c = GetParam();
    SimProcess sim(c.args);
    DriverEnd driver(sim.ptyPath());
    // The bad frame goes alone and its event is read before the poll is written, so the first
    // event line can only come from the bad frame.
    driver.send(c.text);
    const std::string event = sim.nextLine();
    // substr clips the actual line to the expected length; a shorter line comes back whole and
    // compares unequal.
    EXPECT_EQ(event.substr(0, c.event.size()), c.event) << event;
    // Reading exactly the expected length, and getting the poll's answer, shows the bad frame
    // produced no answer of its own. The poll's event line is left unread and dies with the
    // process.
    driver.send(c.poll);
    EXPECT_EQ(driver.read(c.answer.size()), bytesOf(c.answer));
}

// Shared argument lists for the bad-frame rows. None passes --min-dest, and kLeitch has no
// --levels, unlike the matching LineRouter rows, so their answers reflect those defaults.
const std::vector<std::string> kBts = withArgs("btsascii", {"--dests", "40", "--sources", "20"});
const std::vector<std::string> kNtpeq = withArgs("ntpeq", {"--dests", "16", "--sources", "20"});
const std::vector<std::string> kLeitch = withArgs("leitch", {"--dests", "600", "--sources", "300"});
const std::vector<std::string> kPesa = withArgs("pesa", {"--dests", "60", "--sources", "20"});

// Each row starts a fresh process, so the state the poll reads is the start-up state.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineRouterBadFrame,
    ::testing::Values(
        BadCase{"BtsDestAbove", kBts, "ZS040001\r", "BAD destination out of range", "ZR000\r",
                "ZR000000\r"},
        BadCase{"BtsSourceAbove", kBts, "ZS000020\r", "BAD source out of range", "ZR000\r",
                "ZR000000\r"},
        BadCase{"BtsShortRoute", kBts, "ZS00201\r", "BAD unknown message", "ZR000\r", "ZR000000\r"},
        BadCase{"BtsPollNotANumber", kBts, "ZR0A1\r", "BAD malformed poll", "ZR000\r",
                "ZR000000\r"},
        BadCase{"BtsTooLong", kBts, "Z" + std::string(300, '1') + "\r", "BAD frame too long",
                "ZR000\r", "ZR000000\r"},
        BadCase{"NtpeqUnknownLetter", kNtpeq, ".ZL1,2\r", "BAD unknown message", ".ZG1,1\r",
                ".qG1,1\r"},
        BadCase{"NtpeqDestAbove", kNtpeq, ".ZH4,2\r", "BAD destination out of range", ".ZG1,1\r",
                ".qG1,1\r"},
        BadCase{"NtpeqSourceAbove", kNtpeq, ".ZG1,21\r", "BAD source out of range", ".ZG1,1\r",
                ".qG1,1\r"},
        BadCase{"NtpeqGroupAbove", kNtpeq, ".ZM5,-\r", "BAD destination out of range", ".ZG1,1\r",
                ".qG1,1\r"},
        BadCase{"NtpeqQueryWithoutDash", kNtpeq, ".ZM1\r", "BAD malformed query", ".ZG1,1\r",
                ".qG1,1\r"},
        BadCase{"NtpeqHugeGroup", kNtpeq, ".ZG99999999999999999999,1\r", "BAD malformed route",
                ".ZG1,1\r", ".qG1,1\r"},
        BadCase{"LeitchUnknownLevel", kLeitch, "@ X:2/0,0\r", "BAD unknown level", "@ X?10\r",
                "S:10,0\r\n"},
        BadCase{"LeitchDestAbove", kLeitch, "@ X:1/258,0\r", "BAD destination out of range",
                "@ X?10\r", "S:10,0\r\n"},
        BadCase{"LeitchSourceAbove", kLeitch, "@ X:1/0,12C\r", "BAD source out of range",
                "@ X?10\r", "S:10,0\r\n"},
        BadCase{"LeitchPollWithoutDest", kLeitch, "@ X?1\r", "BAD malformed poll", "@ X?10\r",
                "S:10,0\r\n"},
        BadCase{"LeitchUnknown", kLeitch, "@ Y\r", "BAD unknown command", "@ X?10\r", "S:10,0\r\n"},
        BadCase{"PesaBadChecksum", kPesa, "H0010026=\r\n", "BAD bad checksum", "Y001>:\r\n",
                "0010100183\r\n"},
        BadCase{"PesaDestZero", kPesa, "Y000>9\r\n", "BAD destination out of range", "Y001>:\r\n",
                "0010100183\r\n"},
        BadCase{"PesaDestAbove", kPesa, "H06100170\r\n", "BAD destination out of range",
                "Y001>:\r\n", "0010100183\r\n"},
        BadCase{"PesaSourceAbove", kPesa, "H0010216<\r\n", "BAD source out of range", "Y001>:\r\n",
                "0010100183\r\n"},
        BadCase{"PesaWithoutCr", kPesa, "Y001>:\n", "BAD malformed command", "Y001>:\r\n",
                "0010100183\r\n"},
        BadCase{"PesaUnknown", kPesa, "X001>9\r\n", "BAD unknown command", "Y001>:\r\n",
                "0010100183\r\n"}),
    CaseName());

}  // namespace
}  // namespace routersim_test::line_protocols_test
