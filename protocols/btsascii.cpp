// BTSASCII (protocol 9): ASCII lines that begin with 'Z' and end with CR.
// Numbers are fixed-width decimal and 0-based: the destination as its offset
// from the port slot's MinDest, the source as source - 1.
//
//     route   "ZS%03d%03d\r"   (destination offset, source - 1)
//     prefix  "ZW999\r"        (before the poll of the slot's first destination)
//     poll    "ZR%03d\r"       (destination offset)
//     tally   "ZR%03d%3d\r"    (from the router; the source may be space-padded)
//     ack     "ZY...\r"        (from the router)
#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace btsascii {

constexpr int32_t kFieldMax = 999;  // three decimal digits
// A 'Z' always starts a new message; a frame longer than 255 bytes is dropped.
constexpr LineRules kFraming{'Z', kCr, false, 255};
constexpr char kTally = 'R';
constexpr char kAck = 'Y';

// The source field: three characters, a number right-aligned in blanks, up to
// the CR that ends the frame ("015", " 15" and "15" all read 15).
std::optional<int32_t> sourceField(std::string_view frame, size_t pos) {
    const size_t end = frame.size() - 1;  // the CR
    while (pos < end && frame[pos] == ' ') ++pos;
    if (pos >= end || end - pos > 3) return std::nullopt;
    return decimalField(frame, pos, end - pos);
}

class BtsAscii : public ProtocolModule {
  public:
    // A route to the source a destination already shows is confirmed at once.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, kFieldMax + 1)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        if (ctx.device().destValid(dest) && dest <= kMaxDest && ctx.tally(dest) == source)
            ctx.reportTallies(dest, dest);
        return ctx.transmitText(slot, format("ZS%03d%03d%c", dest - minDest, source - 1, kCr));
    }

    // Every pass over the slot's range begins with the prefix.
    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = destOutside(minDest, dest)) return *no;
        const int32_t d = dest - minDest;
        if (d == 0) ctx.transmitText(slot, format("ZW999%c", kCr));
        return ctx.transmitText(slot, format("ZR%03d%c", d, kCr));
    }

    // Any CR is a good reception; a 'Z' frame, taken or dropped, answers the
    // transmissions so far.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        const LineStep step = gatherLine(rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (!step.ended) return;
        if (step.line) parseFrame(ctx, slot, *step.line);
        if (step.line || step.dropped) ctx.answered(slot);
        ctx.heard(slot);
    }

  private:
    // The destination's offset from MinDest takes three digits.
    static std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
        return outsideWire("destination", dest, minDest, int64_t{minDest} + kFieldMax);
    }

    static void parseFrame(ProtocolContext& ctx, int slot, std::string_view frame) {
        if (frame.size() < 2) return;
        if (frame[1] == kAck) ctx.answered(slot);
        if (frame[1] != kTally) return;
        const std::optional<int32_t> d = decimalField(frame, 2, 3);
        const std::optional<int32_t> s = frame.size() > 5 ? sourceField(frame, 5) : std::nullopt;
        if (!d || !s) {
            ctx.debugLog("BTSASCII: malformed tally ignored");
            return;
        }
        ctx.tallyUpdate(*d + ctx.slot(slot).minDest, *s + 1);
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace btsascii

std::unique_ptr<ProtocolModule> makeBtsAscii() {
    using namespace btsascii;
    return std::make_unique<BtsAscii>();
}

}  // namespace kora
