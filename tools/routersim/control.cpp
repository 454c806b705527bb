/*
 * Turns typed control text into commands. LineSplitter::feed cuts the incoming bytes into lines,
 * and parseControl splits each line into words and sends it to one parser per verb. Each parser
 * fills in only the ControlCommand fields its verb uses, or returns an Invalid command carrying a
 * usage message. Numbers pass through parseNumber, which rejects trailing text and values outside
 * each field's limits.
 */
#include "tools/routersim/control.h"

#include <charconv>

namespace routersim {

// Rejects anything from_chars cannot read whole: "12x" stops at 'x', so last != end. Empty text or
// a leading '+' fails as a parse error. A '-' number parses but then fails the range check
// whenever low is 0 or above.
bool parseNumber(std::string_view text, long low, long high, long& value) {
    const char* end = text.data() + text.size();
    auto [last, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && last == end && value >= low && value <= high;
}

namespace {

constexpr long kMaxNoiseBytes = 1'000'000;
constexpr long kMaxNoiseFrames = 100'000;
constexpr long kMaxNumber = 1'000'000'000;

// Runs of spaces, tabs and CRs collapse, so "  set 1 2\r" gives exactly "set", "1" and "2". A line
// of only separators gives no words.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

ControlCommand invalid(std::string text) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Invalid;
    command.error = std::move(text);
    return command;
}

ControlCommand parseSet(const std::vector<std::string_view>& words) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Set;
    // The word count is tested first, so words[1] and words[2] are never read when the line is too
    // short.
    const bool sizeOk = words.size() == 3 || words.size() == 4;
    if (!sizeOk || !parseNumber(words[1], 0, kMaxNumber, command.dest) ||
        !parseNumber(words[2], 0, kMaxNumber, command.source)) {
        return invalid("usage: set <dest> <src> [<level>]");
    }
    if (words.size() == 4) {
        if (words[3].size() != 1 || words[3][0] < 'A' || words[3][0] > 'Z') {
            return invalid("level is a letter A to Z");
        }
        command.level = words[3][0];
    }
    return command;
}

ControlCommand parseSilent(const std::vector<std::string_view>& words) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Silent;
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
        return invalid("usage: silent on|off");
    }
    command.on = words[1] == "on";
    return command;
}

ControlCommand parseNoise(const std::vector<std::string_view>& words) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Noise;
    // The unit word is checked before the count because it picks the limit. "noise 200000 frames"
    // fails against 100000, while "noise 200000" passes against the byte limit of 1000000.
    if (words.size() == 3 && words[2] != "bytes" && words[2] != "frames") {
        return invalid("usage: noise <count> [bytes|frames]");
    }
    command.frames = words.size() == 3 && words[2] == "frames";
    const long limit = command.frames ? kMaxNoiseFrames : kMaxNoiseBytes;
    if ((words.size() != 2 && words.size() != 3) ||
        !parseNumber(words[1], 1, limit, command.count)) {
        return invalid("usage: noise <count> [bytes|frames], count 1 to " + std::to_string(limit));
    }
    return command;
}

ControlCommand parseFlood(const std::vector<std::string_view>& words) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Flood;
    if (words.size() != 2 || !parseNumber(words[1], 1, kMaxFlood, command.count)) {
        return invalid("usage: flood <count>, count 1 to " + std::to_string(kMaxFlood));
    }
    return command;
}

ControlCommand parseCut(const std::vector<std::string_view>& words) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Cut;
    if (words.size() != 3 || !parseNumber(words[1], 0, kMaxNumber, command.dest) ||
        !parseNumber(words[2], 1, kMaxNumber, command.count)) {
        return invalid("usage: cut <dest> <count>");
    }
    return command;
}

ControlCommand parseDump(const std::vector<std::string_view>& words) {
    ControlCommand command;
    command.kind = ControlCommand::Kind::Dump;
    if (words.size() > 2 ||
        (words.size() == 2 && !parseNumber(words[1], 0, kMaxNumber, command.dest))) {
        return invalid("usage: dump [<dest>]");
    }
    return command;
}

// words[0] always exists here, because parseControl has already returned Empty for a line with no
// words.
ControlCommand simple(ControlCommand::Kind kind, const std::vector<std::string_view>& words) {
    if (words.size() != 1) return invalid("usage: " + std::string(words[0]));
    ControlCommand command;
    command.kind = kind;
    return command;
}

}  // namespace

ControlCommand parseControl(std::string_view line) {
    const std::vector<std::string_view> words = splitWords(line);
    // A blank or whitespace-only line yields Kind::Empty rather than an error.
    if (words.empty()) return ControlCommand{};
    const std::string_view verb = words[0];
    if (verb == "set") return parseSet(words);
    if (verb == "silent") return parseSilent(words);
    if (verb == "noise") return parseNoise(words);
    if (verb == "flood") return parseFlood(words);
    if (verb == "cut") return parseCut(words);
    if (verb == "dump") return parseDump(words);
    if (verb == "help") return simple(ControlCommand::Kind::Help, words);
    if (verb == "quit") return simple(ControlCommand::Kind::Quit, words);
    // The echoed verb is cut to 40 characters, so a long unknown word cannot make the error text
    // grow without bound.
    return invalid("unknown command '" + std::string(verb.substr(0, 40)) + "'");
}

// partial_ and overflowing_ persist between calls, so a line split across two feeds comes out
// whole. Text after the last '\n' waits for the next call. A '\r' stays in the text, and
// splitWords later treats it as a separator.
std::vector<LineSplitter::Line> LineSplitter::feed(std::string_view bytes) {
    std::vector<Line> lines;
    for (char c : bytes) {
        if (c == '\n') {
            if (overflowing_) {
                lines.push_back(Line{{}, true});
            } else {
                lines.push_back(Line{std::move(partial_), false});
            }
            // Clearing after the move gives partial_ a defined empty state, because a moved-from
            // string's contents are unspecified.
            partial_.clear();
            overflowing_ = false;
        } else if (!overflowing_) {
            partial_ += c;
            // Once the line exceeds 4096 characters, everything up to the next '\n' is thrown
            // away. That newline then yields one empty Line marked overflowed, so no part of the
            // long line can run as a command.
            if (partial_.size() > kMaxLine) {
                overflowing_ = true;
                partial_.clear();
            }
        }
    }
    return lines;
}

}  // namespace routersim
