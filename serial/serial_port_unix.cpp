// The POSIX part of the serial library that every transport shares: the
// reader's poll/read loop, the wake-up eventfd, and how a link is read and
// written without blocking. The transports themselves are terminal_link.cpp
// and tcp_link.cpp; the portable part (serial_port.cpp) owns the records,
// threads and rings.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "serial/serial_port_p.h"

namespace kora::serial::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll of the reader waits at most before it looks at its run
// flag again. Close wakes it through the eventfd, so this is only a safety
// net; input is taken the moment it arrives, whatever this value.
constexpr int kReaderPollMs = 1000;
constexpr int kRingFullPauseMs = 2;

}  // namespace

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

long Link::readNow(std::uint8_t* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = readSome(buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;  // end of input, a hang-up or an error
}

// Hands every byte to the link within the timeout and returns: the kernel
// sends what it queued in order, so nothing needs to wait for the line to
// drain (a command's answer is timed by its own protocol).
bool Link::write(const std::uint8_t* bytes, std::size_t count, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = writeSome(bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = duration_cast<microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;  // the link did not take every byte in time
        pollfd p{fd(), POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>((left + 999) / 1000));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (p.revents & POLLOUT) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

namespace {

// The ring is full and the owner has been told: look again shortly.
bool pauseWhileFull(int wakeFd) {
    pollfd p{wakeFd, POLLIN, 0};
    return ::poll(&p, 1, kRingFullPauseMs) > 0;
}

}  // namespace

// poll() on the link and on the wake-up fd, then everything that is waiting,
// up to the buffer, in one read; again at once while reads come back full.
LinkEnd serveLink(const Link& link, int wakeFd, const std::atomic<std::int32_t>& runFlag,
                  std::atomic<std::uint64_t>& pollCalls,
                  const std::function<long(std::size_t most)>& take,
                  const std::function<std::size_t()>& room) {
    pollfd fds[2] = {{link.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (runFlag.load()) {
        std::size_t free = room();
        if (free == 0) {
            if (pauseWhileFull(wakeFd)) return LinkEnd::Woken;
            continue;
        }
        pollCalls.fetch_add(1, std::memory_order_relaxed);
        const int r = ::poll(fds, 2, kReaderPollMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return LinkEnd::Down;
        if (r == 0) continue;
        if (fds[1].revents != 0) return LinkEnd::Woken;
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
        for (;;) {
            const std::size_t want = std::min(kLinkReadMost, free);
            const long n = take(want);
            if (n < 0) return LinkEnd::Down;
            if (static_cast<std::size_t>(n) < want || !runFlag.load() || (free = room()) == 0)
                break;
        }
    }
    return LinkEnd::RunFlagSeen;
}

}  // namespace kora::serial::detail
