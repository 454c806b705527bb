// PESA: ASCII lines to LF with fixed-width decimal fields. The driver routes
// with "H<dest><source>" and queries with "Y<dest>", each followed by two
// checksum characters, CR and LF; the router answers lines
// "<dest><two digits><source>" that begin with '0'. Destinations are
// 1-based within the slot (dest - MinDest + 1), sources their own numbers.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace pesa {

constexpr std::size_t kWidth = 3;
constexpr std::size_t kChecksumWidth = 2;

// The low 8 bits of the text's sum as two characters '0' + each nibble.
std::string checksumText(std::string_view text) {
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned char>(c);
    sum &= 0xFF;
    return {static_cast<char>('0' + (sum >> 4)), static_cast<char>('0' + (sum & 0xF))};
}

// The value two checksum characters stand for.
int checksumValue(std::string_view characters) {
    return (characters[0] - '0') << 4 | (characters[1] - '0');
}

class Pesa final : public WireProtocol {
  public:
    explicit Pesa(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, 0, kLf); }

    void decode(Direction, ByteSpan frame, Message& message) override {
        const std::string_view text = frameText(frame);
        TextReader reader(text);
        long dest = 0, unused = 0, source = 0;
        const char type = reader.next();
        if (type == 'H' || type == 'Y') {
            message.kind = type == 'H' ? "route" : "poll";
            const bool numbers =
                reader.fixed(dest, kWidth) && (type == 'Y' || reader.fixed(source, kWidth));
            if (!numbers) {
                message.note = "malformed";
                return;
            }
            message.fields["dest"] = dest + minDest_ - 1;
            if (type == 'H') message.fields["source"] = source;
            const std::size_t covered = type == 'H' ? 1 + 2 * kWidth : 1 + kWidth;
            const std::string want = checksumText(text.substr(0, covered));
            const std::string_view got = text.substr(covered, kChecksumWidth);
            setChecksum(message, got == want ? checksumValue(want) : -1, checksumValue(want));
            if (got != want) message.note = "the checksum characters should be " + want;
        } else if (type == '0') {
            TextReader fields(text);
            message.kind = "tally";
            if (fields.fixed(dest, kWidth) && fields.fixed(unused, 2) &&
                fields.fixed(source, kWidth)) {
                message.fields["dest"] = dest + minDest_ - 1;
                message.fields["source"] = source;
            } else {
                message.note = "malformed";
            }
        } else {
            message.kind = "other line";
        }
    }

  private:
    int minDest_;
};

}  // namespace pesa

std::unique_ptr<WireProtocol> makePesa(const Settings& settings) {
    return std::make_unique<pesa::Pesa>(settings);
}

}  // namespace wiretap
