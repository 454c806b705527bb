// PROBEL from the router's side. Binary messages: 0xFF, a command byte,
// 7-bit data bytes and a 7-bit checksum. The driver sends interrogate (0x01)
// and connect (0x02); the router answers an interrogate with tally (0x03)
// and a connect with connected (0x04), and sends connected by itself when a
// crosspoint changes through another panel. On the wire the destination is
// the offset from the router's first destination, the source is source - 1.
#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace probel {

constexpr std::uint8_t kStart = 0xFF;
constexpr std::uint8_t kInterrogate = 0x01;
constexpr std::uint8_t kConnect = 0x02;
constexpr std::uint8_t kTally = 0x03;
constexpr std::uint8_t kConnected = 0x04;
constexpr std::size_t kInterrogateLength = 5;
constexpr std::size_t kConnectLength = 6;

// Sum of the bytes after the start byte, negated, 7 bits kept.
std::uint8_t checksum(std::span<const std::uint8_t> body) {
    unsigned sum = 0;
    for (std::uint8_t byte : body) sum += byte;
    return static_cast<std::uint8_t>((256 - sum % 256) % 128);
}

Bytes message(std::uint8_t command, int destOffset, int sourceOffset) {
    const auto multiplier =
        static_cast<std::uint8_t>(((destOffset / 128) % 8) << 4 | ((sourceOffset / 128) % 8));
    Bytes bytes{kStart, command, multiplier, static_cast<std::uint8_t>(destOffset % 128),
                static_cast<std::uint8_t>(sourceOffset % 128)};
    bytes.push_back(checksum(std::span(bytes).subspan(1)));
    return bytes;
}

std::size_t expectedLength(std::uint8_t command) {
    if (command == kInterrogate) return kInterrogateLength;
    if (command == kConnect) return kConnectLength;
    return 0;
}

class ProbelRouter final : public RouterProtocol {
  public:
    ProbelRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int dest, int /*level*/) override { return stateMessage(kConnected, dest); }

    Bytes tallyMessage(int dest) override { return stateMessage(kTally, dest); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const int dest = table_.firstDest() + static_cast<int>(rng() % table_.dests());
        Bytes bytes = stateMessage(kTally, dest);
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
            case 0:  // checksum off by one
                bytes.back() = static_cast<std::uint8_t>((bytes.back() + 1) % 128);
                break;
            case 1:  // cut short; the next start byte abandons it
                bytes.resize(4);
                break;
            default:  // a command no one defined
                bytes[1] = 0x7E;
                bytes.back() = checksum(std::span(bytes).subspan(1, 4));
                break;
        }
        return bytes;
    }

  private:
    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (byte == kStart) {
            if (frame_.size() > 1) reject("incomplete message");
            frame_.assign(1, byte);
            return;
        }
        if (frame_.empty()) return;  // noise between messages
        frame_.push_back(byte);
        if (frame_.size() == 2 && expectedLength(byte) == 0) {
            reject("unknown command");
            frame_.clear();
        } else if (frame_.size() == expectedLength(frame_[1])) {
            handleMessage(answer);
            frame_.clear();
        }
    }

    void handleMessage(Bytes& answer) {
        const std::span<const std::uint8_t> body = std::span(frame_).subspan(1, frame_.size() - 2);
        if (checksum(body) != frame_.back()) return reject("bad checksum");
        for (std::uint8_t byte : body) {
            if (byte > 0x7F) return reject("data byte above 0x7F");
        }
        const std::uint8_t multiplier = frame_[2];
        const int dest = table_.firstDest() + ((multiplier >> 4) & 7) * 128 + frame_[3];
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (frame_[1] == kInterrogate) {
            events_.polled(dest, kNoLevel);
            append(answer, stateMessage(kTally, dest));
            return;
        }
        const int source = (multiplier & 7) * 128 + frame_[4] + 1;
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        append(answer, stateMessage(kConnected, dest));
    }

    Bytes stateMessage(std::uint8_t command, int dest) const {
        return message(command, dest - table_.firstDest(), table_.source(dest, 0) - 1);
    }

    static void append(Bytes& to, const Bytes& more) {
        to.insert(to.end(), more.begin(), more.end());
    }

    void reject(std::string_view why) { events_.rejected(why, frame_); }

    CrosspointTable& table_;
    RouterEvents& events_;
    Bytes frame_;  // from its start byte on; empty between messages
};

}  // namespace probel

std::unique_ptr<RouterProtocol> makeProbel(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<probel::ProbelRouter>(table, events);
}

}  // namespace routersim
