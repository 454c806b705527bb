// The serial port library of the VXR driver, POSIX edition.
//
// The driver knows a port only by its port index (COM number - 1, 0..255). A
// SerialLibrary object owns the port table (allocated at the first open and
// released whenever no port is open any more), one reader thread per open
// port and one 16384-byte RxRing per port. It depends on nothing else of the
// project but the common message numbers. Behind this header, each transport
// (a terminal, a TCP connection) is a link type of its own (link.h), and the
// records and stand-ins only the library needs are in serial_port_p.h.
//
// Threads. Every operation is called on the owner's thread (the driver's one
// thread), except comDeliver, which the reader threads call. Only a port's
// reader thread waits for its input; the owner is told by a notification.
// The notification is the PostMessageFn given in SerialOptions; it is called
// ON A READER THREAD (and on the owner's thread inside comTakeInput) and must
// only hand the message to the owner's event loop in a thread-safe way (e.g.
// queue it and write an eventfd the loop watches). It must not block and must
// not call back into the library.
//
// Notification (WM_COMMNOTIFY, 68; wParam = port index; lParam = the pending
// count modulo 65536 in the high word of a 32-bit value, low word 0). It is
// off after open until comSetNotify gives a non-zero window. Rule (comDeliver):
// one notification is outstanding at a time; it is repeated at most every
// 100 ms while the owner has not read, at once after the owner has read, and
// on every delivery while more than 8192 bytes are pending (the 100 ms test
// is "tick - last notify tick >= 100" in unsigned 32-bit arithmetic, so it
// also holds across the wrap of the millisecond tick). The owner
// acknowledges a notification by calling comRead: every comRead clears the
// notify-pending flag (also one that takes 0 bytes), exactly as the driver
// does when it handles WM_COMMNOTIFY by reading until a read gives 0. There
// is no separate acknowledge call. (comRead clears the flag *before* taking
// bytes from the ring, so bytes that arrive while the owner drains either end
// up in that drain or cause a new notification: none are stranded.)
//
// Device. COM n is the file `com<n>` in $KC_COMDIR when that variable is
// set and not empty (or in SerialOptions::comDir), else the name that
// SerialOptions::portName gives (a device path, or tcp:HOST:PORT for a TCP
// endpoint), else /dev/ttyS<n-1>. A device is
// opened exclusively: flock(LOCK_EX|LOCK_NB), and TIOCEXCL unless it is a
// pseudo-terminal (there the flag would outlive a killed driver), so a port
// that is in use here or in another process gives -2. Raw mode (no echo, no
// canonical input, no signal characters, no CR/LF translation, no XON/XOFF,
// no output processing), CLOCAL|CREAD, and the line settings of the
// arguments; hardware flow control and the special characters stay as the
// device reported them. The reader thread waits in poll() (woken at once by
// close) and takes everything that is waiting, up to 4096 bytes, in one read().
//
// Links. A device that hangs up or fails, and a TCP connection that is
// refused or dropped, is closed and opened again by the port's reader thread
// with a growing delay (reopenDelayMin doubling up to reopenDelayMax); a link
// that comes up starts again from the shortest delay. The port index stays
// valid meanwhile: writes fail (-1) and nothing arrives, as on a silent line,
// so the owner's comm-failure handling runs, and bytes flow again once the
// link is back. A TCP port opens at once and connects on its reader thread
// (TCP_NODELAY, keep-alive); line settings do not apply to it. A device that
// is not there yet (comOpenPortOrWait) is a link that is down from the start.
// See README.md.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/message_numbers.h"
#include "serial/port_name.h"
#include "serial/rx_ring.h"

