// BTSESSWITCH (protocol 11): framed binary messages. The router pushes its
// tally changes by itself once the driver has initialised it, so there is no
// poll and the poll destination stays where it is.
//
//     frame        02 L <L bytes> K       K makes the bytes from L on add up to 0 mod 256
//     initialise   02 0C 60 41 FF 60 42 FF 60 44 FF FF 22 47 A8
//     connect      02 03 3F 07 47 70      (before the first route after each initialise)
//     route        02 07 42 FF FF sH sL dH dL K
//     04 / 05      single bytes outside frames: acknowledge / reject
//
// s = source - 1, d = destination - MinDest, 16 bits each, big-endian.
// Tally frame from the router: byte 4 is 'G' and entries follow from index 4:
// 'G', two bytes, destination offset (2), count n (2), n sources - 1 (2 each);
// only the first source counts (none: source 0). A start-up frame (byte 2 is
// '@') means the router restarted: the driver initialises it again. Until the
// router has sent a tally frame, the initialise message is repeated every 10 s
// on timer 5.
//
// Every complete frame with a good checksum is acknowledged with 04; one with
// a bad checksum is rejected with 05 and changes nothing.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "core/driver.h"
#include "protocols/checksum.h"
#include "protocols/protocol.h"

namespace kora {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kAck = 0x04;
constexpr uint8_t kNack = 0x05;
constexpr uint8_t kTallyMark = 'G';
constexpr uint8_t kStartUpMark = '@';
constexpr int kRetryTimer = 5;
constexpr uint32_t kRetryMs = 10000;
constexpr int32_t kLongestFrame = 256;  // STX, length, data and checksum: the buffer's size
constexpr int32_t kMaxWord = 0xFFFF;

constexpr std::array<uint8_t, 15> kInitialise{0x02, 0x0C, 0x60, 0x41, 0xFF, 0x60, 0x42, 0xFF,
                                              0x60, 0x44, 0xFF, 0xFF, 0x22, 0x47, 0xA8};
constexpr std::array<uint8_t, 6> kConnectRequest{0x02, 0x03, 0x3F, 0x07, 0x47, 0x70};

int32_t word(const uint8_t* at) {
    return at[0] << 8 | at[1];
}

// The debug log's picture of a message: 16 bytes a line between rules.
void hexDump(ProtocolContext& ctx, const uint8_t* bytes, size_t count) {
    const std::string rule(58, '-');
    ctx.debugLog("%s", rule.c_str());
    for (size_t first = 0; first < count; first += 16) {
        const size_t end = std::min(first + 16, count);
        std::string line = formatText("Bytes %02x-%02x : ", static_cast<unsigned>(first),
                                      static_cast<unsigned>(end));
        for (size_t i = first; i < end; ++i) line += formatText("%02x ", bytes[i]);
        std::transform(line.begin() + 8, line.end(), line.begin() + 8,
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        ctx.debugLog("%s", line.c_str());
    }
    ctx.debugLog("%s", rule.c_str());
}

class BtsEsSwitch : public ProtocolModule {
  public:
    ProtocolTraits traits() const override {
        return {.advancesPollDest = false, .ownTimer = kRetryTimer};
    }

    void start(ProtocolContext& ctx) override { initialise(ctx); }

    void timer(ProtocolContext& ctx, int) override {
        if (!replied_) {
            initialise(ctx);
            return;
        }
        ctx.stopTimer(kRetryTimer);
    }

    void route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return;
        const int32_t s = source - 1, d = dest - ctx.slot(slot).minDest;
        if (s < 0 || s > kMaxWord || d > kMaxWord) {
            ctx.debugLog("BTSESSWITCH: route %d to %d does not fit the wire, not sent", source,
                         dest);
            return;
        }
        if (!connected_) {
            for (int each : ctx.slotsUsing(kBtsEsSwitch))
                ctx.transmit(each, kConnectRequest.data(), kConnectRequest.size());
            connected_ = true;
        }
        reportUnchangedRoute(ctx, source, dest);
        std::array<uint8_t, 10> msg{kStx,
                                    0x07,
                                    0x42,
                                    0xFF,
                                    0xFF,
                                    static_cast<uint8_t>(s >> 8),
                                    static_cast<uint8_t>(s),
                                    static_cast<uint8_t>(d >> 8),
                                    static_cast<uint8_t>(d),
                                    0};
        msg[9] = negatedSum8(&msg[1], 8);
        hexDump(ctx, msg.data(), msg.size());
        ctx.transmit(slot, msg.data(), msg.size());
    }

    // Bytes outside a frame are acknowledgements, rejections or nothing
    // known; a frame is gathered per slot until its length is reached. Every
    // byte clears the unanswered count.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        PortSlot& ps = ctx.slot(slot);
        if (!inFrame_[static_cast<size_t>(slot)])
            takeSingleByte(ctx, slot, byte);
        else
            takeFrameByte(ctx, slot, byte);
        ps.unanswered = 0;
    }

