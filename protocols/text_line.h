// Shared helpers of the text protocols: lines gathered in a module's receive
// buffer for a slot, and the fixed-width number fields they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocols/protocol.h"

namespace kora {

inline constexpr uint8_t kCr = 0x0D;

// How a protocol's lines look on the line.
struct LineRules {
    // The character that opens every message ('.' for most); it always starts
    // a new message and whatever came before it is dropped. 0: a line is
    // everything since the last terminator.
    char start = 0;
    uint8_t end = '\r';
    // Line feeds are not stored.
    bool skipLineFeed = false;
    // The longest line taken, terminator included; a longer one is dropped
    // whole, up to and including its terminator.
    size_t maxLength = 254;
};

// What one byte did to the line being gathered.
struct LineStep {
    bool ended = false;               // the byte was the terminator
    bool dropped = false;             // it ended a line too long to take
    std::optional<std::string> line;  // the complete line, terminator included
};

// Feeds one received byte to the line gathered in a receive buffer (its
// position counts the bytes held).
LineStep gatherLine(ReceiveBuffer& rx, uint8_t byte, const LineRules& rules);

// gatherLine for protocols whose every terminator is a sign of life: at the
// terminator the slot was heard, and a line taken or dropped answers the
// transmissions so far. The complete line, if the byte ended one.
std::optional<std::string> takeLine(ProtocolContext& ctx, int slot, ReceiveBuffer& rx, uint8_t byte,
                                    const LineRules& rules);

// The decimal number in text[pos, pos + width): digits only, all present.
std::optional<int32_t> decimalField(std::string_view text, size_t pos, size_t width);
// The upper- or lower-case hexadecimal number in text[pos, pos + width).
std::optional<int32_t> hexField(std::string_view text, size_t pos, size_t width);
// "%d,%d" from pos on: two signed decimals (blanks before each allowed) around
// a comma, with no limit on what follows the second. False when either does not parse or would
// overflow.
bool numberPair(std::string_view text, size_t pos, int32_t& first, int32_t& second);
// "%d,%d,..." from pos on: out.size() signed decimals in the same way. False
// when any does not parse (out may then hold some of them).
bool numberList(std::string_view text, size_t pos, std::span<int32_t> out);

}  // namespace kora
