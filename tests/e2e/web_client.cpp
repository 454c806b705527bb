/*
 * A test-side HTTP/1.1 client over loopback TCP. HttpConnection owns one socket and keeps received
 * bytes in buffer_, so readAnswer, readMore and closedByPeer all consume from the same buffer in
 * call order. httpRequest sends a one-shot request and reads one answer. EventStream keeps a
 * connection open to /api/events, reads the response head once, then splits later bytes into
 * blank-line-separated event blocks that waitFor filters by name and a JSON predicate. webPortOf
 * reads the web port from a driver process's error output.
 */
#include "tests/e2e/web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace e2e {

using Clock = std::chrono::steady_clock;

// Parsing runs with exceptions disabled; a discarded value marks malformed text and becomes
// nullopt.
std::optional<Json> parsed(const std::string& text) {
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

Json HttpAnswer::json() const {
    // A body that is not valid JSON yields a default-constructed Json instead of failing.
    return parsed(body).value_or(Json{});
}

// Binding to `from` with port 0 picks the client's source address while the kernel chooses the
// local port. If bind or connect fails, fd_ becomes -1 and every later call reports failure or
// empty data.
HttpConnection::HttpConnection(uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
        ::close(fd_);
        fd_ = -1;
    }
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::sendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a peer-closed socket into an error return instead of
        // SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// One non-blocking send that returns how many bytes the kernel accepted, or 0 on error or a full
// send buffer.
size_t HttpConnection::sendSome(const std::string& bytes) {
    const ssize_t n =
        fd_ < 0 ? -1 : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool HttpConnection::finishSending() {
    // Half-closes the writing side, so the server sees end of input while reads keep working.
    return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0;
}

// Waits for bytes until `until`; false at the end of the stream or the deadline.
bool HttpConnection::fill(Clock::time_point until) {
    if (fd_ < 0 || eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A passed deadline or a poll timeout returns false without setting eof_, so later calls can
    // still read.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Both orderly close (0) and a recv error mark eof_, and it is never cleared.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<HttpAnswer> HttpConnection::readAnswer(std::chrono::milliseconds deadline,
                                                     bool headOnly) {
    // One deadline covers both the wait for the head and the wait for the body.
    const auto until = Clock::now() + deadline;
    size_t headEnd = std::string::npos;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(until)) return std::nullopt;
    HttpAnswer answer;
    const std::string head = buffer_.substr(0, headEnd);
    if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &answer.status) != 1) return std::nullopt;
    // The scan starts at the first CRLF, which skips the status line. Names are lowercased,
    // leading spaces of the value are dropped, and a repeated header keeps its last value.
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
        const size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end;
    }
    buffer_.erase(0, headEnd + 4);
    const auto length = answer.headers.find("content-length");
    // Without Content-Length, or with headOnly, any bytes past the head stay in buffer_ for
    // readMore.
    if (length == answer.headers.end() || headOnly) return answer;
    // With Content-Length: 12 this waits until 12 bytes are buffered; any extra bytes stay for the
    // next read.
    const size_t size = std::stoul(length->second);
    while (buffer_.size() < size)
        if (!fill(until)) return std::nullopt;
    answer.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return answer;
}

std::string HttpConnection::readMore(std::chrono::milliseconds deadline) {
    // Waits only when nothing is buffered, then hands over everything buffered; the result is
    // empty on timeout or end of stream.
    if (buffer_.empty()) fill(Clock::now() + deadline);
    std::string out;
    out.swap(buffer_);
    return out;
}

// Discards incoming data until end of stream; returns false if the deadline comes first.
bool HttpConnection::closedByPeer(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!eof_) {
        if (!fill(until) && !eof_) return false;
        buffer_.clear();
    }
    return true;
}

std::optional<HttpAnswer> httpRequest(uint16_t port, const std::string& method,
                                      const std::string& path, const std::string& key,
                                      const std::string& body) {
    HttpConnection connection(port);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
    if (!body.empty())
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    // The body follows the blank line that ends the head.
    request += "Connection: close\r\n\r\n" + body;
    if (!connection.sendRaw(request)) return std::nullopt;
    return connection.readAnswer();
}

// The request has no Connection: close, so the stream stays open; status_ is left unset here if
// sending or reading the head fails.
EventStream::EventStream(uint16_t port, const std::string& key) : connection_(port) {
    std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
    if (!connection_.sendRaw(request + "\r\n")) return;
    if (auto head = connection_.readAnswer()) status_ = head->status;
}

std::optional<std::pair<std::string, std::string>> EventStream::next(
    std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        // A blank line ends each block, e.g. "event: job\ndata: {\"a\":1}\n\n" yields ("job",
        // "{\"a\":1}"). Several data lines are joined with no separator, and blocks without an
        // event name are skipped.
        const size_t end = pending_.find("\n\n");
        if (end != std::string::npos) {
            const std::string block = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            std::string name, data;
            size_t at = 0;
            while (at < block.size()) {
                size_t lineEnd = block.find('\n', at);
                if (lineEnd == std::string::npos) lineEnd = block.size();
                const std::string line = block.substr(at, lineEnd - at);
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) data += line.substr(6);
                at = lineEnd + 1;
            }
            if (!name.empty()) return std::make_pair(name, data);
            continue;  // a comment that keeps the line alive
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        const std::string more = connection_.readMore(left);
        // An empty read means a timeout or a closed stream.
        if (more.empty()) return std::nullopt;
        pending_ += more;
    }
}

std::optional<Json> EventStream::waitFor(const std::string& name,
                                         const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = next(left);
        if (!event) return std::nullopt;
        // Events with another name, unparsable data or a failed match are dropped, not kept for
        // later calls.
        if (event->first != name) continue;
        std::optional<Json> value = parsed(event->second);
        if (value && match(*value)) return value;
    }
}

uint16_t webPortOf(Process& driver) {
    const std::string marker = "Web: the page is at http";
    const std::string host = "://127.0.0.1:";
    if (!driver.waitForErrorLine(contains(marker))) return 0;
    for (const std::string& line : driver.errorLines()) {
        const size_t at = line.find(marker);
        const size_t port = at == std::string::npos ? at : line.find(host, at);
        if (port != std::string::npos)
            return static_cast<uint16_t>(std::stoi(line.substr(port + host.size())));
    }
    return 0;
}

}  // namespace e2e
