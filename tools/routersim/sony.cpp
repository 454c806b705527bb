// SONY from the router's side. Frames: STX, a length byte L, L data bytes and
// a checksum K that makes the bytes after STX add up to 0 modulo 256.
//     connect          02 06 31 A 01 22 S D K    (from the driver; no answer)
//     status request   02 05 31 A 01 62 D K      (from the driver)
//     status reply     02 06 31 A 01 72 S D K    (the answer)
// A is the router address (1 here); D counts from 1 at the router's first
// destination, S is the source itself, both 7 bits. A change made on another
// panel is seen on the next status request.
#include <algorithm>

#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace sony {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kPrefix = 0x31;
constexpr std::uint8_t kAddress = 0x01;
constexpr std::uint8_t kGroup = 0x01;
constexpr std::uint8_t kConnect = 0x22;
constexpr std::uint8_t kStatusRequest = 0x62;
constexpr std::uint8_t kStatusReply = 0x72;
constexpr std::size_t kMaxLength = 14;  // data bytes of the longest frame taken

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t byte : bytes) sum += byte;
    return static_cast<std::uint8_t>(-sum & 0xFF);
}

Bytes frame(Bytes data) {
    // Sized up front: an insert after a two-byte start trips GCC 12's
    // array-bounds check in Release builds.
    Bytes bytes(data.size() + 2);
    bytes[0] = kStx;
    bytes[1] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    bytes.push_back(checksum(std::span(bytes).subspan(1)));
    return bytes;
}

class SonyRouter final : public RouterProtocol {
  public:
    SonyRouter(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int, int) override { return {}; }

    Bytes tallyMessage(int dest) override { return statusReply(dest); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const int dest = table_.firstDest() + static_cast<int>(rng() % table_.dests());
        Bytes bytes = statusReply(dest);
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
            case 0:  // checksum off by one
                bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1);
                break;
            case 1:  // a reply of a kind no one defined
                bytes[5] = 0x73;
                bytes.back() = checksum(std::span(bytes).subspan(1, bytes.size() - 2));
                break;
            default:  // one data byte short, its checksum right
                bytes = frame({kPrefix, kAddress, kGroup, kStatusReply, 0x01});
                break;
        }
        return bytes;
    }

  private:
    Bytes statusReply(int dest) const {
        return frame({kPrefix, kAddress, kGroup, kStatusReply,
                      static_cast<std::uint8_t>(table_.source(dest, 0)),
                      static_cast<std::uint8_t>(dest - table_.firstDest() + 1)});
    }

    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (frame_.empty()) {
            if (byte == kStx) frame_.push_back(byte);
            return;  // noise between frames
        }
        frame_.push_back(byte);
        if (frame_.size() == 2 && byte > kMaxLength) return reject("bad length");
        if (frame_.size() == static_cast<std::size_t>(frame_[1]) + 3) {
            handleFrame(answer);
            frame_.clear();
        }
    }

    void handleFrame(Bytes& answer) {
        const auto body = std::span(frame_).subspan(1);
        if (checksum(body.first(body.size() - 1)) != frame_.back()) return reject("bad checksum");
        if (frame_[1] < 5 || frame_[2] != kPrefix || frame_[4] != kGroup)
            return reject("unknown frame");
        if (frame_[3] != kAddress) return reject("wrong address");
        if (frame_[5] == kStatusRequest && frame_[1] == 5) return status(frame_[6], answer);
        if (frame_[5] == kConnect && frame_[1] == 6) return connect(frame_[6], frame_[7]);
        reject("unknown command");
    }

    void status(std::uint8_t wireDest, Bytes& answer) {
        const int dest = table_.firstDest() + wireDest - 1;
        if (wireDest == 0 || !table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(dest, kNoLevel);
        const Bytes reply = statusReply(dest);
        answer.insert(answer.end(), reply.begin(), reply.end());
    }

    void connect(std::uint8_t source, std::uint8_t wireDest) {
        const int dest = table_.firstDest() + wireDest - 1;
        if (wireDest == 0 || !table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
    }

    void reject(std::string_view why) {
        events_.rejected(why, frame_);
        frame_.clear();
    }

    CrosspointTable& table_;
    RouterEvents& events_;
    Bytes frame_;  // from its STX on; empty between frames
};

}  // namespace sony

std::unique_ptr<RouterProtocol> makeSony(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<sony::SonyRouter>(table, events);
}

}  // namespace routersim
