// What kora-nexus and kora-partner share: one line per event on standard
// output, control lines from standard input, and the loop that watches the
// bus, standard input and the ending signals together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus.h"

namespace kora::tools {

// Writes one line (a newline is added) to standard output and flushes it, so
// a reader on a pipe sees every event at once.
void emitLine(std::string_view line);
// The same on standard error, prefixed with the program name.
void emitError(std::string_view program, std::string_view text);

// The text in data[0..size) up to its first NUL, made safe for one output
// line: control characters and bytes above 126 are written as \xNN.
std::string printableText(const void* data, std::size_t size);

// The exit code when the command line ends the program: 2 after a bad
// option (the error and the usage on standard error), 0 after --help (the
// usage on standard output); nothing when the program goes on.
std::optional<int> exitForOptions(std::string_view program, bool parsed, bool help,
                                  const std::string& error, const char* usage);

// Words separated by blanks.
std::vector<std::string_view> splitWords(std::string_view line);

// A whole decimal (optionally signed) or 0x-prefixed hexadecimal number.
std::optional<int64_t> parseNumber(std::string_view text);

// Splits what arrives on a descriptor into lines. A line longer than the
// limit is thrown away whole and reported as such instead of growing the
// buffer without end.
class LineReader {
  public:
    struct Line {
        std::string text;
        bool overlong = false;
    };

    LineReader(int fd, std::size_t maxLength) : fd_(fd), maxLength_(maxLength) {}

    // Reads what is there; false at end of input or on a read error.
    bool readAvailable();
    std::optional<Line> nextLine();

  private:
    int fd_;
    std::size_t maxLength_;
    std::string pending_;
    bool skipping_ = false;  // inside an overlong line, up to its newline
    std::vector<Line> lines_;
    std::size_t next_ = 0;
};

// Handles one input line; false ends the program.
using LineHandler = std::function<bool(std::string_view line)>;

// Called at least every kTickMs while the loop runs, when given.
using TickHandler = std::function<void()>;
inline constexpr int kTickMs = 100;

// Runs the bus and the standard input until a handler says quit, SIGINT,
// SIGTERM or SIGHUP arrives, or standard input ends (unless stayAfterEof).
// The ending signals must have been blocked with blockEndingSignals() first.
void runPeerLoop(kora::bus::Bus& bus, std::string_view program, const LineHandler& onLine,
                 bool stayAfterEof, const TickHandler& onTick = {});

// Blocks SIGINT, SIGTERM and SIGHUP (they are taken through a signalfd by the
// loop) and ignores SIGPIPE, so a reader that goes away does not kill us.
void blockEndingSignals();

// Longest input line taken: the longest text a bus frame can carry with its
// terminating NUL.
inline constexpr std::size_t kMaxLineLength = 65535;

}  // namespace kora::tools
