/*
 * Serves the router line over TCP, one driver connection at a time. open resolves the --listen
 * host, binds and listens on the first address that works, and records the port actually bound.
 * Reads and writes use that connection without blocking. A closed or failed connection is dropped
 * and reported as Closed. reopened accepts a waiting connection in its place.
 */
#include "tools/routersim/tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace routersim {

bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port) {
    std::size_t colon = 0;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // A bracketed host must be followed by ':' and a port, e.g. "[::1]:5000" gives host "::1"
        // and the port after index 5.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.find(':');
        // An unbracketed text with a second colon is refused, so a bare IPv6 literal cannot be
        // misread as host and port.
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
            return false;
        host = text.substr(0, colon);
    }
    const char* first = text.data() + colon + 1;
    const char* end = text.data() + text.size();
    unsigned value = 0;
    const auto [last, error] = std::from_chars(first, end, value);
    // Refuses an empty host, an empty port, trailing characters such as "80x", and values above
    // 65535.
    if (host.empty() || first == end || error != std::errc{} || last != end || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

TcpLine::~TcpLine() {
    dropConnection();
    if (listener_ >= 0) close(listener_);
}

bool TcpLine::open(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &list);
    if (rc != 0) {
        error = "--listen " + host_ + ": " + gai_strerror(rc);
        return false;
    }
    // Tries each resolved address in turn and stops at the first that both binds and listens.
    for (const addrinfo* a = list; a != nullptr && listener_ < 0; a = a->ai_next) {
        listener_ = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) continue;
        const int on = 1;
        // Lets a restarted simulator bind a port whose earlier connections are still in TIME_WAIT.
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener_, a->ai_addr, a->ai_addrlen) != 0 || listen(listener_, 4) != 0) {
            error = "--listen: " + std::string(std::strerror(errno));
            close(listener_);
            listener_ = -1;
        }
    }
    freeaddrinfo(list);
    if (listener_ < 0) return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks a free port; getsockname reads it back so name() reports the
    // real one.
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port_ =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return true;
}

std::string TcpLine::name() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "tcp:" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

Line::ReadResult TcpLine::readAvailable(std::vector<std::uint8_t>& into) {
    if (connection_ < 0) return ReadResult::Closed;
    std::uint8_t chunk[4096];
    const ssize_t count = recv(connection_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
        into.insert(into.end(), chunk, chunk + count);
        return ReadResult::Data;
    }
    // EAGAIN means nothing is queued yet; a zero count means the driver closed its end.
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::Nothing;
    dropConnection();  // the driver closed its end, or the connection failed
    return ReadResult::Closed;
}

long TcpLine::writeSome(std::span<const std::uint8_t> bytes) {
    if (connection_ < 0) return -1;
    const ssize_t count =
        send(connection_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0) return count;
    // A full send buffer yields 0 so the caller retries; MSG_NOSIGNAL turns a closed peer into -1
    // instead of SIGPIPE.
    if (errno == EAGAIN || errno == EINTR) return 0;
    return -1;
}

bool TcpLine::reopened() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is non-blocking, so this fails at once when no connection is waiting.
    if (fd < 0) return false;
    dropConnection();
    const int on = 1;
    // Sends short replies at once instead of holding them to join later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection_ = fd;
    return true;
}

void TcpLine::dropConnection() {
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
}

}  // namespace routersim
