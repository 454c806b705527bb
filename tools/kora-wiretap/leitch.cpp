// LEITCH: ASCII lines to CR, numbers in hexadecimal. The driver routes with
// "@ X:<level>/<dest - MinDest>,<source - 1>", polls with "@ ?", "T F" and
// "@ X?<level><dest - MinDest>"; the router's status lines
// "S:<level><dest - MinDest>,<source - 1>" (",X": no source) tell every
// level. Line feeds are not part of any line.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace leitch {

// Hexadecimal digits of a level.
std::size_t hexWidth(int value) {
    std::size_t width = 1;
    while (value >= 16) {
        value /= 16;
        ++width;
    }
    return width;
}

class Leitch final : public WireProtocol {
  public:
    explicit Leitch(const Settings& settings)
        : minDest_(settings.minDest), level_(settings.leitchLevel) {}

    // A line feed right after the CR goes with its line; one that came on
    // its own ends a line already shown.
    Cut cut(Direction, ByteSpan pending) override {
        if (pending[0] == kLf) return {Cut::Kind::kSkip, 1};
        Cut line = cutText(pending, 0, kCr);
        if (line.kind == Cut::Kind::kFrame && byteAt(pending, line.length) == kLf) ++line.length;
        return line;
    }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        std::string text(frameText(frame));
        std::erase(text, '\n');
        TextReader reader(text);
        if (direction == Direction::kFromRouter) return readStatus(reader, message);
        if (reader.take("@ X:")) return readRoute(reader, message);
        if (reader.take("@ X?")) return readPoll(reader, message);
        message.kind = text == "@ ?" || text == "T F" ? "poll prefix" : kUnknown;
    }

  private:
    void readRoute(TextReader& reader, Message& message) const {
        long level = 0, dest = 0, source = 0;
        message.kind = "route";
        if (!reader.hex(level) || !reader.take('/') || !reader.hex(dest) || !reader.take(',') ||
            !reader.hex(source)) {
            message.note = "malformed";
            return;
        }
        message.fields = {{"level", level}, {"dest", dest + minDest_}, {"source", source + 1}};
        if (level != level_) message.note = "not the profile's LeitchLevel";
    }

    // Level and destination run together: the level has the digits of the
    // profile's LeitchLevel.
    void readPoll(TextReader& reader, Message& message) const {
        long level = 0, dest = 0;
        message.kind = "poll";
        if (!reader.hex(level, hexWidth(level_)) || !reader.hex(dest)) {
            message.note = "malformed";
            return;
        }
        message.fields = {{"level", level}, {"dest", dest + minDest_}};
        if (level != level_) message.note = "not the profile's LeitchLevel";
    }

    // The level is one hexadecimal digit; the driver takes its own level only.
    void readStatus(TextReader& reader, Message& message) const {
        long level = 0, dest = 0, source = 0;
        if (!reader.take("S:")) {
            message.kind = "other line";
            return;
        }
        message.kind = "tally";
        if (!reader.hex(level, 1) || !reader.hex(dest) || !reader.take(',')) {
            message.note = "malformed";
            return;
        }
        message.fields = {{"level", level}, {"dest", dest + minDest_}};
        if (reader.take('X')) {
            message.fields["source"] = "none";
        } else if (reader.hex(source)) {
            message.fields["source"] = source + 1;
        } else {
            message.note = "malformed";
        }
        if (level != level_) message.note = "not the profile's LeitchLevel: the driver ignores it";
    }

    int minDest_;
    int level_;
};

}  // namespace leitch

std::unique_ptr<WireProtocol> makeLeitch(const Settings& settings) {
    return std::make_unique<leitch::Leitch>(settings);
}

}  // namespace wiretap
