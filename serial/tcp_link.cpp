// The TCP transport: a connection to tcp:HOST:PORT, made without blocking
// beyond the connect limit, with TCP_NODELAY and keep-alive, and its names.
// Line settings do not apply to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include "serial/link.h"

namespace kora::serial::detail {

namespace {

// A TCP connect that has not completed by then is given up and tried again.
constexpr int kConnectTimeoutMs = 3000;
// Keep-alive: a peer that has gone silently is found after about 10 + 3 x 5 s.
constexpr int kKeepIdleS = 10, kKeepIntervalS = 5, kKeepCount = 3;

class TcpLink final : public Link {
  public:
    explicit TcpLink(int fd) : fd_(fd) {}
    ~TcpLink() override { ::close(fd_); }

    int fd() const override { return fd_; }
    const char* downReason() const override { return "connection closed"; }
    void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }
    // No line errors; the bytes the peer has not acknowledged yet.
    std::uint32_t clearErrors(ComStat* status) override {
        if (status == nullptr) return 0;
        int queued = 0;
        status->outQueue = ::ioctl(fd_, SIOCOUTQNSD, &queued) == 0 && queued > 0
                               ? static_cast<std::uint32_t>(queued)
                               : 0;
        status->ctsHold = false;
        return 0;
    }

  protected:
    // The socket blocks for the reader; both calls here pass MSG_DONTWAIT.
    ssize_t readSome(std::uint8_t* buffer, std::size_t size) override {
        return ::recv(fd_, buffer, size, MSG_DONTWAIT);
    }
    ssize_t writeSome(const std::uint8_t* bytes, std::size_t count) override {
        return ::send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

  private:
    const int fd_;
};

void setSocketOptions(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// Waits for a non-blocking connect to finish; the socket error (0 = connected).
OpenResult finishConnect(int fd, int wakeFd, std::string& why) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int r;
    do {
        r = ::poll(fds, 2, kConnectTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (fds[1].revents != 0) return OpenResult::Woken;
    if (r == 0) {
        why = "connect timed out";
        return OpenResult::Failed;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return OpenResult::Ok;
    why = std::strerror(error);
    return OpenResult::Failed;
}

OpenResult connectOne(const addrinfo& a, int wakeFd, LinkPtr& link, std::string& why) {
    const int fd = ::socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return OpenResult::Failed;
    }
    OpenResult result = OpenResult::Ok;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        if (errno == EINPROGRESS) {
            result = finishConnect(fd, wakeFd, why);
        } else {
            why = std::strerror(errno);
            result = OpenResult::Failed;
        }
    }
    if (result != OpenResult::Ok) {
        ::close(fd);
        return result;
    }
    setSocketOptions(fd);
    // The reader receives blocking; reads and writes pass MSG_DONTWAIT themselves.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    link = std::make_unique<TcpLink>(fd);
    return OpenResult::Ok;
}

OpenResult connectTcp(const std::string& host, std::uint16_t port, int wakeFd, LinkPtr& link,
                      std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        why = ::gai_strerror(rc);
        return OpenResult::Failed;
    }
    OpenResult result = OpenResult::Failed;
    for (const addrinfo* a = list; a != nullptr && result == OpenResult::Failed; a = a->ai_next)
        result = connectOne(*a, wakeFd, link, why);
    ::freeaddrinfo(list);
    return result;
}

// Every address the name gives is tried in turn, each within the connect
// limit; the first that answers is the link.
OpenResult openTcp(const PortTarget& target, const LineSettings& /*line*/, int wakeFd,
                   LinkPtr& link, std::string& why) {
    return connectTcp(target.host, target.port, wakeFd, link, why);
}

// ---------------------------------------------------------------- names

bool fail(std::string* why, const char* text) {
    if (why != nullptr) *why = text;
    return false;
}

bool hostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool readTcpPort(std::string_view text, std::uint16_t& port, std::string* why) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end || value < 1 || value > 65535)
        return fail(why, "the TCP port must be a number from 1 to 65535");
    port = static_cast<std::uint16_t>(value);
    return true;
}

// HOST:PORT after "tcp:"; an IPv6 literal comes in brackets.
bool readTcpName(std::string_view rest, PortTarget& target, std::string* why) {
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail(why, "an IPv6 address is written [ADDRESS]:PORT");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        in6_addr address{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
            return fail(why, "not an IPv6 address between the brackets");
    } else {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
            return fail(why, "write tcp:HOST:PORT (an IPv6 address in brackets)");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), hostNameCharacter))
            return fail(why, "not a host name or IPv4 address");
    }
    target.host = std::string(host);
    return readTcpPort(port, target.port, why);
}

std::string tcpName(const PortTarget& target) {
    const bool ipv6 = target.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + target.host + "]" : target.host;
    return "tcp:" + host + ":" + std::to_string(target.port);
}

bool anySettings(const LineSettings& /*line*/) {
    return true;
}

}  // namespace
}  // namespace kora::serial::detail

namespace kora::serial {

const Transport tcpTransport{
    "tcp",
    "tcp:",
    "tcp:HOST:PORT",
    detail::readTcpName,
    detail::tcpName,
    detail::anySettings,
    "line settings do not apply and are ignored",
    false,  // the reader thread connects, so that comOpenPort never waits
    detail::openTcp,
};

}  // namespace kora::serial
