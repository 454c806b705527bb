// QUARTZ from the router's side. Lines of ASCII that begin with '.' and end
// with CR. Levels are named by letters, V A B C D E F for the table's levels
// in order. Destinations count from 1 within the table (its first destination
// is 1 on the wire); sources are their own numbers.
//     ".S<levels><dest>,<source>"  routes the named levels; answered with an
//                                  update ".U<levels><ddd>,<ssss>"
//     ".I<level><dest>"            interrogates; answered ".A<level><ddd>,<ssss>"
// A change made elsewhere is told as an update naming the levels it moved.
#include <cstdio>
#include <string>

#include "tools/routersim/dot_lines.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace quartz {

constexpr std::string_view kLevelLetters = "VABCDEF";

// The table level a letter names; -1 for none.
int levelOf(char letter) {
    const std::size_t at = kLevelLetters.find(letter);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The letters at the front of text, up to the first digit.
std::string takeLetters(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= 'A' && text[n] <= 'Z') ++n;
    std::string letters(text.substr(0, n));
    text.remove_prefix(n);
    return letters;
}

class QuartzRouter final : public DotLineRouter {
  public:
    using DotLineRouter::DotLineRouter;

    Bytes changeReport(int dest, int level) override {
        const std::string letters = level < 0 ? allLevels() : std::string(1, kLevelLetters[level]);
        return toBytes(update(letters, dest));
    }

    Bytes tallyMessage(int dest) override { return toBytes(answerFor(0, dest)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0:  // a destination beyond the table
                return toBytes(".AV" + std::to_string(table_.dests() + 1 + rng() % 100) +
                               ",0001\r");
            case 1:  // four destination digits
                return toBytes(".AV1001,0001\r");
            case 2:  // no source
                return toBytes(".AV001,\r");
            case 3:  // a level no one polls
                return toBytes(".AZ001,0001\r");
            default:  // a kind of message no one defined
                return toBytes(".XV001,0001\r");
        }
    }

  private:
    void handleMessage(std::string_view text, Bytes& answer) override {
        const char kind = text.empty() ? '\0' : text[0];
        if (!text.empty()) text.remove_prefix(1);
        if (kind == 'S') return handleRoute(text, answer);
        if (kind == 'I') return handleInterrogate(text, answer);
        reject("unknown message");
    }

    void handleRoute(std::string_view text, Bytes& answer) {
        const std::string letters = takeLetters(text);
        long place = 0, source = 0;
        if (letters.empty() || !takeNumber(text, place) || text.empty() || text[0] != ',')
            return reject("malformed route");
        text.remove_prefix(1);
        if (!takeNumber(text, source) || !text.empty()) return reject("malformed route");
        if (!knownLevels(letters)) return reject("unknown level");
        const long dest = table_.firstDest() + place - 1;
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        for (char letter : letters) {
            table_.connect(static_cast<int>(dest), static_cast<int>(source), levelOf(letter));
            events_.routed(static_cast<int>(dest), static_cast<int>(source), letter);
        }
        append(answer, update(letters, static_cast<int>(dest)));
    }

    void handleInterrogate(std::string_view text, Bytes& answer) {
        const std::string letters = takeLetters(text);
        long place = 0;
        if (letters.size() != 1 || !takeNumber(text, place) || !text.empty())
            return reject("malformed interrogate");
        if (!knownLevels(letters)) return reject("unknown level");
        const long dest = table_.firstDest() + place - 1;
        if (!table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(static_cast<int>(dest), letters[0]);
        append(answer, answerFor(levelOf(letters[0]), static_cast<int>(dest)));
    }

    bool knownLevels(const std::string& letters) const {
        for (char letter : letters)
            if (!table_.hasLevel(levelOf(letter))) return false;
        return true;
    }

    std::string allLevels() const {
        return std::string(kLevelLetters.substr(0, static_cast<std::size_t>(table_.levels())));
    }

    // "<ddd>,<ssss>" for dest on a level.
    std::string numbers(int level, int dest) const {
        char text[32];
        std::snprintf(text, sizeof text, "%03d,%04d", dest - table_.firstDest() + 1,
                      table_.source(dest, level));
        return text;
    }

    std::string answerFor(int level, int dest) const {
        return ".A" + std::string(1, kLevelLetters[static_cast<std::size_t>(level)]) +
               numbers(level, dest) + "\r";
    }

    // The levels named move together, so the first one's source stands for all.
    std::string update(const std::string& letters, int dest) const {
        return ".U" + letters + numbers(levelOf(letters[0]), dest) + "\r";
    }
};

}  // namespace quartz

std::unique_ptr<RouterProtocol> makeQuartz(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<quartz::QuartzRouter>(table, events);
}

}  // namespace routersim
