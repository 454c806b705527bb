// Private part of the serial library: the port record, the stand-ins of the
// platform's records that only the library and its tests see, and the POSIX
// layer (serial_port_unix.cpp, the transports of link.h) that the portable
// part (serial_port.cpp) calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serial/link.h"
#include "serial/serial_port.h"

namespace kora::serial {

// COMMTIMEOUTS stand-in: the last values applied to the port, in milliseconds.
// The POSIX reader does not need them to end promptly (close wakes it); they
// are kept as the owner set them, and comWrite uses the write values.
struct CommTimeouts {
    std::uint32_t readInterval = 0;
    std::uint32_t readTotalMultiplier = 0;
    std::uint32_t readTotalConstant = 0;
    std::uint32_t writeTotalMultiplier = 0;
    std::uint32_t writeTotalConstant = 0;
};

// A snapshot of one port record, for diagnostics and tests.
struct PortInfo {
    bool open = false;
    int comNumber = 0;
    std::uint32_t baudRate = 0;
    std::string devicePath;
    std::int32_t runFlag = 0;
    std::int32_t readChunk = 0;
    WindowHandle notifyWindow = 0;
    std::int32_t notifyPending = 0;
    std::uint32_t lastNotifyTick = 0;
    std::int32_t pendingCount = 0;
    CommTimeouts timeouts;
    std::uint64_t readCalls = 0;    // read() system calls on the link (comTakeInput's included)
    std::uint64_t pollCalls = 0;    // poll() system calls made by the reader thread
    std::uint64_t bytesRead = 0;    // bytes taken from the link
    std::string kind;               // the transport: "terminal", "tcp"
    bool linkUp = false;            // the device or connection is open now
    std::uint64_t linkUps = 0;      // times the link came up (the first open included)
    std::uint64_t linkDowns = 0;    // times a hang-up, error or dropped connection closed it
    std::uint64_t reopenTries = 0;  // attempts to open or connect again that failed
    // While the link is down: the wait before the next attempt. It doubles
    // after each failed attempt and starts again from the shortest once the
    // link is up.
    std::chrono::milliseconds reopenDelay{0};
    std::string problem;  // portProblem()
};

namespace detail {

// The eventfd that wakes a port's reader thread at close.
int wakeCreate();
void wakeSignal(int wakeFd);
void wakeClose(int wakeFd);
// Waits up to `wait` on the wake-up fd only; true when woken. The wake-up is
// taken, so that the next wait waits again.
bool waitForWake(int wakeFd, std::chrono::milliseconds wait);
// Takes a wake-up that a wait saw without taking it.
void wakeTake(int wakeFd);

// One read of a link takes everything that is waiting, up to this.
inline constexpr std::size_t kLinkReadMost = 4096;

struct ReaderCounters {
    std::atomic<std::uint64_t> readCalls{0};
    std::atomic<std::uint64_t> pollCalls{0};
    std::atomic<std::uint64_t> bytesRead{0};
};

// How serveLink ended.
enum class LinkEnd { Woken, RunFlagSeen, Down };

// Waits for the link's input with poll() beside the wake-up fd while
// runFlag is set, and then calls take(most) (one read of at most `most`
// bytes into the ring: the count, 0 when nothing was waiting, -1 when the
// link is gone) until a read comes back short. It never asks for more than
// room() says the ring can take: while the owner is behind, bytes wait in
// the device (and a writer that honours flow control waits too) instead of
// overwriting unread ones. Woken: the wake-up fd was signalled (not taken).
// Down: hang-up, end of input or an error; the caller closes the link.
LinkEnd serveLink(const Link& link, int wakeFd, const std::atomic<std::int32_t>& runFlag,
                  std::atomic<std::uint64_t>& pollCalls,
                  const std::function<long(std::size_t most)>& take,
                  const std::function<std::size_t()>& room);

}  // namespace detail

// One ComPortRecord. A free record has open == false and everything else zero.
// The owner's thread opens and closes records; the reader thread replaces
// the link when it goes down and comes up again, under linkLock, which the
// owner also holds while it uses it. A read of the link and its delivery to
// the ring happen under readLock, so that the reader thread and comTakeInput
// take turns and bytes keep their order.
struct SerialLibrary::Record {
    bool open = false;
    std::mutex linkLock;
    std::mutex readLock;
    detail::LinkPtr link;  // null while the link is down
    int wakeFd = -1;
    PortTarget target;
    detail::LineSettings line;
    std::thread reader;
    std::unique_ptr<RxRing> ring;
    std::atomic<WindowHandle> notifyWindow{0};
    std::atomic<std::int32_t> notifyPending{0};
    std::atomic<std::uint32_t> lastNotifyTick{0};
    CommTimeouts timeouts;
    std::string devicePath;  // stands in for the device properties
    int comNumber = 0;
    std::atomic<std::int32_t> pendingCount{0};
    detail::ReaderCounters counters;
    std::atomic<bool> linkUp{false};
    std::atomic<std::uint64_t> linkUps{0};
    std::atomic<std::uint64_t> linkDowns{0};
    std::atomic<std::uint64_t> reopenTries{0};
    // The wait before the next attempt to bring the link up, in ms.
    std::atomic<std::int64_t> reopenDelayMs{0};

    bool isOpen() const { return open; }
    // Back to a free record ("zero the record"); the reader must have ended
    // and the link be closed.
    void reset() {
        open = false;
        link.reset();
        wakeFd = -1;
        target = PortTarget{};
        line = detail::LineSettings{};
        ring.reset();
        notifyWindow = 0;
        notifyPending = 0;
        lastNotifyTick = 0;
        timeouts = CommTimeouts{};
        devicePath.clear();
        comNumber = 0;
        pendingCount = 0;
        counters.readCalls = 0;
        counters.pollCalls = 0;
        counters.bytesRead = 0;
        linkUp = false;
        linkUps = 0;
        linkDowns = 0;
        reopenTries = 0;
        reopenDelayMs = 0;
    }
};

struct PortTable {
    std::array<SerialLibrary::Record, kPortCount> records;
};

}  // namespace kora::serial
