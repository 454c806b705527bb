#include "core/fault_limiter.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace kora {
namespace {

using test::DriverFixture;

// One text through the limiter at the given times: what each call writes.
TEST(FaultLimiter, RepeatsWithinTheWindowAreHeldBackAndCounted) {
    FaultLimiter limiter(1000);
    struct Step {
        uint64_t atMs;
        std::optional<std::string> written;
    };
    const Step steps[] = {
        {0, "port 1 gone"},    {10, std::nullopt},
        {999, std::nullopt},   {1000, "port 1 gone (2 more like it held back)"},
        {1500, std::nullopt},  {3000, "port 1 gone (1 more like it held back)"},
        {5000, "port 1 gone"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(limiter.admit("port 1 gone", s.atMs), s.written) << s.atMs;
}

TEST(FaultLimiter, OtherTextsAreNotHeldBackByOneAnother) {
    FaultLimiter limiter(1000);
    EXPECT_TRUE(limiter.admit("port 1 gone", 0).has_value());
    EXPECT_TRUE(limiter.admit("port 2 gone", 1).has_value());
    EXPECT_FALSE(limiter.admit("port 1 gone", 2).has_value());
}

// Texts of one cause are held back together; the count goes with the next
// text of that cause written.
TEST(FaultLimiter, TextsOfOneCauseAreHeldBackTogether) {
    FaultLimiter limiter(1000);
    const std::string cause = withoutNumbers("route 5 to 130 refused");
    EXPECT_EQ(cause, "route # to # refused");
    EXPECT_EQ(limiter.admit(cause, "route 5 to 130 refused", 0), "route 5 to 130 refused");
    EXPECT_EQ(limiter.admit(cause, "route 6 to 131 refused", 1), std::nullopt);
    EXPECT_EQ(limiter.admit(cause, "route 7 to 132 refused", 2), std::nullopt);
    EXPECT_EQ(limiter.admit("route 6 to 131 refused", 3), "route 6 to 131 refused")
        << "a text is a cause of its own";
    EXPECT_EQ(limiter.admit(cause, "route 8 to 9 refused", 1000),
              "route 8 to 9 refused (2 more like it held back)");
}

// A flood of different texts forgets the oldest, so memory stays bounded and
// a forgotten text is written again.
TEST(FaultLimiter, ForgetsTheOldestTextWhenFull) {
    FaultLimiter limiter(1'000'000);
    for (size_t i = 0; i <= FaultLimiter::kMaxTexts; ++i)
        ASSERT_TRUE(limiter.admit("text " + std::to_string(i), i).has_value());
    EXPECT_TRUE(limiter.admit("text 0", 5000).has_value());
    EXPECT_FALSE(limiter.admit("text 2", 5001).has_value());
}

// The driver's fault lines reach the sink with their level whatever
// DebugMode says, and repeats are held back.
TEST(DriverFault, WrittenWithItsLevelWhateverDebugModeSays) {
    DriverFixture f;
    f.driver.state.settings.debugMode = 0;
    f.driver.fault(LogLevel::kError, "Cannot open %s", "/dev/ttyUSB0");
    f.driver.fault(LogLevel::kError, "Cannot open %s", "/dev/ttyUSB0");
    f.driver.debugLog("trace");
    EXPECT_EQ(f.debug.faultCount(LogLevel::kError, "Cannot open /dev/ttyUSB0"), 1);
    EXPECT_FALSE(f.debug.contains("trace"));
}

}  // namespace
}  // namespace kora
