// NTPEQ: ASCII lines from '.' to CR for outputs in groups of five: an
// output is a group number and a position letter G to K. The driver routes
// with ".Z<letter><group>,<source>" and queries a group with ".ZM<group>,-";
// the router answers ".q<letter><group>,<source>" for one output or
// ".qM<group>,<five sources>,<one more>" for a group. Commands name the
// destination itself; answers are placed from the slot's MinDest.
#include "tools/kora-wiretap/framing.h"

namespace wiretap {

// The format's own parts, in a namespace of their own so that the
// decoder builds as one unit.
namespace ntpeq {

constexpr char kFirstLetter = 'G';
constexpr char kLastLetter = 'K';
constexpr char kGroup = 'M';
constexpr int kGroupSize = 5;

class Ntpeq final : public WireProtocol {
  public:
    explicit Ntpeq(const Settings& settings) : minDest_(settings.minDest) {}

    Cut cut(Direction, ByteSpan pending) override { return cutText(pending, '.', kCr); }

    void decode(Direction direction, ByteSpan frame, Message& message) override {
        TextReader reader(frameText(frame));
        reader.take('.');
        const bool toRouter = direction == Direction::kToRouter;
        if (!reader.take(toRouter ? 'Z' : 'q')) {
            message.kind = kUnknown;
            return;
        }
        const char letter = reader.next();
        long group = 0;
        const bool hasGroup = reader.decimal(group) && reader.take(',');
        // Commands name destinations from 1; answers from the slot's MinDest.
        const long first = kGroupSize * (group - 1) + 1 + (toRouter ? 0 : minDest_ - 1);
        if (letter == kGroup) {
            message.kind = toRouter ? "poll" : "tally";
            message.fields["group"] = group;
            if (toRouter) {
                message.fields["dests"] = std::to_string(first) + "-" + std::to_string(first + 4);
                if (!hasGroup || !reader.take('-')) message.note = "malformed";
            } else {
                readGroup(reader, first, message);
            }
        } else if (letter >= kFirstLetter && letter <= kLastLetter) {
            long source = 0;
            message.kind = toRouter ? "route" : "tally";
            message.fields["group"] = group;
            message.fields["position"] = std::string(1, letter);
            message.fields["dest"] = first + (letter - kFirstLetter);
            if (hasGroup && reader.decimal(source)) {
                message.fields["source"] = source;
            } else {
                message.note = "malformed";
            }
        } else {
            message.kind = kUnknown;
        }
    }

  private:
    static void readGroup(TextReader& reader, long first, Message& message) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (int i = 0; i < kGroupSize; ++i) {
            long source = 0;
            if (i > 0 && !reader.take(',')) break;
            if (!reader.decimal(source)) break;
            entries.push_back({{"dest", first + i}, {"source", source}});
        }
        message.fields["entries"] = entries;
        long extra = 0;
        if (entries.size() < kGroupSize || !reader.take(',') || !reader.decimal(extra))
            message.note = "malformed: the driver wants five sources and one more number";
    }

    int minDest_;
};

}  // namespace ntpeq

std::unique_ptr<WireProtocol> makeNtpeq(const Settings& settings) {
    return std::make_unique<ntpeq::Ntpeq>(settings);
}

}  // namespace wiretap
