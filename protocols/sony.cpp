// SONY (protocol 16): short binary frames opened by STX, then a length byte,
// the data bytes and a checksum over everything after STX.
//
//     connect          02 06 31 A 01 22 S D K
//     status request   02 05 31 A 01 62 D K
//     status reply     02 06 31 A 01 72 S D K     (from the router)
//
// A: SonyAddress; S: the source (0..127); D: the destination within the
// slot, counted from 1 at MinDest (1..127). Numbers beyond 7 bits would name
// another crosspoint, so such a route or poll is refused. K: the two's
// complement of the 8-bit sum of the bytes from the length byte on. A route
// is the connect frame followed at once by the status request.
#include <array>
#include <cctype>
#include <optional>

#include "protocols/protocol.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace sony {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kSetPrefix = 0x31;
constexpr uint8_t kCommandGroup = 0x01;
constexpr uint8_t kConnect = 0x22;
constexpr uint8_t kStatusRequest = 0x62;
constexpr uint8_t kStatusReply = 0x72;
constexpr uint8_t kReplyLength = 6;  // data bytes of a status reply
constexpr int32_t kMaxWire = 0x7F;
constexpr int32_t kFrameLimit = 16;  // the last receive position a frame may reach
constexpr std::string_view kAddressKey = "SonyAddress";

// Offsets within a status reply.
constexpr size_t kLengthAt = 1, kCommandAt = 5, kSourceAt = 6, kDestAt = 7, kChecksumAt = 8;

// The destination within the slot is 1..127, counted from MinDest.
std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
    return outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxWire - 1);
}

// The two's complement of the sum of bytes[first..last], each taken as a
// signed byte; every step is in the debug log.
uint8_t checksum(ProtocolContext& ctx, const uint8_t* bytes, size_t first, size_t last) {
    int32_t sum = 0;
    for (size_t i = first; i <= last; ++i) {
        const auto value = static_cast<int8_t>(bytes[i]);
        ctx.debugLog("Byte %d", value);
        sum += value;
    }
    const auto k = static_cast<uint8_t>(-(sum & 0xFF) & 0xFF);
    ctx.debugLog("Checksum %d", sum);
    ctx.debugLog("Checksum should be %02x %d", k, k);
    return k;
}

// A byte as the receive trace shows it; one that is not printable would cut
// or split the log line, so it is shown as '.'.
char shown(uint8_t byte) {
    return std::isprint(byte) ? static_cast<char>(byte) : '.';
}

class Sony : public ProtocolModule {
  public:
    // The connect frame, then the status request that brings its tally back.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 0, kMaxWire)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        const int32_t d = dest - minDest + 1;
        ctx.debugLog("(Sony)Router Connect %d %d", source, d);
        std::array<uint8_t, 9> frame{kStx,
                                     0x06,
                                     kSetPrefix,
                                     address(ctx),
                                     kCommandGroup,
                                     kConnect,
                                     static_cast<uint8_t>(source),
                                     static_cast<uint8_t>(d),
                                     0};
        frame[8] = checksum(ctx, frame.data(), 1, 7);
        EncodeOutcome outcome = ctx.transmit(slot, frame.data(), frame.size());
        requestStatus(ctx, slot, d);
        return outcome;
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = destOutside(minDest, dest)) return *no;
        return requestStatus(ctx, slot, dest - minDest + 1);
    }

    // A frame opens with STX and ends by its length byte; one that grows past
    // the buffer limit is dropped. Each slot gathers its own frame. Every
    // byte is a sign of life.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        bool& inFrame = inFrame_[static_cast<size_t>(slot)];
        if (rx.pos < 0 || rx.pos > kFrameLimit) rx.pos = 0;
        ctx.debugLog("(%d) - %02x '%c'", rx.pos, byte, shown(byte));
        if (!inFrame && byte == kStx) {
            openFrame(ctx, slot);
        } else {
            const int32_t end = rx.bytes[kLengthAt] + 2;
            ctx.debugLog(">>> %d %d", rx.pos, end);
            rx.bytes[static_cast<size_t>(rx.pos)] = byte;
            if (rx.pos > 2 && rx.pos == end) {
                // Bytes that no STX opened can fit the length rule by chance:
                // they are no frame.
                if (inFrame) parse(ctx, slot, rx.bytes.data());
                inFrame = false;
                rx.pos = 0;
            } else {
                ++rx.pos;
            }
        }
        if (rx.pos > kFrameLimit) {
            inFrame = false;
            rx.pos = 0;
        }
        ctx.answered(slot);
    }

  private:
    static uint8_t address(ProtocolContext& ctx) {
        return static_cast<uint8_t>(ctx.settings().options.number(kAddressKey, 1));
    }

    static EncodeOutcome requestStatus(ProtocolContext& ctx, int slot, int32_t d) {
        std::array<uint8_t, 8> frame{kStx,
                                     0x05,
                                     kSetPrefix,
                                     address(ctx),
                                     kCommandGroup,
                                     kStatusRequest,
                                     static_cast<uint8_t>(d),
                                     0};
        frame[7] = checksum(ctx, frame.data(), 1, 6);
        return ctx.transmit(slot, frame.data(), frame.size());
    }

    void openFrame(ProtocolContext& ctx, int slot) {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        inFrame_[static_cast<size_t>(slot)] = true;
        rx.bytes.fill(0);
        rx.bytes[0] = kStx;
        rx.pos = 1;
        ctx.heard(slot);
    }

    // Only a whole status reply with a good checksum names a tally; anything
    // else counts a comm event.
    static void parse(ProtocolContext& ctx, int slot, const uint8_t* m) {
        const PortSlot& ps = ctx.slot(slot);
        const uint8_t k = checksum(ctx, m, 1, 7);
        ctx.debugLog("CheckSum is %02x, %d", k, k);
        ctx.debugLog("[Port %d] Rx %02x %02x %02x %02x %02x %02x", slot, m[0], m[1], m[2], m[3],
                     m[4], m[5]);
        if (m[kLengthAt] != kReplyLength || m[kCommandAt] != kStatusReply || k != m[kChecksumAt]) {
            ctx.badFrame(slot);
            return;
        }
        ctx.debugLog("TALLY");
        storeReply(ctx, ps.minDest + m[kDestAt] - 1, m[kSourceAt]);
    }

    static void storeReply(ProtocolContext& ctx, int32_t dest, int32_t source) {
        const DeviceState& st = ctx.device();
        if (!st.destValid(dest)) return;
        ctx.debugLog("Dest valid");
        if (ctx.tally(dest) != (st.sourceValid(source) ? source : -1)) ctx.debugLog("UPDATING");
        ctx.tallyUpdate(dest, source);
    }

    std::array<bool, kPortSlots + 1> inFrame_{};
    SlotBuffers rx_{};  // the frame each slot is gathering
};

}  // namespace sony

std::unique_ptr<ProtocolModule> makeSony() {
    using namespace sony;
    return std::make_unique<Sony>();
}

void readSonyOptions(ProfileSection& vxr, ProtocolOptions& options) {
    using namespace sony;
    options.setNumber(kAddressKey, vxr.number(kAddressKey, "-1", outside(1, 128), "1", 1));
}

}  // namespace kora
