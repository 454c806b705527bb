// LEITCH (protocol 13): ASCII lines with numbers in upper-case hexadecimal.
// Commands begin with "@ " and end with CR; the router's status lines begin
// with "S:" and end with CR (line feeds are dropped). One matrix level L, the
// profile's LeitchLevel, is addressed. Destinations are offsets from the port
// slot's MinDest and sources source - 1, both ways.
//
//     route    "@ X:<L>/<dest>,<source>\r"
//     poll     "@ ?\r" "T F\r", then "@ X?<L><dest>\r"  (L one digit, no separator)
//     status   "S:<L><dest>,<source>\r"                 (from the router; source
//                                                        "X": none)
//
// A status line counts only at the start of a line (after any echo or
// prompt characters) and only for level L.
#include <cctype>
#include <cstdint>

#include "common/ascii.h"
#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace leitch {

// A line is everything since the last CR; one longer than 254 characters is
// dropped whole.
constexpr LineRules kFraming{0, kCr, true, 255};
constexpr size_t kShortestLine = 3;    // a line this long enables commands
constexpr size_t kShortestStatus = 5;  // "S:" level dest ',' source
constexpr size_t kMaxHexDigits = 7;    // what a number on this line may have
constexpr std::string_view kStatus = "S:";
constexpr std::string_view kPollPrefix = "@ ?\rT F\r";
constexpr int32_t kMaxPollLevel = 0xF;  // the poll has room for one level digit

// The hexadecimal number of 1..7 digits at pos, up to the first non-digit.
std::optional<int32_t> hexRun(std::string_view text, size_t& pos) {
    size_t end = pos;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == pos || end - pos > kMaxHexDigits) return std::nullopt;
    const std::optional<int32_t> value = hexField(text, pos, end - pos);
    pos = end;
    return value;
}

struct Status {
    int32_t level = -1;            // one hexadecimal digit; -1: none
    int32_t dest = 0, source = 0;  // 0-based; source -1: none
};

// Where a status line's "S:" may stand: after whatever echo and prompt
// characters (neither letters nor digits) the router put first.
size_t statusStart(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && !std::isalnum(static_cast<unsigned char>(line[at]))) ++at;
    return at;
}

// "S:<level><dest>,<source>" at the start of the line; a text that merely
// holds "S:" somewhere ("ERRORS:1A,3") is no status.
std::optional<Status> readStatus(std::string_view line) {
    const size_t at = statusStart(line);
    if (line.substr(at, kStatus.size()) != kStatus || line.size() - at < kShortestStatus)
        return std::nullopt;
    Status st;
    st.level = hexField(line, at + 2, 1).value_or(-1);
    size_t pos = at + 3;
    const std::optional<int32_t> dest = hexRun(line, pos);
    if (!dest || pos >= line.size() || line[pos++] != ',') return std::nullopt;
    st.dest = *dest;
    if (pos < line.size() && line[pos] == 'X') {
        st.source = -1;
        return st;
    }
    const std::optional<int32_t> source = hexRun(line, pos);
    if (!source) return std::nullopt;
    st.source = *source;
    return st;
}

constexpr std::string_view kLevelKey = "LeitchLevel";

// The one matrix level the driver addresses.
int32_t levelOf(const ProtocolContext& ctx) {
    return ctx.settings().options.number(kLevelKey, 0);
}

class Leitch : public ProtocolModule {
  public:
    // Hexadecimal numbers of any size fit; a negative one has no digits.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t level = levelOf(ctx), minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("LeitchLevel", level, 0, INT32_MAX)) return *no;
        if (auto no = outsideWire("source", source, 1, INT32_MAX)) return *no;
        if (auto no = outsideWire("destination", dest, minDest, INT32_MAX)) return *no;
        const int32_t d = dest - minDest, s = source - 1;
        ctx.debugLog("Router Connect %d %d", s, d);
        const std::string text = asciiUpper(format("@ X:%x/%x,%x%c", level, d, s, kCr));
        ctx.debugLog("%.*s", static_cast<int>(text.size() - 1), text.c_str());
        return ctx.transmitText(slot, text);
    }

    // The level is one digit, right before the destination.
    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t level = levelOf(ctx), minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("LeitchLevel", level, 0, kMaxPollLevel)) return *no;
        if (auto no = outsideWire("destination", dest, minDest, INT32_MAX)) return *no;
        EncodeOutcome outcome = ctx.transmitText(slot, kPollPrefix);
        return outcome.then(
            ctx.transmitText(slot, asciiUpper(format("@ X?%x%x%c", level, dest - minDest, kCr))));
    }

    // Every byte is a good reception.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        const LineStep step = gatherLine(rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (step.line && step.line->size() - 1 >= kShortestLine)
            parseLine(ctx, slot, std::string_view(*step.line).substr(0, step.line->size() - 1));
        ctx.heard(slot);
        ctx.answered(slot);
    }

  private:
    static void parseLine(ProtocolContext& ctx, int slot, std::string_view line) {
        ctx.enableCommands();
        const std::optional<Status> st = readStatus(line);
        if (!st) return;
        ctx.debugLog("%.*s", static_cast<int>(line.size()), line.data());
        // A router of several levels tells each of them; only ours counts.
        if (st->level < 0 || st->level != levelOf(ctx)) return;
        const int32_t dest = st->dest + ctx.slot(slot).minDest;
        const int32_t source = st->source < 0 ? -1 : st->source + 1;
        ctx.debugLog("Result -> %x/%x,%x", st->level, dest, source);
        ctx.storeTally(dest, source, {.tellExternalDriver = true});
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace leitch

std::unique_ptr<ProtocolModule> makeLeitch() {
    using namespace leitch;
    return std::make_unique<Leitch>();
}

// LeitchLevels is written on every start and read by nothing. A missing
// LeitchLevel is written as 0, but this run uses level 1.
void readLeitchOptions(ProfileSection& vxr, ProtocolOptions& options) {
    using namespace leitch;
    vxr.write("LeitchLevels", "OBSOLETE");
    options.setNumber(kLevelKey, vxr.number(kLevelKey, "-1", equals(-1), "0", 1));
}

}  // namespace kora
