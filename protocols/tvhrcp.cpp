// TVHRCP (protocol 1, also the profile word NTP): ASCII lines that begin with
// '.' and end with CR. A route is one set command per level, a poll an
// interrogate on level A; the router answers ".A" with level/destination/source
// entries. Numbers on the wire are the control-system numbers in decimal.
//
//     route   ".S<level>%d,%d\r"  (destination, source; levels 'A', 'B', ...)
//     poll    ".IA%d,-\r"         (destination)
//     reply   ".A<level>%d,%d<sep><level>%d,%d...\r"
#include <string>
#include <vector>

#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace tvhrcp {

constexpr size_t kMaxEntries = 12;  // entries of one reply that are looked at
constexpr size_t kMaxEntry = 11;    // characters of one entry
constexpr int32_t kMaxLevels = 26;  // levels are named 'A' to 'Z'
// A '.' always starts a new message; a frame longer than 254 bytes is dropped.
constexpr LineRules kFraming{'.', kCr, false, 254};

// Splits the text after ".A" into entries. Each entry runs from one character
// after the previous end mark up to the first non-digit after its ','; the
// character at the end mark is a separator, whatever it is.
std::vector<std::string> splitEntries(const std::string& frame) {
    std::vector<std::string> entries;
    size_t b = 1;
    for (;;) {
        size_t comma = b;
        while (comma < frame.size() && frame[comma] != ',' && frame[comma] != '\r') ++comma;
        if (comma >= frame.size() || frame[comma] == '\r') break;
        size_t e = comma + 1;
        while (e < frame.size() && frame[e] >= '0' && frame[e] <= '9') ++e;
        if (e >= frame.size()) break;
        entries.push_back(frame.substr(b + 1, e - b - 1));
        if (frame[e] == '\r') break;
        b = e;
    }
    return entries;
}

constexpr std::string_view kLevelsKey = "TVHRCP_Levels";

class Tvhrcp : public ProtocolModule {
  public:
    // One set command per level; a level the letters cannot name is refused.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        const int32_t levels = ctx.settings().options.number(kLevelsKey, 1);
        if (auto no = outsideWire("TVHRCP_Levels", levels, 1, kMaxLevels)) return *no;
        EncodeOutcome outcome;
        for (int32_t k = 1; k <= levels; ++k)
            outcome.then(ctx.transmitText(slot, format(".S%c%d,%d%c", 64 + k, dest, source, kCr)));
        return outcome;
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        return ctx.transmitText(ctx.slotOfDest(dest), format(".IA%d,-%c", dest, kCr));
    }

    // Any CR is a good reception; a frame, taken or dropped, answers the
    // transmissions so far.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        const std::optional<std::string> line =
            takeLine(ctx, slot, rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (line) parseFrame(ctx, slot, *line);
    }

  private:
    // Reads one entry "<letter><dest>,<source>" into a tally update. The level
    // letter plays no further part: every level updates the one tally table.
    static void parseEntry(ProtocolContext& ctx, int slot, const std::string& entry) {
        if (entry.empty() || entry[0] < 'A' || entry[0] > 'Z') return;
        int32_t dest = 0, source = 0;
        // An entry without both numbers names no tally.
        if (!numberPair(entry, 1, dest, source)) return;
        if (!ctx.device().destValid(dest)) {
            ctx.badFrame(slot);
            return;
        }
        ctx.tallyUpdate(dest, source);
    }

    static void parseFrame(ProtocolContext& ctx, int slot, const std::string& frame) {
        if (frame.size() < 2 || frame[0] != '.' || frame[1] != 'A') return;
        std::vector<std::string> entries = splitEntries(frame);
        if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
        // An entry too long for the entry store is passed over like one without
        // a level letter; within 11 characters no number can overflow.
        for (const std::string& entry : entries)
            if (entry.size() <= kMaxEntry) parseEntry(ctx, slot, entry);
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace tvhrcp

std::unique_ptr<ProtocolModule> makeTvhrcp() {
    using namespace tvhrcp;
    return std::make_unique<Tvhrcp>();
}

void readTvhrcpOptions(ProfileSection& vxr, ProtocolOptions& options) {
    using namespace tvhrcp;
    options.setNumber(kLevelsKey, vxr.number(kLevelsKey, "-1", equals(-1), "1", 1));
}

}  // namespace kora
