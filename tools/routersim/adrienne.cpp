// ADRIENNE from the router's side: a device with one output. Messages from
// the driver start with STX and a two-digit station address:
//     route  02 A1 A2 S S      (the source byte twice)
//     poll   02 A1 A2 05
// and the device answers a poll with S 00 '1'. The source byte is
// source + 0x2F. A route is not answered; the device takes it silently, and
// a change made on another panel is seen on the next poll.
#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace adrienne {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEnquire = 0x05;
constexpr std::uint8_t kReplyMark = '1';
constexpr int kSourceBias = 0x2F;
constexpr std::size_t kPollLength = 4;
constexpr std::size_t kRouteLength = 5;

bool isDigit(std::uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

class AdrienneRouter final : public RouterProtocol {
  public:
    AdrienneRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int, int) override { return {}; }

    Bytes tallyMessage(int) override { return reply(); }

    // A reply whose third byte is not the mark.
    Bytes malformedFrame(std::mt19937& rng) override {
        Bytes bytes = reply();
        bytes[2] = static_cast<std::uint8_t>('2' + rng() % 8);
        return bytes;
    }

  private:
    Bytes reply() const {
        return {static_cast<std::uint8_t>(table_.source(table_.firstDest(), 0) + kSourceBias), 0x00,
                kReplyMark};
    }

    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (frame_.empty()) {
            if (byte == kStx) frame_.push_back(byte);
            return;  // noise between messages
        }
        frame_.push_back(byte);
        if (frame_.size() <= 3 && !isDigit(byte)) return reject("bad address");
        if (frame_.size() == kPollLength && byte == kEnquire) {
            events_.polled(table_.firstDest(), kNoLevel);
            const Bytes r = reply();
            answer.insert(answer.end(), r.begin(), r.end());
            frame_.clear();
        } else if (frame_.size() == kRouteLength) {
            takeRoute();
        }
    }

    void takeRoute() {
        if (frame_[3] != frame_[4]) return reject("source bytes differ");
        const int source = frame_[3] - kSourceBias;
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(table_.firstDest(), source, 0);
        events_.routed(table_.firstDest(), source, kNoLevel);
        frame_.clear();
    }

    void reject(std::string_view why) {
        events_.rejected(why, frame_);
        frame_.clear();
    }

    CrosspointTable& table_;
    RouterEvents& events_;
    Bytes frame_;  // from its STX on; empty between messages
};

}  // namespace adrienne

std::unique_ptr<RouterProtocol> makeAdrienne(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<adrienne::AdrienneRouter>(table, events);
}

}  // namespace routersim
