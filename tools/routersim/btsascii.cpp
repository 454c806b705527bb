// BTSASCII from the router's side. ASCII lines that begin with 'Z' and end
// with CR; numbers are fixed-width decimal and 0-based (the destination from
// the router's first one, the source as source - 1). The driver routes with
// "ZS<ddd><sss>", which the router acknowledges with "ZY"; it asks with
// "ZR<ddd>" (after "ZW999" at the start of each pass, which needs no answer)
// and is answered "ZR<ddd><sss>". A route made on another panel shows on the
// next poll: this router sends nothing by itself.
#include <string>

#include "tools/routersim/text_router.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace btsascii {

class BtsAsciiRouter final : public TextRouter {
  public:
    BtsAsciiRouter(CrosspointTable& table, RouterEvents& events)
        : TextRouter(table, events, {'Z', '\r', false}) {}

    Bytes changeReport(int /*dest*/, int /*level*/) override { return {}; }

    Bytes tallyMessage(int dest) override { return textBytes(tally(dest)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const std::string dest = threeDigits(static_cast<int>(rng() % table_.dests()));
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:  // a destination that is no number
                return textBytes("ZR0A1001\r");
            case 1:  // no source
                return textBytes("ZR" + dest + "\r");
            case 2:  // a source field of four digits
                return textBytes("ZR" + dest + "0001\r");
            default:  // a sign in the source field
                return textBytes("ZR" + dest + "-01\r");
        }
    }

  private:
    void handleFrame(Bytes& answer) override {
        const char kind = frame_.size() > 1 ? frame_[1] : '\0';
        if (kind == 'S' && frame_.size() == 8) return route(answer);
        if (kind == 'R' && frame_.size() == 5) return poll(answer);
        if (frame_ == "ZW999") return;  // the start of a pass
        reject("unknown message");
    }

    void route(Bytes& answer) {
        const int d = fixedDecimal(frame_, 2, 3), s = fixedDecimal(frame_, 5, 3);
        if (d < 0 || s < 0) return reject("malformed route");
        const int dest = table_.firstDest() + d, source = s + 1;
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        appendText(answer, ("ZY\r"));
    }

    void poll(Bytes& answer) {
        const int d = fixedDecimal(frame_, 2, 3);
        if (d < 0) return reject("malformed poll");
        const int dest = table_.firstDest() + d;
        if (!table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(dest, kNoLevel);
        appendText(answer, (tally(dest)));
    }

    std::string tally(int dest) const {
        return "ZR" + threeDigits(dest - table_.firstDest()) +
               threeDigits(table_.source(dest, 0) - 1) + "\r";
    }
};

}  // namespace btsascii

std::unique_ptr<RouterProtocol> makeBtsAscii(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<btsascii::BtsAsciiRouter>(table, events);
}

}  // namespace routersim
