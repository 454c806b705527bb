/*
 * Reads a leading decimal number as atoi does but without overflow: digits build up in 64 bits,
 * stop adding once past the 32-bit range, and the result is clamped.
 */
#include "common/decimal.h"

#include <limits>

namespace kora {
namespace {

// Space and the five control blanks from tab to carriage return, as isspace has them in the C
// locale.
bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

int32_t leadingDecimal(std::string_view text, size_t& consumed) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t digitsStart = i;
    // Growth stops at 2^31, so the 64-bit product never overflows; "99999999999" consumes 11
    // characters and returns INT32_MAX, "-2147483648" returns INT32_MIN exactly.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < kLimit) value = value * 10 + (text[i] - '0');
    // Blanks or a sign with no digit after them count as no number, and consumed is 0.
    if (i == digitsStart) {
        consumed = 0;
        return 0;
    }
    consumed = i;
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t leadingDecimal(std::string_view text) {
    size_t consumed = 0;
    return leadingDecimal(text, consumed);
}

}  // namespace kora
