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
// a bad checksum is rejected with 05 and changes nothing. The answers to the
// frames of one read go out together, in one write, before anything else
// the driver sends on that line. A frame cut short
// must not cost the next one: after a bad checksum the bytes gathered are read
// again from the next STX among them, and a pause on the line ends a half
// frame.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "common/ascii.h"
#include "protocols/checksum.h"
#include "protocols/protocol.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace btsesswitch {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kAck = 0x04;
constexpr uint8_t kNack = 0x05;
constexpr uint8_t kTallyMark = 'G';
constexpr uint8_t kStartUpMark = '@';
constexpr uint32_t kRetryMs = 10000;
constexpr int32_t kLongestFrame = 256;  // STX, length, data and checksum: the buffer's size
// A half frame ends after a pause of 50 ms, or of 20 characters on a slower
// line; kTimerBtsPause looks for such pauses while a frame is being gathered.
constexpr uint32_t kPauseTickMs = 50;
constexpr uint64_t kShortestPauseMs = 50;
constexpr uint64_t kPauseChars = 20;
constexpr uint64_t kBitsPerChar = 11;  // start, 8 data, parity and stop bits
constexpr int32_t kMaxWord = 0xFFFF;

constexpr std::array<uint8_t, 15> kInitialise{0x02, 0x0C, 0x60, 0x41, 0xFF, 0x60, 0x42, 0xFF,
                                              0x60, 0x44, 0xFF, 0xFF, 0x22, 0x47, 0xA8};
constexpr std::array<uint8_t, 6> kConnectRequest{0x02, 0x03, 0x3F, 0x07, 0x47, 0x70};

// The pause that ends a half frame on a line of this speed.
uint64_t pauseMs(uint32_t speed) {
    if (speed == 0) return kShortestPauseMs;
    return std::max(kShortestPauseMs, kPauseChars * kBitsPerChar * 1000 / speed);
}

int32_t word(const uint8_t* at) {
    return at[0] << 8 | at[1];
}

// The debug log's picture of a message: 16 bytes a line between rules.
void hexDump(ProtocolContext& ctx, const uint8_t* bytes, size_t count) {
    const std::string rule(58, '-');
    ctx.debugLog("%s", rule.c_str());
    for (size_t first = 0; first < count; first += 16) {
        const size_t end = std::min(first + 16, count);
        std::string line =
            format("Bytes %02x-%02x : ", static_cast<unsigned>(first), static_cast<unsigned>(end));
        for (size_t i = first; i < end; ++i) line += format("%02x ", bytes[i]);
        std::transform(line.begin() + 8, line.end(), line.begin() + 8,
                       [](char c) { return asciiUpper(c); });
        ctx.debugLog("%s", line.c_str());
    }
    ctx.debugLog("%s", rule.c_str());
}

class BtsEsSwitch : public ProtocolModule {
  public:
    void start(ProtocolContext& ctx) override { initialise(ctx); }

