// QUARTZ (protocol 10): ASCII messages that begin with '.' and end with CR.
// A route names every level of the levels text (`QuartzLevels`, at most 7
// letters), a poll and the answers that count only its first. Destinations
// count within the slot from 1; sources are the control system's own numbers.
//
//     route   ".S<levels>%d,%d\r"          (destination within slot, source)
//     poll    ".I<first level>%d\r"        (destination within slot)
//     answer  ".A<first level>%03d,%04d\r" (up to 3 and up to 4 digits)
//     update  ".U<levels>%03d,%04d\r"      (the levels it moved, the first one's
//                                          letter first)
#include <string>

#include "protocols/protocol.h"
#include "protocols/text_line.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace quartz {

constexpr uint8_t kStart = '.';
constexpr size_t kMaxLevels = 7;
constexpr std::string_view kLevelsKey = "QuartzLevels";
constexpr std::string_view kDefaultLevels = "VAB";
constexpr size_t kDestDigits = 3;
constexpr int32_t kMaxAnswered = 999;  // the destinations within slot those digits hold
constexpr size_t kSourceDigits = 4;
// A '.' always starts a new message; a line longer than 254 bytes is dropped.
constexpr LineRules kFraming{'.', kCr, false, 254};

// 1 to `maxDigits` decimal digits from pos; pos moves past them.
std::optional<int32_t> shortNumber(std::string_view text, size_t& pos, size_t maxDigits) {
    size_t digits = 0;
    while (digits < maxDigits && pos + digits < text.size() && text[pos + digits] >= '0' &&
           text[pos + digits] <= '9')
        ++digits;
    const std::optional<int32_t> value = decimalField(text, pos, digits);
    if (value) pos += digits;
    return value;
}

// Where the level letters from pos on end. An update names the levels it
// moved, which need not be all of ours: its numbers follow its own letters.
size_t afterLetters(std::string_view text, size_t pos) {
    while (pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z') ++pos;
    return pos;
}

// "%03d,%04d" from pos: destination within slot and source.
bool destAndSource(std::string_view text, size_t pos, int32_t& dest, int32_t& source) {
    const std::optional<int32_t> d = shortNumber(text, pos, kDestDigits);
    if (!d || pos >= text.size() || text[pos] != ',') return false;
    ++pos;
    const std::optional<int32_t> s = shortNumber(text, pos, kSourceDigits);
    if (!s) return false;
    dest = *d;
    source = *s;
    return true;
}

class Quartz : public ProtocolModule {
  public:
    // Numbers go out in decimal, whatever their size; a command needs a level.
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        const std::string levels = levelsOf(ctx);
        if (slot == 0) return noPortSlot();
        if (levels.empty()) return EncodeOutcome::refused("QuartzLevels names no level");
        return ctx.transmitText(
            slot, format(".S%s%d,%d%c", levels.c_str(), withinSlot(ctx, slot, dest), source, kCr));
    }

    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        const std::string levels = levelsOf(ctx);
        if (slot == 0) return noPortSlot();
        if (levels.empty()) return EncodeOutcome::refused("QuartzLevels names no level");
        // An answer has three digits for the destination: one beyond gets none.
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no =
                outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxAnswered - 1))
            return *no;
        return ctx.transmitText(slot,
                                format(".I%c%d%c", levels[0], withinSlot(ctx, slot, dest), kCr));
    }

    // Only a '.' shows the link alive; a message is taken at its CR.
    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        if (byte == kStart) {
            ctx.heard(slot);
            ctx.answered(slot);
        }
        const LineStep step = gatherLine(rx_[static_cast<size_t>(slot)], byte, kFraming);
        if (step.line) parse(ctx, slot, *step.line);
    }

  private:
    // The levels text as the driver keeps it: at most 7 letters.
    static std::string levelsOf(const ProtocolContext& ctx) {
        return ctx.settings().options.text(kLevelsKey, kDefaultLevels).substr(0, kMaxLevels);
    }

    static int32_t withinSlot(ProtocolContext& ctx, int slot, int32_t dest) {
        return dest - ctx.slot(slot).minDest + 1;
    }

    // Answers and updates of the first level only; the destination must be one
    // of the slot's.
    static void parse(ProtocolContext& ctx, int slot, const std::string& line) {
        const std::string levels = levelsOf(ctx);
        if (levels.empty() || line.size() < 3 || line[2] != levels[0]) return;
        size_t numbers = 3;
        if (line[1] == 'U')
            numbers = afterLetters(line, 3);
        else if (line[1] != 'A')
            return;
        int32_t within = 0, source = 0;
        if (!destAndSource(line, numbers, within, source)) return;
        const PortSlot& ps = ctx.slot(slot);
        if (within < 1 || within > ps.maxDest - ps.minDest + 1) return;
        ctx.tallyUpdate(ps.minDest + within - 1, source);
    }

    SlotBuffers rx_{};  // the line each slot is gathering
};

}  // namespace quartz

std::unique_ptr<ProtocolModule> makeQuartz() {
    using namespace quartz;
    return std::make_unique<Quartz>();
}

// The levels text is kept as read, cut to what the driver holds; only a key
// of exactly "-1" (or none) is written back.
void readQuartzOptions(ProfileSection& vxr, ProtocolOptions& options) {
    using namespace quartz;
    constexpr size_t kReadChars = 511;
    std::string levels = vxr.read(kLevelsKey, "-1", kReadChars);
    if (levels == "-1") {
        levels = kDefaultLevels;
        vxr.write(kLevelsKey, levels);
    } else if (levels.size() > kMaxLevels) {
        const std::string full = levels;
        levels.resize(kMaxLevels);
        vxr.debug(format("QuartzLevels '%s' is longer than %zu characters, using '%s'",
                         full.c_str(), kMaxLevels, levels.c_str()));
    }
    options.setText(kLevelsKey, std::move(levels));
}

}  // namespace kora
