// Small text helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>

namespace kora::text {

std::string lower(std::string_view s);
bool equalNoCase(std::string_view a, std::string_view b);
std::string_view trimBlanks(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace kora::text
