// Private part of the serial library: the port record and the platform layer
// (serial_port_unix.cpp) that the portable part (serial_port.cpp) calls.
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

#include "serial/serial_port.h"

namespace kora::serial {

namespace detail {

// An open link: a terminal or a connected TCP socket.
struct Device {
    int fd = -1;          // -1 = none
    bool socket = false;  // a TCP connection
    // Error counters at the last comGetStatus (TIOCGICOUNT); owner thread
    // only. Asked once at open: a device without them is not asked again.
    bool haveCounters = false;
    std::array<int, 5> counters{};  // frame, overrun, parity, brk, buf_overrun
};

enum class OpenResult { Ok, Failed, AccessDenied };

// Opens the device exclusively (flock, TIOCEXCL). When it fails, why says
// what the system answered ("No such file or directory", ...).
OpenResult deviceOpen(const std::string& path, Device& dev, std::string& why);
// The c_cflag bits (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) of the codes of
// comOpenPort; false for data bits outside 5..8 or an unknown code.
bool lineSettingBits(int dataBits, int stopBits, int parity, std::uint32_t& cflagBits);
// Raw mode and the line settings; false when the device refuses them.
bool deviceConfigure(Device& dev, std::uint32_t baudRate, int dataBits, int stopBits, int parity);
// One read of what is waiting, without blocking: the count, 0 when nothing
// is waiting, -1 when the link has hung up, failed or ended.
long deviceReadNow(const Device& dev, std::uint8_t* buffer, std::size_t size);
// Discards unread input (PurgeComm PURGE_RXCLEAR).
void devicePurgeRx(Device& dev);
// Makes a reader blocked in a socket receive return at once.
void deviceInterrupt(Device& dev);
// Releases the exclusive use and closes the descriptor.
void deviceClose(Device& dev);
// Hands all bytes to the device within timeout; they are sent in order
// after it returns. False if the device failed or did not take every byte in time.
bool deviceWrite(Device& dev, const std::uint8_t* bytes, std::size_t count,
                 std::chrono::milliseconds timeout);
// ClearCommError: error flags since the last call; fills the device's part of status.
std::uint32_t deviceClearErrors(Device& dev, ComStat* status);

// The eventfd that wakes a port's reader thread at close.
int wakeCreate();
void wakeSignal(int wakeFd);
void wakeClose(int wakeFd);
// Waits up to `wait` on the wake-up fd only; true when woken. The wake-up is
// taken, so that the next wait waits again.
bool waitForWake(int wakeFd, std::chrono::milliseconds wait);
// Takes a wake-up that a wait saw without taking it.
void wakeTake(int wakeFd);

enum class ConnectResult { Ok, Failed, Woken };
// Connects to host:port without blocking the caller beyond the connect
// timeout, giving up at once when the wake-up fd is signalled. On success
// dev holds a blocking socket with TCP_NODELAY and keep-alive.
ConnectResult tcpConnect(const std::string& host, std::uint16_t port, int wakeFd, Device& dev,
                         std::string& why);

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
LinkEnd serveLink(const Device& dev, int wakeFd, const std::atomic<std::int32_t>& runFlag,
                  ReaderCounters& counters,
                  const std::function<void(const std::uint8_t*, std::size_t)>& deliver,
                  const std::function<std::size_t()>& room);

// Non-standard rates through termios2/BOTHER (serial_baud_linux.cpp, which
// cannot include <termios.h>). Returns false when the kernel refuses the rate.
bool setCustomBaudRate(int fd, std::uint32_t baudRate);
// The output rate the kernel reports for the terminal; 0 if unknown.
std::uint32_t getBaudRate(int fd);

}  // namespace detail

// One ComPortRecord. A free record has open == false and everything else zero.
// The owner's thread opens and closes records; the reader thread replaces
// dev when its link goes down and comes up again, under linkLock, which the
// owner also holds while it uses dev.
struct SerialLibrary::Record {
    bool open = false;
    std::mutex linkLock;
    detail::Device dev;
    int wakeFd = -1;
    PortTarget target;
    std::uint32_t baudRate = 0;
    int dataBits = 0, stopBits = 0, parity = 0;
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
        dev = detail::Device{};
        wakeFd = -1;
        target = PortTarget{};
        baudRate = 0;
        dataBits = stopBits = parity = 0;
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
