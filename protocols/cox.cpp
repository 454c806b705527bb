// COX (protocol 4): 3- and 4-byte binary commands ending in a checksum; the
// router answers each at once with one or two bytes.
//
//     route         01 (source - 1) (dest - MinDest) K
//     poll          02 (dest - MinDest) K
//     route answer  04 = accepted, any other byte = not accepted
//     poll answer   S V    S = source - 1, (S + V) mod 256 = 0
//
// K: the two's complement of the 8-bit sum of the bytes before it. Numbers
// take one byte each; a route or poll whose numbers do not fit is refused.
//
// One command at a time per line (answered_commands.h): each answer byte is
// waited for up to kAnswerWaitMs on the event loop's timer, never on the
// driver's thread; an answer later than that belongs to no command and is
// dropped, as are bytes beyond the answer. A route that goes out counts as
// sent, also while it waits behind another command; one the router does not
// accept counts a comm event, and its destination is polled next so that the
// tally shows what the router holds.
#include <array>
#include <optional>

#include "protocols/answered_commands.h"
#include "protocols/checksum.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace cox {

constexpr uint8_t kRoute = 0x01;
constexpr uint8_t kPoll = 0x02;
constexpr uint8_t kAccepted = 0x04;
constexpr uint32_t kAnswerWaitMs = 100;

constexpr int32_t kMaxByte = 0xFF;

// The destination's offset from MinDest takes one byte.
std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
    return outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxByte);
}

class Cox : public AnsweredCommandModule {
  public:
    Cox() : AnsweredCommandModule(kTimerCoxAnswer, kAnswerWaitMs) {}

    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, kMaxByte + 1)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        return submit(ctx, slot, {kRoute, source, dest});
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        if (auto no = destOutside(ctx.slot(slot).minDest, dest)) return *no;
        return submit(ctx, slot, {kPoll, 0, dest});
    }

  private:
    Sent send(ProtocolContext& ctx, int slot, const LineCommand& c) override {
        const auto d = static_cast<uint8_t>(c.dest - ctx.slot(slot).minDest);
        if (c.kind == kRoute) {
            std::array<uint8_t, 4> msg{kRoute, static_cast<uint8_t>(c.source - 1), d, 0};
            msg[3] = negatedSum8(msg.data(), 3);
            return asked(ctx.transmit(slot, msg.data(), msg.size()), msg.size(), 1);
        }
        std::array<uint8_t, 3> msg{kPoll, d, 0};
        msg[2] = negatedSum8(msg.data(), 2);
        return asked(ctx.transmit(slot, msg.data(), msg.size()), msg.size(), 2);
    }

    static Sent asked(EncodeOutcome outcome, size_t bytes, int answerBytes) {
        const bool wentOut = outcome.wentOut();
        return {std::move(outcome), bytes, answerBytes, wentOut};
    }

    // Any byte of a poll's answer shows the router is there.
    void answerByte(ProtocolContext& ctx, int slot, const LineCommand& c, int index,
                    uint8_t byte) override {
        if (c.kind == kRoute) {
            ctx.debugLog("Byte = %02x", byte);
        } else if (index == 0) {
            ctx.answered(slot);
            ctx.heard(slot);
        }
    }

    // An accepted route stands as the tally (with RevertiveDelay, in the
    // delayed table); a refusal or a poll answer that does not check only
    // counts (the panel field is not refreshed).
    void answered(ProtocolContext& ctx, int slot, const LineCommand& c,
                  const uint8_t* answer) override {
        if (c.kind == kRoute && answer[0] == kAccepted) {
            ctx.tallyUpdate(c.dest, c.source);
        } else if (c.kind == kRoute) {
            ctx.refused(slot);
            submitNext(ctx, slot, {kPoll, 0, c.dest});
        } else if (((256 - answer[1]) & 0xFF) == answer[0]) {
            ctx.tallyUpdate(c.dest, answer[0] + 1);
        } else {
            ctx.refused(slot);
        }
    }

    // Nothing came: the device's errors are cleared. Half a poll answer changes nothing.
    void notAnswered(ProtocolContext& ctx, int slot, const LineCommand&, int got) override {
        if (got == 0) ctx.clearLineErrors(slot);
    }
};

}  // namespace cox

std::unique_ptr<ProtocolModule> makeCox() {
    using namespace cox;
    return std::make_unique<Cox>();
}

}  // namespace kora
