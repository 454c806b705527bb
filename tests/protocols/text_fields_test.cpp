// The text protocols' helpers: lines gathered up to their length limit, the
// fixed-width hexadecimal fields within 32 bits, and comma lists as
// "%d,%d,..." reads them.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "protocols/text_line.h"

namespace kora {
namespace {

// A line as long as the limit (terminator included) is taken; one byte
// more and it is dropped, which the terminator's step reports. The limit is
// never above the receive buffer's 258 bytes.
struct LineCase {
    const char* name;
    LineRules rules;
    size_t length;  // of the line, terminator included
    bool taken;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) {
    return out << c.name;
}

class GatherLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(GatherLineTest, TakesUpToTheLimitAndReportsALongerLineDropped) {
    const LineCase& c = GetParam();
    ReceiveBuffer slot;
    std::string text(c.length - 1, 'x');
    if (c.rules.start != 0) text[0] = c.rules.start;
    text += static_cast<char>(c.rules.end);
    LineStep step;
    for (char ch : text) {
        EXPECT_FALSE(step.ended);
        step = gatherLine(slot, static_cast<uint8_t>(ch), c.rules);
    }
    EXPECT_TRUE(step.ended);
    EXPECT_EQ(step.dropped, !c.taken);
    ASSERT_EQ(step.line.has_value(), c.taken);
    if (c.taken) {
        EXPECT_EQ(*step.line, text);
    }
    // Whatever became of it, the next line is taken.
    std::string next = c.rules.start != 0 ? std::string(1, c.rules.start) : "";
    next += "ok";
    next += static_cast<char>(c.rules.end);
    for (char ch : next) step = gatherLine(slot, static_cast<uint8_t>(ch), c.rules);
    ASSERT_TRUE(step.line.has_value());
    EXPECT_EQ(*step.line, next);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, GatherLineTest,
    ::testing::Values(LineCase{"AtTheLimit", {0, '\r', false, 5}, 5, true},
                      LineCase{"OnePast", {0, '\r', false, 5}, 6, false},
                      LineCase{"DotAtTheLimit", {'.', '\r', false, 5}, 5, true},
                      LineCase{"DotOnePast", {'.', '\r', false, 5}, 6, false},
                      LineCase{"LineFeedEnded", {0, '\n', false, 256}, 256, true},
                      LineCase{"LineFeedEndedOnePast", {0, '\n', false, 256}, 257, false},
                      LineCase{"BufferAtTheLimit", {0, '\r', false, 1000}, 258, true},
                      LineCase{"BufferOnePast", {0, '\r', false, 1000}, 259, false}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct HexCase {
    const char* text;
    size_t width;
    std::optional<int32_t> value;
};

class HexFieldTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFieldTest, ReadsOnlyNumbersThatFit) {
    EXPECT_EQ(hexField(GetParam().text, 0, GetParam().width), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, HexFieldTest,
    ::testing::Values(HexCase{"1FF", 3, 0x1FF}, HexCase{"7fffffff", 8, INT32_MAX},
                      HexCase{"80000000", 8, std::nullopt}, HexCase{"FFFFFFFF", 8, std::nullopt},
                      HexCase{"FFFFFFFFF", 9, std::nullopt}, HexCase{"1G", 2, std::nullopt}));

struct ListCase {
    const char* text;
    bool ok;
    std::array<int32_t, 3> values;
};

class NumberListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(NumberListTest, ReadsCommaSeparatedDecimals) {
    std::array<int32_t, 3> values{};
    EXPECT_EQ(numberList(GetParam().text, 1, values), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(values, GetParam().values);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NumberListTest,
    ::testing::Values(ListCase{"M2,1,3", true, {2, 1, 3}}, ListCase{"M2, 1,-3,9", true, {2, 1, -3}},
                      ListCase{"M2,1,3x", true, {2, 1, 3}}, ListCase{"M2,1", false, {}},
                      ListCase{"M2,1,", false, {}}, ListCase{"M2,,3", false, {}},
                      ListCase{"M2;1;3", false, {}}, ListCase{"M2,1,99999999999", false, {}}));

}  // namespace
}  // namespace kora
