// leadingDecimal reads numbers the way atoi does, but saturates.
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace kora {
namespace {

// One case: the input, the value expected, and how many characters were consumed, leading
// whitespace and sign included.
struct DecimalCase {
    std::string text;
    int32_t value;
    size_t consumed;
};

TEST(LeadingDecimal, ReadsLikeAtoiAndSaturates) {
    // Worked: "  \t\n\v\f\r-7" consumes 9, seven whitespace characters, the sign and the digit.
    // Overflowing numbers still consume every digit while the value stops at the int32 limits; a
    // lone sign, or a sign followed by a space, consumes nothing.
    const DecimalCase cases[] = {
        {"12", 12, 2},
        {"  \t\n\v\f\r-7", -7, 9},
        {"+42abc", 42, 3},
        {"12 34", 12, 2},
        {"007", 7, 3},
        {"", 0, 0},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"+ 5", 0, 0},
        {"2147483647", 2147483647, 10},
        {"2147483648", 2147483647, 10},
        {"-2147483648", -2147483647 - 1, 11},
        {"-2147483649", -2147483647 - 1, 11},
        {"99999999999999999999999", 2147483647, 23},
        {"-99999999999999999999999", -2147483647 - 1, 24},
    };
    for (const auto& c : cases) {
        // Preset to 99 so the rows expecting 0 prove the count was written, not left alone.
        size_t consumed = 99;
        EXPECT_EQ(leadingDecimal(c.text, consumed), c.value) << '"' << c.text << '"';
        EXPECT_EQ(consumed, c.consumed) << '"' << c.text << '"';
        // The overload without a count must give the same value.
        EXPECT_EQ(leadingDecimal(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(LeadingDecimal, StopsAtTheEndOfTheViewNotAtATerminator) {
    const std::string text = "12345";
    EXPECT_EQ(leadingDecimal(std::string_view(text).substr(0, 3)), 123);
    // Three bytes, the middle one NUL: the reader stops there as at any non-digit and gives 4.
    const std::string withNul(
        "4\0"
        "5",
        3);
    EXPECT_EQ(leadingDecimal(withNul), 4);
}

}  // namespace
}  // namespace kora
