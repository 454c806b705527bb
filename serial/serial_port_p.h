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
#include <string>
#include <thread>

#include "serial/serial_port.h"

namespace kora::serial {

namespace detail {

// An open device and what the platform keeps beside it.
struct Device {
    int fd = -1;      // the open terminal; -1 = none
    int wakeFd = -1;  // eventfd that wakes the reader thread at close
    // Error counters at the last comGetStatus (TIOCGICOUNT); owner thread only.
    bool haveCounters = false;
    std::array<int, 5> counters{};  // frame, overrun, parity, brk, buf_overrun
};

enum class OpenResult { Ok, Failed, AccessDenied };

// Opens the device exclusively (flock, TIOCEXCL) and creates its wake-up fd.
OpenResult deviceOpen(const std::string& path, Device& dev);
// The c_cflag bits (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) of the codes of
// comOpenPort; false for data bits outside 5..8 or an unknown code.
bool lineSettingBits(int dataBits, int stopBits, int parity, std::uint32_t& cflagBits);
// Raw mode and the line settings; false when the device refuses them.
bool deviceConfigure(Device& dev, std::uint32_t baudRate, int dataBits, int stopBits, int parity);
// Discards unread input (PurgeComm PURGE_RXCLEAR).
void devicePurgeRx(Device& dev);
// Wakes the reader thread so that it sees its cleared run flag at once.
void deviceWake(Device& dev);
// Releases the exclusive use and closes both descriptors.
void deviceClose(Device& dev);
// Hands all bytes to the device and waits for them to be sent, within timeout.
// Returns false if the device failed or did not take every byte in time.
bool deviceWrite(Device& dev, const std::uint8_t* bytes, std::size_t count,
                 std::chrono::milliseconds timeout, std::uint32_t baudRate);
// ClearCommError: error flags since the last call; fills the device's part of status.
std::uint32_t deviceClearErrors(Device& dev, ComStat* status);

struct ReaderCounters {
    std::atomic<std::uint64_t> readCalls{0};
    std::atomic<std::uint64_t> pollCalls{0};
    std::atomic<std::uint64_t> bytesRead{0};
};

// The reader loop: while runFlag is set, wait (bounded) for input and hand
// every chunk read to deliver. It never reads more than room() says the ring
// can take: while the owner is behind, bytes wait in the device (and a writer
// that honours flow control waits too) instead of overwriting unread ones. A
// read error discards the device's input and pauses briefly (a hung-up line
// does not make it spin).
void readerLoop(int fd, int wakeFd, const std::atomic<std::int32_t>& runFlag,
                ReaderCounters& counters,
                const std::function<void(const std::uint8_t*, std::size_t)>& deliver,
                const std::function<std::size_t()>& room);

// Non-standard rates through termios2/BOTHER (serial_baud_linux.cpp, which
// cannot include <termios.h>). Returns false when the kernel refuses the rate.
bool setCustomBaudRate(int fd, std::uint32_t baudRate);
// The output rate the kernel reports for the terminal; 0 if unknown.
std::uint32_t getBaudRate(int fd);

}  // namespace detail

// One ComPortRecord. A free record has dev.fd == -1 and everything else zero.
struct SerialLibrary::Record {
    detail::Device dev;
    std::uint32_t baudRate = 0;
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

    bool isOpen() const { return dev.fd >= 0; }
    // Back to a free record ("zero the record"); the reader must have ended.
    void reset() {
        dev = detail::Device{};
        baudRate = 0;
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
    }
};

struct PortTable {
    std::array<SerialLibrary::Record, kPortCount> records;
};

}  // namespace kora::serial
