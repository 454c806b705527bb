/*
 * Reads one text line into a TraceLine by trying its forms in a fixed order: a "[Port " record,
 * then a "Bytes " dump, then text after the debug mark (a rule of dashes or one received byte),
 * and last plain hex. The time comes from the text before the record, read by timeIn. A line that
 * carries a mark but does not fit that mark's form is reset to an empty kOther line, so a partly
 * read line leaves no time, port or bytes behind.
 */
#include "tools/kora-wiretap/trace_line.h"

#include <cctype>

#include "tools/kora-wiretap/framing.h"

namespace wiretap {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Bounds are checked first, so a run reaching past the end is false rather than out of range.
bool digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return false;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!isDigit(text[i])) return false;
    }
    return true;
}

// "hh:mm:ss" at pos.
bool clockAt(std::string_view text, std::size_t pos) {
    // The first digitsAt keeps pos + 2 in range; the pos + 8 check then covers both colons and the
    // last two digits.
    return digitsAt(text, pos, 2) && pos + 8 <= text.size() && text[pos + 2] == ':' &&
           digitsAt(text, pos + 3, 2) && text[pos + 5] == ':' && digitsAt(text, pos + 6, 2);
}

// How far before the clock at pos a date reaches: "2026-12-13 " or "Dec 13 ".
std::size_t dateStart(std::string_view text, std::size_t pos) {
    // The numeric date is eleven characters before the clock: four digits at pos - 11, dashes at
    // pos - 7 and pos - 4, two digits at pos - 6 and pos - 3, and whatever single character sits
    // at pos - 1.
    if (pos >= 11 && digitsAt(text, pos - 11, 4) && text[pos - 7] == '-' &&
        digitsAt(text, pos - 6, 2) && text[pos - 4] == '-' && digitsAt(text, pos - 3, 2))
        return pos - 11;
    // The month form is seven characters: only its first letter is checked, and the day may be two
    // digits or a space and a digit.
    if (pos >= 7 && std::isalpha(static_cast<unsigned char>(text[pos - 7])) &&
        (isDigit(text[pos - 3]) || text[pos - 3] == ' ') && isDigit(text[pos - 2]))
        return pos - 7;
    return pos;
}

// Two hex digits, as a byte; -1 when they are not.
int hexByte(std::string_view token) {
    long value = 0;
    TextReader reader(token);
    // Exactly two characters, both read as hex: "0g" and "abc" both give -1.
    if (token.size() != 2 || !reader.hex(value, 2) || !reader.atEnd()) return -1;
    return static_cast<int>(value);
}

// Leading whitespace is skipped and `text` moves past the token; at the end the token is empty,
// which stops the callers' loops.
std::string_view nextToken(std::string_view& text) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    std::size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view token = text.substr(start, end - start);
    text.remove_prefix(end);
    return token;
}

