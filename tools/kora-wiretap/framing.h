// What the protocol readers share: finding text frames in the byte stream,
// safe access to a frame's bytes, and a reader of text fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/kora-wiretap/wire_protocol.h"

namespace wiretap {

inline constexpr std::uint8_t kCr = 0x0D;
inline constexpr std::uint8_t kLf = 0x0A;
// Longer text than this without its end is no message of any protocol here.
inline constexpr std::size_t kMaxTextFrame = 256;

// A text frame from the byte `start` through the byte `end`. With a start
// byte, bytes before it are noise and a second start before the end cuts
// the first frame short; with start 0 any byte begins a frame.
Cut cutText(ByteSpan pending, char start, std::uint8_t end);

// A frame of a fixed length once its first bytes say which (0: not known yet
// or not a frame at all, -1: not a frame).
Cut cutLength(ByteSpan pending, long length);

// The byte at index; -1 past the end of the frame.
int byteAt(ByteSpan frame, std::size_t index);

// The byte that makes the bytes' sum 0 modulo 256: their sum, negated.
int negatedSum(ByteSpan bytes);

// The frame as text, without the end bytes given (CR, LF) at its end.
std::string_view frameText(ByteSpan frame);

// Reads a text frame's fields left to right.
class TextReader {
  public:
    explicit TextReader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ >= text_.size(); }
    // The next character; '\0' at the end.
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    char next() { return atEnd() ? '\0' : text_[pos_++]; }
    bool take(char expected);
    bool take(std::string_view expected);
    void skip(std::size_t count) {
        pos_ = pos_ + count > text_.size() ? text_.size() : pos_ + count;
    }
    void skipSpaces();
    // Decimal digits (at least one, at most `width`); no sign.
    bool decimal(long& value, std::size_t width = 9);
    // Exactly `width` decimal digits.
    bool fixed(long& value, std::size_t width);
    // Hexadecimal digits, either case (at least one, at most `width`).
    bool hex(long& value, std::size_t width = 7);
    std::string_view rest() const { return atEnd() ? std::string_view() : text_.substr(pos_); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// A character of a frame as text: itself when printable, else "\xNN".
std::string shownChar(char c);

// The checksum verdict of a message: `got` on the wire, `want` computed.
inline void setChecksum(Message& message, int got, int want) {
    message.checksum = got == want ? Checksum::kGood : Checksum::kBad;
    message.expectedChecksum = want;
}

// The note of a message the stream ended inside of, or that a following one
// cut short.
inline constexpr const char* kIncomplete = "incomplete";

}  // namespace wiretap
