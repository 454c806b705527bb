// Driver texts as UTF-8: what is valid passes, every other byte is Latin-1.
#include <gtest/gtest.h>

#include "common/utf8_text.h"

namespace kora {
namespace {

struct Utf8Case {
    std::string in;
    std::string out;
};

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Text, IsValidUtf8) {
    EXPECT_EQ(utf8Text(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(Utf8Case{"Camera 1", "Camera 1"},
                      Utf8Case{"Cam\xc3\xa9ra", "Cam\xc3\xa9ra"},            // UTF-8 stays
                      Utf8Case{"Cam\xe9ra", "Cam\xc3\xa9ra"},                // Latin-1 é
                      Utf8Case{"\xc3", "\xc3\x83"},                          // a cut sequence
                      Utf8Case{"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate
                      Utf8Case{"\xf0\x9f\x8e\xa5", "\xf0\x9f\x8e\xa5"},      // four bytes
                      Utf8Case{std::string("a\0b", 3), std::string("a\0b", 3)}));

}  // namespace
}  // namespace kora