// Space-separated pairs of hex digits, up to the first token that is none.
Bytes hexPairs(std::string_view text) {
    Bytes bytes;
    // Reading stops at the first token that is not a hex pair, so text after the bytes is not
    // taken for data.
    for (std::string_view token = nextToken(text); !token.empty(); token = nextToken(text)) {
        const int byte = hexByte(token);
        if (byte < 0) break;
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

// "[Port 1 - 0] Tx ..." or "[Port 1] Rx ..." from `record` on.
bool readPortLine(std::string_view record, TraceLine& line) {
    TextReader reader(record);
    long port = 0, index = 0;
    if (!reader.take("[Port ") || !reader.decimal(port, 2)) return false;
    if (reader.take(" - ")) {
        reader.take('-');  // a port that is not open has index -1
        if (!reader.decimal(index)) return false;
    }
    if (!reader.take("] ")) return false;
    if (reader.take("Tx ")) {
        line.kind = TraceLine::Kind::kTransmit;
    } else if (reader.take("Rx ")) {
        line.kind = TraceLine::Kind::kReceive;
    } else {
        return false;
    }
    line.port = static_cast<int>(port);
    line.bytes = hexPairs(reader.rest());
    // A port line with no bytes after Tx or Rx is not taken.
    return !line.bytes.empty();
}

// "Bytes 00-0A : 02 07 ...".
bool readDumpLine(std::string_view record, TraceLine& line) {
    TextReader reader(record);
    long first = 0, end = 0;
    if (!reader.take("Bytes ") || !reader.hex(first, 2) || !reader.take('-') ||
        !reader.hex(end, 2) || !reader.take(" : "))
        return false;
    // Unlike a port line, a dump line with no bytes is still kDumpBytes; the range is read only to
    // check the form.
    line.kind = TraceLine::Kind::kDumpBytes;
    line.bytes = hexPairs(reader.rest());
    return true;
}

// "(3) - 31 '1'".
bool readByteLine(std::string_view record, TraceLine& line) {
    TextReader reader(record);
    long position = 0, byte = 0;
    if (!reader.take('(') || !reader.decimal(position, 3) || !reader.take(") - ") ||
        !reader.hex(byte, 2) || !reader.take(" '"))
        return false;
    line.kind = TraceLine::Kind::kReceivedByte;
    line.bytes.push_back(static_cast<std::uint8_t>(byte));
    return true;
}

// The start of the driver's own text: after the priority, time stamp,
// journalctl's "host vxr[123]: " and the debug log's "<VX>-".
std::size_t recordStart(std::string_view text, std::string_view mark) {
    const std::size_t at = text.find(mark);
    // Not found gives text.size(), so callers test "< text.size()" for a match.
    return at == std::string_view::npos ? text.size() : at;
}

bool isRule(std::string_view record) {
    constexpr std::size_t kShortestRule = 20;
    // A rule must be at least twenty dashes and nothing else, so a short run of dashes is not
    // taken for one.
    return record.size() >= kShortestRule &&
           record.find_first_not_of('-') == std::string_view::npos;
}

std::string_view afterDebugMark(std::string_view text) {
    const std::size_t mark = text.find("<VX>-");
    // The offset 5 skips the "<VX>-" mark itself.
    return mark == std::string_view::npos ? text : text.substr(mark + 5);
}

void readDirection(std::string_view& text, TraceLine& line) {
    std::string_view rest = text;
    const std::string_view token = nextToken(rest);
    for (std::string_view to : {"Tx", "TX", "tx", ">", "->"}) {
        // The Tx forms leave the direction at kToRouter and only mark it as given.
        if (token == to) line.directionGiven = true;
    }
    for (std::string_view from : {"Rx", "RX", "rx", "<", "<-"}) {
        if (token == from) {
            line.directionGiven = true;
            line.direction = Direction::kFromRouter;
        }
    }
    // The token is consumed only when it names a direction, so a first token that is hex stays for
    // readHexLine.
    if (line.directionGiven) text = rest;
}

// Plain hex: "ff 02 00 02 0b 71", "ff0200020b71", "0xff 0x02"; nothing else
// on the line but a direction before it. Hex written together needs a
// digit in it, so that words such as "decade" are not taken for bytes.
bool readHexLine(std::string_view text, TraceLine& line) {
    readDirection(text, line);
    for (std::string_view token = nextToken(text); !token.empty(); token = nextToken(text)) {
        // The prefix is removed only when digits follow it, so a lone "0x" stays and then fails as
        // a byte.
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
            token.remove_prefix(2);
        const bool hasDigit = token.find_first_of("0123456789") != std::string_view::npos;
        // For example "decade" is of even length but has no digit and is refused, while
        // "ff0200020b71" has digits and reads as six bytes.
        if (token.size() % 2 != 0 || (token.size() > 2 && !hasDigit)) return false;
        for (std::size_t i = 0; i < token.size(); i += 2) {
            const int byte = hexByte(token.substr(i, 2));
            // One bad token refuses the whole line, since nothing but bytes may follow the
            // direction.
            if (byte < 0) return false;
            line.bytes.push_back(static_cast<std::uint8_t>(byte));
        }
    }
    if (line.bytes.empty()) return false;
    line.kind = TraceLine::Kind::kHex;
    return true;
}

}  // namespace

std::string timeIn(std::string_view prefix) {
    // The first clock in the prefix wins, along with any date just before it.
    for (std::size_t pos = 0; pos + 8 <= prefix.size(); ++pos) {
        if (!clockAt(prefix, pos)) continue;
        std::size_t end = pos + 8;
        // A dot is kept only with digits after it: "17:00:01." gives "17:00:01", and
        // "17:00:01.250" keeps the fraction.
        if (end < prefix.size() && prefix[end] == '.') {
            std::size_t digits = end + 1;
            while (digits < prefix.size() && isDigit(prefix[digits])) ++digits;
            if (digits > end + 1) end = digits;
        }
        const std::size_t start = dateStart(prefix, pos);
        return std::string(prefix.substr(start, end - start));
    }
    return {};
}

TraceLine readTraceLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    TraceLine line;
    const std::size_t port = recordStart(text, "[Port ");
    if (port < text.size()) {
        line.time = timeIn(text.substr(0, port));
        // A failed read clears the time as well, leaving a plain kOther line.
        if (!readPortLine(text.substr(port), line)) line = TraceLine{};
        return line;
    }
    const std::size_t dump = recordStart(text, "Bytes ");
    if (dump < text.size()) {
        line.time = timeIn(text.substr(0, dump));
        if (!readDumpLine(text.substr(dump), line)) line = TraceLine{};
        return line;
    }
    const std::string_view record = afterDebugMark(text);
    if (record.size() < text.size()) {
        line.time = timeIn(text.substr(0, text.size() - record.size()));
        if (isRule(record)) {
            line.kind = TraceLine::Kind::kDumpRule;
        } else if (!readByteLine(record, line)) {
            line = TraceLine{};
        }
        return line;
    }
    // With no mark at all the line can only be plain hex, which may say its direction.
    if (!readHexLine(text, line)) line = TraceLine{};
    return line;
}

}  // namespace wiretap
