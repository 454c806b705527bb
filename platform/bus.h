// The desktop message bus: window messages between the driver, NEXUS and the
// partner programs, over Unix stream sockets.
//
// Every window is a socket listening at <desktop>/<handle>.win, the handle
// being 8 lowercase hex digits. A send blocks until the receiver's reply (or
// the send time-out, then it returns 0); while it waits, sends that arrive for
// our own windows are answered, but posted messages wait until the send is over.
// Posted messages run in arrival order from dispatchReady()/runOnce().
// Nothing else waits for a peer: what its socket does not take at once (a
// reply, a post) waits in a bounded outbox per connection and is written as
// the peer reads; a peer that leaves more than the bound unread is dropped.
//
// A Bus is used by one thread. Its event loop watches fd() and calls
// dispatchReady() when it is readable; a tool without Qt can call runOnce().
// The wire format is in bus_frame.h; the desktop directory and the handle
// files are in bus_files.h.
//
//   Bus bus;                                   // $KORA_DESKTOP, ...
//   Hwnd main = bus.createWindow([](Message& m) -> int64_t { ... });
//   host.watchFd(bus.fd(), [&] { bus.dispatchReady(); });
//   int64_t station = bus.send(main, nexus, 2119, 0, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hwnd.h"
#include "common/message_numbers.h"

namespace kora::bus {

inline constexpr int kDefaultSendTimeoutMs = 5000;

// What a WM_COPYDATA receiver gets at lParam. On the wire the payload is
// dwData (8 bytes, little-endian) followed by the cbData data bytes.
struct CopyDataStruct {
    uint64_t dwData = 0;
    uint32_t cbData = 0;
    void* lpData = nullptr;
};

// A message as a window procedure sees it. When the message brought a payload,
// lParam points at the receiver's own copy of it (followed by an added NUL, so
// a text can be read with the C string functions) and the procedure may write
// into its payloadSize() bytes: a send's reply carries them back to the sender.
// For WM_COPYDATA, lParam points at copyData instead, whose lpData is the copy.
// Messages without a payload carry lParam unchanged: a procedure that expects
// a pointer must check hasPayload() first, a peer may send anything.
class Message {
  public:
    Hwnd from = 0;
    Hwnd to = 0;
    uint32_t msg = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    bool sent = false;  // true: the sender waits for the result; false: posted
    CopyDataStruct copyData;

    Message() = default;
    Message(const Message&) = delete;  // lParam may point into this object
    Message& operator=(const Message&) = delete;

    bool hasPayload() const { return hasPayload_; }
    uint8_t* payload() { return buffer_.data(); }
    std::size_t payloadSize() const { return hasPayload_ ? buffer_.size() - 1 : 0; }

  private:
    friend class Bus;
    bool hasPayload_ = false;
    std::vector<uint8_t> buffer_;  // the payload and the added NUL
};

// How a synchronous send ended.
enum class SendOutcome {
    kAnswered,  // the receiver replied
    kTimedOut,  // the window is there but gave no reply within the time-out
    kNoWindow,  // no such window, or it went away before it replied
    kNotSent,   // refused before anything went out (payload too large, foreign uid)
};

// A window procedure; its result is the send's result (ignored for posts).
using WindowProc = std::function<int64_t(Message&)>;
// Receives one log record (no trailing newline).
using LogSink = std::function<void(std::string_view line)>;

class Bus {
  public:
    // desktop: the directory of the .win sockets; empty = defaultDesktopDir().
    // It is created (mode 0700) when missing. log: where drops, refusals and
    // time-outs are reported; empty = standard error, one line per record.
    explicit Bus(std::string desktop = {}, LogSink log = {});
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // False when the desktop directory or the event loop could not be set up.
    bool ok() const;
    const std::string& desktop() const;
    void setLogSink(LogSink log);

    // A new window owned by this bus, or 0 on failure. The socket file is
    // removed again by destroyWindow() and by the destructor.
    Hwnd createWindow(WindowProc proc);
    void destroyWindow(Hwnd window);
    bool ownsWindow(Hwnd window) const;

    // Synchronous sends; the receiver's result, or 0 when there is no such
    // window, the connection fails or no reply came within the time-out.
    int64_t send(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam);
    // data[0..size) goes as the payload; the receiver's bytes come back into it.
    int64_t sendBuffer(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, void* data,
                       std::size_t size);
    // WM_COPYDATA with wParam = from.
    int64_t sendCopyData(Hwnd from, Hwnd to, uint64_t dwData, const void* data, uint32_t cbData);
    // A send that waits at most timeoutMs for its reply and logs nothing when
    // none comes: for a peer that may not answer, where waiting the send
    // time-out would hold the caller up.
    int64_t sendWithin(int timeoutMs, Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam,
                       int64_t lParam);
    // How the last synchronous send made here ended (a send's result cannot
    // tell a reply of 0 from none). Sends nested inside it ended before it.
    SendOutcome lastSendOutcome() const;

    // A probe that nothing waits for: a send of WM_NULL on a connection of
    // its own, whose reply is taken by the event loop like any input.
    // Whether the window answers is asked later, as often as wanted, until
    // endProbe(). Never 0.
    uint64_t startProbe(Hwnd from, Hwnd to);
    // nullopt while no reply has come and the window is there; kAnswered once
    // it replied; kNoWindow when it is gone (or never was); kTimedOut when
    // its socket takes no more connections.
    std::optional<SendOutcome> probeOutcome(uint64_t probe) const;
    void endProbe(uint64_t probe);

    // Queued at the receiver; a post to one of our own windows goes straight to
    // the local queue. False when it could not be handed over.
    bool post(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam);
    bool postBuffer(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, const void* data,
                    std::size_t size);

    // A send to every window of the desktop except our own, to all at once:
    // the whole waits the send time-out at most, however many windows do
    // not reply. A socket nobody listens on is skipped. Returns how many
    // windows replied.
    int broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam);
    // The same, leaving out the windows in `skip`, with timeoutMs for the
    // whole and no time-out logged: the windows that did not reply in time.
    std::vector<Hwnd> broadcastWithin(int timeoutMs, const std::vector<Hwnd>& skip, Hwnd from,
                                      uint32_t msg, uint64_t wParam, int64_t lParam);

    // The window is our own, or its socket takes a connection. That
    // connection is kept (as a send's is), so that asking again opens nothing
    // while the window keeps it open; the window's end ends it.
    bool isWindow(Hwnd window);

    void setSendTimeout(int milliseconds);
    int sendTimeout() const;

    // Event-loop integration: fd() is readable while incoming data or posted
    // messages wait; dispatchReady() handles what is ready without blocking.
    int fd() const;
    void dispatchReady();
    // Waits up to timeoutMs (-1: no limit) for something to arrive, handles it
    // and runs the posted messages. True when anything was handled.
    bool runOnce(int timeoutMs);
    bool hasPendingPosts() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    // Message's payload storage is filled and emptied only here.
    static void attachPayload(Message& message, std::vector<uint8_t>&& bytes);
    static std::vector<uint8_t> detachPayload(Message& message);
};

}  // namespace kora::bus
