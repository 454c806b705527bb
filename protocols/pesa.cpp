// PESA (protocol 15): ASCII lines with fixed-width decimal fields. Commands
// end with a two-character checksum, CR and LF; the router's replies are lines
// ending with LF. Destinations travel as 1-based offsets within the port
// slot's range, sources as the source number itself. Every route is followed
// by a query of its destination, so the router tells the new tally.
//
//     route   "H%03d%03d" <checksum> "\r\n"   (dest - MinDest + 1, source)
//     query   "Y%03d" <checksum> "\r\n"       (dest - MinDest + 1)
//     tally   "%03d%02d%03d" [<checksum>] [CR] LF   (from the router: dest
//             offset, a field not used, source; the checksum is not tested)
//
// Checksum: the low 8 bits v of the sum of the text before it, written as
// '0' + v / 16 and '0' + v % 16 (so 10..15 are ':' .. '?').
#include <string>

#include "protocols/checksum.h"
#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace pesa {

constexpr uint8_t kLineFeed = 0x0A;
// A line is everything up to LF; one longer than 256 bytes is dropped whole.
constexpr LineRules kFraming{0, kLineFeed, false, 256};
constexpr std::string_view kEnd = "\r\n";
constexpr int32_t kFieldMax = 999;  // three decimal digits
constexpr char kDigitBase = '0';

std::string checksum(std::string_view text) {
    const uint8_t v = sum8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return {static_cast<char>(kDigitBase + v / 16), static_cast<char>(kDigitBase + v % 16)};
}

// A tally line: its three fields. Whatever follows them (the checksum some
// routers add, CR) is not looked at: received checksums are not tested.
struct Tally {
    int32_t destOffset = 0, unused = 0, source = 0;
};

std::optional<Tally> readTally(std::string_view line) {
    const std::optional<int32_t> d = decimalField(line, 0, 3), u = decimalField(line, 3, 2),
                                 s = decimalField(line, 5, 3);
    if (!d || !u || !s) return std::nullopt;
    return Tally{*d, *u, *s};
}

class Pesa : public ProtocolModule {
  public:
    // The route, then the query that brings its tally back.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, kFieldMax)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        EncodeOutcome outcome = send(ctx, slot, format("H%03d%03d", dest - minDest + 1, source));
        poll(ctx, dest);
        return outcome;
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = destOutside(minDest, dest)) return *no;
        return send(ctx, slot, format("Y%03d", dest - minDest + 1));
    }

    // Every byte is a good reception.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        ctx.heard(slot);
        const LineStep step = gatherLine(rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (step.line) parseLine(ctx, slot, *step.line);
        ctx.answered(slot);
    }

  private:
    // The destination travels as 1..999 counted from MinDest.
    static std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
        return outsideWire("destination", dest, minDest, int64_t{minDest} + kFieldMax - 1);
    }

    static EncodeOutcome send(ProtocolContext& ctx, int slot, const std::string& text) {
        const std::string command = text + checksum(text);
        ctx.debugLog("%s", command.c_str());
        return ctx.transmitText(slot, command + std::string(kEnd));
    }

    // Lines that are not tallies (echoes, other messages) are ignored; so is
    // offset 0, which names no destination of the slot.
    static void parseLine(ProtocolContext& ctx, int slot, std::string_view line) {
        const std::optional<Tally> t = readTally(line);
        if (!t) return;
        ctx.debugLog("Revertive %d %d %d", t->destOffset, t->unused, t->source);
        if (t->destOffset < 1) return;
        ctx.tallyUpdate(t->destOffset - 1 + ctx.slot(slot).minDest, t->source);
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace pesa

std::unique_ptr<ProtocolModule> makePesa() {
    using namespace pesa;
    return std::make_unique<Pesa>();
}

}  // namespace kora
