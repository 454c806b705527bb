/*
 * Line-based input and output shared by the peer tools, and the loop that drives them. runPeerLoop
 * polls the bus descriptor, the ending-signal descriptor and standard input together. Bus traffic
 * goes to the bus's own dispatch. Bytes from standard input are cut into lines by a LineReader and
 * handed one by one to the caller's handler. Output leaves as whole flushed lines, with foreign
 * bytes made printable by printableText.
 */
#include "tools/kora-nexus/peer_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "platform/ending_signals.h"

namespace kora::tools {

void emitLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void emitError(std::string_view program, std::string_view text) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

std::string printableText(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    for (std::size_t i = 0; i < size && bytes[i] != 0; ++i) {
        unsigned char c = bytes[i];
        // Backslash is escaped as well (\x5c), so a literal backslash cannot be mistaken for an
        // escape; e.g. the bytes 'a', tab, 'b' come out as a\x09b.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            text += static_cast<char>(c);
        else
            text += format("\\x%02x", c);
    }
    return text;
}

std::optional<int> exitForOptions(std::string_view program, bool parsed, bool help,
                                  const std::string& error, const char* usage) {
    // Help is honoured only after a successful parse, so "--help --bogus" still exits with 2.
    if (!parsed) {
        emitError(program, error);
        std::fputs(usage, stderr);
        return 2;
    }
    if (!help) return std::nullopt;
    std::fputs(usage, stdout);
    return 0;
}

std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // Only spaces and tabs separate; the words are views into line, so line must outlive them, and
    // a blank line gives no words.
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    return words;
}

std::optional<int64_t> parseNumber(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    int base = 10;
    // The sign goes before the prefix: "-0x1F" is -31; "0x" alone is too short to count as a
    // prefix and then fails as trailing text, and "+5" fails because from_chars takes no plus.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    const char* end = text.data() + text.size();
    auto [last, error] = std::from_chars(text.data(), end, magnitude, base);
    // Trailing characters, overflow and a magnitude above INT64_MAX all fail, so INT64_MIN itself
    // cannot be written.
    if (error != std::errc{} || last != end || magnitude > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    auto value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

bool LineReader::readAvailable() {
    char chunk[4096];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    // EINTR and EAGAIN keep the input open with nothing read; any other error counts as the end of
    // input.
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) {
        // A last line without its newline is still delivered at end of input, unless it belonged
        // to an overlong line being skipped.
        if (!pending_.empty() && !skipping_) lines_.push_back({std::move(pending_), false});
        pending_.clear();
        return false;
    }
    for (ssize_t i = 0; i < got; ++i) {
        char c = chunk[i];
        if (c == '\n') {
            if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
            if (!skipping_) lines_.push_back({std::move(pending_), false});
            pending_.clear();
            skipping_ = false;
        } else if (!skipping_) {
            pending_ += c;
            // The byte that takes pending_ past maxLength_ (the 65536th with kMaxLineLength)
            // queues the first 40 bytes as an overlong line; the rest up to the newline is
            // dropped.
            if (pending_.size() > maxLength_) {
                lines_.push_back({pending_.substr(0, 40), true});
                pending_.clear();
                skipping_ = true;
            }
        }
    }
    return true;
}

std::optional<LineReader::Line> LineReader::nextLine() {
    // Once every queued line has been taken the vector is emptied, so it grows only within one
    // readAvailable's worth of input.
    if (next_ >= lines_.size()) {
        lines_.clear();
        next_ = 0;
        return std::nullopt;
    }
    return std::move(lines_[next_++]);
}

namespace {

// Hands every waiting line to the handler; false when one asked to quit.
bool handleLines(LineReader& reader, std::string_view program, const LineHandler& onLine) {
    while (auto line = reader.nextLine()) {
        if (line->overlong) {
            emitError(program,
                      format("input line longer than %zu bytes ignored: %s...", kMaxLineLength,
                             printableText(line->text.data(), line->text.size()).c_str()));
            continue;
        }
        // Lines after the one that asked to quit stay queued and are never handled.
        if (!onLine(line->text)) return false;
    }
    return true;
}

}  // namespace

void blockEndingSignals() {
    platform::blockEndingSignals();
    std::signal(SIGPIPE, SIG_IGN);
}

void runPeerLoop(kora::bus::Bus& bus, std::string_view program, const LineHandler& onLine,
                 bool stayAfterEof, const TickHandler& onTick) {
    const int signals = platform::endingSignalFd();
    LineReader reader(STDIN_FILENO, kMaxLineLength);
    bool inputOpen = true;
    bool running = true;
    while (running) {
        // After standard input ends its entry becomes -1, which poll ignores, so the loop keeps
        // serving the bus; a negative signal descriptor is ignored the same way.
        pollfd fds[3] = {{bus.fd(), POLLIN, 0},
                         {signals, POLLIN, 0},
                         {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 3, onTick ? kTickMs : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A pending ending signal stops the loop before any bus message or input waiting in the
        // same wakeup is handled.
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents) bus.dispatchReady();
        if (inputOpen && fds[2].revents) {
            // Lines read together with the end of input, a final unterminated one included, are
            // handled before the loop decides whether to stop.
            inputOpen = reader.readAvailable();
            running = handleLines(reader, program, onLine);
            if (!inputOpen && !stayAfterEof) running = false;
            if (!inputOpen && running) emitError(program, "standard input ended, still running");
        }
        // onTick runs after every wakeup, not only on timeouts, so it can run more often than
        // every kTickMs.
        if (onTick) onTick();
    }
    if (signals >= 0) ::close(signals);
}

}  // namespace kora::tools
