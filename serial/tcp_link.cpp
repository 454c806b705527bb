// The TCP transport: a connection to tcp:HOST:PORT, made without blocking
// beyond the connect limit, with TCP_NODELAY and keep-alive. Line settings
// do not apply to it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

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

}  // namespace kora::serial::detail
