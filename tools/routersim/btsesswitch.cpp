// BTSESSWITCH from the router's side. Frames: 02 L <L bytes> K, where K makes
// the bytes from L on add up to 0 modulo 256; single bytes 04 / 05
// acknowledge / reject. The router acknowledges every good frame with 04 and
// rejects one with a bad checksum with 05.
//     initialise   02 0C 60 41 FF 60 42 FF 60 44 FF FF 22 47 A8
//                  answered with tally frames of every destination; from then
//                  on the router pushes each change by itself
//     connect      02 03 3F 07 47 70
//     route        02 07 42 FF FF sH sL dH dL K    (s = source - 1, d = offset)
// Tally frame: 02 L 00 00 then entries 'G' 00 00 dH dL 00 01 sH sL, then K.
// A route that changes nothing is not reported.
#include <algorithm>

#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace btsesswitch {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kAck = 0x04;
constexpr std::uint8_t kNack = 0x05;
constexpr std::uint8_t kTallyMark = 'G';
constexpr std::uint8_t kInitialiseMark = 0x60;
constexpr std::uint8_t kConnectMark = 0x3F;
constexpr std::uint8_t kRouteMark = 0x42;
constexpr int kEntriesPerFrame = 20;

std::uint8_t sum(std::span<const std::uint8_t> bytes) {
    unsigned total = 0;
    for (std::uint8_t byte : bytes) total += byte;
    return static_cast<std::uint8_t>(total);
}

Bytes frame(const Bytes& data) {
    // Sized up front: an insert after a two-byte start trips GCC 12's
    // array-bounds check in Release builds.
    Bytes bytes(data.size() + 2);
    bytes[0] = kStx;
    bytes[1] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    bytes.push_back(static_cast<std::uint8_t>(-sum(std::span(bytes).subspan(1)) & 0xFF));
    return bytes;
}

void appendWord(Bytes& to, int value) {
    to.push_back(static_cast<std::uint8_t>(value >> 8));
    to.push_back(static_cast<std::uint8_t>(value));
}

int word(const Bytes& bytes, std::size_t at) {
    return bytes[at] << 8 | bytes[at + 1];
}

class BtsEsSwitchRouter final : public RouterProtocol {
  public:
    BtsEsSwitchRouter(CrosspointTable& table, RouterEvents& events)
        : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

    Bytes changeReport(int dest, int) override {
        return initialised_ ? tallyFrame(dest, dest) : Bytes{};
    }

    Bytes tallyMessage(int dest) override { return tallyFrame(dest, dest); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const int dest = table_.firstDest() + static_cast<int>(rng() % table_.dests());
        Bytes bytes = tallyFrame(dest, dest);
        if (rng() % 2 == 0) {
            bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1);  // checksum off by one
        } else {
            bytes[4] = 'H';  // not a tally frame, checksum right
            bytes.back() = static_cast<std::uint8_t>(bytes.back() - 1);
        }
        return bytes;
    }

  private:
    Bytes tallyFrame(int first, int last) const {
        Bytes data{0x00, 0x00};
        for (int dest = first; dest <= last; ++dest) {
            data.insert(data.end(), {kTallyMark, 0x00, 0x00});
            appendWord(data, dest - table_.firstDest());
            appendWord(data, 1);
            appendWord(data, table_.source(dest, 0) - 1);
        }
        return frame(data);
    }

    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (frame_.empty()) {
            if (byte == kStx) frame_.push_back(byte);
            return;  // the driver's 04 / 05, or noise
        }
        frame_.push_back(byte);
        if (frame_.size() < 3 || frame_.size() < static_cast<std::size_t>(frame_[1]) + 3) return;
        if (sum(std::span(frame_).subspan(1)) != 0) {
            answer.push_back(kNack);
            return reject("bad checksum");
        }
        answer.push_back(kAck);
        handleFrame(answer);
        frame_.clear();
    }

    void handleFrame(Bytes& answer) {
        const std::uint8_t mark = frame_[2];
        if (mark == kInitialiseMark && frame_[1] == 0x0C) return initialise(answer);
        if (mark == kConnectMark && frame_[1] == 0x03) return;
        if (mark == kRouteMark && frame_[1] == 0x07) return route(answer);
        reject("unknown frame");
    }

    void initialise(Bytes& answer) {
        initialised_ = true;
        for (int first = table_.firstDest(); first <= table_.lastDest();
             first += kEntriesPerFrame) {
            const Bytes bytes =
                tallyFrame(first, std::min(first + kEntriesPerFrame - 1, table_.lastDest()));
            answer.insert(answer.end(), bytes.begin(), bytes.end());
        }
    }

    void route(Bytes& answer) {
        const int source = word(frame_, 5) + 1, dest = table_.firstDest() + word(frame_, 7);
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        const bool changed = table_.source(dest, 0) != source;
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        if (changed) {
            const Bytes bytes = changeReport(dest, 0);
            answer.insert(answer.end(), bytes.begin(), bytes.end());
        }
    }

    void reject(std::string_view why) {
        events_.rejected(why, frame_);
        frame_.clear();
    }

    CrosspointTable& table_;
    RouterEvents& events_;
    Bytes frame_;  // from its STX on; empty between frames
    bool initialised_ = false;
};

}  // namespace btsesswitch

std::unique_ptr<RouterProtocol> makeBtsEsSwitch(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<btsesswitch::BtsEsSwitchRouter>(table, events);
}

}  // namespace routersim
