// SIMOS router and GPI bank from the device's side. Every message is a line
// of ASCII ending with CR; the device's answers are exactly three characters.
//
// Router ("simosrtr"): numbers are one character each, counted from 0:
// '0'..'9', then 'A'..'Z' for 10 to 35. Sources are sent as source - 1,
// destinations as their place in the table (its first destination is 0).
//     "R<source><dest>"  routes, answered with the same line
//     "I<dest>"          interrogates, answered "I<dest><source>"
// A change made elsewhere is told as "R<source><dest>".
//
// GPI bank ("simosgpi"): outputs 1 to 9 by their own numbers, one digit;
// source 1 is on, source 2 off; states on the wire are '1' (on) and '0'.
//     "S<dest><state>"   switches, answered with the new state the same way
//     "I<dest>"          interrogates, answered "I<dest><state>"
// A change made elsewhere is told as "S<dest><state>".
#include <string>

#include "tools/routersim/router_protocol.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace simos {

constexpr std::uint8_t kEnd = '\r';
constexpr std::size_t kMaxLine = 16;
constexpr int kOn = 1;
constexpr int kOff = 2;

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The lines both devices read: everything up to CR.
class SimosLines : public RouterProtocol {
  public:
    SimosLines(CrosspointTable& table, RouterEvents& events) : table_(table), events_(events) {}

    Bytes receive(std::span<const std::uint8_t> bytes) override {
        Bytes answer;
        for (std::uint8_t byte : bytes) takeByte(byte, answer);
        return answer;
    }

  protected:
    // One line without its CR; the answer, if any, goes to `answer`.
    virtual void handleLine(std::string_view line, Bytes& answer) = 0;

    void reject(std::string_view why) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(line_.data());
        events_.rejected(why, std::span(first, line_.size()));
    }

    static void append(Bytes& to, const std::string& text) {
        to.insert(to.end(), text.begin(), text.end());
    }

    CrosspointTable& table_;
    RouterEvents& events_;

  private:
    void takeByte(std::uint8_t byte, Bytes& answer) {
        if (skipping_) {
            skipping_ = byte != kEnd;
            return;
        }
        line_ += static_cast<char>(byte);
        if (byte == kEnd) {
            handleLine(std::string_view(line_).substr(0, line_.size() - 1), answer);
            line_.clear();
        } else if (line_.size() >= kMaxLine) {
            reject("line too long");
            line_.clear();
            skipping_ = true;
        }
    }

    std::string line_;
    bool skipping_ = false;  // the rest of a line too long to take
};

class SimosRouter final : public SimosLines {
  public:
    using SimosLines::SimosLines;

    Bytes changeReport(int dest, int) override { return toBytes(routeLine(dest) + "\r"); }

    Bytes tallyMessage(int dest) override {
        return toBytes("I" + place(dest) + number(table_.source(dest, 0) - 1) + "\r");
    }

    Bytes malformedFrame(std::mt19937& rng) override {
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:  // too short
                return toBytes("R1\r");
            case 1:  // too long
                return toBytes("R" + place(table_.firstDest()) + "00\r");
            case 2:  // a kind of answer no one defined
                return toBytes("X00\r");
            default:  // a destination beyond the table
                return toBytes("I" + number(table_.dests() + static_cast<int>(rng() % 5)) + "0\r");
        }
    }

  private:
    // A number of the wire, counted from 0; -1 for a character that is none.
    static int valueOf(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
        return -1;
    }
    static std::string number(int n) {
        return std::string(1, static_cast<char>(n < 10 ? '0' + n : 'A' + n - 10));
    }
    std::string place(int dest) const { return number(dest - table_.firstDest()); }
    std::string routeLine(int dest) const {
        return "R" + number(table_.source(dest, 0) - 1) + place(dest);
    }

    void handleLine(std::string_view line, Bytes& answer) override {
        if (!line.empty() && line[0] == 'R') return handleRoute(line, answer);
        if (!line.empty() && line[0] == 'I') return handleInterrogate(line, answer);
        reject("unknown message");
    }

    void handleRoute(std::string_view line, Bytes& answer) {
        if (line.size() != 3 || valueOf(line[1]) < 0 || valueOf(line[2]) < 0)
            return reject("malformed route");
        const int source = valueOf(line[1]) + 1, dest = table_.firstDest() + valueOf(line[2]);
        if (!table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        append(answer, routeLine(dest) + "\r");
    }

    void handleInterrogate(std::string_view line, Bytes& answer) {
        if (line.size() != 2 || valueOf(line[1]) < 0) return reject("malformed interrogate");
        const int dest = table_.firstDest() + valueOf(line[1]);
        if (!table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(dest, kNoLevel);
        const Bytes tally = tallyMessage(dest);
        answer.insert(answer.end(), tally.begin(), tally.end());
    }
};

class SimosGpi final : public SimosLines {
  public:
    using SimosLines::SimosLines;

    Bytes changeReport(int dest, int) override { return toBytes(stateLine('S', dest)); }

    Bytes tallyMessage(int dest) override { return toBytes(stateLine('I', dest)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:  // too short
                return toBytes("I1\r");
            case 1:  // too long
                return toBytes("I" + std::to_string(table_.firstDest()) + "10\r");
            case 2:  // a kind of answer no one defined
                return toBytes("X11\r");
            default:  // no digit where the output goes
                return toBytes("I:1\r");
        }
    }

  private:
    std::string stateLine(char type, int dest) const {
        const char state = table_.source(dest, 0) == kOn ? '1' : '0';
        return std::string(1, type) + static_cast<char>('0' + dest) + state + "\r";
    }

    static int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

    void handleLine(std::string_view line, Bytes& answer) override {
        if (!line.empty() && line[0] == 'S') return handleSwitch(line, answer);
        if (!line.empty() && line[0] == 'I') return handleInterrogate(line, answer);
        reject("unknown message");
    }

    void handleSwitch(std::string_view line, Bytes& answer) {
        if (line.size() != 3 || digit(line[1]) < 0 || (line[2] != '0' && line[2] != '1'))
            return reject("malformed switch");
        const int dest = digit(line[1]), source = line[2] == '1' ? kOn : kOff;
        if (!table_.hasDest(dest)) return reject("destination out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
        append(answer, stateLine('S', dest));
    }

    void handleInterrogate(std::string_view line, Bytes& answer) {
        if (line.size() != 2 || digit(line[1]) < 0) return reject("malformed interrogate");
        const int dest = digit(line[1]);
        if (!table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(dest, kNoLevel);
        append(answer, stateLine('I', dest));
    }
};

}  // namespace simos

std::unique_ptr<RouterProtocol> makeSimosRouter(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<simos::SimosRouter>(table, events);
}

std::unique_ptr<RouterProtocol> makeSimosGpi(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<simos::SimosGpi>(table, events);
}

}  // namespace routersim
