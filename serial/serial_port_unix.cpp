// The POSIX part of the serial library: terminals, termios, TCP sockets,
// poll/read, write.
// Everything here works on file descriptors only; the portable part
// (serial_port.cpp) owns the records, threads and rings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <linux/serial.h>
#include <linux/sockios.h>
#endif

#include "serial/serial_port_p.h"

namespace kora::serial::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll of the reader waits at most before it looks at its run
// flag again. Close wakes it through the eventfd, so this is only a safety
// net; input is taken the moment it arrives, whatever this value.
constexpr int kReaderPollMs = 1000;
// A TCP connect that has not completed by then is given up and tried again.
constexpr int kConnectTimeoutMs = 3000;
// Keep-alive: a peer that has gone silently is found after about 10 + 3 x 5 s.
constexpr int kKeepIdleS = 10, kKeepIntervalS = 5, kKeepCount = 3;
// The reader's buffer: one read takes everything that is waiting, up to this.
constexpr std::size_t kReadBuffer = 4096;
constexpr int kRingFullPauseMs = 2;

struct StandardRate {
    std::uint32_t rate;
    speed_t code;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

const StandardRate* findStandardRate(std::uint32_t rate) {
    for (const StandardRate& r : kStandardRates) {
        if (r.rate == rate) return &r;
    }
    return nullptr;
}

#ifdef CMSPAR
constexpr tcflag_t kMarkSpace = CMSPAR;
#else
constexpr tcflag_t kMarkSpace = 0;
#endif

constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CSTOPB | kMarkSpace;

#if defined(__linux__) && defined(TIOCGICOUNT)
bool readCounters(int fd, std::array<int, 5>& out) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    out = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    return true;
}
#else
bool readCounters(int, std::array<int, 5>&) {
    return false;
}
#endif

// A Unix98 pseudo-terminal slave (the router simulator's side of a line).
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;
}

}  // namespace

// Data bits, parity and stop bits as c_cflag bits.
bool lineSettingBits(int dataBits, int stopBits, int parity, std::uint32_t& out) {
    tcflag_t bits = 0;
    switch (dataBits) {
        case 5:
            bits |= CS5;
            break;
        case 6:
            bits |= CS6;
            break;
        case 7:
            bits |= CS7;
            break;
        case 8:
            bits |= CS8;
            break;
        default:
            return false;
    }
    switch (parity) {
        case NOPARITY:
            break;
        case ODDPARITY:
            bits |= PARENB | PARODD;
            break;
        case EVENPARITY:
            bits |= PARENB;
            break;
        case MARKPARITY:
        case SPACEPARITY:
            if (kMarkSpace == 0) return false;
            bits |= PARENB | kMarkSpace | (parity == MARKPARITY ? PARODD : 0);
            break;
        default:
            return false;
    }
    switch (stopBits) {
        case ONESTOPBIT:
            break;
        case ONE5STOPBITS:  // no 1.5 on POSIX: two, which a UART sends as 1.5 with 5 data bits
        case TWOSTOPBITS:
            bits |= CSTOPB;
            break;
        default:
            return false;
    }
    out = bits;
    return true;
}

OpenResult deviceOpen(const std::string& path, Device& dev, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        // EBUSY: another opener set TIOCEXCL; EACCES/EPERM: access refused.
        return (errno == EBUSY || errno == EACCES || errno == EPERM) ? OpenResult::AccessDenied
                                                                     : OpenResult::Failed;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        why = "not a terminal";
        return OpenResult::Failed;
    }
    // flock holds even against root, whom TIOCEXCL does not stop.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        why = err == EWOULDBLOCK ? "in use by another program" : std::strerror(err);
        return err == EWOULDBLOCK ? OpenResult::AccessDenied : OpenResult::Failed;
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return OpenResult::Failed;
    }
    dev.fd = fd;
    dev.socket = false;
    // Error counters from now on: comGetStatus reports what happened since.
    dev.haveCounters = readCounters(fd, dev.counters);
    return OpenResult::Ok;
}

