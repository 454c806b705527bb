/*
 * Implements the helpers the protocol readers share. cutText and cutLength tell a protocol's cut
 * how many pending bytes form a frame, are noise, cut a frame short, or must wait for more.
 * byteAt, negatedSum, frameText and shownChar serve decoding. TextReader walks a frame's text with
 * one position: the take methods and fixed move it only on a match, while decimal and hex keep
 * every digit they read.
 */
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

Cut cutText(ByteSpan pending, char start, std::uint8_t end) {
    const auto first = static_cast<std::uint8_t>(start);
    std::size_t i = 0;
    if (start != 0) {
        while (i < pending.size() && pending[i] != first) ++i;
        if (i > 0) return {Cut::Kind::kNoise, i};
        // The start byte itself is stepped over so it is not taken for a second start.
        i = 1;
    }
    // For example, ".ab\r" gives a frame of length 4, the end byte included.
    for (; i < pending.size() && i < kMaxTextFrame; ++i) {
        if (pending[i] == end) return {Cut::Kind::kFrame, i + 1};
        // For example, ".ab.cd\r" cuts ".ab" short at length 3, so the next frame begins at the
        // second '.'.
        if (start != 0 && pending[i] == first) return {Cut::Kind::kCutShort, i};
    }
    // 256 bytes with no end byte are cut short as one frame rather than waited on for ever.
    if (i >= kMaxTextFrame) return {Cut::Kind::kCutShort, kMaxTextFrame};
    return {Cut::Kind::kMore};
}

Cut cutLength(ByteSpan pending, long length) {
    if (length < 0) return {Cut::Kind::kNoise, 1};
    // Length 0 means the caller does not know yet; otherwise all `length` bytes must be pending.
    if (length == 0 || pending.size() < static_cast<std::size_t>(length)) return {Cut::Kind::kMore};
    return {Cut::Kind::kFrame, static_cast<std::size_t>(length)};
}

std::string shownChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII runs from 0x20 to 0x7E.
    if (byte >= 0x20 && byte < 0x7F) return std::string(1, c);
    return "\\x" + hexText({byte});
}

int byteAt(ByteSpan frame, std::size_t index) {
    return index < frame.size() ? frame[index] : -1;
}

int negatedSum(ByteSpan bytes) {
    unsigned sum = 0;
    for (std::uint8_t byte : bytes) sum += byte;
    // For example, bytes 10 f5 sum to 0x105, 0x105 % 256 is 5, and 256 - 5 gives 0xfb. The outer %
    // 256 turns a sum of 0 into 0 rather than 256.
    return static_cast<int>((256 - sum % 256) % 256);
}

std::string_view frameText(ByteSpan frame) {
    std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

bool TextReader::take(char expected) {
    if (atEnd() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
}

bool TextReader::take(std::string_view expected) {
    if (rest().substr(0, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
}

void TextReader::skipSpaces() {
    while (!atEnd() && text_[pos_] == ' ') ++pos_;
}

bool TextReader::decimal(long& value, std::size_t width) {
    std::size_t digits = 0;
    value = 0;
    // The width caps the digits. The default 9 keeps the value below 10^9, and reading stops at
    // the first non-digit.
    while (digits < width && !atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        value = value * 10 + (text_[pos_++] - '0');
        ++digits;
    }
    return digits > 0;
}

bool TextReader::fixed(long& value, std::size_t width) {
    const std::size_t start = pos_;
    // Fewer digits than width restores the position. For example, width 2 on "5:" reads one digit
    // and gives it back.
    if (decimal(value, width) && pos_ - start == width) return true;
    pos_ = start;
    return false;
}

bool TextReader::hex(long& value, std::size_t width) {
    std::size_t digits = 0;
    value = 0;
    // Reading stops at the first non-hex character. The default width 7 keeps the value below
    // 16^7.
    while (digits < width && !atEnd()) {
        const char c = text_[pos_];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) break;
        value = value * 16 + digit;
        ++pos_;
        ++digits;
    }
    return digits > 0;
}

}  // namespace wiretap
