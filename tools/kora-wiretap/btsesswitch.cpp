// BTSESSWITCH: frames of STX, a length byte L, L bytes and a checksum, and
// single bytes ACK (04) and NAK (05) between frames. The driver sends the
// initialise frame, a connect request and routes
// "42 FF FF <source - 1> <dest - MinDest>" (16 bits each, high byte first);
// the router pushes tally frames of entries "'G' x x <dest> <count>
// <sources>" and a start-up frame after it restarts. Every frame is
// acknowledged with ACK.
#include <algorithm>

#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace btsesswitch {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kAck = 0x04;
constexpr std::uint8_t kNak = 0x05;
constexpr std::uint8_t kRoute = 0x42;
constexpr std::uint8_t kInitialise = 0x60;
constexpr std::uint8_t kConnect = 0x3F;
constexpr std::uint8_t kStartUp = '@';
constexpr std::uint8_t kEntry = 'G';
constexpr std::size_t kEntryHead = 7;  // 'G', two bytes, dest, count

// The bytes from the length byte through the checksum add up to 0.
int checksum(ByteSpan covered) {
    return negatedSum(covered);
}

int word(ByteSpan frame, std::size_t at) {
    return frame[at] << 8 | frame[at + 1];
}

class BtsEsSwitch final : public WireProtocol {
  public:
    explicit BtsEsSwitch(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction, ByteSpan pending) override {
        if (pending[0] == kAck || pending[0] == kNak) return {Cut::Kind::kFrame, 1};
        if (pending[0] != kStx) return {Cut::Kind::kNoise, 1};
        if (pending.size() < 2) return {Cut::Kind::kMore};
        return cutLength(pending, pending[1] + 3L);
    }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        if (frame[0] != kStx) {
            message.kind = frame[0] == kAck ? "acknowledge" : "refusal";
            return;
        }
        const std::size_t length = static_cast<std::size_t>(byteAt(frame, 1)) + 3;
        if (frame.size() >= 3 && frame.size() == length)
            setChecksum(message, frame.back(), checksum(frame.subspan(1, frame.size() - 2)));
        if (direction == Direction::kToRouter) {
            readCommand(frame, message);
        } else if (byteAt(frame, 2) == kStartUp) {
            message.kind = "start-up";
            message.note = "the router restarted: the driver initialises it again";
        } else if (byteAt(frame, 4) == kEntry) {
            message.kind = "tally";
            readEntries(frame.subspan(0, std::min(frame.size(), length - 1)), message);
        } else {
            message.kind = kUnknown;
        }
    }

  private:
    void readCommand(ByteSpan frame, Message& message) const {
        const int type = byteAt(frame, 2);
        if (type == kInitialise) {
            message.kind = "initialise";
        } else if (type == kConnect) {
            message.kind = "connect request";
        } else if (type == kRoute) {
            message.kind = "route";
            if (frame.size() < 9) return;
            message.fields["dest"] = word(frame, 7) + minDest_;
            message.fields["source"] = word(frame, 5) + 1;
        } else {
            message.kind = kUnknown;
        }
    }

    // Entries from byte 4 on, each 7 + 2n bytes; only the first source counts.
    void readEntries(ByteSpan data, Message& message) const {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        std::size_t at = 4;
        while (at + kEntryHead <= data.size()) {
            if (data[at] != kEntry) {
                message.note = "byte " + std::to_string(at) + " should begin an entry";
                break;
            }
            const int count = word(data, at + 5);
            const bool hasSource = count > 0 && at + kEntryHead + 2 <= data.size();
            entries.push_back({{"dest", word(data, at + 3) + minDest_},
                               {"source", hasSource ? word(data, at + kEntryHead) + 1 : 0}});
            at += kEntryHead + 2 * static_cast<std::size_t>(count);
        }
        if (entries.size() == 1) {
            message.fields = entries[0];
        } else if (!entries.empty()) {
            message.fields["entries"] = entries;
        }
    }

    int minDest_;
};

}  // namespace btsesswitch

std::unique_ptr<WireProtocol> makeBtsEsSwitch(const Settings& settings) {
    return std::make_unique<btsesswitch::BtsEsSwitch>(settings);
}

}  // namespace wiretap
