// Decimal numbers read the way atoi reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kora {

// The decimal number at the start of the text: leading blanks and one sign
// allowed, stops at the first non-digit, 0 when there is no number. Values
// beyond 32 bits saturate instead of overflowing.
int32_t leadingDecimal(std::string_view text);

// The same, also telling how many characters the number took (0 = none read).
int32_t leadingDecimal(std::string_view text, size_t& consumed);

}  // namespace kora