  private:
    // The router says nothing when a route changes nothing, so the driver
    // reports the unchanged tally itself.
    static void reportUnchangedRoute(ProtocolContext& ctx, int32_t source, int32_t dest) {
        DestTable& tally = ctx.tallies();
        if (tally[dest] != source) return;
        if (ctx.settings().revertiveDelay != 0) {
            ctx.delayedTallies()[dest] = tally[dest];
            tally[dest] = 0;
        } else {
            ctx.reportTallies(dest, dest);
        }
        ctx.tellExternalDriver(dest, tally[dest]);
    }

    void initialise(ProtocolContext& ctx) {
        inFrame_.fill(false);
        replied_ = connected_ = false;
        const std::vector<int> slots = ctx.slotsUsing(kBtsEsSwitch);
        for (int slot : slots) ctx.transmit(slot, kInitialise.data(), kInitialise.size());
        if (slots.empty()) return;
        ctx.startTimer(kRetryTimer, kRetryMs);
    }

    void takeSingleByte(ProtocolContext& ctx, int slot, uint8_t byte) {
        PortSlot& ps = ctx.slot(slot);
        switch (byte) {
            case kStx:
                inFrame_[static_cast<size_t>(slot)] = true;
                ps.rxBuffer.fill(0);
                ps.rxBuffer[0] = kStx;
                ps.rxPos = 1;
                break;
            case kAck:
                ctx.commRestore(slot);
                break;
            case kNack:
                ctx.debugLog("NACK");
                break;
            default:
                ctx.debugLog("Unknown primary response %02x", byte);
                break;
        }
    }

    // A length that cannot fit the buffer ends the frame at once: its bytes
    // are then read as bytes outside a frame until the next STX.
    void takeFrameByte(ProtocolContext& ctx, int slot, uint8_t byte) {
        PortSlot& ps = ctx.slot(slot);
        bool& inFrame = inFrame_[static_cast<size_t>(slot)];
        if (ps.rxPos < 1 || ps.rxPos >= kLongestFrame) {
            inFrame = false;
            return;
        }
        if (ps.rxPos == 1 && byte + 3 > kLongestFrame) {
            ctx.debugLog("BTSESSWITCH: frame length %d does not fit, frame dropped", byte);
            inFrame = false;
            return;
        }
        ps.rxBuffer[static_cast<size_t>(ps.rxPos++)] = byte;
        if (ps.rxPos != ps.rxBuffer[1] + 3) return;
        inFrame = false;
        ps.rxPos = 0;
        const bool good = sum8(&ps.rxBuffer[1], static_cast<size_t>(ps.rxBuffer[1]) + 2) == 0;
        const uint8_t reply = good ? kAck : kNack;
        ctx.transmit(slot, &reply, 1);
        if (good)
            parse(ctx, slot);
        else
            ctx.commEvent(slot);
    }

    void parse(ProtocolContext& ctx, int slot) {
        const PortSlot& ps = ctx.slot(slot);
        const uint8_t* m = ps.rxBuffer.data();
        if (m[2] == kStartUpMark) {
            ctx.debugLog(
                "Start-up message (STUR) received, re-initialising with device for revertive "
                "updates...");
            initialise(ctx);
            return;
        }
        if (m[4] != kTallyMark) {
            ctx.commEvent(slot);
            return;
        }
        walkEntries(ctx, ps);
        replied_ = true;
    }

    // Entries lie within the frame's data (indices 2 .. L+1); the walk ends
    // at the first one that does not begin with 'G' or does not fit.
    static void walkEntries(ProtocolContext& ctx, const PortSlot& ps) {
        const uint8_t* m = ps.rxBuffer.data();
        const int32_t length = m[1], dataEnd = length + 2;
        const bool everyEntry = ctx.settings().revertiveMode != kDriverMode;
        for (int32_t at = 4; at < length;) {
            if (m[at] != kTallyMark || at + 7 > dataEnd) return;
            const int32_t count = word(&m[at + 5]);
            if (count > 0 && at + 9 > dataEnd) return;
            const int32_t dest = word(&m[at + 3]) + ps.minDest;
            const int32_t source = count > 0 ? word(&m[at + 7]) + 1 : 0;
            ctx.storeTally(dest, source,
                           {.reportUnchanged = everyEntry, .tellExternalDriver = true});
            at += 7 + 2 * count;
        }
    }

    // Link state of this driver's BTSESSWITCH router.
    std::array<bool, kPortSlots + 1> inFrame_{};
    bool replied_ = false;
    bool connected_ = false;
};

}  // namespace

std::unique_ptr<ProtocolModule> makeBtsEsSwitch() {
    return std::make_unique<BtsEsSwitch>();
}

}  // namespace kora
