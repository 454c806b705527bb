// What every transport of the serial library offers: a link that is open (a
// terminal, a TCP connection), read and written through its descriptor, and
// the Transport that names its kind and opens it. Each transport lives in a
// file of its own (terminal_link.cpp, tcp_link.cpp); the port record and the
// reader thread know no transport.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace detail

// What a kind of port is made of, chosen once when the port's name is read:
// how its names read and are written, how its link opens, and what it makes
// of the line settings. Each transport defines one in its own file and is
// listed once below; nothing outside the transports asks which kind a port is.
struct Transport {
    std::string_view kind;    // names the kind in reports: "terminal", "tcp"
    std::string_view prefix;  // what starts its names ("tcp:"); empty for device paths
    std::string_view form;    // how its names are written, for a refused name
    // Reads a name (without its prefix) into target: false when it is not
    // one of this kind, with a reason in *why where there is more to say.
    bool (*read)(std::string_view rest, PortTarget& target, std::string* why);
    // The name as it is written; it reads back to the same target.
    std::string (*name)(const PortTarget& target);
    // Whether a device could take the line settings; checked before anything is opened.
    bool (*takesSettings)(const detail::LineSettings& line);
    // Non-empty when the line settings do not apply: why, for a debug line at open.
    std::string_view settingsIgnored;
    // comOpenPort opens the link itself, and so refuses what cannot be
    // opened; otherwise the reader thread makes the first attempt at once.
    bool opensAtOnce;
    // A new link to target. Only the wake-up fd ends a wait inside (Woken).
    detail::OpenResult (*open)(const PortTarget& target, const detail::LineSettings& line,
                               int wakeFd, detail::LinkPtr& link, std::string& why);
};

// Every transport; a name is read by the one whose prefix starts it, else by
// the one without a prefix.
extern const Transport terminalTransport, tcpTransport;
inline const Transport* const kTransports[] = {&terminalTransport, &tcpTransport};

namespace detail {

// terminal_link.cpp. The c_cflag bits (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) of the codes of
// comOpenPort; false for data bits outside 5..8 or an unknown code.
bool lineSettingBits(int dataBits, int stopBits, int parity, std::uint32_t& cflagBits);

// Non-standard rates through termios2/BOTHER (serial_baud_linux.cpp, which
// cannot include <termios.h>). Returns false when the kernel refuses the rate.
bool setCustomBaudRate(int fd, std::uint32_t baudRate);
// The output rate the kernel reports for the terminal; 0 if unknown.
std::uint32_t getBaudRate(int fd);

}  // namespace detail

}  // namespace kora::serial