    void timer(ProtocolContext& ctx, int timerId) override {
        if (timerId == kTimerBtsPause) {
            endPausedHalfFrames(ctx);
            return;
        }
        if (!replied_) {
            initialise(ctx);
            return;
        }
        ctx.stopTimer(kTimerBtsRetry);
    }

    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, int64_t{kMaxWord} + 1)) return *no;
        if (auto no = outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxWord))
            return *no;
        const int32_t s = source - 1, d = dest - minDest;
        if (!connected_) {
            for (int each : ctx.slotsUsing(kBtsEsSwitch))
                send(ctx, each, kConnectRequest.data(), kConnectRequest.size());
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
        if (ctx.debugging()) hexDump(ctx, msg.data(), msg.size());
        return send(ctx, slot, msg.data(), msg.size());
    }

    // Bytes outside a frame are acknowledgements, rejections or nothing
    // known; a frame is gathered per slot until its length is reached. Every
    // byte clears the unanswered count.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        takeByte(ctx, slot, byte, Origin::kLine);
        ctx.answered(slot);
    }

    // The bytes of one read came at one moment: the answers to their frames
    // go out in one write. An answer is owed to the router, not asked of
    // it: it leaves the unanswered count where the bytes put it.
    void endOfInput(ProtocolContext& ctx, int slot) override {
        lastByteMs_[static_cast<size_t>(slot)] = ctx.nowMs();
        flushReplies(ctx, slot);
        ctx.answered(slot);
        watchHalfFrames(ctx);
    }

  private:
    // The router says nothing when a route changes nothing, so the driver
    // reports the unchanged tally itself.
    static void reportUnchangedRoute(ProtocolContext& ctx, int32_t source, int32_t dest) {
        if (ctx.tally(dest) != source) return;
        ctx.reportUnchangedTally(dest);
        ctx.tellExternalDriver(dest, ctx.tally(dest));
    }

    void initialise(ProtocolContext& ctx) {
        inFrame_.fill(false);
        replied_ = connected_ = false;
        const std::vector<int> slots = ctx.slotsUsing(kBtsEsSwitch);
        for (int slot : slots) send(ctx, slot, kInitialise.data(), kInitialise.size());
        if (slots.empty()) return;
        ctx.startTimer(kTimerBtsRetry, kRetryMs);
    }

    // Anything the driver sends on a line goes after the answers it owes there.
    EncodeOutcome send(ProtocolContext& ctx, int slot, const uint8_t* bytes, size_t count) {
        flushReplies(ctx, slot);
        return ctx.transmit(slot, bytes, count);
    }

    void flushReplies(ProtocolContext& ctx, int slot) {
        std::vector<uint8_t>& owed = replies_[static_cast<size_t>(slot)];
        if (owed.empty()) return;
        ctx.transmit(slot, owed.data(), owed.size());
        owed.clear();
    }

    // kLine: the byte has just come from the line. kAgain: it is read again
    // after a frame that turned out false; such a frame is not answered.
    enum class Origin { kLine, kAgain };

    // Bytes read again count only from an STX on: those between two frame
    // starts were data of the false frame, not single bytes.
    void takeByte(ProtocolContext& ctx, int slot, uint8_t byte, Origin origin) {
        if (inFrame_[static_cast<size_t>(slot)])
            takeFrameByte(ctx, slot, byte, origin);
        else if (origin == Origin::kLine || byte == kStx)
            takeSingleByte(ctx, slot, byte);
    }

    void takeSingleByte(ProtocolContext& ctx, int slot, uint8_t byte) {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        switch (byte) {
            case kStx:
                inFrame_[static_cast<size_t>(slot)] = true;
                rx.bytes.fill(0);
                rx.bytes[0] = kStx;
                rx.pos = 1;
                break;
            case kAck:
                ctx.heard(slot);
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
    void takeFrameByte(ProtocolContext& ctx, int slot, uint8_t byte, Origin origin) {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        bool& inFrame = inFrame_[static_cast<size_t>(slot)];
        if (rx.pos < 1 || rx.pos >= kLongestFrame) {
            inFrame = false;
            rx.pos = 0;
            return;
        }
        if (rx.pos == 1 && byte + 3 > kLongestFrame) {
            ctx.debugLog("BTSESSWITCH: frame length %d does not fit, frame dropped", byte);
            inFrame = false;
            rx.pos = 0;
            return;
        }
        rx.bytes[static_cast<size_t>(rx.pos++)] = byte;
        const int32_t length = rx.pos;
        if (length != rx.bytes[1] + 3) return;
        inFrame = false;
        rx.pos = 0;
        std::vector<uint8_t>& owed = replies_[static_cast<size_t>(slot)];
        if (sum8(&rx.bytes[1], static_cast<size_t>(length) - 1) == 0) {
            owed.push_back(kAck);
            parse(ctx, slot, rx.bytes.data());
            return;
        }
        if (origin == Origin::kLine) {
            owed.push_back(kNack);
            ctx.badFrame(slot);
        }
        readAgainFromNextStx(ctx, slot, length);
    }

    // A frame that failed was perhaps a cut one with the start of the next
    // frame glued on: the bytes gathered after its STX are read again from
    // the next STX among them. Each pass reads fewer bytes, so it ends.
    void readAgainFromNextStx(ProtocolContext& ctx, int slot, int32_t gatheredCount) {
        const uint8_t* gathered = rx_[static_cast<size_t>(slot)].bytes.data();
        const uint8_t* end = gathered + gatheredCount;
        const uint8_t* next = std::find(gathered + 1, end, kStx);
        if (next == end) return;
        ctx.debugLog("BTSESSWITCH: looking for a frame again from byte %d",
                     static_cast<int>(next - gathered));
        std::array<uint8_t, kLongestFrame> again{};
        const auto count = static_cast<size_t>(end - next);
        std::copy(next, end, again.begin());
        for (size_t i = 0; i < count; ++i) takeByte(ctx, slot, again[i], Origin::kAgain);
    }

    // A pause on the line ends a half frame: the router sent no more of it.
    // Bytes already waiting are taken first, so that a late tick never cuts
    // a frame whose rest has come.
    void endPausedHalfFrames(ProtocolContext& ctx) {
        for (int slot : ctx.slotsUsing(kBtsEsSwitch)) {
            const auto at = static_cast<size_t>(slot);
            if (!inFrame_[at]) continue;
            ctx.receiveWaiting(slot);
            const uint64_t gap = pauseMs(ctx.slot(slot).speed);
            while (inFrame_[at] && ctx.nowMs() - lastByteMs_[at] >= gap) endHalfFrame(ctx, slot);
            flushReplies(ctx, slot);
        }
        watchHalfFrames(ctx);
    }

    void endHalfFrame(ProtocolContext& ctx, int slot) {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        const int32_t gatheredCount = rx.pos;
        ctx.debugLog("BTSESSWITCH: frame cut short by a pause on the line, dropped");
        inFrame_[static_cast<size_t>(slot)] = false;
        rx.pos = 0;
        ctx.badFrame(slot);
        readAgainFromNextStx(ctx, slot, gatheredCount);
    }

    // The pause timer runs while any slot holds a half frame.
    void watchHalfFrames(ProtocolContext& ctx) {
        const bool waiting = std::find(inFrame_.begin(), inFrame_.end(), true) != inFrame_.end();
        if (waiting == pauseTimerOn_) return;
        if (waiting)
            ctx.startTimer(kTimerBtsPause, kPauseTickMs);
        else
            ctx.stopTimer(kTimerBtsPause);
        pauseTimerOn_ = waiting;
    }

    void parse(ProtocolContext& ctx, int slot, const uint8_t* m) {
        if (m[2] == kStartUpMark) {
            ctx.debugLog(
                "Start-up message (STUR) received, re-initialising with device for revertive "
                "updates...");
            initialise(ctx);
            return;
        }
        if (m[4] != kTallyMark) {
            ctx.badFrame(slot);
            return;
        }
        walkEntries(ctx, m, ctx.slot(slot).minDest);
        replied_ = true;
    }

    // Entries lie within the frame's data (indices 2 .. L+1); the walk ends
    // at the first one that does not begin with 'G' or does not fit.
    static void walkEntries(ProtocolContext& ctx, const uint8_t* m, int32_t minDest) {
        const int32_t length = m[1], dataEnd = length + 2;
        const bool everyEntry = ctx.settings().revertiveMode != kDriverMode;
        for (int32_t at = 4; at < length;) {
            if (m[at] != kTallyMark || at + 7 > dataEnd) return;
            const int32_t count = word(&m[at + 5]);
            if (count > 0 && at + 9 > dataEnd) return;
            const int32_t dest = word(&m[at + 3]) + minDest;
            const int32_t source = count > 0 ? word(&m[at + 7]) + 1 : 0;
            ctx.storeTally(dest, source,
                           {.reportUnchanged = everyEntry, .tellExternalDriver = true});
            at += 7 + 2 * count;
        }
    }

    // Link state of this driver's BTSESSWITCH router.
    std::array<bool, kPortSlots + 1> inFrame_{};
    SlotBuffers rx_{};                                          // the frame each slot is gathering
    std::array<uint64_t, kPortSlots + 1> lastByteMs_{};         // when each slot's last byte came
    std::array<std::vector<uint8_t>, kPortSlots + 1> replies_;  // owed on each line
    bool pauseTimerOn_ = false;
    bool replied_ = false;
    bool connected_ = false;
};

}  // namespace btsesswitch

std::unique_ptr<ProtocolModule> makeBtsEsSwitch() {
    using namespace btsesswitch;
    return std::make_unique<BtsEsSwitch>();
}

}  // namespace kora