namespace kora::serial {

inline constexpr int kPortCount = 256;

// Line-setting codes of comOpenPort (the Windows platform's codes).
inline constexpr int NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
inline constexpr int ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

using WindowHandle = std::uintptr_t;  // 0 = no window
// PostMessageA stand-in: (window, message, wParam, lParam). Called on a
// reader thread, and on the owner's thread inside comTakeInput.
using PostMessageFn = std::function<void(WindowHandle window, unsigned message,
                                         std::uintptr_t wParam, std::intptr_t lParam)>;
using TickFn = std::function<std::uint32_t()>;  // GetTickCount stand-in, milliseconds
using ErrorBoxFn = std::function<void(const std::string& caption, const std::string& text)>;
// The configured name of COM n, or nothing. Called on the owner's thread.
using PortNameFn = std::function<std::optional<std::string>(int comNumber)>;
// One debug line; called on the owner's thread and on reader threads.
using DebugFn = std::function<void(const std::string& line)>;

// How a port's reader thread left its loop, kept per port index after close.
enum class ReaderExit {
    None,          // no reader has ended on this index yet
    WokenByClose,  // close woke it while it waited
    RunFlagSeen,   // it found its run flag cleared without being woken
};

struct SerialOptions {
    PostMessageFn post;                 // notification sink; empty = never notify
    TickFn tick;                        // default: a steady clock in ms
    std::optional<std::string> comDir;  // default: $KC_COMDIR (read at each open)
    ErrorBoxFn errorBox;                // default: caption and text on standard error
    PortNameFn portName;                // the [Ports] entry of COM n; empty = none
    DebugFn debug;                      // default: standard error
    std::chrono::milliseconds reopenDelayMin{100};
    std::chrono::milliseconds reopenDelayMax{3200};
};

// Defined in serial_port_p.h: the library and its tests use them, the driver does not.
struct PortTable;
struct PortInfo;
struct ComStat;

class SerialLibrary {
  public:
    explicit SerialLibrary(SerialOptions options = {});
    ~SerialLibrary();  // closes every port that is still open
    SerialLibrary(const SerialLibrary&) = delete;
    SerialLibrary& operator=(const SerialLibrary&) = delete;

    // Opens COM comNumber (1..256). Returns the port index (comNumber - 1);
    // -1 on failure (bad number, a bad port name (with a debug line naming
    // it), no such device, not a terminal, line settings
    // refused: data bits outside 5..8, an unknown stop-bits or parity code,
    // a baud rate of 0 or one the kernel does not accept); -2 when the device
    // is in use (here or in another process) or refuses access. The reader
    // thread is running when it returns. Stop-bits code 1 (one and a half)
    // is set as two stop bits, which a UART sends as 1.5 with 5 data bits.
    // A TCP port always opens: it connects on its reader thread, and its line
    // settings are ignored with a debug line.
    std::int32_t comOpenPort(int comNumber, std::uint32_t baudRate, int dataBits, int stopBits,
                             int parity);

    // As comOpenPort, for a device that may appear later (a USB adapter that
    // enumerates late, a by-id link made after boot): a device that cannot be
    // opened now, whatever the reason, still gives the port index, with its
    // link down, and the reader thread tries again with the growing delay it
    // uses after a hang-up; portProblem tells why meanwhile. -1 and -2 stay for
    // what waiting cannot mend: a bad number or name, line settings that no
    // device takes, a device that refuses them, a port already open here.
    std::int32_t comOpenPortOrWait(int comNumber, std::uint32_t baudRate, int dataBits,
                                   int stopBits, int parity);

    // Closes the port: stops its reader thread (woken at once, then joined),
    // discards unread input, closes the device and drops the ring. -1 names no
    // port and only releases the table when no port is open; any other value
    // outside 0..255 does nothing. The table is released when no port is open.
    void comClosePort(std::int32_t portIndex);

    // readChunk >= 0: notify window = window, read chunk = readChunk, and the
    // timeouts: read interval 100000 / baud (at least 1), read total multiplier
    // = readChunk, write total constant 1000 ms. readChunk < 0: notification
    // off, nothing else changes. Returns 1; 0 for a port index outside 0..255, no table, or a
    // port that is not open.
    std::int32_t comSetNotify(std::int32_t portIndex, WindowHandle window, std::int32_t readChunk);

