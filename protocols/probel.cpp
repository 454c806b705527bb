// PROBEL (protocol 2): binary messages that start with 0xFF, then a command
// byte, 7-bit data bytes and a 7-bit checksum. Numbers on the wire are 0-based
// offsets: the destination from the port slot's MinDest, the source from 1.
// With IndexMapping 1, numbers go through the index mapping both ways.
//
//     interrogate  FF 01 M D K
//     connect      FF 02 M D S K
//     tally        FF 03 M D S K   (from the router)
//     connected    FF 04 M D S K   (from the router)
//
// M carries bits 7..9 of the destination offset in bits 4..6 and those of the
// source offset in bits 0..2; D and S the low 7 bits; K the 7-bit checksum.
// Offsets are 0..1023; a number outside that (or one the mapping does not
// know) is refused, never wrapped.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "protocols/checksum.h"
#include "protocols/protocol.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace probel {

constexpr uint8_t kStart = 0xFF;
constexpr uint8_t kInterrogate = 0x01;
constexpr uint8_t kConnect = 0x02;
constexpr uint8_t kTally = 0x03;
constexpr uint8_t kConnected = 0x04;
constexpr int32_t kRxLimit = 256;  // bytes of one message the slot's buffer takes

constexpr int32_t kMaxOffset = 1023;  // ten bits: three in M, seven in D or S

// Bits 4..6 carry the destination's multiple of 128, bits 0..2 the source's.
uint8_t multiplier(int32_t d, int32_t s) {
    return static_cast<uint8_t>((((d >> 7) & 7) << 4) | ((s >> 7) & 7));
}
uint8_t low7(int32_t n) {
    return static_cast<uint8_t>(n & 0x7F);
}

// Over the command byte through the last data byte: the sum's two's complement, 7 bits.
uint8_t checksum(const uint8_t* bytes, size_t count) {
    return negatedSum8(bytes, count) & 0x7F;
}

// The mapping gives a number below 1 for one it does not know.
bool mapped(int32_t real) {
    return real >= 1;
}

// Offsets outside 0..1023 would wrap onto another crosspoint: a source 0 (a
// park source of 0) would connect source 1024, a destination below MinDest
// one at the top of the range.
std::optional<EncodeOutcome> outsideOffsets(const char* prefix, int32_t realSource,
                                            int32_t realDest, int32_t minDest) {
    const std::string source = std::string(prefix) + "source";
    const std::string dest = std::string(prefix) + "destination";
    if (auto no = outsideWire(source.c_str(), realSource, 1, kMaxOffset + 1)) return no;
    return outsideWire(dest.c_str(), realDest, minDest, int64_t{minDest} + kMaxOffset);
}

EncodeOutcome sendConnect(ProtocolContext& ctx, int32_t source, int32_t dest) {
    const int slot = ctx.slotOfDest(dest);
    if (slot == 0) return noPortSlot();
    const char* prefix = "";
    if (ctx.mapsNumbers()) {
        const int32_t realSource = ctx.realSource(source), realDest = ctx.realDest(dest);
        ctx.mappedRouteTrace(realSource, realDest);
        if (!mapped(realSource))
            return EncodeOutcome::refused(format("source %d is not mapped", source));
        if (!mapped(realDest))
            return EncodeOutcome::refused(format("destination %d is not mapped", dest));
        source = realSource;
        dest = realDest;
        prefix = "real ";
    }
    const int32_t minDest = ctx.slot(slot).minDest;
    if (auto no = outsideOffsets(prefix, source, dest, minDest)) return *no;
    const int32_t d = dest - minDest, s = source - 1;
    std::array<uint8_t, 6> msg{kStart, kConnect, multiplier(d, s), low7(d), low7(s), 0};
    msg[5] = checksum(&msg[1], 4);
    return ctx.transmit(slot, msg.data(), msg.size());
}

