// The SIMPLE router over its real pty: a route byte with the high bit and a
// source byte, a poll byte answered with source - 1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::simple_test {
namespace {

std::vector<std::string> simpleArgs(int minDest = 1) {
    return {"--protocol", "simple", "--dests",    "128",
            "--sources",  "255",    "--min-dest", std::to_string(minDest)};
}

TEST(Simple, RouteThenPollShowsIt) {
    SimProcess sim(simpleArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0x82, 0x04, 0x02});
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0x04}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 3 5");
    EXPECT_EQ(sim.nextLine(), "POLL 3");
}

// Source bytes may have the high bit set: they follow a route byte.
TEST(Simple, HighSourcesAndTheLastDestination) {
    SimProcess sim(simpleArgs(17));
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0xFF, 0xFE, 0x7F});
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0xFE}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 144 255");
    EXPECT_EQ(sim.nextLine(), "POLL 144");
    sim.command("set 17 9");
    EXPECT_EQ(sim.nextLine(), "SET 17 9");
    driver.send(Bytes{0x00});
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0x08}));
}

TEST(Simple, NoSourceAndUnknownDestinationsAreRejected) {
    SimProcess sim({"--protocol", "simple", "--dests", "16", "--sources", "16"});
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0x81, 0xFF});
    EXPECT_EQ(sim.nextLine(), "BAD source out of range: 81 FF");
    driver.send(Bytes{0x10});
    EXPECT_EQ(sim.nextLine(), "BAD destination out of range: 10");
    driver.send(Bytes{0x01});
    EXPECT_EQ(hexOf(driver.read(1)), hexOf({0x00}));
}

}  // namespace
}  // namespace routersim_test::simple_test
