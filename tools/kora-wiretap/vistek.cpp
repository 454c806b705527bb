// VISTEK: ASCII lines from '.' to CR with the control system's own numbers.
// The driver routes with ".SZ<dest>,<source>", polls with ".IZ<dest>,-" and
// acknowledges with ".A"; the router answers ".<type>V<dest>,<source>" for
// the video level (types A, I, S, X, Z) and sends ".E" and ".P", which the
// driver acknowledges.
#include <string_view>

#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace vistek {

constexpr std::string_view kTallyTypes = "AISXZ";
constexpr std::string_view kAcknowledgedTypes = "EP";
constexpr char kVideo = 'V';
constexpr char kAllLevels = 'Z';

bool readPair(TextReader& reader, Message& message, bool withSource) {
    long dest = 0, source = 0;
    if (!reader.decimal(dest)) return false;
    message.fields["dest"] = dest;
    if (!reader.take(',')) return false;
    if (!withSource) return reader.take('-');
    if (!reader.decimal(source)) return false;
    message.fields["source"] = source;
    return true;
}

class Vistek final : public WireProtocol {
  public:
    explicit Vistek(const Settings&) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, '.', kCr); }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        TextReader reader(frameText(frame));
        reader.take('.');
        const char type = reader.next();
        if (direction == Direction::kToRouter) return readCommand(type, reader, message);
        if (kTallyTypes.find(type) != std::string_view::npos && type != '\0') {
            message.kind = "tally";
            const char level = reader.next();
            message.fields["level"] = shownChar(level);
            if (!readPair(reader, message, true)) message.note = "malformed";
            if (level != kVideo) message.note = "not the video level: the driver ignores it";
        } else if (kAcknowledgedTypes.find(type) != std::string_view::npos && type != '\0') {
            message.kind = "request";
            message.note = "the driver answers .A";
        } else {
            message.kind = kUnknown;
        }
    }

  private:
    static void readCommand(char type, TextReader& reader, Message& message) {
        if (type == 'A' && reader.atEnd()) {
            message.kind = "acknowledge";
            return;
        }
        if ((type != 'S' && type != 'I') || !reader.take(kAllLevels)) {
            message.kind = kUnknown;
            return;
        }
        message.kind = type == 'S' ? "route" : "poll";
        if (!readPair(reader, message, type == 'S')) message.note = "malformed";
    }
};

}  // namespace vistek

std::unique_ptr<WireProtocol> makeVistek(const Settings& settings) {
    return std::make_unique<vistek::Vistek>(settings);
}

}  // namespace wiretap
