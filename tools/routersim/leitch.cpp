// LEITCH from the router's side. ASCII lines ending with CR (line feeds are
// ignored), numbers in hexadecimal; destinations are offsets from the
// router's first destination, sources source - 1, levels counted from 1.
// Level 0 is the first level too (a driver's profile may name it so); the
// router then speaks of that level by the number it was last addressed with
// (1 until then).
// The driver routes with "@ X:<level>/<dest>,<source>" and asks with
// "@ X?<level><dest>" (the level one digit), after "@ ?" and "T F", which
// need no answer. Every route, wherever it was made, and every question is
// answered with the status line "S:<level><dest>,<source>" CR LF.
#include <charconv>
#include <string>

#include "tools/routersim/text_router.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace leitch {

std::string hex(int n) {
    char text[16];
    auto [end, error] = std::to_chars(text, text + sizeof text, n, 16);
    std::string out(text, end);
    for (char& c : out)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Hexadecimal digits from pos (at most `width` of them, 0: any number);
// pos moves past them. False when there is none or the number is too big.
bool hexNumber(const std::string& text, std::size_t& pos, long& value, std::size_t width = 0) {
    const char* first = text.data() + pos;
    const char* last =
        width == 0 || pos + width > text.size() ? text.data() + text.size() : first + width;
    if (first == last) return false;
    auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc{} || end == first || value < 0) return false;
    pos += static_cast<std::size_t>(end - first);
    return true;
}

class LeitchRouter final : public TextRouter {
  public:
    LeitchRouter(CrosspointTable& table, RouterEvents& events)
        : TextRouter(table, events, {0, '\r', true}) {}

    Bytes changeReport(int dest, int level) override {
        std::string text;
        for (int k = 0; k < table_.levels(); ++k)
            if (level < 0 || k == level) text += status(dest, k);
        return textBytes(text);
    }

    Bytes tallyMessage(int dest) override { return textBytes(status(dest, 0)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const std::string dest = hex(static_cast<int>(rng() % table_.dests()));
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:  // no destination
                return textBytes("S:1,5\r\n");
            case 1:  // no source
                return textBytes("S:1" + dest + ",\r\n");
            case 2:  // another separator
                return textBytes("S:1" + dest + ";5\r\n");
            default:  // a destination of eight digits
                return textBytes("S:1FFFFFFF" + dest + ",5\r\n");
        }
    }

  private:
    void handleFrame(Bytes& answer) override {
        if (frame_.empty() || frame_ == "@ ?" || frame_ == "T F") return;
        if (frame_.rfind("@ X:", 0) == 0) return route(answer);
        if (frame_.rfind("@ X?", 0) == 0) return poll(answer);
        reject("unknown command");
    }

    void route(Bytes& answer) {
        std::size_t pos = 4;
        long level = 0, d = 0, s = 0;
        if (!hexNumber(frame_, pos, level) || pos >= frame_.size() || frame_[pos++] != '/' ||
            !hexNumber(frame_, pos, d) || pos >= frame_.size() || frame_[pos++] != ',' ||
            !hexNumber(frame_, pos, s) || pos != frame_.size()) {
            return reject("malformed route");
        }
        const int dest = checkAddress(level, d);
        if (dest == 0) return;
        if (!table_.hasSource(s + 1)) return reject("source out of range");
        const int k = tableLevel(level);
        table_.connect(dest, static_cast<int>(s + 1), k);
        events_.routed(dest, static_cast<int>(s + 1), kNoLevel);
        appendText(answer, status(dest, k));
    }

    void poll(Bytes& answer) {
        std::size_t pos = 4;
        long level = 0, d = 0;
        if (!hexNumber(frame_, pos, level, 1) || !hexNumber(frame_, pos, d) ||
            pos != frame_.size()) {
            return reject("malformed poll");
        }
        const int dest = checkAddress(level, d);
        if (dest == 0) return;
        events_.polled(dest, kNoLevel);
        appendText(answer, status(dest, tableLevel(level)));
    }

    // The destination of offset d on a level the router has; 0 when none.
    // Remembers which number the first level was addressed with.
    int checkAddress(long level, long d) {
        if (level < 0 || level > table_.levels() || !table_.hasLevel(tableLevel(level))) {
            reject("unknown level");
            return 0;
        }
        if (d > table_.dests() || !table_.hasDest(table_.firstDest() + d)) {
            reject("destination out of range");
            return 0;
        }
        if (level <= 1) firstLevelNumber_ = static_cast<int>(level);
        return table_.firstDest() + static_cast<int>(d);
    }

    // Levels 0 and 1 are both the table's first.
    static int tableLevel(long level) { return level == 0 ? 0 : static_cast<int>(level - 1); }

    int wireLevel(int k) const { return k == 0 ? firstLevelNumber_ : k + 1; }

    std::string status(int dest, int level) const {
        return "S:" + hex(wireLevel(level)) + hex(dest - table_.firstDest()) + "," +
               hex(table_.source(dest, level) - 1) + "\r\n";
    }

    int firstLevelNumber_ = 1;
};

}  // namespace leitch

std::unique_ptr<RouterProtocol> makeLeitch(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<leitch::LeitchRouter>(table, events);
}

}  // namespace routersim
