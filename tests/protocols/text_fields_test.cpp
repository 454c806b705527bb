// The number fields of the text protocols: fixed-width hexadecimal within 32
// bits, and comma lists as "%d,%d,..." reads them.
#include <gtest/gtest.h>

#include <array>

#include "protocols/text_line.h"

namespace kora {
namespace {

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
