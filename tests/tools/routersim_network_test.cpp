// The NETWORK router over its real pty: top-bit first bytes, 7-bit data,
// a query answered with the whole level, routes answered with their tally.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::network_test {
namespace {

std::vector<std::string> networkArgs() {
    return {"--protocol", "network", "--dests", "4", "--sources", "16", "--initial-source", "2"};
}

TEST(NetworkRouter, AQueryIsAnsweredWithEveryDestinationOfTheLevel) {
    SimProcess sim(networkArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0xC3, 0x00});
    EXPECT_EQ(hexOf(driver.read(12)), hexOf({0xA3, 0, 1, 0xA3, 1, 1, 0xA3, 2, 1, 0xA3, 3, 1}));
    EXPECT_EQ(sim.nextLine(), "POLL 1");
}

TEST(NetworkRouter, ARouteChangesTheTableAndIsAnsweredInItsOwnType) {
    SimProcess sim(networkArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0x92, 0x02, 0x04});
    EXPECT_EQ(hexOf(driver.read(3)), hexOf({0x92, 0x02, 0x04}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 3 5");
    EXPECT_EQ(sim.dump("3"), std::vector<std::string>{"DUMP 3 5"});
    sim.command("set 4 9");
    EXPECT_EQ(hexOf(driver.read(3)), hexOf({0x92, 0x03, 0x08}));
}

TEST(NetworkRouter, BadMessagesAreRejectedWithoutAnswer) {
    SimProcess sim(networkArgs());
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0xA0, 0x09, 0x00});  // destination 10 of 4
    EXPECT_EQ(sim.waitFor("BAD"), "BAD destination out of range: A0 09 00");
    driver.send(Bytes{0xB0, 0x01});
    EXPECT_EQ(sim.waitFor("BAD"), "BAD unknown message type: B0 01");
    driver.send(Bytes{0xA0, 0x01, 0xC0, 0x00});  // cut short by a query
    EXPECT_EQ(sim.waitFor("BAD"), "BAD incomplete message: A0 01");
    EXPECT_EQ(hexOf(driver.read(12)), hexOf({0xA0, 0, 1, 0xA0, 1, 1, 0xA0, 2, 1, 0xA0, 3, 1}));
}

}  // namespace
}  // namespace routersim_test::network_test