    // Takes up to maxCount bytes from the port's ring; clears the
    // notify-pending flag (this is the acknowledgement of WM_COMMNOTIFY) and
    // lowers the pending count. Returns the number of bytes (0 if none, bad
    // index, no table, port not open, or the ring's lock wait timed out).
    std::int32_t comRead(std::int32_t portIndex, std::uint8_t* buffer, std::uint16_t maxCount);

    // Owner's thread: one read of what the link holds now into the ring, so
    // that a comRead made before the reader thread's next turn finds it (a
    // timer about to give up on an answer asks first). Reads of the two
    // threads take turns, so bytes keep their order; a link found gone is
    // left to the reader thread.
    void comTakeInput(std::int32_t portIndex);

    // Writes count bytes: blocks until the device has taken them all (it
    // sends them in order afterwards, without the caller), for at most
    // writeTotalConstant + writeTotalMultiplier * count ms (1000 ms).
    // Returns count (0 for 0 bytes); -1 if the device write failed
    // or the bytes could not be handed to the device in time, or the port is
    // not open or its link is down; -2 for an index outside 0..255; -3 when there is no table.
    std::int32_t comWrite(std::int32_t portIndex, const std::uint8_t* bytes, std::uint16_t count);

    // Returns the device's error flags (CE_*) since the last call, clearing
    // them (0 = no error; devices without error counters, such as
    // pseudo-terminals, always give 0), and fills *status when given, its
    // inQueue being the ring's unread count. -1 for a bad index, no table, or
    // a port that is not open.
    std::int32_t comGetStatus(std::int32_t portIndex, ComStat* status);

    // Hands received bytes to the port: ring, pending count, notification
    // rule. Called by the reader threads; public so that the rule can be
    // exercised directly. Ignored for a port that is not open.
    void comDeliver(std::int32_t portIndex, const std::uint8_t* bytes, std::uint32_t count);

    // Why the port's link is not up, or why its last open failed: the device
    // path or TCP address and what the system answered, e.g.
    // "/dev/ttyUSB0: No such file or directory". Empty while the link is up,
    // and for a TCP port whose first connection is still being made.
    std::string portProblem(std::int32_t portIndex) const;

    // Inspection, for diagnostics and tests (PortInfo: serial_port_p.h).
    bool hasTable() const { return table_ != nullptr; }
    PortInfo portInfo(std::int32_t portIndex) const;
    RxRing* ringForTesting(std::int32_t portIndex);
    ReaderExit lastReaderExit(std::int32_t portIndex) const;

  private:
    struct Record;
    std::int32_t openPort(int comNumber, std::uint32_t baudRate, int dataBits, int stopBits,
                          int parity, bool waitForDevice);
    void setProblem(std::int32_t portIndex, std::string text);
    void deliver(Record& rec, std::int32_t portIndex, const std::uint8_t* bytes,
                 std::uint32_t count);
    void releaseTableIfEmpty();
    void closeRecord(std::int32_t portIndex);
    Record* openRecord(std::int32_t portIndex) const;
    bool startReader(Record& rec, std::int32_t portIndex);
    void runReader(Record& rec, std::int32_t portIndex);
    long takeInput(Record& rec, std::int32_t portIndex, std::size_t most);
    bool bringLinkUp(Record& rec, std::int32_t portIndex);
    void takeLinkDown(Record& rec, std::int32_t portIndex);
    std::optional<PortTarget> resolvePort(int comNumber);
    void debug(const std::string& line) const;

    SerialOptions options_;
    std::unique_ptr<PortTable> table_;
    // Beside the table, so that they outlive a record: run flag, read chunk
    // and how the last reader left, per port.
    std::array<std::atomic<std::int32_t>, kPortCount> runFlag_{};
    std::array<std::atomic<std::int32_t>, kPortCount> readChunk_{};
    std::array<std::atomic<ReaderExit>, kPortCount> readerExit_{};
    // portProblem per port; written by the owner and the reader threads.
    mutable std::mutex problemLock_;
    std::array<std::string, kPortCount> problems_;

    friend struct PortTable;
};

}  // namespace kora::serial
