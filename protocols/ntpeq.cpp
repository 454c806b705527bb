// NTPEQ (protocol 6): ASCII lines from '.' to CR, for equipment that names its
// outputs in groups of five: group g = (d - 1) / 5 + 1 and position letter
// 'G'..'K' for position (d - 1) % 5 + 1. A query asks for a whole group; the
// answer may carry the five sources of a group in one line. Numbers are the
// control-system numbers in decimal, both ways.
//
//     route         ".Z<letter>%d,%d\r"   (group, source)
//     query         ".ZM%d,-\r"           (group)
//     single reply  ".q<letter>%d,%d\r"   (group, source; from the router)
//     group reply   ".qM%d,%d,%d,%d,%d,%d,%d\r"
//                   (group, the sources of positions 1..5, one value not used)
#include <array>
#include <span>

#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace ntpeq {

constexpr int32_t kGroupSize = 5;
constexpr char kFirstLetter = 'G';  // position 1; 'K' is position 5
constexpr char kWholeGroup = 'M';
constexpr char kReply = 'q';
// A '.' always starts a new message; a frame longer than 256 bytes is dropped.
constexpr LineRules kFraming{'.', kCr, false, 256};

int32_t groupOf(int32_t dest) {
    return (dest - 1) / kGroupSize + 1;
}
char letterOf(int32_t dest) {
    return static_cast<char>(kFirstLetter + (dest - 1) % kGroupSize);
}

// The destination at position p (1..5) of group g, in the numbering the
// commands use; 0 when the group names none of the driver's destinations.
int32_t destOf(int32_t group, int32_t position) {
    const int64_t dest = int64_t{kGroupSize} * (int64_t{group} - 1) + position;
    return dest >= 1 && dest <= kMaxDest ? static_cast<int32_t>(dest) : 0;
}

class Ntpeq : public ProtocolModule {
  public:
    // Numbers go out in decimal, whatever their size; a group needs a destination from 1 on.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        if (auto no = outsideWire("destination", dest, 1, kMaxDest)) return *no;
        const std::string text = format(".Z%c%d,%d%c", letterOf(dest), groupOf(dest), source, kCr);
        ctx.debugLog("%.*s", static_cast<int>(text.size() - 1), text.c_str());
        return ctx.transmitText(ctx.slotOfDest(dest), text);
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        if (auto no = outsideWire("destination", dest, 1, kMaxDest)) return *no;
        return ctx.transmitText(ctx.slotOfDest(dest), format(".ZM%d,-%c", groupOf(dest), kCr));
    }

    // Any CR is a good reception; a frame, taken or dropped, answers the
    // transmissions so far.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        const LineStep step = gatherLine(rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (!step.ended) return;
        ctx.heard(slot);
        if (step.line) parseFrame(ctx, *step.line);
        if (step.line || step.dropped) ctx.answered(slot);
    }

  private:
    static void parseFrame(ProtocolContext& ctx, std::string_view frame) {
        ctx.debugLog("%.*s", static_cast<int>(frame.size() - 1), frame.data());
        if (frame.size() < 3 || frame[1] != kReply) return;
        const char kind = frame[2];
        if (kind == kWholeGroup)
            parseGroup(ctx, frame);
        else if (kind >= kFirstLetter && kind < kFirstLetter + kGroupSize)
            parseSingle(ctx, frame, kind - kFirstLetter + 1);
    }

    static void parseSingle(ProtocolContext& ctx, std::string_view frame, int32_t position) {
        int32_t group = 0, source = 0;
        if (!numberPair(frame, 3, group, source)) {
            ctx.debugLog("NTPEQ: malformed reply ignored");
            return;
        }
        ctx.tallyUpdate(destOf(group, position), source);
    }

    // The five tallies of a group are stored, then the changed ones are
    // reported in one range (unchanged ones inside it again with them).
    static void parseGroup(ProtocolContext& ctx, std::string_view frame) {
        std::array<int32_t, 1 + kGroupSize> values{};  // group, then five sources
        if (!numberList(frame, 3, values)) {
            ctx.debugLog("NTPEQ: malformed group reply ignored");
            return;
        }
        int32_t lowest = 0, highest = 0;
        for (int32_t position = 1; position <= kGroupSize; ++position) {
            const int32_t dest = destOf(values[0], position);
            const int32_t source = values[static_cast<size_t>(position)];
            ctx.debugLog("Tally > iDest=%d iSource=%d", dest, source);
            if (!storesChange(ctx, dest, source)) continue;
            if (lowest == 0) lowest = dest;
            highest = dest;
        }
        if (lowest != 0) ctx.reportTallies(lowest, highest);
    }

    // True when the tally of dest changed now (never with RevertiveDelay:
    // the delay timer reports the delayed table later).
    static bool storesChange(ProtocolContext& ctx, int32_t dest, int32_t source) {
        if (!ctx.device().destValid(dest)) return false;
        const int32_t before = ctx.tally(dest);
        ctx.storeTally(dest, source, {.report = false});
        return ctx.tally(dest) != before;
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace ntpeq

std::unique_ptr<ProtocolModule> makeNtpeq() {
    using namespace ntpeq;
    return std::make_unique<Ntpeq>();
}

}  // namespace kora
