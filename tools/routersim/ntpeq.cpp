// NTPEQ from the router's side. ASCII lines from '.' to CR; outputs are named
// in groups of five: destination d is group (d - 1) / 5 + 1 at the position
// letter 'G'..'K' of (d - 1) % 5 + 1, in the control system's own numbering.
// The driver routes with ".Z<letter><group>,<source>", answered with
// ".q<letter><group>,<source>", and asks for a whole group with
// ".ZM<group>,-", answered with ".qM<group>,<five sources>,0" (0 for a
// position the router does not have). A route made on another panel is
// reported at once the way a route is answered.
#include <charconv>
#include <string>

#include "tools/routersim/text_router.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace ntpeq {

constexpr int kGroupSize = 5;
constexpr char kFirstLetter = 'G';
constexpr long kMaxGroup = 4096 / kGroupSize + 1;  // beyond it no table reaches

int groupOf(int dest) {
    return (dest - 1) / kGroupSize + 1;
}
char letterOf(int dest) {
    return static_cast<char>(kFirstLetter + (dest - 1) % kGroupSize);
}

// A decimal number of digits only from pos; pos moves past it. False when
// there is none or it is too big.
bool number(const std::string& text, std::size_t& pos, long& value) {
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    if (first == last || *first < '0' || *first > '9') return false;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc{}) return false;
    pos += static_cast<std::size_t>(end - first);
    return true;
}

class NtpeqRouter final : public TextRouter {
  public:
    NtpeqRouter(CrosspointTable& table, RouterEvents& events)
        : TextRouter(table, events, {'.', '\r', false}) {}

    Bytes changeReport(int dest, int /*level*/) override { return textBytes(single(dest)); }

    Bytes tallyMessage(int dest) override { return textBytes(single(dest)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const std::string group = std::to_string(groupOf(table_.firstDest()));
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:  // a group reply cut short
                return textBytes(".qM" + group + ",1,2\r");
            case 1:  // a letter that names no position
                return textBytes(".qL" + group + ",1\r");
            case 2:  // no source
                return textBytes(".qG" + group + ",\r");
            default:  // no group
                return textBytes(".qG,1\r");
        }
    }

  private:
    void handleFrame(Bytes& answer) override {
        if (frame_.size() < 3 || frame_[1] != 'Z') return reject("unknown message");
        const char kind = frame_[2];
        if (kind == 'M') return query(answer);
        if (kind >= kFirstLetter && kind < kFirstLetter + kGroupSize) return route(answer);
        reject("unknown message");
    }

    void route(Bytes& answer) {
        std::size_t pos = 3;
        long group = 0, source = 0;
        if (!number(frame_, pos, group) || pos >= frame_.size() || frame_[pos++] != ',' ||
            !number(frame_, pos, source) || pos != frame_.size()) {
            return reject("malformed route");
        }
        if (group < 1 || group > kMaxGroup) return reject("destination out of range");
        const long dest = kGroupSize * (group - 1) + (frame_[2] - kFirstLetter + 1);
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(static_cast<int>(dest), static_cast<int>(source), 0);
        events_.routed(static_cast<int>(dest), static_cast<int>(source), kNoLevel);
        appendText(answer, (single(static_cast<int>(dest))));
    }

    void query(Bytes& answer) {
        std::size_t pos = 3;
        long group = 0;
        if (!number(frame_, pos, group) || frame_.substr(pos) != ",-") {
            return reject("malformed query");
        }
        if (group < 1 || group > kMaxGroup) return reject("destination out of range");
        const long first = kGroupSize * (group - 1) + 1;
        if (!hasAnyOf(first)) return reject("destination out of range");
        std::string text = ".qM" + std::to_string(group);
        for (long dest = first; dest < first + kGroupSize; ++dest) {
            const bool here = table_.hasDest(dest);
            if (here) events_.polled(static_cast<int>(dest), kNoLevel);
            text += "," + std::to_string(here ? table_.source(static_cast<int>(dest), 0) : 0);
        }
        appendText(answer, (text + ",0\r"));
    }

    bool hasAnyOf(long first) const {
        for (long dest = first; dest < first + kGroupSize; ++dest)
            if (table_.hasDest(dest)) return true;
        return false;
    }

    std::string single(int dest) const {
        return std::string(".q") + letterOf(dest) + std::to_string(groupOf(dest)) + "," +
               std::to_string(table_.source(dest, 0)) + "\r";
    }
};

}  // namespace ntpeq

std::unique_ptr<RouterProtocol> makeNtpeq(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<ntpeq::NtpeqRouter>(table, events);
}

}  // namespace routersim
