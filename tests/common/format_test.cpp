// format: printf into a std::string of any length.
#include "common/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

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

// The driver's own texts take a road without vsnprintf; whatever the road,
// the text is the one printf writes.
TEST(Format, EveryConversionAsPrintfWritesIt) {
    struct Case {
        std::string got, want;
    };
    char want[512];
    std::vector<Case> cases;
#define KORA_CASE(...)                                 \
    do {                                               \
        std::snprintf(want, sizeof want, __VA_ARGS__); \
        cases.push_back({format(__VA_ARGS__), want});  \
    } while (0)
    KORA_CASE("RR %03d %03d %03d", 5, 1024, -1);
    KORA_CASE("%08ld", 123456789L);
    KORA_CASE("%d %d %d %i", 0, INT_MIN, INT_MAX, -7);
    KORA_CASE("%ld %lld %lld", LONG_MIN, LLONG_MIN, LLONG_MAX);
    KORA_CASE("%u %lu %llu", UINT_MAX, ULONG_MAX, ULLONG_MAX);
    KORA_CASE("%x %X %02x %08lX %llx", 255u, 255u, 7u, 0xABCDEFUL, 0ULL);
    KORA_CASE("[%5d] [%05d] [%05d] [%1d] [%3s] [%c] [%3c]", 42, 42, -42, 1234, "ab", 'q', 'r');
    KORA_CASE("100%% %s%%", "done");
    KORA_CASE("%s|%s", "", "[Port 1 - 0] Tx");
    KORA_CASE("[Port %d - %d] Tx %02x %02x %02x", 1, 0, 0xFFu, 0x10u, 0u);
    // Beyond the short road: flags, precision, other lengths and kinds.
    KORA_CASE("%-5d|%+d|% d|%#x|%.3d|%5.2s|%hhu|%zu|%.2f|%p", 4, 4, 4, 255u, 7, "abcdef",
              static_cast<unsigned char>(300 & 0xFF), static_cast<size_t>(9), 2.5,
              static_cast<void*>(nullptr));
    KORA_CASE("%*d", 6, 12);
#undef KORA_CASE
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A text that outgrows the stack buffer on the short road comes out whole.
TEST(Format, LongTextOnTheShortRoadIsNotCut) {
    const std::string body(300, 'y');
    EXPECT_EQ(format("%d:%s:%05d", 1, body.c_str(), 2), "1:" + body + ":00002");
    EXPECT_EQ(format("%300d", 5), std::string(299, ' ') + "5");
}

}  // namespace
}  // namespace kora
