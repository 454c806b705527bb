// format: printf into a std::string of any length.
#include "common/format.h"

#include <gtest/gtest.h>

#include <string>

namespace kora {
namespace {

TEST(Format, ShortTexts) {
    EXPECT_EQ(format("RR %03d %03d %03d", 5, 4, 3), "RR 005 004 003");
    EXPECT_EQ(format("%08ld", 42L), "00000042");
    EXPECT_EQ(format("%s", ""), "");
}

// Texts at and beyond the first-pass buffer come out whole.
TEST(Format, LongTextsAreNotCut) {
    for (size_t length : {254u, 255u, 256u, 257u, 5000u}) {
        const std::string body(length, 'x');
        const std::string out = format("<%s>", body.c_str());
        ASSERT_EQ(out.size(), length + 2) << length;
        EXPECT_EQ(out, "<" + body + ">");
    }
}

}  // namespace
}  // namespace kora
