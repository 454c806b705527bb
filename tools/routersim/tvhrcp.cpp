// TVHRCP from the router's side. Lines of ASCII that begin with '.' and end
// with CR. The driver sends ".S<level><dest>,<source>" to route and
// ".I<level><dest>,-" to interrogate; the router answers both with
// ".A<level><dest>,<source>". A change made elsewhere it announces as a
// ".U" update line listing up to twelve level entries separated by spaces,
// as real routers do (the driver learns it at its next poll); with
// --push-replies as the same line in the ".A" form. Numbers are the control
// system's own, in decimal.
#include <charconv>
#include <string>

#include "tools/routersim/dot_lines.h"

namespace routersim {

// The protocol's own parts, in a namespace of their own so that the
// simulator builds as one unit.
namespace tvhrcp {

constexpr std::uint8_t kEnd = '\r';
constexpr int kMaxEntriesPerReply = 12;

char levelLetter(int level) {
    return static_cast<char>('A' + level);
}

// Reads a frame's fields left to right; any surprise fails the whole frame.
class FrameReader {
  public:
    explicit FrameReader(std::string_view text) : text_(text) {}

    bool take(char expected) {
        if (pos_ >= text_.size() || text_[pos_] != expected) return false;
        ++pos_;
        return true;
    }
    bool takeLetter(char& letter) {
        if (pos_ >= text_.size() || text_[pos_] < 'A' || text_[pos_] > 'Z') return false;
        letter = text_[pos_++];
        return true;
    }
    bool takeNumber(long& value) {
        const char* first = text_.data() + pos_;
        const char* last = text_.data() + text_.size();
        if (first == last || *first < '0' || *first > '9') return false;
        auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc{}) return false;
        pos_ += static_cast<std::size_t>(end - first);
        return true;
    }
    bool atEnd() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

class TvhrcpRouter final : public DotLineRouter {
  public:
    using DotLineRouter::DotLineRouter;

    void pushAsReplies() override { pushPrefix_ = ".A"; }

    Bytes changeReport(int dest, int level) override {
        std::string text;
        int entries = 0;
        for (int k = 0; k < table_.levels(); ++k) {
            if (level >= 0 && k != level) continue;
            if (entries == kMaxEntriesPerReply) {
                text += static_cast<char>(kEnd);
                entries = 0;
            }
            text += entries == 0 ? pushPrefix_ : " ";
            text += entry(dest, k);
            ++entries;
        }
        if (entries > 0) text += static_cast<char>(kEnd);
        return toBytes(text);
    }

    Bytes tallyMessage(int dest) override { return toBytes(replyText(dest, 0)); }

    Bytes malformedFrame(std::mt19937& rng) override {
        const int first = table_.firstDest();
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0:  // a destination the router does not have
                return toBytes(".AA" + std::to_string(table_.lastDest() + 1 + rng() % 1000) +
                               ",1\r");
            case 1:  // no entry at all
                return toBytes(".A\r");
            case 2:  // entry without its source
                return toBytes(".AA" + std::to_string(first) + ",\r");
            case 3:  // entry without its level letter
                return toBytes(".A" + std::to_string(first) + ",1\r");
            default:  // a kind of message no one defined
                return toBytes(".XA" + std::to_string(first) + ",1\r");
        }
    }

  private:
    void handleMessage(std::string_view text, Bytes& answer) override {
        FrameReader reader(text);
        if (reader.take('S')) {
            handleRoute(reader, answer);
        } else if (reader.take('I')) {
            handleInterrogate(reader, answer);
        } else {
            reject("unknown message");
        }
    }

    void handleRoute(FrameReader& reader, Bytes& answer) {
        char letter = 0;
        long dest = 0;
        long source = 0;
        if (!reader.takeLetter(letter) || !reader.takeNumber(dest) || !reader.take(',') ||
            !reader.takeNumber(source) || !reader.atEnd()) {
            return reject("malformed route");
        }
        const int level = letter - 'A';
        if (!checkAddress(level, dest)) return;
        if (!table_.hasSource(source)) return reject("source out of range");
        table_.connect(static_cast<int>(dest), static_cast<int>(source), level);
        events_.routed(static_cast<int>(dest), static_cast<int>(source), letter);
        append(answer, replyText(static_cast<int>(dest), level));
    }

    void handleInterrogate(FrameReader& reader, Bytes& answer) {
        char letter = 0;
        long dest = 0;
        if (!reader.takeLetter(letter) || !reader.takeNumber(dest)) {
            return reject("malformed interrogate");
        }
        // The driver sends ",-" after the destination; a bare one is read alike.
        if (!reader.atEnd() && !(reader.take(',') && reader.take('-') && reader.atEnd())) {
            return reject("malformed interrogate");
        }
        const int level = letter - 'A';
        if (!checkAddress(level, dest)) return;
        events_.polled(static_cast<int>(dest), letter);
        append(answer, replyText(static_cast<int>(dest), level));
    }

    bool checkAddress(int level, long dest) {
        if (!table_.hasLevel(level)) {
            reject("unknown level");
            return false;
        }
        if (!table_.hasDest(dest)) {
            reject("destination out of range");
            return false;
        }
        return true;
    }

    std::string entry(int dest, int level) const {
        return levelLetter(level) + std::to_string(dest) + "," +
               std::to_string(table_.source(dest, level));
    }

    std::string replyText(int dest, int level) const { return ".A" + entry(dest, level) + "\r"; }

    std::string pushPrefix_ = ".U";  // how a change made elsewhere begins
};

}  // namespace tvhrcp

std::unique_ptr<RouterProtocol> makeTvhrcp(CrosspointTable& table, RouterEvents& events) {
    return std::make_unique<tvhrcp::TvhrcpRouter>(table, events);
}

}  // namespace routersim
