// SIMOS: two small ASCII protocols that share their framing. Every message
// ends with CR, and only replies of exactly three characters are understood.
//
// SIMOSRTR (protocol 7), a router. Numbers in commands are decimal, one digit
// each: the source minus 1 and the destination within the slot (its first
// destination is 0). In replies each number is one character: '0'..'9' are 1
// to 10, 'A' onwards 11 onwards.
//
//     route   "R%d%d\r"   (source - 1, destination within slot)
//     poll    "I%d\r"     (destination within slot)
//     reply   "R<source><dest>\r"  or  "I<dest><source>\r"
//
// SIMOSGPI (protocol 8), a bank of switch outputs driven like a router whose
// source 1 means on and source 2 off. Destinations are the control system's
// own numbers, one decimal digit.
//
//     route   "S%d1\r" (on, source 1)  or  "S%d0\r" (off, any other source)
//     poll    "I%d\r"
//     reply   "I<dest><state>\r"  or  "S<dest><state>\r"   (state '1': on)
#include <optional>
#include <string>

#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace simos {

// Three characters and the CR; anything longer is dropped whole.
constexpr size_t kReplyLength = 4;
constexpr LineRules kFraming{0, kCr, false, kReplyLength + 1};

constexpr int32_t kGpiOn = 1;
constexpr int32_t kGpiOff = 2;

constexpr int32_t kMaxDigit = 9;

// The destination's offset from MinDest is one decimal digit.
std::optional<EncodeOutcome> destOutside(int32_t minDest, int32_t dest) {
    return outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxDigit);
}

// A reply character as a number: below '@' it counts from '0' = 1, from '@'
// on from 'A' = 11. The byte is a signed character, so 0x80 upwards falls in
// the first rule and gives no valid number.
int32_t decodeNumber(char c) {
    const int32_t code = static_cast<signed char>(c);
    return code < 0x40 ? code - 47 : code - 54;
}

// The framing both protocols share: any CR is a sign of life, and a line of
// exactly three characters goes to the parser.
class SimosFraming : public ProtocolModule {
  public:
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        const std::optional<std::string> line =
            takeLine(ctx, slot, rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (line && line->size() == kReplyLength) parse(ctx, slot, *line);
    }

  protected:
    virtual void parse(ProtocolContext& ctx, int slot, const std::string& reply) = 0;

  private:
    SlotBuffers rx_{};  // the line each slot is gathering
};

class SimosRouter : public SimosFraming {
  public:
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, kMaxDigit + 1)) return *no;
        if (auto no = destOutside(minDest, dest)) return *no;
        return ctx.transmitText(slot, format("R%d%d%c", source - 1, dest - minDest, kCr));
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = destOutside(minDest, dest)) return *no;
        return ctx.transmitText(slot, format("I%d%c", dest - minDest, kCr));
    }

  protected:
    // Reply destinations count within the slot, as in the commands; one
    // outside the slot's range, or a source outside the device, names no
    // crosspoint of this router.
    void parse(ProtocolContext& ctx, int slot, const std::string& reply) override {
        int32_t destChar = 0, sourceChar = 0;
        if (reply[0] == 'I') {
            destChar = 1;
            sourceChar = 2;
        } else if (reply[0] == 'R') {
            destChar = 2;
            sourceChar = 1;
        } else {
            ctx.badFrame(slot);
            return;
        }
        const PortSlot& ps = ctx.slot(slot);
        const int32_t dest = ps.minDest - 1 + decodeNumber(reply[static_cast<size_t>(destChar)]);
        if (dest < ps.minDest || dest > ps.maxDest) return;
        ctx.tallyUpdate(dest, decodeNumber(reply[static_cast<size_t>(sourceChar)]));
    }
};

class SimosGpi : public SimosFraming {
  public:
    // Any source but on switches off; the output is one digit.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        if (auto no = outsideWire("destination", dest, 1, kMaxDigit)) return *no;
        const char state = source == kGpiOn ? '1' : '0';
        return ctx.transmitText(ctx.slotOfDest(dest), format("S%d%c%c", dest, state, kCr));
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        if (auto no = outsideWire("destination", dest, 1, kMaxDigit)) return *no;
        return ctx.transmitText(ctx.slotOfDest(dest), format("I%d%c", dest, kCr));
    }

  protected:
    // Any state digit but 1 is off.
    void parse(ProtocolContext& ctx, int slot, const std::string& reply) override {
        if (reply[0] != 'I' && reply[0] != 'S') {
            ctx.badFrame(slot);
            return;
        }
        const std::optional<int32_t> dest = decimalField(reply, 1, 1);
        if (!dest) return;
        ctx.tallyUpdate(*dest, reply[2] == '1' ? kGpiOn : kGpiOff);
    }
};

}  // namespace simos

std::unique_ptr<ProtocolModule> makeSimosRouter() {
    using namespace simos;
    return std::make_unique<SimosRouter>();
}

std::unique_ptr<ProtocolModule> makeSimosGpi() {
    using namespace simos;
    return std::make_unique<SimosGpi>();
}

}  // namespace kora
