// Control lines: what a test or a person types to the simulated router.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace routersim {

struct ControlCommand {
    enum class Kind { Empty, Set, Silent, Noise, Flood, Cut, Dump, Help, Quit, Invalid };
    Kind kind = Kind::Empty;
    long dest = 0;        // set, cut, dump (0: every destination)
    long source = 0;      // set
    char level = 0;       // set: 'A'..'Z', 0 for every level
    bool on = false;      // silent
    long count = 0;       // noise, flood, cut
    bool frames = false;  // noise: malformed frames instead of random bytes
    std::string error;    // Invalid: why
};

ControlCommand parseControl(std::string_view line);

// The most frames one flood may ask for, on a control line or the command line.
inline constexpr long kMaxFlood = 1'000'000'000;

// A whole decimal number from low to high, and nothing after it.
bool parseNumber(std::string_view text, long low, long high, long& value);

// Cuts a byte stream into lines. A line longer than the limit is dropped
// whole and comes out marked as overflowed, so it cannot run as a command.
class LineSplitter {
  public:
    static constexpr std::size_t kMaxLine = 4096;

    struct Line {
        std::string text;
        bool overflowed = false;
    };

    std::vector<Line> feed(std::string_view bytes);

  private:
    std::string partial_;
    bool overflowing_ = false;
};

}  // namespace routersim
