// The driver's outside world, as interfaces. The core calls only these; the
// program wires them to the desktop bus, the serial ports and the files, and
// tests wire them to recording fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/log_level.h"
#include "core/message_boxes.h"
#include "core/port_events.h"

namespace kora {

// How a synchronous send to a window ended; a send's result alone cannot tell
// a reply of 0 from none.
enum class SendOutcome {
    kAnswered,  // the window replied
    kTimedOut,  // the window is there but did not reply in time
    kNoWindow,  // there is no such window (any more)
    kNotSent,   // refused before it went out
    kSkipped,   // not sent: the window did not answer before and has not since
};

// Window messages to NEXUS and the partner programs, and the interface DLL.
class NexusLink {
  public:
    virtual ~NexusLink() = default;

    // Interface DLL ordinal 2: send a text (or buffer) to a window. The target may
    // write into buf (up to len bytes). Non-zero = taken.
    virtual int64_t sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t marker,
                             uint32_t len) = 0;
    // Interface DLL ordinal 1 (message 2074).
    virtual int64_t ordinal1(Hwnd window, uint64_t wParam, int64_t lParam) = 0;

    // A plain synchronous window message.
    virtual int64_t sendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) = 0;
    // A WM_COPYDATA (74) with wParam = from; returns the receiver's result.
    virtual int64_t sendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data,
                                 uint32_t size) = 0;
    // A send to every other window on the desktop.
    virtual void broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) = 0;
    // For windows that may not answer, without holding the driver up: a send
    // that waits at most timeoutMs; a broadcast to every other window but
    // those in `skip`, all at once, that waits at most timeoutMs in all and
    // gives the windows that did not reply in time.
    virtual int64_t sendMessageWithin(uint32_t timeoutMs, Hwnd to, uint32_t msg, uint64_t wParam,
                                      int64_t lParam) = 0;
    virtual std::vector<Hwnd> broadcastWithin(uint32_t timeoutMs, const std::vector<Hwnd>& skip,
                                              Hwnd from, uint32_t msg, uint64_t wParam,
                                              int64_t lParam) = 0;
    virtual bool isWindow(Hwnd h) = 0;

    // hwndDepot.dll's nexusHwnd and vxr32fix.dll's setVxrHwnd.
    virtual Hwnd depotNexusHwnd() = 0;
    virtual void setVxrHwnd(int32_t device, Hwnd h) = 0;

    // How the last sendText, sendMessage or sendCopyData ended.
    virtual SendOutcome lastSendOutcome() const { return SendOutcome::kAnswered; }
    // Whether a window answers, asked without waiting: a send of WM_NULL
    // started now, whose outcome is asked later (nullopt while no reply has
    // come) until the probe is ended. A probe id is never 0.
    virtual uint64_t startProbe(Hwnd to) = 0;
    virtual std::optional<SendOutcome> probeOutcome(uint64_t probe) = 0;
    virtual void endProbe(uint64_t probe) = 0;
};

// The index (DAT) and lock (LCK) files.
class TallyFiles {
  public:
    virtual ~TallyFiles() = default;
    virtual void saveIndexFile() = 0;
    virtual void saveLockFile() = 0;
};

// The system debug output: one line per call, written whatever DebugMode says.
// write() carries the debug trace; fault() the lines an operator must act on
// (a port that will not open, a peer gone, a refused route, a file not
// writable), which reach standard error and the journal with their rank.
class DebugSink {
  public:
    virtual ~DebugSink() = default;
    virtual void write(std::string_view line) = 0;
    virtual void fault(LogLevel /*level*/, std::string_view line) { write(line); }
};

}  // namespace kora

namespace kora {

// Re-reads the workstation access list from the profile (the RF command).
class AccessListLoader {
  public:
    virtual ~AccessListLoader() = default;
    virtual void reloadAccessList() = 0;
};

}  // namespace kora
