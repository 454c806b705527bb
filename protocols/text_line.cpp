/*
 * Gathers received bytes into lines one byte at a time and reads numbers out of finished lines.
 * The partial line and its length are kept in a ReceiveBuffer between calls. gatherLine decides
 * for each byte whether to store it, ignore it, end the line or drop it, and takeLine wraps it to
 * report the slot to the ProtocolContext at each terminator. decimalField and hexField read
 * fixed-width fields through field, while numberPair and numberList walk comma-separated signed
 * decimals through signedNumber, which moves a shared position.
 */
#include "protocols/text_line.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "protocols/protocol.h"

namespace kora {

namespace {

constexpr uint8_t kLineFeed = '\n';

// A line too long to take is skipped up to its terminator: the position marks
// it with the buffer's size.
constexpr int32_t kSkipping =
    static_cast<int32_t>(std::tuple_size_v<decltype(ReceiveBuffer::bytes)>);

// Letters count only in base 16: with base 10, 'B' gives 11, which is not below 10, so the result
// is -1.
int digitValue(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    return v < base ? v : -1;
}

std::optional<int32_t> field(std::string_view text, size_t pos, size_t width, int base) {
    // Widths above nine are refused, so the 64-bit sum cannot overflow; nine decimal digits reach
    // at most 999999999, so only a hex field can fail the INT32_MAX check below.
    if (width == 0 || width > 9 || pos > text.size() || text.size() - pos < width)
        return std::nullopt;
    // Nine hexadecimal digits go past 32 bits: such a field is no number.
    int64_t value = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        const int d = digitValue(text[i], base);
        if (d < 0) return std::nullopt;
        value = value * base + d;
    }
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// A signed decimal from pos, after blanks; pos moves past it.
bool signedNumber(std::string_view text, size_t& pos, int32_t& out) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
    const size_t first = pos;
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos++] - '0');
        // The limit applies to the magnitude, so "-2147483648" fails; results lie within plus or
        // minus 2147483647.
        if (value > INT32_MAX) return false;
    }
    // A sign or blanks with no digit after them fail, and pos has still moved past them.
    if (pos == first) return false;
    out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

}  // namespace

LineStep gatherLine(ReceiveBuffer& rx, uint8_t byte, const LineRules& rules) {
    LineStep step;
    const size_t capacity = std::min(rules.maxLength, rx.bytes.size());
    // A start byte resets the position even while skipping, so it ends a skipped line and begins a
    // new one.
    if (rules.start != 0 && byte == static_cast<uint8_t>(rules.start)) rx.pos = 0;
    if (byte == rules.end) {
        step.ended = true;
        const bool skipping = rx.pos == kSkipping;
        step.dropped = skipping;
        // Under start rules, a terminator with nothing opened ends the step with neither a line
        // nor a drop, so takeLine counts the slot heard but not answered.
        const bool opened = rules.start == 0 || (rx.pos > 0 && rx.bytes[0] == rules.start);
        if (!skipping && opened && static_cast<size_t>(rx.pos) < capacity) {
            rx.bytes[static_cast<size_t>(rx.pos++)] = byte;
            step.line.emplace(reinterpret_cast<const char*>(rx.bytes.data()),
                              static_cast<size_t>(rx.pos));
        }
        rx.pos = 0;
        return step;
    }
    if (rules.skipLineFeed && byte == kLineFeed) return step;
    if (rx.pos == kSkipping) return step;
    // A negative position is treated as an empty line.
    if (rx.pos < 0) rx.pos = 0;
    // Without an opening character nothing is kept before one arrives.
    if (rules.start != 0 && rx.pos == 0 && byte != static_cast<uint8_t>(rules.start)) return step;
    // With capacity 254, bytes are stored while pos is at most 252, so a terminator at pos 253
    // still fits and gives a 254-byte line; a further non-terminator byte starts skipping instead.
    if (static_cast<size_t>(rx.pos) + 1 >= capacity) {
        rx.pos = kSkipping;
        return step;
    }
    rx.bytes[static_cast<size_t>(rx.pos++)] = byte;
    return step;
}

std::optional<std::string> takeLine(ProtocolContext& ctx, int slot, ReceiveBuffer& rx, uint8_t byte,
                                    const LineRules& rules) {
    LineStep step = gatherLine(rx, byte, rules);
    if (!step.ended) return std::nullopt;
    ctx.heard(slot);
    // A bare terminator only marks the slot heard.
    if (step.line || step.dropped) ctx.answered(slot);
    return std::move(step.line);
}

std::optional<int32_t> decimalField(std::string_view text, size_t pos, size_t width) {
    return field(text, pos, width, 10);
}

std::optional<int32_t> hexField(std::string_view text, size_t pos, size_t width) {
    return field(text, pos, width, 16);
}

bool numberPair(std::string_view text, size_t pos, int32_t& first, int32_t& second) {
    std::array<int32_t, 2> pair{};
    if (!numberList(text, pos, pair)) return false;
    first = pair[0];
    second = pair[1];
    return true;
}

bool numberList(std::string_view text, size_t pos, std::span<int32_t> out) {
    for (size_t i = 0; i < out.size(); ++i) {
        // The comma must follow the previous number directly; blanks are skipped only after it, so
        // "3, -4" gives 3 and -4 while "3 ,4" fails.
        if (i > 0 && (pos >= text.size() || text[pos++] != ',')) return false;
        if (!signedNumber(text, pos, out[i])) return false;
    }
    return true;
}

}  // namespace kora
