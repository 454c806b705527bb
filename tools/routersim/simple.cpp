// SIMPLE from the router's side. Single bytes: one with the high bit set
// routes (its low 7 bits are the destination offset, the next byte is
// source - 1); one without polls that destination offset, answered with one
// byte, source - 1. Offsets count from the router's first destination. The
// router answers only polls: a change made on another panel is seen on the
// next poll.
#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace simple {

constexpr std::uint8_t kRouteBit = 0x80;
constexpr std::uint8_t kNoSource = 0xFF;

class SimpleRouter final : public RouterProtocol {
  public:
    SimpleRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int, int) override { return {}; }

    Bytes tallyMessage(int dest) override { return {answerByte(dest)}; }

    // "No source", which a tally can never be here.
    Bytes malformedFrame(std::mt19937&) override { return {kNoSource}; }

  private:
    std::uint8_t answerByte(int dest) const {
        return static_cast<std::uint8_t>(table_.source(dest, 0) - 1);
    }

    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (routeDest_ != 0) return takeSource(byte);
        const int dest = table_.firstDest() + (byte & ~kRouteBit);
        if (!table_.hasDest(dest)) return reject("destination out of range", {byte});
        if (byte & kRouteBit) {
            routeDest_ = dest;
            routeByte_ = byte;
            return;
        }
        events_.polled(dest, kNoLevel);
        answer.push_back(answerByte(dest));
    }

    void takeSource(std::uint8_t byte) {
        const int dest = routeDest_, source = byte + 1;
        routeDest_ = 0;
        if (byte == kNoSource || !table_.hasSource(source))
            return reject("source out of range", {routeByte_, byte});
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
    }

    void reject(std::string_view why, const Bytes& bytes) { events_.rejected(why, bytes); }

    CrosspointTable& table_;
    RouterEvents& events_;
    int routeDest_ = 0;  // a route byte came: the next byte is its source
    std::uint8_t routeByte_ = 0;
};

}  // namespace simple

std::unique_ptr<RouterProtocol> makeSimple(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<simple::SimpleRouter>(table, events);
}

}  // namespace routersim
