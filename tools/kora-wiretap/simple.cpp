// SIMPLE: single bytes. A byte with the top bit set routes: (0x80 | dest -
// MinDest), then source - 1; a byte without polls dest - MinDest. The
// router answers a poll with one byte, source - 1 (FF: no source).
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace simple {

constexpr int kRouteBit = 0x80;
constexpr int kNoSource = 0xFF;

class Simple final : public WireProtocol {
  public:
    explicit Simple(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction direction, ByteSpan pending) override {
        if (direction == Direction::kToRouter && (pending[0] & kRouteBit) != 0)
            return cutLength(pending, 2);
        return {Cut::Kind::kFrame, 1};
    }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        if (direction == Direction::kFromRouter) {
            message.kind = "tally";
            if (polledDest_ > 0) message.fields["dest"] = polledDest_;
            setSource(frame[0], message);
            return;
        }
        const int dest = (frame[0] & ~kRouteBit) + minDest_;
        if ((frame[0] & kRouteBit) == 0) {
            message.kind = "poll";
            polledDest_ = dest;
            message.fields["dest"] = dest;
            return;
        }
        message.kind = "route";
        message.fields["dest"] = dest;
        if (frame.size() >= 2) setSource(frame[1], message);
    }

  private:
    static void setSource(std::uint8_t byte, Message& message) {
        if (byte == kNoSource) {
            message.fields["source"] = "none";
        } else {
            message.fields["source"] = byte + 1;
        }
    }

    int minDest_;
    int polledDest_ = 0;  // the destination the next answer belongs to
};

}  // namespace simple

std::unique_ptr<WireProtocol> makeSimple(const Settings& settings) {
    return std::make_unique<simple::Simple>(settings);
}

}  // namespace wiretap
