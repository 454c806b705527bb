// VISTEK (protocol 5): ASCII messages that begin with '.' and end with CR. A
// route sets all levels at once ('Z'), a poll interrogates one destination;
// the router's answers carry the video level ('V'), and two kinds of router
// message ("E", "P") want an acknowledgement. Destination numbers on the wire
// are the control-system numbers in decimal.
//
//     route   ".SZ%d,%d\r"   (destination, source)
//     poll    ".IZ%d,-\r"    (destination)
//     tally   ".<A|I|S|X|Z>V%d,%d\r"   (destination, source; from the router)
//     ".E\r", ".P\r"  are answered ".A\r"
#include <string>

#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace vistek {

constexpr char kVideoLevel = 'V';
// A '.' always starts a new message; a line longer than 254 bytes is dropped.
constexpr LineRules kFraming{'.', kCr, false, 254};

bool isTallyType(char type) {
    return type == 'A' || type == 'I' || type == 'S' || type == 'X' || type == 'Z';
}

bool wantsAcknowledgement(char type) {
    return type == 'E' || type == 'P';
}

class Vistek : public ProtocolModule {
  public:
    // Numbers go out in decimal, whatever their size.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const std::string command = format(".SZ%d,%d", dest, source);
        ctx.debugLog("%s", command.c_str());
        return ctx.transmitText(ctx.slotOfDest(dest), command + static_cast<char>(kCr));
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        return ctx.transmitText(ctx.slotOfDest(dest), format(".IZ%d,-%c", dest, kCr));
    }

    // Any CR is a good reception; a message, taken or dropped, answers the
    // transmissions so far. An acknowledgement awaits no answer, so it never
    // counts as unanswered.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        const std::optional<std::string> line =
            takeLine(ctx, slot, rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (!line) return;
        parse(ctx, slot, *line);
        ctx.answered(slot);
    }

  private:
    // The line starts with '.' and ends with CR; its second character decides.
    static void parse(ProtocolContext& ctx, int slot, const std::string& line) {
        const char type = line.size() > 1 ? line[1] : '\r';
        if (isTallyType(type)) {
            parseTally(ctx, line);
        } else if (wantsAcknowledgement(type)) {
            ctx.transmitText(slot, format(".A%c", kCr));
        } else {
            ctx.badFrame(slot);
        }
    }

    // Only the video level is read; both numbers must parse.
    static void parseTally(ProtocolContext& ctx, const std::string& line) {
        if (line.size() < 3 || line[2] != kVideoLevel) return;
        int32_t dest = 0, source = 0;
        if (!numberPair(line, 3, dest, source)) return;
        ctx.tallyUpdate(dest, source);
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace vistek

std::unique_ptr<ProtocolModule> makeVistek() {
    using namespace vistek;
    return std::make_unique<Vistek>();
}

}  // namespace kora
