// PROBEL: binary messages from the start byte 0xFF: a command, 7-bit data
// and a 7-bit checksum. Interrogate (01) and connect (02) go to the router,
// tally (03) and connected (04) come back. The destination travels as the
// offset from the slot's MinDest, the source as source - 1, each in ten
// bits: the multiplier byte holds the high three of both.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace probel {

constexpr std::uint8_t kStart = 0xFF;
// Bytes of a message with an unknown command shown at most.
constexpr std::size_t kLongestUnknown = 16;

struct Command {
    std::uint8_t code;
    std::size_t length;
    const char* kind;
    bool hasSource;
};

constexpr Command kCommands[] = {
    {0x01, 5, "poll", false},
    {0x02, 6, "route", true},
    {0x03, 6, "tally", true},
    {0x04, 6, "connected", true},
};

const Command* commandOf(int code) {
    for (const Command& command : kCommands) {
        if (command.code == code) return &command;
    }
    return nullptr;
}

// The bytes after the start byte up to the checksum, summed, negated, 7 bits.
int checksum(ByteSpan body) {
    return negatedSum(body) % 128;
}

class Probel final : public WireProtocol {
  public:
    explicit Probel(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction, ByteSpan pending) override {
        if (pending[0] != kStart) return {Cut::Kind::kNoise, untilStart(pending, 0)};
        if (pending.size() < 2) return {Cut::Kind::kMore};
        const std::size_t next = untilStart(pending, 1);
        const Command* command = commandOf(pending[1]);
        if (command == nullptr) {  // an unknown command runs up to the next start byte
            if (next < pending.size() || next >= kLongestUnknown) return {Cut::Kind::kFrame, next};
            return {Cut::Kind::kMore};
        }
        if (next < pending.size() && next < command->length) return {Cut::Kind::kCutShort, next};
        if (pending.size() < command->length) return {Cut::Kind::kMore};
        return {Cut::Kind::kFrame, command->length};
    }

    void decode(Direction, ByteSpan frame, Message& message) override {
        const Command* command = commandOf(byteAt(frame, 1));
        if (command == nullptr) {
            message.kind = kUnknown;
            return;
        }
        message.kind = command->kind;
        if (frame.size() < command->length) return;
        const int multiplier = frame[2];
        message.fields["dest"] = (multiplier >> 4 & 7) * 128 + frame[3] + minDest_;
        if (command->hasSource) message.fields["source"] = (multiplier & 7) * 128 + frame[4] + 1;
        setChecksum(message, frame.back(), checksum(frame.subspan(1, frame.size() - 2)));
        for (std::size_t i = 1; i < frame.size(); ++i) {
            if (frame[i] > 0x7F) message.note = "a byte after the start byte is above 7f";
        }
    }

  private:
    // Where the next start byte is from `from` on; the end when there is none.
    static std::size_t untilStart(ByteSpan pending, std::size_t from) {
        while (from < pending.size() && pending[from] != kStart) ++from;
        return from;
    }

    int minDest_;
};

}  // namespace probel

std::unique_ptr<WireProtocol> makeProbel(const Settings& settings) {
    return std::make_unique<probel::Probel>(settings);
}

}  // namespace wiretap
