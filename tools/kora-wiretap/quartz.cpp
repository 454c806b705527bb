// QUARTZ: ASCII lines from '.' to CR. The driver routes with
// ".S<levels><dest>,<source>" naming every level of QuartzLevels and polls
// with ".I<first level><dest>"; the router answers ".A<level><ddd>,<ssss>"
// and pushes ".U<levels><ddd>,<ssss>". Destinations are 1-based within the
// slot (dest - MinDest + 1), sources their own numbers. The driver takes
// answers and updates of the first level only.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace quartz {

std::string_view letters(TextReader& reader) {
    const std::string_view rest = reader.rest();
    std::size_t count = 0;
    while (count < rest.size() && rest[count] >= 'A' && rest[count] <= 'Z') ++count;
    reader.skip(count);
    return rest.substr(0, count);
}

class Quartz final : public WireProtocol {
  public:
    explicit Quartz(const Settings& settings)
        : minDest_(settings.minDest), levels_(settings.quartzLevels) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, '.', kCr); }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        TextReader reader(frameText(frame));
        reader.take('.');
        const char type = reader.next();
        const bool toRouter = direction == Direction::kToRouter;
        if (toRouter && (type == 'S' || type == 'I')) {
            message.kind = type == 'S' ? "route" : "poll";
        } else if (!toRouter && (type == 'A' || type == 'U')) {
            message.kind = type == 'A' ? "tally" : "update";
        } else {
            message.kind = kUnknown;
            return;
        }
        const std::string_view levels = letters(reader);
        message.fields["levels"] = std::string(levels);
        readNumbers(reader, type != 'I', message);
        if (!toRouter) checkLevels(type, levels, message);
    }

  private:
    void readNumbers(TextReader& reader, bool withSource, Message& message) const {
        long dest = 0, source = 0;
        if (!reader.decimal(dest)) {
            message.note = "malformed";
            return;
        }
        message.fields["dest"] = dest + minDest_ - 1;
        if (!withSource) return;
        if (reader.take(',') && reader.decimal(source)) {
            message.fields["source"] = source;
        } else {
            message.note = "malformed";
        }
    }

    // What the driver takes of an answer or an update.
    void checkLevels(char type, std::string_view levels, Message& message) const {
        if (levels.empty() || levels_.empty() || levels[0] != levels_[0]) {
            message.note = "not the first level of QuartzLevels: the driver ignores it";
        } else if (type == 'A' && levels.size() != 1) {
            message.note = "more than one level: the driver reads no numbers";
        }
    }

    int minDest_;
    std::string levels_;
};

}  // namespace quartz

std::unique_ptr<WireProtocol> makeQuartz(const Settings& settings) {
    return std::make_unique<quartz::Quartz>(settings);
}

}  // namespace wiretap
