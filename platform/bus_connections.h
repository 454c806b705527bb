// The bus's sockets and what arrives on them: the windows' listeners, the
// connections they accept and the ones we make, one epoll set over all of
// them, and the frames cut out of what each connection receives.
//
// An outgoing connection is kept per target window for the next send to it
// (the cache); a connection made only to ask about a window is not cached.
// What a peer may take of our descriptors is in bus_headroom.h.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hwnd.h"
#include "platform/bus_frame.h"
#include "platform/bus_headroom.h"
#include "platform/bus_log.h"
#include "platform/bus_stream.h"

namespace kora::bus {

class BusWindows;

// A send waiting for its reply; the reply's payload is copied to replyTo,
// at most replyRoom bytes of it.
struct PendingSend {
    bool done = false;
    int64_t result = 0;
    uint8_t* replyTo = nullptr;
    std::size_t replyRoom = 0;
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    Hwnd target = 0;     // outgoing: the window we connected to
    Hwnd listening = 0;  // accepted: the window whose socket accepted it
    bool closed = false;
    FrameReader input;
    Outbox outbox;
    bool watchingOutput = false;        // EPOLLOUT asked for
    std::vector<PendingSend*> pending;  // open sends, newest last
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Takes the frames that arrive. The payload (header.length bytes) is valid
// only until the handler reads from a connection again.
class FrameSink {
  public:
    virtual void takeFrame(const ConnectionPtr& connection, const wire::Header& header,
                           const uint8_t* payload) = 0;

  protected:
    ~FrameSink() = default;
};

class Connections {
  public:
    Connections(const BusWindows& windows, const BusLog& log);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Sets up the epoll set and the descriptor reserve; false with errno.
    bool open();
    int fd() const { return epoll_; }

    // The window's listener is watched for peers, until stopListening().
    void listen(Hwnd window);
    void stopListening(Hwnd window);
    // The window is gone: the peers connected to it see their connection end.
    void closeAcceptedBy(Hwnd window);

    // Waits up to timeoutMs for the sockets; the events in `events`, how many.
    int wait(int timeoutMs, epoll_event* events, int capacity);
    // The event's connection, or nullptr when it was a listener (whose
    // peers are accepted here) or is gone.
    ConnectionPtr onEvent(uint64_t id);
    // One receive; the frames it completes go to the sink.
    void read(const ConnectionPtr& connection, FrameSink& sink);

    // The cached connection to the window, else a new one (then cached).
    // nullptr with -errno in *error when none can be made; a connect waits
    // at most timeoutMs while the window's backlog is full.
    ConnectionPtr connectionTo(Hwnd window, int timeoutMs, bool* fromCache, int* error);
    // A new connection to the window, cached or not; nullptr with -errno.
    // A window of another user is refused and, when `reportForeign`, logged.
    ConnectionPtr connectNew(Hwnd window, int timeoutMs, bool cache, int* error,
                             bool reportForeign = true);
    ConnectionPtr cached(Hwnd window) const;

    void close(ConnectionPtr connection);  // a copy: the maps hold the others
    void drop(const ConnectionPtr& connection, const char* why);
    void closeAll();
    // EPOLLOUT is watched for the connection while `on`.
    void watchOutput(Connection& connection, bool on);

  private:
    struct Listener {
        uint64_t id = 0;
        int fd = -1;
    };

    void watch(int fd, uint64_t id, int operation = EPOLL_CTL_ADD, uint32_t events = EPOLLIN);
    ConnectionPtr add(int fd, Hwnd target, Hwnd listening);
    std::string describe(const Connection& connection) const;
    void takeFrames(const ConnectionPtr& connection, FrameSink& sink);
    void acceptAll(Hwnd window, int listenFd);
    bool refuseWithReserve(Hwnd window, int listenFd);
    void refusedForDescriptors(Hwnd window);
    void resumeListeners();

    const BusWindows& windows_;
    const BusLog& log_;
    int epoll_ = -1;
    uint64_t nextId_ = 1;
    DescriptorHeadroom headroom_;
    std::map<Hwnd, Listener> listeners_;
    std::unordered_map<uint64_t, Hwnd> listenerIds_;
    std::unordered_map<uint64_t, ConnectionPtr> connections_;
    std::unordered_map<Hwnd, ConnectionPtr> cache_;  // outgoing, by target
    // Every receive lands here first; a frame that came whole is read in place.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(wire::kHeaderSize + wire::kMaxPayload);
};

}  // namespace kora::bus
