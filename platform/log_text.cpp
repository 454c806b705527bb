/*
 * Escapes a record, picks the style of standard error once per process, dresses the record for
 * that style and writes it with one fwrite and a flush.
 */
#include "platform/log_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kora {

std::string escapeForLog(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Only a lower bound, since each escape adds bytes.
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Tested before the printable range, which contains the backslash.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            // Byte 0x1b gives high nibble 1 and low nibble b, so "\x1b".
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

namespace {

// JOURNAL_STREAM is "device:inode" of the stream systemd connected; it counts
// only while standard error is still that stream (a child may have redirected it).
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    // Unset or empty means systemd did not connect this stream.
    if (stream == nullptr || *stream == '\0') return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    uintmax_t dev = 0, ino = 0;
    // Text that is not two unsigned numbers with a colon between them rules out the journal.
    if (std::sscanf(stream, "%ju:%ju", &dev, &ino) != 2) return false;
    return dev == static_cast<uintmax_t>(st.st_dev) && ino == static_cast<uintmax_t>(st.st_ino);
}

}  // namespace

LogStyle logStyle() {
    // The journal check comes first, so a journal stream counts as journal even if it is also a
    // terminal.
    static const LogStyle style = stderrIsJournal()       ? LogStyle::kJournal
                                  : isatty(STDERR_FILENO) ? LogStyle::kTerminal
                                                          : LogStyle::kPlain;
    return style;
}

std::string dressLogLine(std::string_view text, int priority, LogStyle style, int64_t nowSec,
                         int nowMs) {
    std::string record = escapeForLog(text);
    // Priority 7 and text "x" give "<7>x", with no time stamp.
    if (style == LogStyle::kJournal) return "<" + std::to_string(priority) + ">" + record;
    if (style == LogStyle::kPlain) return record;
    std::tm local{};
    const auto t = static_cast<std::time_t>(nowSec);
    localtime_r(&t, &local);
    char stamp[96];  // room for any year the int fields can hold
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  nowMs);
    return stamp + record;
}

void writeLogLine(std::string_view text, int priority) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string record = dressLogLine(text, priority, logStyle(), static_cast<int64_t>(now.tv_sec),
                                      static_cast<int>(now.tv_nsec / 1'000'000));
    // Added after escaping, so it ends the line instead of turning into "\n".
    record += '\n';
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kora
