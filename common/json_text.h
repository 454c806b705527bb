// JSON text out of the driver's own strings: names and texts from NEXUS or a
// profile are 8-bit; valid UTF-8 passes through, any other byte is read as
// Latin-1, so what is written is always valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace kora {

// The text as a JSON string, quotes included.
std::string jsonQuoted(std::string_view text);
// Appends the same to out.
void appendJsonQuoted(std::string& out, std::string_view text);

}  // namespace kora
