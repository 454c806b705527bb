// VISTEK from the router's side. Lines of ASCII that begin with '.' and end
// with CR. The driver routes all levels with ".SZ<dest>,<source>" and
// interrogates with ".IZ<dest>,-"; the router answers on the video level:
// ".SV<dest>,<source>" for a route, ".AV<dest>,<source>" for an interrogate
// and for a change made elsewhere. It says ".E" now and then and wants ".A"
// back; an acknowledgement from the driver is taken without an answer.
// Numbers are the control system's own, in decimal.
#include <string>

#include "tools/routersim/dot_lines.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace vistek {

class VistekRouter final : public DotLineRouter {
  public:
    using DotLineRouter::DotLineRouter;

    // A change made elsewhere is announced (".E", wanting ".A") and then told.
    Bytes changeReport(int dest, int) override { return toBytes(".E\r" + tally('A', dest)); }

    Bytes tallyMessage(int dest) override { return toBytes(tally('A', dest)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const std::string first = std::to_string(table_.firstDest());
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0:  // a destination the router does not have
                return toBytes(".AV" + std::to_string(table_.lastDest() + 1 + rng() % 1000) +
                               ",1\r");
            case 1:  // another level
                return toBytes(".AA" + first + ",1\r");
            case 2:  // no source
                return toBytes(".AV" + first + ",\r");
            case 3:  // letters where the numbers go
                return toBytes(".AVx,y\r");
            default:  // no numbers at all
                return toBytes(".AV\r");
        }
    }

  private:
    void handleMessage(std::string_view text, Bytes& answer) override {
        if (text == "A") return;  // the driver's acknowledgement
        if (takeText(text, "SZ")) return handleRoute(text, answer);
        if (takeText(text, "IZ")) return handleInterrogate(text, answer);
        reject("unknown message");
    }

    void handleRoute(std::string_view text, Bytes& answer) {
        long dest = 0, source = 0;
        if (!takeNumber(text, dest) || !takeText(text, ",") || !takeNumber(text, source) ||
            !text.empty()) {
            return reject("malformed route");
        }
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        const int d = static_cast<int>(dest);
        for (int level = 0; level < table_.levels(); ++level)
            table_.connect(d, static_cast<int>(source), level);
        events_.routed(d, static_cast<int>(source), kNoLevel);
        append(answer, tally('S', d));
    }

    void handleInterrogate(std::string_view text, Bytes& answer) {
        long dest = 0;
        if (!takeNumber(text, dest) || !takeText(text, ",-") || !text.empty()) {
            return reject("malformed interrogate");
        }
        if (!table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(static_cast<int>(dest), kNoLevel);
        append(answer, tally('A', static_cast<int>(dest)));
    }

    // The video level's crosspoint of dest, as a message of the given type.
    std::string tally(char type, int dest) const {
        return std::string(".") + type + "V" + std::to_string(dest) + "," +
               std::to_string(table_.source(dest, 0)) + "\r";
    }
};

}  // namespace vistek

std::unique_ptr<RouterProtocol> makeVistek(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<vistek::VistekRouter>(table, events);
}

}  // namespace routersim
