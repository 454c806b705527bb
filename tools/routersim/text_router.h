// What the routers of the line-oriented text protocols share: a frame
// gathered byte by byte up to its terminator, fixed-width decimal fields,
// and the reply as bytes.
#pragma once

#include <string>
#include <string_view>

#include "tools/routersim/router_protocol.h"

namespace routersim {

inline Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline void appendText(Bytes& to, std::string_view text) {
    to.insert(to.end(), text.begin(), text.end());
}

// Exactly `width` decimal digits at pos; -1 when they are not.
inline int fixedDecimal(std::string_view text, std::size_t pos, std::size_t width) {
    if (pos + width > text.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// n (0..999) in three digits with leading zeros.
inline std::string threeDigits(int n) {
    std::string text = std::to_string(n);
    return std::string(3 - text.size(), '0') + text;
}

// How a protocol's frames look on the line.
struct TextFraming {
    char start;         // always begins a new frame; 0: a frame is all since the last end
    std::uint8_t end;   // ends a frame; not kept
    bool skipLineFeed;  // line feeds are not kept
};

// A router whose driver sends text frames: handleFrame gets each one without
// its terminator; a frame of 256 bytes or more is rejected.
class TextRouter : public RouterProtocol {
  public:
    TextRouter(CrosspointTable& table, RouterEvents& events, TextFraming framing)
        : table_(table), events_(events), framing_(framing) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

  protected:
    virtual void handleFrame(Bytes& answer) = 0;

    void reject(std::string_view why) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(frame_.data());
        events_.rejected(why, std::span(first, frame_.size()));
    }

    CrosspointTable& table_;
    RouterEvents& events_;
    std::string frame_;  // the frame so far

  private:
    static constexpr std::size_t kMaxFrame = 256;

    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (framing_.skipLineFeed && byte == '\n') return;
        if (framing_.start != 0 && byte == static_cast<std::uint8_t>(framing_.start)) {
            frame_.assign(1, framing_.start);
            return;
        }
        if (framing_.start != 0 && frame_.empty()) return;  // noise between frames
        if (byte == framing_.end) {
            handleFrame(answer);
            frame_.clear();
        } else if (frame_.size() + 1 >= kMaxFrame) {
            reject("frame too long");
            frame_.clear();
        } else {
            frame_ += static_cast<char>(byte);
        }
    }

    TextFraming framing_;
};

}  // namespace routersim
