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
    std::uint64_t readCalls = 0;       // read() system calls made by the reader thread
    std::uint64_t pollCalls = 0;       // poll() system calls made by the reader thread
    std::uint64_t bytesRead = 0;       // bytes taken from the device, by either thread
    std::uint64_t ownerReadCalls = 0;  // reads made on the owner's thread (watch)
    bool ownerReading = false;         // the owner's loop watches and reads the device now
    bool tcp = false;                  // a TCP endpoint rather than a device
    bool linkUp = false;               // the device or connection is open now
    std::uint64_t linkUps = 0;         // times the link came up (the first open included)
    std::uint64_t linkDowns = 0;       // times a hang-up, error or dropped connection closed it
    std::uint64_t reopenTries = 0;     // attempts to open or connect again that failed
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

struct ReaderCounters {
    std::atomic<std::uint64_t> readCalls{0};
    std::atomic<std::uint64_t> pollCalls{0};
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> ownerReadCalls{0};
};

// How serveLink ended.
enum class LinkEnd { Woken, RunFlagSeen, Down };

// Reads the link while runFlag is set, handing every chunk to deliver. It
// never reads more than room() says the ring can take: while the owner is
// behind, bytes wait in the device (and a writer that honours flow control
// waits too) instead of overwriting unread ones. The link is watched with
// poll() beside the wake-up fd. Woken: the wake-up fd was signalled (not
// taken). Down: hang-up, end of input or an error; the caller closes the link.
LinkEnd serveLink(Link& link, int wakeFd, const std::atomic<std::int32_t>& runFlag,
                  ReaderCounters& counters,
                  const std::function<void(const std::uint8_t*, std::size_t)>& deliver,
                  const std::function<std::size_t()>& room);

}  // namespace detail

// One ComPortRecord. A free record has open == false and everything else zero.
// The owner's thread opens and closes records; the reader thread replaces
// the link when it goes down and comes up again, under linkLock, which the
// owner also holds while it uses it.
struct SerialLibrary::Record {
    bool open = false;
    std::mutex linkLock;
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
    // Reading on the owner's thread (SerialOptions::watch). The owner wants
    // it; the reader thread has stopped reading the link and handed it over
    // (parked); the owner found the link down and left it to the reader
    // thread to open again. The watched descriptor is the owner's alone
    // (-1: none); the reader thread does not touch the link while it is set.
    std::atomic<bool> ownerReads{false};
    std::atomic<bool> readerParked{false};
    std::atomic<bool> ownerSawDown{false};
    int watchedFd = -1;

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
        counters.ownerReadCalls = 0;
        linkUp = false;
        linkUps = 0;
        linkDowns = 0;
        reopenTries = 0;
        reopenDelayMs = 0;
        ownerReads = false;
        readerParked = false;
        ownerSawDown = false;
        watchedFd = -1;
    }
};

struct PortTable {
    std::array<SerialLibrary::Record, kPortCount> records;
};

}  // namespace kora::serial
