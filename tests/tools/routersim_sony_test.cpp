// The SONY router over its real pty: STX-framed binary frames with a length
// byte and a checksum; connects are taken silently, status requests answered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::sony_test {
namespace {

// Builds the router's command line with 127 destinations and 127 sources; minDest is the router's
// first destination, and wire destination numbers count from it.
std::vector<std::string> sonyArgs(int minDest = 1) {
    return {"--protocol", "sony", "--dests",    "127",
            "--sources",  "127",  "--min-dest", std::to_string(minDest)};
}

// The status request for wire destination 3. Each test sends it last and reads exactly nine bytes,
// the length of its reply frame.
const Bytes kStatus3{0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x03, 0x63};

// The connect is answered with nothing: the first nine bytes read must already be the status
// reply, and that reply carries the source the connect just set.
TEST(Sony, ConnectThenStatusRequestGivesTheStatusReply) {
    SimProcess sim(sonyArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0x02, 0x06, 0x31, 0x01, 0x01, 0x22, 0x05, 0x03, 0x9D});
    driver.send(kStatus3);
    EXPECT_EQ(hexOf(driver.read(9)), hexOf({0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x05, 0x03, 0x4D}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 3 5");
    EXPECT_EQ(sim.nextLine(), "POLL 3");
}

// Wire destination 3 is the router's third destination, 35 with MinDest 33.
TEST(Sony, DestinationsCountFromTheFirstOne) {
    SimProcess sim(sonyArgs(33));
    DriverEnd driver(sim.ptyPath());
    // Waits for the SET event before polling, so the table holds source 127 on destination 35 when
    // the status request arrives.
    sim.command("set 35 127");
    EXPECT_EQ(sim.nextLine(), "SET 35 127");
    driver.send(kStatus3);
    EXPECT_EQ(hexOf(driver.read(9)), hexOf({0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x7F, 0x03, 0xD3}));
    // Wire destination 3 is reported as POLL 35.
    EXPECT_EQ(sim.nextLine(), "POLL 35");
}

// One rejected frame; event is only the start of the expected event line.
struct BadCase {
    const char* name;
    Bytes bytes;
    std::string event;
};

void PrintTo(const BadCase& param, std::ostream* out) {
    *out << param.name;
}

// Each bad frame runs against its own simulator process, so no case sees another case's state.
class SonyBadFrame : public ::testing::TestWithParam<BadCase> {};

TEST_P(SonyBadFrame, IsRejectedWithoutAnswer) {
    SimProcess sim(sonyArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(GetParam().bytes);
    // Only the prefix is compared because some event lines append the frame's bytes; the full line
    // is printed on failure.
    const std::string event = sim.nextLine();
    EXPECT_EQ(event.substr(0, GetParam().event.size()), GetParam().event) << event;
    // Every case expects the same reply, so no bad frame, including the Checksum case that differs
    // from the connect of the first test only in its last byte, changed destination 3.
    driver.send(kStatus3);
    EXPECT_EQ(hexOf(driver.read(9)), hexOf({0x02, 0x06, 0x31, 0x01, 0x01, 0x72, 0x01, 0x03, 0x51}));
}

// TooLong sends just two bytes: the router rejects the frame from its length byte without waiting
// for the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, SonyBadFrame,
    ::testing::Values(BadCase{"Checksum",
                              {0x02, 0x06, 0x31, 0x01, 0x01, 0x22, 0x05, 0x03, 0x9C},
                              "BAD bad checksum: 02 06 31 01 01 22 05 03 9C"},
                      BadCase{"WrongAddress",
                              {0x02, 0x05, 0x31, 0x02, 0x01, 0x62, 0x03, 0x62},
                              "BAD wrong address"},
                      BadCase{"SourceZero",
                              {0x02, 0x06, 0x31, 0x01, 0x01, 0x22, 0x00, 0x03, 0xA2},
                              "BAD source out of range"},
                      BadCase{"DestinationZero",
                              {0x02, 0x05, 0x31, 0x01, 0x01, 0x62, 0x00, 0x66},
                              "BAD destination out of range"},
                      BadCase{"TooLong", {0x02, 0x14}, "BAD bad length: 02 14"}),
    CaseName());

}  // namespace
}  // namespace routersim_test::sony_test
