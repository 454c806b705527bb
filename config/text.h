// Small text helpers shared by the configuration readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kora::text {

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The decimal number at the start of the text, read the way atoi reads it:
// leading blanks and one sign allowed, stops at the first non-digit, 0 when
// there is no number. Values beyond 32 bits are clamped instead of overflowing.
int32_t decimal(std::string_view s);

// The same, also telling how many characters the number took (0 = none read).
int32_t decimal(std::string_view s, size_t& consumed);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
bool equalNoCase(std::string_view a, std::string_view b);
std::string_view trimBlanks(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace kora::text
