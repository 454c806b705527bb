// Texts for the debug output: one record is one line, whatever a peer put in it.
#pragma once

#include <string>
#include <string_view>

namespace kora {

// Control characters and bytes outside printable ASCII become escapes
// (\n, \r, \t, \xNN) and a backslash becomes \\, so that a record can neither
// be split nor forged and still reads back unambiguously. Trailing newlines
// (the end of the record) are dropped first.
std::string escapeForLog(std::string_view text);

// The record as one line on standard error, escaped.
void writeLogLine(std::string_view text);

}  // namespace kora
