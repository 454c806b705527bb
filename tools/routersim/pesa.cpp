// PESA from the router's side. ASCII lines with fixed-width decimal fields;
// the driver's commands end with a two-character checksum, CR and LF:
// "H<ddd><sss>" routes, "Y<ddd>" asks. Destinations are 1-based offsets from
// the router's first destination, sources the numbers themselves. A question
// is answered with the tally line "<ddd>01<sss>" and its checksum, CR LF; a
// route is not answered (the driver asks next), and a route made on another
// panel shows on the next question.
//
// Checksum: the low 8 bits v of the sum of the text before it, written as
// '0' + v / 16 and '0' + v % 16.
#include <string>

#include "tools/routersim/text_router.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace pesa {

constexpr std::string_view kLevelField = "01";

std::string checksum(std::string_view text) {
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned char>(c);
    return {static_cast<char>('0' + (sum & 0xFF) / 16), static_cast<char>('0' + sum % 16)};
}

class PesaRouter final : public TextRouter {
  public:
    PesaRouter(CrosspointTable& table, RouterEvents& events)
        : TextRouter(table, events, {0, '\n', false}) {}

    Bytes changeReport(int /*dest*/, int /*level*/) override { return {}; }

    Bytes tallyMessage(int dest) override { return textBytes(tally(dest)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const int dest = table_.firstDest() + static_cast<int>(rng() % table_.dests());
        std::string text = tally(dest);
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
            case 0:  // checksum off by one
                text[9] = static_cast<char>(text[9] == '?' ? '0' : text[9] + 1);
                return textBytes(text);
            case 1:  // a field that is no number
                text[4] = 'x';
                return textBytes(text);
            default:  // offset 0, which names no destination
                text.replace(0, 3, "000");
                return textBytes(text.substr(0, 8) + checksum(text.substr(0, 8)) + "\r\n");
        }
    }

  private:
    // "<text><checksum>\r" with the text checked against its checksum.
    void handleFrame(Bytes& answer) override {
        if (frame_.size() < 4 || frame_.back() != '\r') return reject("malformed command");
        const std::string_view text = std::string_view(frame_).substr(0, frame_.size() - 3);
        if (frame_.substr(text.size(), 2) != checksum(text)) return reject("bad checksum");
        if (text.size() == 7 && text[0] == 'H') return route(text);
        if (text.size() == 4 && text[0] == 'Y') return query(text, answer);
        reject("unknown command");
    }

    void route(std::string_view text) {
        const int d = fixedDecimal(text, 1, 3), source = fixedDecimal(text, 4, 3);
        if (d < 0 || source < 0) return reject("malformed route");
        const int dest = table_.firstDest() + d - 1;
        if (d < 1 || !table_.hasDest(dest)) return reject("destination out of range");
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(dest, source, 0);
        events_.routed(dest, source, kNoLevel);
    }

    void query(std::string_view text, Bytes& answer) {
        const int d = fixedDecimal(text, 1, 3);
        if (d < 0) return reject("malformed query");
        const int dest = table_.firstDest() + d - 1;
        if (d < 1 || !table_.hasDest(dest)) return reject("destination out of range");
        events_.polled(dest, kNoLevel);
        appendText(answer, (tally(dest)));
    }

    std::string tally(int dest) const {
        const std::string text = threeDigits(dest - table_.firstDest() + 1) +
                                 std::string(kLevelField) + threeDigits(table_.source(dest, 0));
        return text + checksum(text) + "\r\n";
    }
};

}  // namespace pesa

std::unique_ptr<RouterProtocol> makePesa(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<pesa::PesaRouter>(table, events);
}

}  // namespace routersim
