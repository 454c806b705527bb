// BTSASCII: ASCII lines from 'Z' to CR with fixed-width decimal fields. The
// driver routes with "ZS<ddd><sss>" and polls with "ZR<ddd>", each poll
// cycle led by "ZW999"; the router answers "ZR<ddd><sss>" and acknowledges
// with "ZY". The destination is the offset from the slot's MinDest, the
// source is source - 1.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace btsascii {

constexpr std::size_t kWidth = 3;

// "%3d": up to three characters, leading spaces allowed.
bool paddedNumber(TextReader& reader, long& value) {
    const std::string_view field = reader.rest().substr(0, kWidth);
    TextReader inner(field);
    inner.skipSpaces();
    if (!inner.decimal(value, kWidth)) return false;
    reader.skip(field.size() - inner.rest().size());
    return true;
}

class BtsAscii final : public WireProtocol {
  public:
    explicit BtsAscii(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, 'Z', kCr); }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        TextReader reader(frameText(frame));
        reader.take('Z');
        const char type = reader.next();
        if (type == 'W' && reader.take("999")) {
            message.kind = "poll prefix";
        } else if (type == 'Y' && direction == Direction::kFromRouter) {
            message.kind = "acknowledge";
        } else if (type == 'S' || type == 'R') {
            message.kind = type == 'S'                         ? "route"
                           : direction == Direction::kToRouter ? "poll"
                                                               : "tally";
            readNumbers(type, direction, reader, message);
        } else {
            message.kind = kUnknown;
        }
    }

  private:
    // Route: destination and source, three digits each; poll: the
    // destination; tally: the destination and a source of up to three
    // characters.
    void readNumbers(char type, Direction direction, TextReader& reader, Message& message) const {
        long dest = 0, source = 0;
        if (!reader.fixed(dest, kWidth)) {
            message.note = "malformed";
            return;
        }
        message.fields["dest"] = dest + minDest_;
        if (type == 'R' && direction == Direction::kToRouter) return;
        if (type == 'S' ? reader.fixed(source, kWidth) : paddedNumber(reader, source)) {
            message.fields["source"] = source + 1;
        } else {
            message.note = "malformed";
        }
    }

    int minDest_;
};

}  // namespace btsascii

std::unique_ptr<WireProtocol> makeBtsAscii(const Settings& settings) {
    return std::make_unique<btsascii::BtsAscii>(settings);
}

}  // namespace wiretap
