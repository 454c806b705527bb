// The COX router over its real pty: checksummed commands answered at once,
// 04 for an accepted route, S V for a poll.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::cox_test {
namespace {

// 256 by 256 is the most one byte can carry: destinations and sources go on the wire one less,
// 0x00 to 0xFF.
std::vector<std::string> coxArgs() {
    return {"--protocol", "cox", "--dests", "256", "--sources", "256"};
}

TEST(Cox, RouteIsAcceptedAndThePollShowsIt) {
    SimProcess sim(coxArgs());
    DriverEnd driver(sim.ptyPath());
    // Command 01, source byte 0x04 (source 5), destination byte 0x00 (destination 1), then a
    // checksum that makes all bytes sum to 0 mod 256: 1 + 4 + 0 + 0xFB = 0x100.
    driver.send(Bytes{0x01, 0x04, 0x00, 0xFB});
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0x04}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 1 5");
    driver.send(Bytes{0x02, 0x00, 0xFE});
    // The poll reply is the source byte 0x04 and its own checksum, 0x04 + 0xFC = 0x100.
    EXPECT_EQ(hexOf(driver.read(2)), hexOf({0x04, 0xFC}));
    EXPECT_EQ(sim.nextLine(), "POLL 1");
}

TEST(Cox, TheLastCrosspointOfTheByte) {
    SimProcess sim(coxArgs());
    DriverEnd driver(sim.ptyPath());
    sim.command("set 256 256");
    EXPECT_EQ(sim.nextLine(), "SET 256 256");
    driver.send(Bytes{0x02, 0xFF, 0xFF});
    // 0xFF is source 256; 0xFF + 0x01 = 0x100 keeps the zero sum.
    EXPECT_EQ(hexOf(driver.read(2)), hexOf({0xFF, 0x01}));
}

struct BadCase {
    const char* name;
    Bytes bytes;
    Bytes answer;
    std::string event;
};

void PrintTo(const BadCase& param, std::ostream* out) {
    *out << param.name;
}

class CoxBadCommand : public ::testing::TestWithParam<BadCase> {};

TEST_P(CoxBadCommand, IsRejected) {
    SimProcess sim({"--protocol", "cox", "--dests", "16", "--sources", "16"});
    DriverEnd driver(sim.ptyPath());
    driver.send(GetParam().bytes);
    EXPECT_EQ(sim.nextLine(), GetParam().event);
    driver.send(Bytes{0x02, 0x00, 0xFE});
    // The poll reply for source 1 is 00 00; it must follow straight after whatever the bad command
    // drew.
    Bytes expected = GetParam().answer;
    expected.insert(expected.end(), {0x00, 0x00});
    EXPECT_EQ(hexOf(driver.read(expected.size())), hexOf(expected));
}

// All but the first case sum to 0x100, so only the range refuses them; 0x10 is source 17 in a
// 16-source table and draws 05, while a poll of 0x10 draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoxBadCommand,
    ::testing::Values(
        BadCase{"Checksum", {0x01, 0x04, 0x00, 0xFA}, {}, "BAD bad checksum: 01 04 00 FA"},
        BadCase{"UnknownCommand", {0x03}, {}, "BAD unknown command: 03"},
        BadCase{
            "SourceBeyondTable", {0x01, 0x10, 0x00, 0xEF}, {0x05}, "BAD out of range: 01 10 00 EF"},
        BadCase{
            "PollBeyondTable", {0x02, 0x10, 0xEE}, {}, "BAD destination out of range: 02 10 EE"}),
    CaseName());

}  // namespace
}  // namespace routersim_test::cox_test
