// SIMPLE (protocol 3): single bytes. The high bit tells a route from a poll;
// the router answers a poll with one byte naming the source.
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
// One command at a time per line (answered_commands.h): the answer is waited
// for up to kAnswerWaitMs on the event loop's timer, never on the driver's
// thread, and taken for the destination just polled; bytes that come when
// no poll waits (a late answer, noise) are dropped.
#include <array>
#include <optional>

#include "protocols/answered_commands.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace simple {

constexpr uint8_t kRoute = 1;
constexpr uint8_t kPoll = 2;
constexpr uint8_t kRouteBit = 0x80;
constexpr int kNoSource = 0xFF;
constexpr int32_t kMaxDestOffset = 0x7F;
constexpr int32_t kMaxSource = 0xFF;  // goes out as 0xFE
constexpr uint32_t kAnswerWaitMs = 40;

// The destination's offset from MinDest takes 7 bits.
std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
    return outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxDestOffset);
}

// Source s goes out as s - 1; source 0 as the wire's "no source".
uint8_t sourceByte(int32_t source) {
    return static_cast<uint8_t>(source == 0 ? kNoSource : source - 1);
}

class Simple : public AnsweredCommandModule {
  public:
    Simple() : AnsweredCommandModule(kTimerSimpleAnswer, kAnswerWaitMs) {}

    // The route, then the poll that reads its tally back.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 0, kMaxSource)) return *no;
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
    // A route's outcome is its own write's; the poll after it goes out whatever that was.
    Sent send(ProtocolContext& ctx, int slot, const LineCommand& c) override {
        const auto d = static_cast<uint8_t>(c.dest - ctx.slot(slot).minDest);
        Sent sent{EncodeOutcome::sent(), 1, 1, true};
        if (c.kind == kRoute) {
            const std::array<uint8_t, 2> msg{static_cast<uint8_t>(kRouteBit | d),
                                             sourceByte(c.source)};
            sent.outcome = ctx.transmit(slot, msg.data(), msg.size());
            sent.bytes += msg.size();
        }
        EncodeOutcome polled = ctx.transmit(slot, &d, 1);
        sent.asked = polled.wentOut();
        if (c.kind == kPoll) sent.outcome = std::move(polled);
        return sent;
    }

    // The answer goes straight into the tally table, whatever RevertiveDelay
    // is. "No source" keeps the line alive but counts a comm event.
    void answered(ProtocolContext& ctx, int slot, const LineCommand& c,
                  const uint8_t* answer) override {
        ctx.heard(slot);
        int32_t source = -1;
        if (answer[0] != kNoSource) {
            ctx.answered(slot);
            source = answer[0] + 1;
        } else {
            ctx.refused(slot);
        }
        ctx.storeTally(c.dest, source, {.delayed = false});
    }

    // Nothing came: the device's errors are cleared.
    void notAnswered(ProtocolContext& ctx, int slot, const LineCommand&, int) override {
        ctx.clearLineErrors(slot);
    }
};

}  // namespace simple

std::unique_ptr<ProtocolModule> makeSimple() {
    using namespace simple;
    return std::make_unique<Simple>();
}

}  // namespace kora