bool deviceConfigure(Device& dev, std::uint32_t baudRate, int dataBits, int stopBits, int parity) {
    std::uint32_t bits = 0;
    if (!lineSettingBits(dataBits, stopBits, parity, bits)) return false;
    termios t{};
    if (::tcgetattr(dev.fd, &t) != 0) return false;

    // Raw mode: bytes pass unchanged in both directions. Hardware flow control
    // (CRTSCTS), HUPCL and the special characters stay as the device has them.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
#ifdef IUCLC
    t.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
#ifdef IMAXBEL
    t.c_iflag &= ~static_cast<tcflag_t>(IMAXBEL);
#endif
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~kLineBits;
    t.c_cflag |= bits | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    const StandardRate* standard = findStandardRate(baudRate);
    if (standard != nullptr) {
        if (::cfsetispeed(&t, standard->code) != 0 || ::cfsetospeed(&t, standard->code) != 0) {
            return false;
        }
    }
    if (::tcsetattr(dev.fd, TCSANOW, &t) != 0) {
        // glibc reports EINVAL when the kernel changed data bits or parity,
        // which a pseudo-terminal always does (it only has 8 bits and no
        // parity): everything else was applied, so that is no failure there.
        if (errno != EINVAL || !isPseudoTerminal(dev.fd)) return false;
    }
    if (standard == nullptr && !setCustomBaudRate(dev.fd, baudRate)) return false;

    // tcsetattr succeeds when any part was taken: check the rate, the one
    // setting that drivers replace by another when they cannot do it. Data
    // bits and parity are not checked: a pseudo-terminal always reports 8
    // bits without parity, and the router simulator runs on one.
    if (standard != nullptr) {
        termios back{};
        if (::tcgetattr(dev.fd, &back) != 0) return false;
        if (::cfgetospeed(&back) != standard->code) return false;
    }
    return true;
}

void devicePurgeRx(Device& dev) {
    if (dev.fd >= 0 && !dev.socket) ::tcflush(dev.fd, TCIFLUSH);
}

void deviceInterrupt(Device& dev) {
    if (dev.fd >= 0 && dev.socket) ::shutdown(dev.fd, SHUT_RDWR);
}

void deviceClose(Device& dev) {
    if (dev.fd >= 0) {
        if (!dev.socket) {
            ::ioctl(dev.fd, TIOCNXCL);
            ::flock(dev.fd, LOCK_UN);
        }
        ::close(dev.fd);
    }
    dev = Device{};
}

