// SIMPLE (protocol 3): single bytes. The high bit tells a route from a poll;
// the router answers a poll with one byte naming the source, which the
// driver reads itself right after sending (the port gives no notification).
//
//     route   (0x80 | d) (source - 1)      then the poll of the same destination
//     poll    d
//     answer  source - 1, or 0xFF: no source
//
// d = destination - MinDest takes 7 bits (0..127); sources 1..255 go out as
// 0x00..0xFE. A route or poll whose numbers do not fit is refused: 0xFF would
// say "no source" and a d above 127 would read as a route byte.
//
// The answer is waited for up to kAnswerWaitMs, so that it is taken for the
// destination just polled; bytes waiting before a poll (a late answer, noise)
// are discarded first.
#include <array>

#include "protocols/own_replies.h"
#include "protocols/protocol.h"

namespace kora {

namespace {

constexpr uint8_t kRouteBit = 0x80;
constexpr int kNoSource = 0xFF;
constexpr int32_t kMaxDestOffset = 0x7F;
constexpr int32_t kMaxSourceByte = 0xFE;
constexpr int kAnswerWaitMs = 40;

bool fits(int32_t n, int32_t most) {
    return n >= 0 && n <= most;
}

class Simple : public ProtocolModule {
  public:
    ProtocolTraits traits() const override { return {.readsOwnReplies = true}; }

    void route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return;
        const int32_t d = dest - ctx.slot(slot).minDest, s = source - 1;
        if (!fits(d, kMaxDestOffset) || !fits(s, kMaxSourceByte)) {
            ctx.debugLog("SIMPLE: route %d to %d does not fit the wire, not sent", source, dest);
            return;
        }
        const std::array<uint8_t, 2> msg{static_cast<uint8_t>(kRouteBit | d),
                                         static_cast<uint8_t>(s)};
        ctx.transmit(slot, msg.data(), msg.size());
        pollSlot(ctx, slot, dest, d);
    }

    void poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return;
        const int32_t d = dest - ctx.slot(slot).minDest;
        if (!fits(d, kMaxDestOffset)) {
            ctx.debugLog("SIMPLE: destination %d does not fit the wire, not polled", dest);
            return;
        }
        pollSlot(ctx, slot, dest, d);
    }

  private:
    // The answer goes straight into the tally table, whatever RevertiveDelay
    // is. "No source" keeps the line alive but counts a comm event.
    static void pollSlot(ProtocolContext& ctx, int slot, int32_t dest, int32_t d) {
        discardWaiting(ctx, slot);
        const auto msg = static_cast<uint8_t>(d);
        ctx.transmit(slot, &msg, 1);
        const int answer = ctx.readByte(slot, kAnswerWaitMs);
        if (answer < 0) {
            ctx.clearLineErrors(slot);
            return;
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
    }
};

}  // namespace

std::unique_ptr<ProtocolModule> makeSimple() {
    return std::make_unique<Simple>();
}

}  // namespace kora
