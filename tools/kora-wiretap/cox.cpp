// COX: commands of three or four bytes, each ending with the two's
// complement of the sum of the bytes before it: route 01 <source - 1>
// <dest - MinDest> K, poll 02 <dest - MinDest> K. The router answers a
// route with one byte (04: accepted) and a poll with the source - 1 and its
// complement. What an answer is follows from the command before it.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace cox {

constexpr std::uint8_t kRoute = 0x01;
constexpr std::uint8_t kPoll = 0x02;
constexpr std::uint8_t kAccepted = 0x04;

int checksum(ByteSpan bytes) {
    return negatedSum(bytes);
}

class Cox final : public WireProtocol {
  public:
    explicit Cox(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction direction, ByteSpan pending) override {
        if (direction == Direction::kToRouter) {
            if (pending[0] == kRoute) return cutLength(pending, 4);
            if (pending[0] == kPoll) return cutLength(pending, 3);
            return {Cut::Kind::kNoise, 1};
        }
        if (asked_ == kRoute) return {Cut::Kind::kFrame, 1};
        if (asked_ == kPoll) return cutLength(pending, 2);
        // Nothing asked that we saw: a pair that checks is a poll answer.
        if (pending.size() >= 2 && (pending[0] + pending[1]) % 256 == 0)
            return {Cut::Kind::kFrame, 2};
        return {Cut::Kind::kFrame, 1};
    }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        if (direction == Direction::kToRouter) {
            readCommand(frame, message);
        } else if (frame.size() == 2) {
            message.kind = "tally";
            if (asked_ == kPoll) message.fields["dest"] = askedDest_;
            message.fields["source"] = frame[0] + 1;
            setChecksum(message, frame[1], (256 - frame[0]) % 256);
        } else {
            message.kind = asked_ == kPoll         ? "tally"
                           : frame[0] == kAccepted ? "acknowledge"
                                                   : "refusal";
        }
        if (direction == Direction::kFromRouter) asked_ = 0;
    }

  private:
    void readCommand(ByteSpan frame, Message& message) {
        const bool route = frame[0] == kRoute;
        message.kind = route ? "route" : "poll";
        const std::size_t length = route ? 4 : 3;
        if (frame.size() < length) return;
        askedDest_ = frame[route ? 2 : 1] + minDest_;
        message.fields["dest"] = askedDest_;
        if (route) message.fields["source"] = frame[1] + 1;
        setChecksum(message, frame.back(), checksum(frame.subspan(0, length - 1)));
        asked_ = frame[0];
    }

    int minDest_;
    int asked_ = 0;  // the command the next answer belongs to; 0: none seen
    int askedDest_ = 0;
};

}  // namespace cox

std::unique_ptr<WireProtocol> makeCox(const Settings& settings) {
    return std::make_unique<cox::Cox>(settings);
}

}  // namespace wiretap
