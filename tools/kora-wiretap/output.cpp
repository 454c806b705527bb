/*
 * Prints each decoded message as one flushed line, splits an input stream into lines for the
 * decoder, and stamps passing bytes with the local time of day.
 */
#include "tools/kora-wiretap/output.h"

#include <ctime>

namespace wiretap {

MessageSink printTo(std::FILE* out, bool json) {
    return [out, json](Message&& message) {
        const std::string line = json ? jsonLine(message) : formatLine(message);
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };
}

void readLines(std::FILE* in, const std::function<void(std::string_view)>& line) {
    constexpr std::size_t kLongestLine = 65536;
    std::string text;
    int c = 0;
    while ((c = std::fgetc(in)) != EOF) {
        if (c != '\n') text += static_cast<char>(c);
        // A piece reaching 65536 bytes is handed on at once without waiting for a newline; a
        // newline right after such a piece then calls `line` with empty text.
        if (c == '\n' || text.size() >= kLongestLine) {
            line(text);
            text.clear();
        }
    }
    if (!text.empty()) line(text);
}

std::string timeOfDayNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(now.tv_nsec / 1'000'000));
    return text;
}

}  // namespace wiretap
