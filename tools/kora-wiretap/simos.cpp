// SIMOS router (SIMOSRTR) and GPI bank (SIMOSGPI): ASCII lines to CR; the
// device's answers are exactly three characters.
// Router: the driver routes with "R<source - 1><dest - MinDest>" and polls
// with "I<dest - MinDest>", numbers in decimal run together; answers are
// "I<dest><source>" and "R<source><dest>", one character each ('0' is 1,
// '9' 10, 'A' 11, ...), the destination counted from the slot's MinDest.
// GPI: "S<dest><1|0>" switches an output on or off (source 1 on, 2 off),
// "I<dest>" polls; answers "I<dest><state>" and "S<dest><state>", digits.
#include <algorithm>

#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace simos {

constexpr std::size_t kAnswerLength = 3;
constexpr int kOn = 1;
constexpr int kOff = 2;

// A router number of one character, as the driver reads it (signed byte).
int routerNumber(char c) {
    const auto code = static_cast<signed char>(c);
    return code < 0x40 ? code - 47 : code - 54;
}

bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

class SimosLines : public WireProtocol {
  public:
    explicit SimosLines(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, 0, kCr); }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        const std::string_view text = frameText(frame);
        if (direction == Direction::kToRouter) return readCommand(text, message);
        if (text.size() != kAnswerLength) {
            message.kind = "other line";
            message.note = "not three characters: the driver drops it";
            return;
        }
        readAnswer(text, message);
    }

  protected:
    virtual void readCommand(std::string_view text, Message& message) const = 0;
    virtual void readAnswer(std::string_view text, Message& message) const = 0;

    int minDest_;
};

class SimosRouter final : public SimosLines {
  public:
    using SimosLines::SimosLines;

  private:
    // The numbers run together: the destination within the slot is the last
    // digit (the router has ten outputs), the source the digits before it.
    void readCommand(std::string_view text, Message& message) const override {
        const std::string_view numbers = text.substr(std::min<std::size_t>(1, text.size()));
        if (text.starts_with('I') && digits(numbers) && numbers.size() <= 9) {
            message.kind = "poll";
            message.fields["dest"] = std::stol(std::string(numbers)) + minDest_;
        } else if (text.starts_with('R') && digits(numbers) && numbers.size() >= 2 &&
                   numbers.size() <= 9) {
            message.kind = "route";
            message.fields["dest"] = (numbers.back() - '0') + minDest_;
            message.fields["source"] =
                std::stol(std::string(numbers.substr(0, numbers.size() - 1))) + 1;
        } else {
            message.kind = kUnknown;
        }
    }

    void readAnswer(std::string_view text, Message& message) const override {
        if (text[0] != 'I' && text[0] != 'R') {
            message.kind = kUnknown;
            message.note = "the driver counts a comm event";
            return;
        }
        const bool interrogate = text[0] == 'I';
        message.kind = "tally";
        message.fields["dest"] = routerNumber(text[interrogate ? 1 : 2]) + minDest_ - 1;
        message.fields["source"] = routerNumber(text[interrogate ? 2 : 1]);
    }
};

class SimosGpi final : public SimosLines {
  public:
    using SimosLines::SimosLines;

  private:
    void readCommand(std::string_view text, Message& message) const override {
        const std::string_view numbers = text.substr(std::min<std::size_t>(1, text.size()));
        if (text.starts_with('I') && digits(numbers)) {
            message.kind = "poll";
            message.fields["dest"] = std::stol(std::string(numbers.substr(0, 9)));
        } else if (text.starts_with('S') && digits(numbers) && numbers.size() >= 2) {
            const bool on = numbers.back() == '1';
            message.kind = "route";
            message.fields["dest"] = std::stol(
                std::string(numbers.substr(0, std::min<std::size_t>(9, numbers.size() - 1))));
            message.fields["source"] = on ? kOn : kOff;
            message.fields["state"] = on ? "on" : "off";
        } else {
            message.kind = kUnknown;
        }
    }

    void readAnswer(std::string_view text, Message& message) const override {
        if (text[0] != 'I' && text[0] != 'S') {
            message.kind = kUnknown;
            message.note = "the driver counts a comm event";
            return;
        }
        const bool on = text[2] == '1';
        message.kind = "tally";
        message.fields["dest"] = text[1] - '0';
        message.fields["source"] = on ? kOn : kOff;
        message.fields["state"] = on ? "on" : "off";
    }
};

}  // namespace simos

std::unique_ptr<WireProtocol> makeSimosRouter(const Settings& settings) {
    return std::make_unique<simos::SimosRouter>(settings);
}

std::unique_ptr<WireProtocol> makeSimosGpi(const Settings& settings) {
    return std::make_unique<simos::SimosGpi>(settings);
}

}  // namespace wiretap
