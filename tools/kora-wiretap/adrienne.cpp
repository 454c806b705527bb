// ADRIENNE: a device with one output. The driver sends STX, the station
// address as two digits and either ENQ (a poll) or the source byte twice (a
// route); the device answers the source byte, any byte and '1'. The source
// byte is source + 0x2F; every message is about destination 1.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace adrienne {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kReplyEnd = '1';
constexpr int kSourceOffset = 0x2F;
constexpr std::size_t kPollLength = 4;
constexpr std::size_t kRouteLength = 5;
constexpr std::size_t kReplyLength = 3;

class Adrienne final : public WireProtocol {
  public:
    explicit Adrienne(const Settings& settings)
        : address_(settings.address < 0 ? 0 : settings.address) {}

    Cut cut(Direction direction, ByteSpan pending) override {
        if (direction == Direction::kFromRouter) {
            if (pending.size() < kReplyLength) return {Cut::Kind::kMore};
            return pending[2] == kReplyEnd ? Cut{Cut::Kind::kFrame, kReplyLength}
                                           : Cut{Cut::Kind::kNoise, 1};
        }
        if (pending[0] != kStx) return {Cut::Kind::kNoise, 1};
        if (pending.size() < kPollLength) return {Cut::Kind::kMore};
        return cutLength(pending,
                         static_cast<long>(pending[3] == kEnq ? kPollLength : kRouteLength));
    }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        if (direction == Direction::kFromRouter) {
            message.kind = "tally";
            message.fields["dest"] = 1;
            message.fields["source"] = frame[0] - kSourceOffset;
            return;
        }
        message.kind = byteAt(frame, 3) == kEnq ? "poll" : "route";
        const int tens = byteAt(frame, 1) - '0', units = byteAt(frame, 2) - '0';
        if (tens < 0 || tens > 9 || units < 0 || units > 9) {
            message.note = "the address is not two digits";
        } else {
            message.fields["address"] = tens * 10 + units;
            if (tens * 10 + units != address_) message.note = "not the profile's AdrienneAddress";
        }
        if (message.kind == "route" && frame.size() >= kRouteLength) {
            message.fields["dest"] = 1;
            message.fields["source"] = frame[3] - kSourceOffset;
            if (frame[3] != frame[4]) message.note = "the two source bytes differ";
        }
    }

  private:
    int address_;
};

}  // namespace adrienne

std::unique_ptr<WireProtocol> makeAdrienne(const Settings& settings) {
    return std::make_unique<adrienne::Adrienne>(settings);
}

}  // namespace wiretap
