// The one interface every transport of the serial library offers: a link
// that is open (a terminal, a TCP connection), read and written through its
// descriptor. Each transport lives in a file of its own (terminal_link.cpp,
// tcp_link.cpp) and is made only by its open function below; the port
// record, the reader thread and the owner's reads know no transport.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/serial_port.h"

namespace kora::serial {

// COMSTAT stand-in, filled by comGetStatus.
struct ComStat {
    bool ctsHold = false;        // output waits for CTS (hardware flow control on, CTS low)
    std::int32_t inQueue = 0;    // unread bytes in the port's ring; -1 if its lock wait timed out
    std::uint32_t outQueue = 0;  // bytes the device has not sent yet
};

// Error flags returned by comGetStatus (the platform's CE_* values).
inline constexpr std::uint32_t CE_RXOVER = 0x0001;    // input buffer overflow
inline constexpr std::uint32_t CE_OVERRUN = 0x0002;   // character-buffer overrun
inline constexpr std::uint32_t CE_RXPARITY = 0x0004;  // parity error
inline constexpr std::uint32_t CE_FRAME = 0x0008;     // framing error
inline constexpr std::uint32_t CE_BREAK = 0x0010;     // break condition

namespace detail {

class Link {
  public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    virtual ~Link() = default;  // each transport releases and closes its descriptor

    // The descriptor to wait on for input or a hang-up.
    virtual int fd() const = 0;
    // Why the link went down when a read found it gone.
    virtual const char* downReason() const = 0;
    // Discards unread input (PurgeComm PURGE_RXCLEAR).
    virtual void purgeInput() {}
    // Makes a reader blocked in a receive return at once.
    virtual void interrupt() {}
    // ClearCommError: error flags since the last call; fills the link's part
    // of status (not inQueue). Owner's thread only.
    virtual std::uint32_t clearErrors(ComStat* status) = 0;

    // One read of what is waiting, without blocking: the count, 0 when
    // nothing is waiting, -1 when the link has hung up, failed or ended.
    long readNow(std::uint8_t* buffer, std::size_t size);
    // Hands all bytes to the link within timeout; they are sent in order
    // after it returns. False if the link failed or did not take every byte
    // in time.
    bool write(const std::uint8_t* bytes, std::size_t count, std::chrono::milliseconds timeout);

  protected:
    // One system call each, as read(2) and write(2) answer (errno set).
    virtual ssize_t readSome(std::uint8_t* buffer, std::size_t size) = 0;
    virtual ssize_t writeSome(const std::uint8_t* bytes, std::size_t count) = 0;
};

using LinkPtr = std::unique_ptr<Link>;

// The line settings of comOpenPort, as its codes give them.
struct LineSettings {
    std::uint32_t baudRate = 0;
    int dataBits = 0, stopBits = 0, parity = 0;
};

enum class OpenResult {
    Ok,
    Failed,
    AccessDenied,     // in use elsewhere or access refused
    SettingsRefused,  // the device does not take the line settings
    Woken,            // the wake-up fd ended a connect
};

// terminal_link.cpp. Opens the device exclusively (flock, and TIOCEXCL on a
// terminal that is not a pseudo-terminal) in raw mode with the line
// settings. When it fails, why says what the system answered ("No such file
// or directory", ...).
OpenResult openTerminal(const std::string& path, const LineSettings& settings, LinkPtr& link,
                        std::string& why);
// The c_cflag bits (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) of the codes of
// comOpenPort; false for data bits outside 5..8 or an unknown code.
bool lineSettingBits(int dataBits, int stopBits, int parity, std::uint32_t& cflagBits);

// tcp_link.cpp. Connects to host:port without blocking the caller beyond the
// connect timeout, giving up at once when the wake-up fd is signalled
// (Woken). The link is a blocking socket with TCP_NODELAY and keep-alive.
OpenResult connectTcp(const std::string& host, std::uint16_t port, int wakeFd, LinkPtr& link,
                      std::string& why);

// Non-standard rates through termios2/BOTHER (serial_baud_linux.cpp, which
// cannot include <termios.h>). Returns false when the kernel refuses the rate.
bool setCustomBaudRate(int fd, std::uint32_t baudRate);
// The output rate the kernel reports for the terminal; 0 if unknown.
std::uint32_t getBaudRate(int fd);

}  // namespace detail

}  // namespace kora::serial
