// NETWORK: messages of two or three bytes, the first with its top bit set.
// A level code (type A0 video or 90 audio, plus the level) with
// <dest - MinDest> <source - 1> routes to the router and tallies from it;
// C0 + level with 00 queries a whole level.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace network {

constexpr int kTopBit = 0x80;
constexpr int kVideo = 0xA0;
constexpr int kAudio = 0x90;
constexpr int kQuery = 0xC0;

class Network final : public WireProtocol {
  public:
    explicit Network(const Settings& settings)
        : minDest_(settings.minDest),
          levelCode_((settings.networkAudio ? kAudio : kVideo) + settings.networkLevel) {}

    Cut cut(Direction, ByteSpan pending) override {
        std::size_t next = 1;
        while (next < pending.size() && pending[next] < kTopBit) ++next;
        if (pending[0] < kTopBit) return {Cut::Kind::kNoise, next};
        const std::size_t length = (pending[0] & 0xF0) == kQuery ? 2 : 3;
        if (next < pending.size() && next < length) return {Cut::Kind::kCutShort, next};
        return cutLength(pending, static_cast<long>(length));
    }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        const int type = frame[0] & 0xF0;
        const int level = frame[0] & 0x0F;
        if (type == kQuery) {
            message.kind = "query";
            message.fields["level"] = level;
            if (byteAt(frame, 1) > 0) message.note = "the second byte should be 00";
            return;
        }
        if (type != kVideo && type != kAudio) {
            message.kind = kUnknown;
            return;
        }
        message.kind = direction == Direction::kToRouter ? "route" : "tally";
        message.fields["router"] = type == kVideo ? "video" : "audio";
        message.fields["level"] = level;
        if (frame.size() >= 3) {
            message.fields["dest"] = frame[1] + minDest_;
            message.fields["source"] = frame[2] + 1;
        }
        if (frame[0] != levelCode_) message.note = "not the profile's router type and level";
    }

  private:
    int minDest_;
    int levelCode_;
};

}  // namespace network

std::unique_ptr<WireProtocol> makeNetwork(const Settings& settings) {
    return std::make_unique<network::Network>(settings);
}

}  // namespace wiretap