int wakeCreate() {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void wakeSignal(int wakeFd) {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void wakeClose(int wakeFd) {
    if (wakeFd >= 0) ::close(wakeFd);
}

bool waitForWake(int wakeFd, std::chrono::milliseconds wait) {
    pollfd p{wakeFd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0 || (p.revents & POLLIN) == 0) return false;
    wakeTake(wakeFd);
    return true;
}

void wakeTake(int wakeFd) {
    std::uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(wakeFd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
}

long deviceReadNow(const Device& dev, std::uint8_t* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = dev.socket ? ::recv(dev.fd, buffer, size, MSG_DONTWAIT) : ::read(dev.fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;  // end of input, a hang-up or an error
}

namespace {

void setSocketOptions(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// Waits for a non-blocking connect to finish; the socket error (0 = connected).
ConnectResult finishConnect(int fd, int wakeFd, std::string& why) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int r;
    do {
        r = ::poll(fds, 2, kConnectTimeoutMs);
    } while (r < 0 && errno == EINTR);
    if (fds[1].revents != 0) return ConnectResult::Woken;
    if (r == 0) {
        why = "connect timed out";
        return ConnectResult::Failed;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return ConnectResult::Ok;
    why = std::strerror(error);
    return ConnectResult::Failed;
}

ConnectResult connectOne(const addrinfo& a, int wakeFd, Device& dev, std::string& why) {
    const int fd = ::socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return ConnectResult::Failed;
    }
    ConnectResult result = ConnectResult::Ok;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        if (errno == EINPROGRESS) {
            result = finishConnect(fd, wakeFd, why);
        } else {
            why = std::strerror(errno);
            result = ConnectResult::Failed;
        }
    }
    if (result != ConnectResult::Ok) {
        ::close(fd);
        return result;
    }
    setSocketOptions(fd);
    // The reader receives blocking; writes pass MSG_DONTWAIT themselves.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    dev.fd = fd;
    dev.socket = true;
    dev.haveCounters = false;
    return ConnectResult::Ok;
}

}  // namespace

ConnectResult tcpConnect(const std::string& host, std::uint16_t port, int wakeFd, Device& dev,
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
        return ConnectResult::Failed;
    }
    ConnectResult result = ConnectResult::Failed;
    for (const addrinfo* a = list; a != nullptr && result == ConnectResult::Failed; a = a->ai_next)
        result = connectOne(*a, wakeFd, dev, why);
    ::freeaddrinfo(list);
    return result;
}

// Hands every byte to the device within the timeout and returns: the kernel
// sends what it queued in order, so nothing needs to wait for the line to
// drain (a command's answer is timed by its own protocol).
bool deviceWrite(Device& dev, const std::uint8_t* bytes, std::size_t count,
                 std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            dev.socket ? ::send(dev.fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::write(dev.fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = duration_cast<microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;  // the device did not take every byte in time
        pollfd p{dev.fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>((left + 999) / 1000));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (p.revents & POLLOUT) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

std::uint32_t deviceClearErrors(Device& dev, ComStat* status) {
    std::uint32_t flags = 0;
    std::array<int, 5> now{};
    // Only a device that gave its counters at open is asked again.
    if (dev.haveCounters && readCounters(dev.fd, now)) {
        if (now[0] != dev.counters[0]) flags |= CE_FRAME;
        if (now[1] != dev.counters[1]) flags |= CE_OVERRUN;
        if (now[2] != dev.counters[2]) flags |= CE_RXPARITY;
        if (now[3] != dev.counters[3]) flags |= CE_BREAK;
        if (now[4] != dev.counters[4]) flags |= CE_RXOVER;
        dev.counters = now;
    }
    if (status != nullptr && dev.socket) {
        int queued = 0;
        status->outQueue = ::ioctl(dev.fd, SIOCOUTQNSD, &queued) == 0 && queued > 0
                               ? static_cast<std::uint32_t>(queued)
                               : 0;
        status->ctsHold = false;
    } else if (status != nullptr) {
        int queued = 0;
        status->outQueue = ::ioctl(dev.fd, TIOCOUTQ, &queued) == 0 && queued > 0
                               ? static_cast<std::uint32_t>(queued)
                               : 0;
        status->ctsHold = false;
#ifdef CRTSCTS
        termios t{};
        int lines = 0;
        if (::tcgetattr(dev.fd, &t) == 0 && (t.c_cflag & CRTSCTS) != 0 &&
            ::ioctl(dev.fd, TIOCMGET, &lines) == 0) {
            status->ctsHold = (lines & TIOCM_CTS) == 0;
        }
#endif
    }
    return flags;
}

namespace {

using Deliver = std::function<void(const std::uint8_t*, std::size_t)>;
using Room = std::function<std::size_t()>;

// The ring is full and the owner has been told: look again shortly.
bool pauseWhileFull(int wakeFd) {
    pollfd p{wakeFd, POLLIN, 0};
    return ::poll(&p, 1, kRingFullPauseMs) > 0;
}

}  // namespace

// poll() on the link and on the wake-up fd, then everything that is waiting,
// up to the buffer, in one read; again at once while reads come back full.
LinkEnd serveLink(const Device& dev, int wakeFd, const std::atomic<std::int32_t>& runFlag,
                  ReaderCounters& counters, const Deliver& deliver, const Room& room) {
    std::uint8_t buffer[kReadBuffer];
    pollfd fds[2] = {{dev.fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (runFlag.load()) {
        std::size_t free = room();
        if (free == 0) {
            if (pauseWhileFull(wakeFd)) return LinkEnd::Woken;
            continue;
        }
        counters.pollCalls.fetch_add(1, std::memory_order_relaxed);
        const int r = ::poll(fds, 2, kReaderPollMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return LinkEnd::Down;
        if (r == 0) continue;
        if (fds[1].revents != 0) return LinkEnd::Woken;
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
        for (;;) {
            const std::size_t want = std::min(sizeof buffer, free);
            counters.readCalls.fetch_add(1, std::memory_order_relaxed);
            const long n = deviceReadNow(dev, buffer, want);
            if (n < 0) return LinkEnd::Down;
            if (n == 0) break;
            counters.bytesRead.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            deliver(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < want || !runFlag.load() || (free = room()) == 0)
                break;
        }
    }
    return LinkEnd::RunFlagSeen;
}

}  // namespace kora::serial::detail
