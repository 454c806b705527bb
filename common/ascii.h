// ASCII case, the same whatever the locale: profile words, protocol text and
// hex dumps are ASCII.
#pragma once

#include <string>
#include <string_view>

namespace kora {

constexpr char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiUpper(c);
    return out;
}

}  // namespace kora
