// SONY: frames of STX, a length byte L, L data bytes and a checksum that
// makes the bytes from the length on add up to 0. The driver sends connect
// "31 <address> 01 22 <source> <dest>" and status request
// "31 <address> 01 62 <dest>"; the router answers the status reply
// "31 <address> 01 72 <source> <dest>". Destinations are 1-based within the
// slot, modulo 128; sources modulo 128.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace sony {

constexpr std::uint8_t kStx = 0x02;
constexpr int kConnect = 0x22;
constexpr int kStatusRequest = 0x62;
constexpr int kStatusReply = 0x72;
constexpr std::size_t kCommandAt = 5;
constexpr std::size_t kAddressAt = 3;
// The driver drops a frame longer than this.
constexpr std::size_t kLongestFrame = 17;

int checksum(ByteSpan covered) {
    return negatedSum(covered);
}

class Sony final : public WireProtocol {
  public:
    explicit Sony(const Settings& settings)
        : minDest_(settings.minDest), address_(settings.address < 0 ? 1 : settings.address) {}

    Cut cut(Direction, ByteSpan pending) override {
        if (pending[0] != kStx) {
            std::size_t next = 1;
            while (next < pending.size() && pending[next] != kStx) ++next;
            return {Cut::Kind::kNoise, next};
        }
        if (pending.size() < 2) return {Cut::Kind::kMore};
        return cutLength(pending, pending[1] + 3L);
    }

    void decode(Direction, ByteSpan frame, Message& message) override {
        const std::size_t length = static_cast<std::size_t>(byteAt(frame, 1)) + 3;
        if (frame.size() >= 3 && frame.size() == length)
            setChecksum(message, frame.back(), checksum(frame.subspan(1, frame.size() - 2)));
        const int command = byteAt(frame, kCommandAt);
        if (command == kConnect) {
            message.kind = "route";
            setNumbers(frame, 7, 6, message);
        } else if (command == kStatusRequest) {
            message.kind = "poll";
            setNumbers(frame, 6, 0, message);
        } else if (command == kStatusReply) {
            message.kind = "tally";
            setNumbers(frame, 7, 6, message);
        } else {
            message.kind = kUnknown;
        }
        if (byteAt(frame, kAddressAt) >= 0) message.fields["address"] = frame[kAddressAt];
        if (length > kLongestFrame) {
            message.note = "longer than 17 bytes: the driver drops it";
        } else if (command != kStatusReply && byteAt(frame, kAddressAt) >= 0 &&
                   frame[kAddressAt] != (address_ & 0xFF)) {
            message.note = "not the profile's SonyAddress";
        }
    }

  private:
    // destAt and sourceAt index the frame; sourceAt 0: no source.
    void setNumbers(ByteSpan frame, std::size_t destAt, std::size_t sourceAt,
                    Message& message) const {
        if (byteAt(frame, destAt) < 0) return;
        message.fields["dest"] = frame[destAt] + minDest_ - 1;
        if (sourceAt > 0) message.fields["source"] = frame[sourceAt];
    }

    int minDest_;
    int address_;
};

}  // namespace sony

std::unique_ptr<WireProtocol> makeSony(const Settings& settings) {
    return std::make_unique<sony::Sony>(settings);
}

}  // namespace wiretap
