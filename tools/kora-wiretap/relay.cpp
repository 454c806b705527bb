#include "tools/kora-wiretap/relay.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "tools/kora-wiretap/output.h"

namespace wiretap {

namespace {

volatile sig_atomic_t stopSignal = 0;

void onStop(int) {
    stopSignal = 1;
}

// How often a wait looks whether the program was stopped.
constexpr int kStopCheckMs = 250;

// A peer that takes nothing for this long counts as gone.
constexpr int kWriteDeadlineMs = 5000;

bool writeAll(int fd, ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, kWriteDeadlineMs) == 0) return false;
    }
    return true;
}

enum class Passed { kBytes, kNothing, kClosed };

// One read from `from`, all of it written to `to` and decoded.
Passed pass(int from, int to, Direction direction, Decoder& decoder, bool& writeFailed) {
    std::uint8_t chunk[4096];
    const ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Passed::kNothing;
    if (n <= 0) return Passed::kClosed;  // end of stream, or EIO once a pty's other side closed
    const ByteSpan bytes(chunk, static_cast<std::size_t>(n));
    writeFailed = !writeAll(to, bytes);
    decoder.passed(direction, bytes, timeOfDayNow());
    return Passed::kBytes;
}

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait ends at once
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() {
    return stopSignal != 0;
}

bool waitReadable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    return !stopRequested() && poll(&entry, 1, ms) > 0 && (entry.revents & POLLIN) != 0;
}

Closed relay(int driverFd, int routerFd, Decoder& decoder) {
    while (!stopRequested()) {
        pollfd entries[2] = {{driverFd, POLLIN, 0}, {routerFd, POLLIN, 0}};
        if (poll(entries, 2, kStopCheckMs) < 0) {
            if (errno == EINTR) continue;
            return Closed::kStopped;
        }
        bool writeFailed = false;
        if (entries[0].revents != 0) {
            const Passed p = pass(driverFd, routerFd, Direction::kToRouter, decoder, writeFailed);
            if (p == Passed::kClosed) return Closed::kDriver;
            if (writeFailed) return Closed::kRouter;
        }
        if (entries[1].revents != 0) {
            const Passed p = pass(routerFd, driverFd, Direction::kFromRouter, decoder, writeFailed);
            if (p == Passed::kClosed) return Closed::kRouter;
            if (writeFailed) return Closed::kDriver;
        }
    }
    return Closed::kStopped;
}

}  // namespace wiretap
