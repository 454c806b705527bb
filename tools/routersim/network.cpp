// NETWORK from the router's side. Messages of 2 and 3 bytes; the first has its
// top bit set and names the type and level, the others are 7-bit data.
//
//     route  <type + level> <dest offset> <source - 1>     from the driver
//     query  <0xC0 + level> 0x00                           from the driver
//     tally  <type + level> <dest offset> <source - 1>     to the driver
//
// Type 0xA0 is a video router, 0x90 an audio one. The router answers a query
// with a tally for every destination of the level and a route with the tally
// of its destination, and reports a change made on another panel at once. It
// speaks the type it was last routed with (video until then); every level
// shows the one crosspoint table.
#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace network {

constexpr std::uint8_t kVideo = 0xA0;
constexpr std::uint8_t kAudio = 0x90;
constexpr std::uint8_t kQuery = 0xC0;

bool isRoute(std::uint8_t first) {
    return (first & 0xF0) == kVideo || (first & 0xF0) == kAudio;
}

class NetworkRouter final : public RouterProtocol {
  public:
    NetworkRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int dest, int /*level*/) override { return tallyMessage(dest); }

    Bytes tallyMessage(int dest) override {
        return {static_cast<std::uint8_t>(type_ + level_),
                static_cast<std::uint8_t>((dest - table_.firstDest()) & 0x7F),
                static_cast<std::uint8_t>((table_.source(dest, 0) - 1) & 0x7F)};
    }

    Bytes malformedFrame(std::mt19937& rng) override {
        const int dest = table_.firstDest() + static_cast<int>(rng() % table_.dests());
        Bytes bytes = tallyMessage(dest);
        if (rng() % 2 == 0)
            bytes.resize(2);  // cut short: the next first byte abandons it
        else
            bytes[0] = static_cast<std::uint8_t>(0xB0 + level_);  // a type no one defined
        return bytes;
    }

  private:
    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (byte & 0x80) {
            if (frame_.size() > 1) reject("incomplete message");
            frame_.assign(1, byte);
            return;
        }
        if (frame_.empty()) return;  // noise between messages
        frame_.push_back(byte);
        const std::uint8_t first = frame_[0];
        if ((first & 0xF0) == kQuery && frame_.size() == 2) {
            answerQuery(first & 0x0F, answer);
            frame_.clear();
        } else if (isRoute(first) && frame_.size() == 3) {
            route(answer);
            frame_.clear();
        } else if (!isRoute(first) && (first & 0xF0) != kQuery) {
            reject("unknown message type");
            frame_.clear();
        }
    }

    void answerQuery(int level, Bytes& answer) {
        level_ = static_cast<std::uint8_t>(level);
        events_.polled(table_.firstDest(), kNoLevel);
        for (int dest = table_.firstDest(); dest <= table_.lastDest(); ++dest)
            append(answer, tallyMessage(dest));
    }

    void route(Bytes& answer) {
        type_ = frame_[0] & 0xF0;
        level_ = frame_[0] & 0x0F;
        const int dest = table_.firstDest() + frame_[1];
        const int source = frame_[2] + 1;
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        append(answer, tallyMessage(dest));
    }

    static void append(Bytes& to, const Bytes& more) {
        to.insert(to.end(), more.begin(), more.end());
    }

    void reject(std::string_view why) { events_.rejected(why, frame_); }

    CrosspointTable& table_;
    RouterEvents& events_;
    Bytes frame_;  // from its first byte on; empty between messages
    std::uint8_t type_ = kVideo;
    std::uint8_t level_ = 0;
};

}  // namespace network

std::unique_ptr<RouterProtocol> makeNetwork(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<network::NetworkRouter>(table, events);
}

}  // namespace routersim
