// ADRIENNE (protocol 14): a device with a single output. Whatever destination
// a route names, it selects the source of that one output, and every reply
// and every route updates the tally of destination 1.
//
//     route   02 A1 A2 S S     (the source byte twice)
//     poll    02 A1 A2 05
//     reply   S xx 31          (from the device)
//
// A1 A2: AdrienneAddress as two decimal digits; S: source + 0x2F, so sources
// 0..208 fit the byte and larger ones are refused.
#include <array>

#include "protocols/protocol.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace adrienne {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEnquire = 0x05;
constexpr uint8_t kReplyMark = '1';
constexpr int32_t kSourceBias = 0x2F;
constexpr int32_t kMaxSource = 0xFF - kSourceBias;
constexpr int32_t kReplyWindow = 4;  // bytes gathered before starting again
constexpr int32_t kTheOutput = 1;    // the destination every tally belongs to
constexpr std::string_view kAddressKey = "AdrienneAddress";

// The two address bytes: the address's tens and units digits.
std::string addressOf(const ProtocolContext& ctx) {
    return ctx.settings().options.text(kAddressKey, "00");
}

// The first bytes of a reply are forgotten: the next byte lands at index 0.
void restart(ReceiveBuffer& rx) {
    rx.bytes[0] = rx.bytes[1] = rx.bytes[2] = 0;
    rx.pos = 0;
}

class Adrienne : public ProtocolModule {
  public:
    // The device takes the route as given: the tally follows at once (unless
    // the line is failed or the write failed) and is reported even when it
    // did not change.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        if (auto no = outsideWire("source", source, 0, kMaxSource)) return *no;
        const auto s = static_cast<uint8_t>(source + kSourceBias);
        const std::string address = addressOf(ctx);
        const std::array<uint8_t, 5> msg{kStx, static_cast<uint8_t>(address[0]),
                                         static_cast<uint8_t>(address[1]), s, s};
        EncodeOutcome outcome = ctx.transmit(slot, msg.data(), msg.size());
        if (outcome.wentOut() && ctx.slot(slot).commFailed == 0)
            ctx.storeTally(kTheOutput, source, {.delayed = false, .reportUnchanged = true});
        return outcome;
    }

    // Every destination of the slot asks the same question.
    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const std::string address = addressOf(ctx);
        const std::array<uint8_t, 4> msg{kStx, static_cast<uint8_t>(address[0]),
                                         static_cast<uint8_t>(address[1]), kEnquire};
        return ctx.transmit(ctx.slotOfDest(dest), msg.data(), msg.size());
    }

    // A reply is three bytes whose third is '1'; after four bytes without
    // one the gathering starts again. Any byte is a sign of life.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        if (rx.pos < 0 || rx.pos >= kReplyWindow) restart(rx);
        rx.bytes[static_cast<size_t>(rx.pos++)] = byte;
        if (rx.bytes[2] == kReplyMark) {
            ctx.heard(slot);
            ctx.tallyUpdate(kTheOutput, rx.bytes[0] - kSourceBias);
            restart(rx);
        }
        ctx.answered(slot);
    }

  private:
    SlotBuffers rx_{};  // the reply each slot is gathering
};

}  // namespace adrienne

std::unique_ptr<ProtocolModule> makeAdrienne() {
    using namespace adrienne;
    return std::make_unique<Adrienne>();
}

// The address 0..99 as its two digits; one out of range gives "00".
void readAdrienneOptions(ProfileSection& vxr, ProtocolOptions& options) {
    using namespace adrienne;
    const int32_t address = vxr.number(kAddressKey, "-1", outside(0, 99), "0", 0);
    options.setText(kAddressKey, format("%02d", address));
}

}  // namespace kora
