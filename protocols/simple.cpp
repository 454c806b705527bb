// SIMPLE (protocol 3): single bytes. The high bit tells a route from a poll;
// the router answers a poll with one byte naming the source, which the
// driver reads itself right after sending (the port gives no notification).
//
//     route   (0x80 | d) (source - 1)      then the poll of the same destination
//     poll    d
//     answer  source - 1, or 0xFF: no source
//
// d = destination - MinDest takes 7 bits (0..127); sources 1..255 go out as
// 0x00..0xFE, and source 0 (no source) as 0xFF. A route or poll whose numbers
// do not fit is refused: a source above 255 would wrap, and a d above 127
// would read as a route byte.
//
// The answer is waited for up to kAnswerWaitMs, so that it is taken for the
// destination just polled; bytes waiting before a poll (a late answer, noise)
// are discarded first.
#include <array>
#include <optional>

#include "protocols/own_replies.h"
#include "protocols/protocol.h"

namespace kora {

namespace {

constexpr uint8_t kRouteBit = 0x80;
constexpr int kNoSource = 0xFF;
constexpr int32_t kMaxDestOffset = 0x7F;
constexpr int32_t kMaxSource = 0xFF;  // goes out as 0xFE
constexpr int kAnswerWaitMs = 40;

// The destination's offset from MinDest takes 7 bits.
std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
    return outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxDestOffset);
}

// Source s goes out as s - 1; source 0 as the wire's "no source".
uint8_t sourceByte(int32_t source) {
    return static_cast<uint8_t>(source == 0 ? kNoSource : source - 1);
}

class Simple : public ProtocolModule {
  public:
    ProtocolTraits traits() const override { return {.readsOwnReplies = true}; }

    // The route, then the poll that reads its tally back.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 0, kMaxSource)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        const int32_t d = dest - minDest;
        const std::array<uint8_t, 2> msg{static_cast<uint8_t>(kRouteBit | d), sourceByte(source)};
        EncodeOutcome outcome = ctx.transmit(slot, msg.data(), msg.size());
        pollSlot(ctx, slot, dest, d);
        return outcome;
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = destOutside(minDest, dest)) return *no;
        return pollSlot(ctx, slot, dest, dest - minDest);
    }

  private:
    // The answer goes straight into the tally table, whatever RevertiveDelay
    // is. "No source" keeps the line alive but counts a comm event.
    static EncodeOutcome pollSlot(ProtocolContext& ctx, int slot, int32_t dest, int32_t d) {
        discardWaiting(ctx, slot);
        const auto msg = static_cast<uint8_t>(d);
        EncodeOutcome outcome = ctx.transmit(slot, &msg, 1);
        const int answer = ctx.readByte(slot, kAnswerWaitMs);
        if (answer < 0) {
            ctx.clearLineErrors(slot);
            return outcome;
        }
        ctx.commRestore(slot);
        int32_t source = -1;
        if (answer != kNoSource) {
            ctx.slot(slot).unanswered = 0;
            source = answer + 1;
        } else {
            ++ctx.slot(slot).commEventCount;
        }
        ctx.storeTally(dest, source, {.delayed = false});
        return outcome;
    }
};

}  // namespace

std::unique_ptr<ProtocolModule> makeSimple() {
    return std::make_unique<Simple>();
}

}  // namespace kora
