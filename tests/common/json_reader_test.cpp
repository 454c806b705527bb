// The JSON reader: what it takes, what it refuses, and the integers the API
// reads from it.
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace kora {
namespace {

TEST(Json, ReadsNestedValuesInOrder) {
    // Blanks around the top value are allowed; the escapes include "\/" and a surrogate pair that
    // joins into one four-byte UTF-8 character.
    const auto v = parseJson(
        R"( {"a": [1, -2.5e1, true, false, null], "b": {"c": "x\"\\\/\n\u00e9\ud83d\ude00"}} )");
    ASSERT_TRUE(v && v->isObject());
    const JsonValue* a = v->find("a");
    ASSERT_TRUE(a && a->isArray());
    ASSERT_EQ(a->array.size(), 5u);
    EXPECT_EQ(a->array[0].asInt(), 1);
    EXPECT_DOUBLE_EQ(a->array[1].number, -25);
    EXPECT_TRUE(a->array[2].isBool() && a->array[2].boolean);
    EXPECT_TRUE(a->array[3].isBool() && !a->array[3].boolean);
    EXPECT_TRUE(a->array[4].isNull());
    const JsonValue* c = v->find("b")->find("c");
    ASSERT_TRUE(c && c->isString());
    EXPECT_EQ(c->string, "x\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Json, ARepeatedKeyCountsItsLastValue) {
    // A repeated key is no error; find gives the value read last.
    const auto v = parseJson(R"({"source": 1, "source": 2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("source")->asInt(), 2);
}

class JsonRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonRefused, IsNoValue) {
    EXPECT_FALSE(parseJson(GetParam())) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonRefused,
                         ::testing::Values("", " ", "{", "}", "[1,]", "{\"a\":1,}", "{a:1}",
                                           "{\"a\" 1}", "01", "1.", ".5", "-", "1e", "+1", "tru",
                                           "nul", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"",
                                           "\"\\udc00\"", "\"a\nb\"", "1 2", "{} x", "[]]", "NaN",
                                           "Infinity"));

TEST(Json, NestingIsBounded) {
    // kMaxJsonDepth nested arrays parse and one more level fails, so the limit counts the levels
    // themselves.
    const std::string deep(kMaxJsonDepth + 1, '[');
    EXPECT_FALSE(parseJson(deep + std::string(kMaxJsonDepth + 1, ']')));
    const std::string fits(kMaxJsonDepth, '[');
    EXPECT_TRUE(parseJson(fits + std::string(kMaxJsonDepth, ']')));
    // Far deeper than the stack would take when unbounded.
    EXPECT_FALSE(parseJson(std::string(1000000, '[')));
}

// asInt gives a value only for a number that is whole and fits int32: "4e0" qualifies, 2147483648
// is one past the top, "1e400" overflows to infinity, and strings and booleans are no integers.
TEST(Json, IntegersAreWholeNumbersIn32Bits) {
    EXPECT_EQ(parseJson("2147483647")->asInt(), 2147483647);
    EXPECT_EQ(parseJson("-2147483648")->asInt(), INT32_MIN);
    EXPECT_EQ(parseJson("4e0")->asInt(), 4);
    EXPECT_FALSE(parseJson("2147483648")->asInt());
    EXPECT_FALSE(parseJson("1.5")->asInt());
    EXPECT_FALSE(parseJson("1e400")->asInt()) << "infinite";
    EXPECT_FALSE(parseJson("\"3\"")->asInt());
    EXPECT_FALSE(parseJson("true")->asInt());
}

// What the driver writes, the reader reads back: 8-bit names from NEXUS
// (Latin-1) become their characters, UTF-8 stays as it is.
TEST(Json, QuotedTextsReadBackAsTheirCharacters) {
    // jsonQuoted writes bytes that are not valid UTF-8 as single Latin-1 characters; the quote,
    // backslash, tab and control byte come back unchanged.
    const std::string latin1 = "Cam\xE9ra \"1\"\\\t\x01";
    const auto back = parseJson(jsonQuoted(latin1));
    ASSERT_TRUE(back && back->isString());
    EXPECT_EQ(back->string, "Cam\xC3\xA9ra \"1\"\\\t\x01");
    const std::string utf8 = "Kamera \xE2\x82\xAC \xF0\x9F\x8E\xA5";
    EXPECT_EQ(parseJson(jsonQuoted(utf8))->string, utf8);
    // A cut-off sequence is bytes, not a character.
    EXPECT_EQ(parseJson(jsonQuoted("\xE2\x82"))->string, "\xC3\xA2\xC2\x82");
}

}  // namespace
}  // namespace kora
