// The BTSESSWITCH router over its real pty: checksummed frames, each good one
// acknowledged; tally frames for all after the initialise, pushed changes after.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::btsesswitch_test {
namespace {

const Bytes kInitialise{0x02, 0x0C, 0x60, 0x41, 0xFF, 0x60, 0x42, 0xFF,
                        0x60, 0x44, 0xFF, 0xFF, 0x22, 0x47, 0xA8};
// Source 5 to destination 2 (offset 1).
const Bytes kRoute5To2{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x01, 0xB4};

std::vector<std::string> btsArgs() {
    return {"--protocol", "btsesswitch", "--dests", "2", "--sources", "16"};
}

TEST(BtsEsSwitch, InitialiseIsAnsweredWithEveryTally) {
    SimProcess sim(btsArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(kInitialise);
    // 04, then destinations 1 and 2 on source 1 in one frame.
    EXPECT_EQ(hexOf(driver.read(24)),
              hexOf({0x04, 0x02, 0x14, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                     0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x5B}));
}

TEST(BtsEsSwitch, ChangesArePushedOnlyAfterTheInitialise) {
    SimProcess sim(btsArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(kRoute5To2);
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0x04}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 2 5");
    sim.command("set 1 3");
    EXPECT_EQ(sim.nextLine(), "SET 1 3");
    driver.send(kInitialise);
    EXPECT_EQ(driver.read(24).size(), 24u);
    sim.command("set 1 4");
    EXPECT_EQ(sim.nextLine(), "SET 1 4");
    EXPECT_EQ(hexOf(driver.read(14)), hexOf({0x02, 0x0B, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x01, 0x00, 0x03, 0xAA}));
    // A route that changes something is pushed back; one that does not is not.
    driver.send(Bytes{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x05, 0x00, 0x01, 0xB3});
    EXPECT_EQ(hexOf(driver.read(15)), hexOf({0x04, 0x02, 0x0B, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00,
                                             0x01, 0x00, 0x01, 0x00, 0x05, 0xA7}));
    driver.send(Bytes{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x05, 0x00, 0x01, 0xB3});
    driver.send(Bytes{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x01, 0xB4});
    EXPECT_EQ(hexOf(driver.read(16)), hexOf({0x04, 0x04, 0x02, 0x0B, 0x00, 0x00, 0x47, 0x00, 0x00,
                                             0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0xA8}));
}

// A frame cut short, then the next change pushed right after it.
TEST(BtsEsSwitch, ACutFrameIsFollowedByTheNextPushedOne) {
    SimProcess sim(btsArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(kInitialise);
    EXPECT_EQ(driver.read(24).size(), 24u);
    sim.command("cut 1 5\nset 2 4");
    EXPECT_EQ(sim.nextLine(), "CUT 1 5");
    EXPECT_EQ(sim.nextLine(), "SET 2 4");
    EXPECT_EQ(hexOf(driver.read(19)),
              hexOf({0x02, 0x0B, 0x00, 0x00, 0x47, 0x02, 0x0B, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00,
                     0x01, 0x00, 0x01, 0x00, 0x03, 0xA9}));
}

TEST(BtsEsSwitch, ABadChecksumIsRejectedWith05) {
    SimProcess sim(btsArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0x02, 0x07, 0x42, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x01, 0xB5});
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0x05}));
    EXPECT_EQ(sim.nextLine(), "BAD bad checksum: 02 07 42 FF FF 00 04 00 01 B5");
    EXPECT_EQ(sim.dump("2"), std::vector<std::string>{"DUMP 2 1"});
}

}  // namespace
}  // namespace routersim_test::btsesswitch_test
