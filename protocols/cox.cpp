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
#include <optional>

#include "core/driver.h"
#include "protocols/checksum.h"
#include "protocols/own_replies.h"
#include "protocols/protocol.h"

namespace kora {

namespace {

constexpr uint8_t kRoute = 0x01;
constexpr uint8_t kPoll = 0x02;
constexpr int kAccepted = 0x04;
constexpr int kAnswerWaitMs = 100;

constexpr int32_t kMaxByte = 0xFF;

// The destination's offset from MinDest takes one byte.
std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
    return outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxByte);
}

class Cox : public ProtocolModule {
  public:
    ProtocolTraits traits() const override { return {.readsOwnReplies = true}; }

    // A route the router answers with anything but "accepted" did not
    // happen: it is refused, with the router's answer as the reason. One it
    // does not answer at all may have, and counts as sent.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, kMaxByte + 1)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        std::array<uint8_t, 4> msg{kRoute, static_cast<uint8_t>(source - 1),
                                   static_cast<uint8_t>(dest - minDest), 0};
        msg[3] = negatedSum8(msg.data(), 3);
        discardWaiting(ctx, slot);
        EncodeOutcome outcome = ctx.transmit(slot, msg.data(), msg.size());
        const int answer = ctx.readByte(slot, kAnswerWaitMs);
        if (answer < 0) {
            ctx.clearLineErrors(slot);
            return outcome;
        }
        ctx.debugLog("Byte = %02x", answer);
        // An accepted route stands as the tally (with RevertiveDelay, in the
        // delayed table); a refusal only counts.
        if (answer == kAccepted) {
            ctx.tallyUpdate(dest, source);
        } else {
            ++ctx.slot(slot).commEventCount;
            outcome = EncodeOutcome::refused(formatText("the router answered %02x", answer));
        }
        discardWaiting(ctx, slot);
        ctx.clearLineErrors(slot);
        return outcome;
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = destOutside(minDest, dest)) return *no;
        std::array<uint8_t, 3> msg{kPoll, static_cast<uint8_t>(dest - minDest), 0};
        msg[2] = negatedSum8(msg.data(), 2);
        discardWaiting(ctx, slot);
        EncodeOutcome outcome = ctx.transmit(slot, msg.data(), msg.size());
        const int s = ctx.readByte(slot, kAnswerWaitMs);
        if (s < 0) {
            ctx.clearLineErrors(slot);
            return outcome;
        }
        // Any answer shows the router is there.
        ctx.slot(slot).unanswered = 0;
        ctx.commRestore(slot);
        const int v = ctx.readByte(slot, kAnswerWaitMs);
        if (v < 0) return outcome;
        if (((256 - v) & 0xFF) == s)
            ctx.tallyUpdate(dest, s + 1);
        else
            ++ctx.slot(slot).commEventCount;
        discardWaiting(ctx, slot);
        return outcome;
    }
};

}  // namespace

std::unique_ptr<ProtocolModule> makeCox() {
    return std::make_unique<Cox>();
}

}  // namespace kora