// A destination the mapping does not know is not polled: its offset would
// name some other router destination, whose tally would come back under a
// wrong number.
EncodeOutcome sendInterrogate(ProtocolContext& ctx, int32_t dest) {
    const int slot = ctx.slotOfDest(dest);
    if (slot == 0) return noPortSlot();
    const int32_t realDest = ctx.realDest(dest);
    if (!mapped(realDest))
        return EncodeOutcome::refused(format("destination %d is not mapped", dest));
    const int32_t minDest = ctx.slot(slot).minDest;
    if (auto no = outsideWire("destination", realDest, minDest, int64_t{minDest} + kMaxOffset))
        return *no;
    const int32_t d = realDest - minDest;
    std::array<uint8_t, 5> msg{kStart, kInterrogate, multiplier(d, 0), low7(d), 0};
    msg[4] = checksum(&msg[1], 3);
    return ctx.transmit(slot, msg.data(), msg.size());
}

int32_t expectedLength(uint8_t command) {
    switch (command) {
        case kInterrogate:
            return 5;
        case kConnect:
        case kTally:
        case kConnected:
            return 6;
        default:
            return 0;
    }
}

void parseMessage(ProtocolContext& ctx, int slot, const uint8_t* m) {
    const PortSlot& ps = ctx.slot(slot);
    const uint8_t command = m[1];
    const size_t last = static_cast<size_t>(expectedLength(command)) - 1;
    if (checksum(&m[1], last - 1) != m[last]) {
        ctx.badFrame(slot);
        return;
    }
    // Interrogate and connect are what this driver sends; heard on the line
    // they are another controller's (or our own echoed) and say nothing of a tally.
    if (command != kTally && command != kConnected) return;
    const int32_t dest = ((m[2] >> 4) & 7) * 128 + m[3] + 1 + (ps.minDest - 1);
    const int32_t source = (m[2] & 7) * 128 + m[4] + 1;
    ctx.tallyUpdate(ctx.koraDest(dest), ctx.koraSource(source));
}

class Probel : public ProtocolModule {
  public:
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        return sendConnect(ctx, source, dest);
    }
    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        return sendInterrogate(ctx, dest);
    }

    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        receiveBytes(ctx, slot, std::span<const uint8_t>(&byte, 1));
    }

    // Only a message that began with 0xFF is complete; bytes before the first
    // one are kept but never parsed. Every byte answers the transmissions so
    // far: the read does once, and again after anything that may have sent.
    void receiveBytes(ProtocolContext& ctx, int slot, std::span<const uint8_t> bytes) override {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        size_t at = 0;
        while (at < bytes.size()) {
            ctx.answered(slot);
            if (bytes[at] == kStart) {
                rx.bytes[0] = kStart;
                rx.pos = 1;
                ctx.heard(slot);
                ++at;
                continue;
            }
            const auto next =
                std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), kStart);
            const auto runEnd = static_cast<size_t>(next - bytes.begin());
            at = gather(ctx, slot, rx, bytes.subspan(at, runEnd - at)) + at;
        }
    }

  private:
    // Stores a run of bytes without a start byte, up to the buffer's limit,
    // and parses the message they complete. How many of them it used: all,
    // or those up to the end of the message it parsed.
    static size_t gather(ProtocolContext& ctx, int slot, ReceiveBuffer& rx,
                         std::span<const uint8_t> run) {
        if (rx.pos < 0 || rx.pos >= kRxLimit) return run.size();
        const int32_t before = rx.pos;
        const auto room = static_cast<size_t>(kRxLimit - before);
        // The length is known once the command byte is in.
        const uint8_t command = before >= 2 ? rx.bytes[1] : run[0];
        const int32_t complete = before >= 1 && rx.bytes[0] == kStart ? expectedLength(command) : 0;
        size_t take = std::min(run.size(), room);
        const bool completes = complete > before && complete - before <= static_cast<int32_t>(take);
        if (completes) take = static_cast<size_t>(complete - before);
        std::copy_n(run.begin(), take, rx.bytes.begin() + before);
        rx.pos = before + static_cast<int32_t>(take);
        if (completes) parseMessage(ctx, slot, rx.bytes.data());
        return completes ? take : run.size();
    }

    SlotBuffers rx_{};  // the message each slot is gathering
};

}  // namespace probel

std::unique_ptr<ProtocolModule> makeProbel() {
    using namespace probel;
    return std::make_unique<Probel>();
}

}  // namespace kora
