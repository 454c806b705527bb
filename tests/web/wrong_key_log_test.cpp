// Lines about wrong keys: one per address per minute with the count held
// back, addresses beyond the bound counted together; and that they reach the
// log past the driver's fault limiter, so they never push its faults out.
#include <gtest/gtest.h>

#include "tests/support/fakes.h"
#include "web/door_keeper.h"
#include "web/view_door.h"
#include "web/wrong_key_log.h"

namespace kora::web {
namespace {

TEST(WrongKeyLog, OneLinePerAddressPerMinuteWithTheCountHeldBack) {
    WrongKeyLog log;
    EXPECT_EQ(log.admit("192.0.2.7", 1000),
              "Web: a request from 192.0.2.7 with a wrong key was refused");
    for (int i = 0; i < 299; ++i) EXPECT_FALSE(log.admit("192.0.2.7", 1000 + i * 100)) << i;
    EXPECT_TRUE(log.admit("2001:db8::1", 5000)) << "another address has its own minute";
    EXPECT_FALSE(log.admit("192.0.2.7", 60999));
    EXPECT_EQ(log.admit("192.0.2.7", 61000),
              "Web: a request from 192.0.2.7 with a wrong key was refused (300 more held back)");
}

TEST(WrongKeyLog, AddressesBeyondTheBoundAreCountedTogether) {
    WrongKeyLog log;
    for (size_t i = 0; i < WrongKeyLog::kMaxAddresses; ++i)
        EXPECT_TRUE(
            log.admit("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0));
    EXPECT_EQ(log.admit("192.0.2.1", 10),
              "Web: requests from many addresses with a wrong key were refused");
    EXPECT_FALSE(log.admit("192.0.2.2", 20));
    EXPECT_FALSE(log.admit("192.0.2.3", 30));
    // A minute on, the old addresses are forgotten and a new one has a line again.
    EXPECT_EQ(log.admit("192.0.2.4", 60000),
              "Web: a request from 192.0.2.4 with a wrong key was refused");
}

TEST(WrongKeyLog, TheWebsLinesLeaveTheDriversFaultLimiterAlone) {
    test::NamingDriverFixture fx(5, 8, 8);
    ViewDoor door(nullptr);
    const std::unique_ptr<DriverView> view = makeDriverView(fx.driver);
    DoorKeeper keeper(*view, door, StatusContext{});
    fx.driver.fault(LogLevel::kWarning, "Port 1: the line is dead");
    // More distinct lines than the limiter remembers.
    for (int i = 0; i < 300; ++i) {
        door.tell(LogLevel::kWarning, "Web: a request from 10.0.0." + std::to_string(i) +
                                          " with a wrong key was refused");
        if (i % 50 == 49) keeper.serve();
    }
    keeper.serve();
    EXPECT_EQ(fx.debug.faultCount(LogLevel::kWarning, "wrong key"), 300);
    fx.driver.fault(LogLevel::kWarning, "Port 1: the line is dead");
    EXPECT_EQ(fx.debug.faultCount(LogLevel::kWarning, "the line is dead"), 1)
        << "the repeat within the minute is still held back";
}

}  // namespace
}  // namespace kora::web
