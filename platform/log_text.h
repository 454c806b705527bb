// Texts for the debug output: one record is one line, whatever a peer put in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kora {

// Control characters and bytes outside printable ASCII become escapes
// (\n, \r, \t, \xNN) and a backslash becomes \\, so that a record can neither
// be split nor forged and still reads back unambiguously. Trailing newlines
// (the end of the record) are dropped first.
std::string escapeForLog(std::string_view text);

// How a record is dressed on standard error: under systemd's journal (the
// stream JOURNAL_STREAM names is our standard error) with its syslog priority
// as "<N>", so that journalctl -p works; on a terminal after a time stamp;
// anywhere else bare.
enum class LogStyle { kPlain, kJournal, kTerminal };

// The style for this process's standard error, read once.
LogStyle logStyle();

// The escaped record as the style dresses it, without the newline. `now` is
// the time stamp's time (seconds and milliseconds since the epoch).
std::string dressLogLine(std::string_view text, int priority, LogStyle style, int64_t nowSec,
                         int nowMs);

// Syslog's priority of the debug trace.
constexpr int kLogDebugPriority = 7;

// The record as one line on standard error, escaped and dressed.
void writeLogLine(std::string_view text, int priority = kLogDebugPriority);

}  // namespace kora
