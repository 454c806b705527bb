// COX from the router's side. Commands end in a checksum that makes all
// their bytes add up to 0 modulo 256:
//     route  01 (source - 1) (dest offset) K    answered 04 (accepted) or 05
//     poll   02 (dest offset) K                 answered S V, S = source - 1, S + V = 0 mod 256
// The destination offset counts from the router's first destination. The
// router answers only what it is asked: a change made on another panel is
// seen on the next poll.
#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace cox {

constexpr std::uint8_t kRoute = 0x01;
constexpr std::uint8_t kPoll = 0x02;
constexpr std::uint8_t kAccepted = 0x04;
constexpr std::uint8_t kRefused = 0x05;
constexpr std::size_t kRouteLength = 4;
constexpr std::size_t kPollLength = 3;

std::uint8_t sum(std::span<const std::uint8_t> bytes) {
    unsigned total = 0;
    for (std::uint8_t byte : bytes) total += byte;
    return static_cast<std::uint8_t>(total);
}

class CoxRouter final : public RouterProtocol {
  public:
    CoxRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int, int) override { return {}; }

    Bytes tallyMessage(int dest) override { return pollAnswer(dest); }

    // A poll answer whose check byte does not match.
    Bytes malformedFrame(std::mt19937& rng) override {
        Bytes bytes = pollAnswer(table_.firstDest() + static_cast<int>(rng() % table_.dests()));
        bytes[1] = static_cast<std::uint8_t>(bytes[1] + 1);
        return bytes;
    }

  private:
    Bytes pollAnswer(int dest) const {
        const auto s = static_cast<std::uint8_t>(table_.source(dest, 0) - 1);
        return {s, static_cast<std::uint8_t>(-s & 0xFF)};
    }

    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (frame_.empty() && byte != kRoute && byte != kPoll) {
            frame_.push_back(byte);
            return reject("unknown command");
        }
        frame_.push_back(byte);
        const std::size_t length = frame_[0] == kRoute ? kRouteLength : kPollLength;
        if (frame_.size() < length) return;
        if (sum(frame_) != 0) return reject("bad checksum");
        if (frame_[0] == kRoute)
            route(answer);
        else
            poll(answer);
        frame_.clear();
    }

    void route(Bytes& answer) {
        const int source = frame_[1] + 1, dest = table_.firstDest() + frame_[2];
        if (!table_.hasDest(dest) || !table_.hasSource(source)) {
            answer.push_back(kRefused);
            return reject("out of range");
        }
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        answer.push_back(kAccepted);
    }

    void poll(Bytes& answer) {
        const int dest = table_.firstDest() + frame_[1];
        if (!table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(dest, kNoLevel);
        const Bytes reply = pollAnswer(dest);
        answer.insert(answer.end(), reply.begin(), reply.end());
    }

    void reject(std::string_view why) {
        events_.rejected(why, frame_);
        frame_.clear();
    }

    CrosspointTable& table_;
    RouterEvents& events_;
    Bytes frame_;  // the command being gathered
};

}  // namespace cox

std::unique_ptr<RouterProtocol> makeCox(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<cox::CoxRouter>(table, events);
}

}  // namespace routersim
