// The ADRIENNE device over its real pty: one output, STX-framed messages with
// a station address, the source as one byte offset by 0x2F.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::adrienne_test {
namespace {

// One destination, 208 sources, source 3 at start; 208 is the largest source whose byte still
// fits: 208 + 0x2F = 0xFF.
std::vector<std::string> adrienneArgs() {
    return {"--protocol", "adrienne", "--dests", "1", "--sources", "208", "--initial-source", "3"};
}

// STX, the station address as the ASCII digits "07", then 0x05; every test here sends this as its
// poll.
const Bytes kPoll{0x02, 0x30, 0x37, 0x05};

// A route is taken without an answer: the next poll's reply shows it.
TEST(Adrienne, RouteIsTakenSilentlyAndThePollShowsIt) {
    SimProcess sim(adrienneArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(kPoll);
    // 0x32 is source 3 offset by 0x2F; only these three bytes are read as the reply.
    EXPECT_EQ(hexOf(driver.read(3)), hexOf({0x32, 0x00, 0x31}));
    EXPECT_EQ(sim.nextLine(), "POLL 1");

    // STX, address 07, then the source byte twice; 0xFF - 0x2F = 208, the last source. Nothing is
    // read back before the next poll.
    driver.send(Bytes{0x02, 0x30, 0x37, 0xFF, 0xFF});
    EXPECT_EQ(sim.nextLine(), "ROUTE 1 208");
    driver.send(kPoll);
    EXPECT_EQ(hexOf(driver.read(3)), hexOf({0xFF, 0x00, 0x31}));
    EXPECT_EQ(sim.dump("1"), std::vector<std::string>{"DUMP 1 208"});
}

TEST(Adrienne, SetIsSeenOnTheNextPoll) {
    SimProcess sim(adrienneArgs());
    DriverEnd driver(sim.ptyPath());
    sim.command("set 1 5");
    EXPECT_EQ(sim.nextLine(), "SET 1 5");
    driver.send(Bytes{0x11, 0x02, 0x30, 0x30, 0x05});  // noise first, address 00
    // 0x34 is source 5 (5 + 0x2F): the control-line set shows even though this poll came after a
    // stray byte and used address 00.
    EXPECT_EQ(hexOf(driver.read(3)), hexOf({0x34, 0x00, 0x31}));
}

struct BadCase {
    const char* name;
    Bytes bytes;
    std::string event;
};

void PrintTo(const BadCase& param, std::ostream* out) {
    *out << param.name;
}

class AdrienneBadMessage : public ::testing::TestWithParam<BadCase> {};

// A rejected message must leave the initial source in place: the poll after it still reads 0x32,
// source 3.
TEST_P(AdrienneBadMessage, IsRejectedAndChangesNothing) {
    SimProcess sim(adrienneArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(GetParam().bytes);
    EXPECT_EQ(sim.nextLine(), GetParam().event);
    driver.send(kPoll);
    EXPECT_EQ(hexOf(driver.read(3)), hexOf({0x32, 0x00, 0x31}));
}

// Source bytes 0x33 and 0x34 disagree; 0x2F decodes to source 0, below the range; 'A' (0x41) is
// not an address digit, so the three-byte message is refused there.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdrienneBadMessage,
    ::testing::Values(BadCase{"SourceBytesDiffer",
                              {0x02, 0x30, 0x37, 0x33, 0x34},
                              "BAD source bytes differ: 02 30 37 33 34"},
                      BadCase{"SourceZero",
                              {0x02, 0x30, 0x37, 0x2F, 0x2F},
                              "BAD source out of range: 02 30 37 2F 2F"},
                      BadCase{"AddressNotDigits", {0x02, 0x30, 0x41}, "BAD bad address: 02 30 41"}),
    CaseName());

}  // namespace
}  // namespace routersim_test::adrienne_test
