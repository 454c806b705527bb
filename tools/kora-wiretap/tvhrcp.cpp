// TVHRCP: ASCII lines from '.' to CR. The driver routes with
// ".S<level><dest>,<source>" per level and polls with ".I<level><dest>,-";
// the router answers ".A" with entries "<level><dest>,<source>", one
// separator character between entries, and pushes changes as ".A" or ".U".
// The numbers are the control system's own.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace tvhrcp {

// The driver keeps this many entries of a reply.
constexpr int kMaxEntries = 12;

bool readEntry(TextReader& reader, nlohmann::ordered_json& entry) {
    const char level = reader.next();
    long dest = 0, source = 0;
    if (level < 'A' || level > 'Z' || !reader.decimal(dest) || !reader.take(',') ||
        !reader.decimal(source))
        return false;
    entry = {{"level", shownChar(level)}, {"dest", dest}, {"source", source}};
    return true;
}

class Tvhrcp final : public WireProtocol {
  public:
    explicit Tvhrcp(const Settings& settings) : levels_(settings.levels) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, '.', kCr); }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        TextReader reader(frameText(frame));
        reader.take('.');
        const char type = reader.next();
        if (direction == Direction::kToRouter && (type == 'S' || type == 'I')) {
            readCommand(type, reader, message);
        } else if (direction == Direction::kFromRouter && (type == 'A' || type == 'U')) {
            message.kind = type == 'A' ? "tally" : "update";
            readEntries(reader, message);
        } else {
            message.kind = kUnknown;
        }
    }

  private:
    void readCommand(char type, TextReader& reader, Message& message) const {
        message.kind = type == 'S' ? "route" : "poll";
        const char level = reader.next();
        long dest = 0, source = 0;
        const bool numbers = reader.decimal(dest) && reader.take(',');
        message.fields["level"] = shownChar(level);
        if (numbers) message.fields["dest"] = dest;
        const bool rest = type == 'S' ? reader.decimal(source) : reader.take('-');
        if (type == 'S' && rest) message.fields["source"] = source;
        if (!numbers || !rest) message.note = "malformed";
        if (level < 'A' || level - 'A' >= levels_) message.note = "level beyond TVHRCP_Levels";
    }

    static void readEntries(TextReader& reader, Message& message) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (;;) {
            nlohmann::ordered_json entry;
            if (!readEntry(reader, entry)) {
                message.note = "malformed entry " + std::to_string(entries.size() + 1);
                break;
            }
            entries.push_back(entry);
            if (reader.atEnd()) break;
            reader.next();  // one separator, whatever it is
            if (reader.atEnd()) break;
            const char next = reader.peek();
            if (next >= '0' && next <= '9') {
                message.note = "entry " + std::to_string(entries.size() + 1) +
                               " follows without a separator: the driver skips it";
                break;
            }
        }
        if (entries.size() > static_cast<std::size_t>(kMaxEntries))
            message.note = "more than 12 entries: the driver keeps the first 12";
        if (entries.size() == 1) {
            message.fields = entries[0];
        } else if (!entries.empty()) {
            message.fields["entries"] = entries;
        }
    }

    int levels_;
};

}  // namespace tvhrcp

std::unique_ptr<WireProtocol> makeTvhrcp(const Settings& settings) {
    return std::make_unique<tvhrcp::Tvhrcp>(settings);
}

}  // namespace wiretap
