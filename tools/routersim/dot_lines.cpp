/*
 * Gathers bytes into messages that run from '.' to CR and hands each message's inner text to the
 * subclass's handleMessage. takeNumber and takeText let handlers consume fields from the front of
 * that text.
 */
#include "tools/routersim/dot_lines.h"

#include <charconv>

namespace routersim {

namespace {

constexpr std::uint8_t kStart = '.';
constexpr std::uint8_t kEnd = '\r';
constexpr std::size_t kMaxFrame = 256;

}  // namespace

Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The digit test comes first because from_chars would accept a '-'. On overflow, text is left
// untouched and false is returned.
bool takeNumber(std::string_view& text, long& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool takeText(std::string_view& text, std::string_view expected) {
    if (text.substr(0, expected.size()) != expected) return false;
    text.remove_prefix(expected.size());
    return true;
}

Bytes DotLineRouter::receive(std::span<const std::uint8_t> bytes) {
    Bytes answer;
    for (std::uint8_t byte : bytes) takeByte(byte, answer);
    return answer;
}

void DotLineRouter::takeByte(std::uint8_t byte, Bytes& answer) {
    // A '.' restarts the frame even in the middle of a message, so a cut-short message is dropped
    // without an event.
    if (byte == kStart) {
        frame_.assign(1, static_cast<char>(byte));
        return;
    }
    if (frame_.empty()) return;  // noise between messages
    frame_ += static_cast<char>(byte);
    if (byte == kEnd) {
        // Drops the leading '.' and the trailing CR; for ".AB\r" the handler sees "AB".
        handleMessage(std::string_view(frame_).substr(1, frame_.size() - 2), answer);
        frame_.clear();
    } else if (frame_.size() >= kMaxFrame) {
        reject("frame too long");
        frame_.clear();
    }
}

void DotLineRouter::reject(std::string_view why) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(frame_.data());
    events_.rejected(why, std::span(first, frame_.size()));
}

void DotLineRouter::append(Bytes& to, std::string_view text) {
    to.insert(to.end(), text.begin(), text.end());
}

}  // namespace routersim
