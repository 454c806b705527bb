// COX (protocol 4): 3- and 4-byte binary commands ending in a checksum; the
// router answers each at once with one or two bytes, which the driver reads
// itself right after sending (the port gives no notification).
//
//     route         01 (source - 1) (dest - MinDest) K
//     poll          02 (dest - MinDest) K
//     route answer  04 = accepted, any other byte = not accepted
//     poll answer   S V    S = source - 1, (S + V) mod 256 = 0
//
// K: the two's complement of the 8-bit sum of the bytes before it. Numbers
// take one byte each; a route or poll whose numbers do not fit is refused.
//
// The first byte of an answer is waited for up to kAnswerWaitMs: an answer
// read later would belong to the next command. Bytes still waiting before a
// command or after its answer are discarded.
#include <array>

#include "protocols/checksum.h"
#include "protocols/own_replies.h"
#include "protocols/protocol.h"

namespace kora {

namespace {

constexpr uint8_t kRoute = 0x01;
constexpr uint8_t kPoll = 0x02;
constexpr int kAccepted = 0x04;
constexpr int kAnswerWaitMs = 100;

bool fitsByte(int32_t n) {
    return n >= 0 && n <= 0xFF;
}

class Cox : public ProtocolModule {
  public:
    ProtocolTraits traits() const override { return {.readsOwnReplies = true}; }

    void route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return;
        const int32_t s = source - 1, d = dest - ctx.slot(slot).minDest;
        if (!fitsByte(s) || !fitsByte(d)) {
            ctx.debugLog("COX: route %d to %d does not fit the wire, not sent", source, dest);
            return;
        }
        std::array<uint8_t, 4> msg{kRoute, static_cast<uint8_t>(s), static_cast<uint8_t>(d), 0};
        msg[3] = negatedSum8(msg.data(), 3);
        discardWaiting(ctx, slot);
        ctx.transmit(slot, msg.data(), msg.size());
        const int answer = ctx.readByte(slot, kAnswerWaitMs);
        if (answer < 0) {
            ctx.clearLineErrors(slot);
            return;
        }
        ctx.debugLog("Byte = %02x", answer);
        // An accepted route stands as the tally (with RevertiveDelay, in the
        // delayed table); a refusal only counts.
        if (answer == kAccepted)
            ctx.tallyUpdate(dest, source);
        else
            ++ctx.slot(slot).commEventCount;
        discardWaiting(ctx, slot);
        ctx.clearLineErrors(slot);
    }

    void poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return;
        const int32_t d = dest - ctx.slot(slot).minDest;
        if (!fitsByte(d)) {
            ctx.debugLog("COX: destination %d does not fit the wire, not polled", dest);
            return;
        }
        std::array<uint8_t, 3> msg{kPoll, static_cast<uint8_t>(d), 0};
        msg[2] = negatedSum8(msg.data(), 2);
        discardWaiting(ctx, slot);
        ctx.transmit(slot, msg.data(), msg.size());
        const int s = ctx.readByte(slot, kAnswerWaitMs);
        if (s < 0) {
            ctx.clearLineErrors(slot);
            return;
        }
        // Any answer shows the router is there.
        ctx.slot(slot).unanswered = 0;
        ctx.commRestore(slot);
        const int v = ctx.readByte(slot, kAnswerWaitMs);
        if (v < 0) return;
        if (((256 - v) & 0xFF) == s)
            ctx.tallyUpdate(dest, s + 1);
        else
            ++ctx.slot(slot).commEventCount;
        discardWaiting(ctx, slot);
    }
};

}  // namespace

std::unique_ptr<ProtocolModule> makeCox() {
    return std::make_unique<Cox>();
}

}  // namespace kora
