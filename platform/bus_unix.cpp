// The POSIX side of the desktop bus: sockets, epoll, an eventfd for posts.
//
// Two epoll sets: `sockets` holds every listening and connected socket; the
// outer one, handed to the event loop, holds `sockets` and the eventfd that
// stays signalled while posted messages wait. A waiting send polls `sockets`
// only, so it answers incoming sends but leaves posted messages alone.
//
// Connections: a send goes out on our connection to the target's socket (kept
// for the next send to the same window); its reply comes back on the same
// connection. Sends nest (A sends to B, B sends back to A, ...), so replies on
// one connection arrive innermost first and are matched to the newest open
// send. A send that times out closes its connection, so that a late reply can
// never be taken for the answer to a later send.
//
// Nothing waits for a peer to read, except our own send for its reply: a
// frame that does not fit into the socket goes into the connection's outbox
// (bus_stream.h), written as the socket takes it (EPOLLOUT), and a peer whose
// outbox grows past kOutboxLimit is dropped.
//
// Descriptors: what a peer may take and the reserve that clears a listener
// when none is left are in bus_headroom.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/format.h"
#include "platform/bus.h"
#include "platform/bus_files.h"
#include "platform/bus_frame.h"
#include "platform/bus_headroom.h"
#include "platform/bus_stream.h"
#include "platform/log_text.h"

namespace kora::bus {
namespace {

using Clock = std::chrono::steady_clock;

void writeToStandardError(std::string_view line) {
    writeLogLine(line);
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Handles taken by the windows of this process. Several buses may live in one
// process (one per thread), so the reservation is process-wide.
class HandleRegistry {
  public:
    static HandleRegistry& instance() {
        static HandleRegistry registry;
        return registry;
    }
    // A free handle pid << 8 | n (n = 1..255) or 0 when all are taken.
    Hwnd reserve() {
        std::lock_guard lock(mutex_);
        Hwnd base = static_cast<Hwnd>(::getpid()) << 8;
        for (int tries = 0; tries < 255; ++tries) {
            Hwnd candidate = base | (next_++ % 255 + 1);
            if (inUse_.insert(candidate).second) return candidate;
        }
        return 0;
    }
    void release(Hwnd window) {
        std::lock_guard lock(mutex_);
        inUse_.erase(window);
    }

  private:
    std::mutex mutex_;
    std::set<Hwnd> inUse_;
    unsigned next_ = 0;
};

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peerHasOurUid(int fd, uid_t* peerUid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    *peerUid = credentials.uid;
    return credentials.uid == ::geteuid();
}

bool isWindowFileName(const char* name, Hwnd* window) {
    std::string_view text(name);
    if (text.size() != 12 || text.substr(8) != ".win") return false;
    for (char c : text.substr(0, 8))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    auto parsed = parseHwnd(text.substr(0, 8));
    if (!parsed || *parsed == 0) return false;
    *window = *parsed;
    return true;
}

}  // namespace

struct Bus::Impl {
    struct PendingSend {
        bool done = false;
        int64_t result = 0;
        std::vector<uint8_t> payload;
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

    // A send nothing waits for: its reply is looked at later.
    struct Probe {
        ConnectionPtr connection;
        PendingSend pending;
        std::optional<SendOutcome> failed;  // it could not go out
    };

    struct Window {
        uint64_t id = 0;
        int fd = -1;
        std::string path;
        std::shared_ptr<WindowProc> proc;
    };

    struct Posted {
        Hwnd from = 0;
        Hwnd to = 0;
        uint32_t msg = 0;
        uint64_t wParam = 0;
        int64_t lParam = 0;
        bool hasPayload = false;
        std::vector<uint8_t> payload;
    };

    // What one send puts on the wire.
    struct Outgoing {
        wire::Header header;
        const uint8_t* payload = nullptr;
        bool hasPayload = false;
    };

    std::string desktop;
    LogSink log;
    bool ready = false;
    int timeoutMs = kDefaultSendTimeoutMs;
    SendOutcome lastOutcome = SendOutcome::kAnswered;
    int sockets = -1;  // epoll over all sockets
    int outer = -1;    // epoll over `sockets` and `wake`
    int wake = -1;     // eventfd, signalled while posts wait
    DescriptorHeadroom headroom;
    bool wakeSignalled = false;
    int waitingSends = 0;
    uint64_t nextId = 1;
    std::map<Hwnd, Window> windows;
    std::unordered_map<uint64_t, Hwnd> listeners;  // epoll id -> window
    std::unordered_map<uint64_t, ConnectionPtr> connections;
    std::unordered_map<Hwnd, ConnectionPtr> cache;  // outgoing, by target
    std::deque<Posted> posted;
    std::unordered_map<uint64_t, std::unique_ptr<Probe>> probes;  // by id
    std::vector<uint8_t> scratch = std::vector<uint8_t>(wire::kHeaderSize + wire::kMaxPayload);

    Impl(std::string dir, LogSink sink) : desktop(std::move(dir)), log(std::move(sink)) {
        if (desktop.empty()) desktop = defaultDesktopDir();
        if (!log) log = writeToStandardError;
        std::string error;
        if (!ensureDesktopDir(desktop, &error)) {
            report("bus: desktop unusable: %s", error.c_str());
            return;
        }
        ready = setUpEventLoop();
    }

    ~Impl() {
        while (!connections.empty()) closeConnection(connections.begin()->second);
        while (!windows.empty()) destroyWindow(windows.begin()->first);
        for (int fd : {wake, outer, sockets})
            if (fd >= 0) ::close(fd);
    }

    template <typename... Args>
    void report(const char* fmt, Args... args) {
        if constexpr (sizeof...(Args) == 0)
            log(fmt);
        else
            log(format(fmt, args...));
    }

    bool setUpEventLoop() {
        sockets = ::epoll_create1(EPOLL_CLOEXEC);
        outer = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        headroom.openReserve();
        if (sockets < 0 || outer < 0 || wake < 0) {
            report("bus: cannot set up the event loop: %s", std::strerror(errno));
            return false;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = sockets;
        ::epoll_ctl(outer, EPOLL_CTL_ADD, sockets, &event);
        event.data.fd = wake;
        ::epoll_ctl(outer, EPOLL_CTL_ADD, wake, &event);
        return true;
    }

    std::string windowPath(Hwnd window) const {
        return desktop + "/" + formatHwnd(window) + ".win";
    }

    void watch(int fd, uint64_t id, int operation = EPOLL_CTL_ADD, uint32_t events = EPOLLIN) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        ::epoll_ctl(sockets, operation, fd, &event);
    }

    // ---- windows -------------------------------------------------------

    Hwnd createWindow(WindowProc proc) {
        if (!ready) return 0;
        for (int tries = 0; tries < 255; ++tries) {
            Hwnd window = HandleRegistry::instance().reserve();
            if (window == 0) break;
            int fd = listenAt(window);
            if (fd == -EADDRINUSE) {
                HandleRegistry::instance().release(window);
                continue;
            }
            if (fd < 0) {
                HandleRegistry::instance().release(window);
                report("bus: cannot create window socket %s: %s", windowPath(window).c_str(),
                       std::strerror(-fd));
                return 0;
            }
            Window entry{nextId++, fd, windowPath(window),
                         std::make_shared<WindowProc>(std::move(proc))};
            watch(fd, entry.id);
            listeners[entry.id] = window;
            windows[window] = std::move(entry);
            return window;
        }
        report("bus: no free window handle");
        return 0;
    }

    // A listening socket at the window's path, or -errno. A socket file left
    // by a dead process that had our pid is taken over.
    int listenAt(Hwnd window) {
        sockaddr_un address;
        std::string path = windowPath(window);
        if (!fillAddress(path, address)) return -ENAMETOOLONG;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -errno;
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno == EADDRINUSE) {
            int probe = connectTo(window, nullptr);
            if (probe >= 0) ::close(probe);
            if (probe == -ECONNREFUSED) {
                ::unlink(path.c_str());
                rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            } else {
                errno = EADDRINUSE;
            }
        }
        if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
            int error = errno;
            ::close(fd);
            return -error;
        }
        return fd;
    }

    void destroyWindow(Hwnd window) {
        auto it = windows.find(window);
        if (it == windows.end()) return;
        ::epoll_ctl(sockets, EPOLL_CTL_DEL, it->second.fd, nullptr);
        ::close(it->second.fd);
        ::unlink(it->second.path.c_str());
        listeners.erase(it->second.id);
        headroom.forget(window);
        windows.erase(it);
        HandleRegistry::instance().release(window);
        // Peers connected to this window see the end of the connection.
        std::vector<ConnectionPtr> accepted;
        for (auto& [id, connection] : connections)
            if (connection->listening == window) accepted.push_back(connection);
        for (auto& connection : accepted) closeConnection(connection);
        std::erase_if(posted, [window](const Posted& p) { return p.to == window; });
        updateWake();
    }

    // ---- connections ---------------------------------------------------

    // A connected socket to the window, or -errno. Blocks at most `timeout`
    // ms (the send time-out when -1, not at all when 0) when the window's
    // backlog is full. The listener must run as our user: a peer of another
    // uid is refused.
    int connectTo(Hwnd window, uid_t* foreignUid, int timeout = -1) {
        sockaddr_un address;
        if (!fillAddress(windowPath(window), address)) return -ENAMETOOLONG;
        int fd =
            ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeout == 0 ? SOCK_NONBLOCK : 0), 0);
        if (fd < 0) return -errno;
        if (timeout < 0) timeout = timeoutMs;
        timeval limit{timeout / 1000, (timeout % 1000) * 1000};
        if (timeout > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int error = errno;
            ::close(fd);
            return -error;
        }
        uid_t peerUid = 0;
        if (!peerHasOurUid(fd, &peerUid)) {
            ::close(fd);
            if (foreignUid) *foreignUid = peerUid;
            return -EPERM;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    ConnectionPtr addConnection(int fd, Hwnd target, Hwnd listening) {
        auto connection = std::make_shared<Connection>();
        connection->id = nextId++;
        connection->fd = fd;
        connection->target = target;
        connection->listening = listening;
        connections[connection->id] = connection;
        watch(fd, connection->id);
        return connection;
    }

    // The cached or a new connection to the window; nullptr with -errno in
    // *error when none can be made.
    ConnectionPtr connectionTo(Hwnd window, bool* fromCache, int timeout = -1,
                               int* error = nullptr) {
        if (auto it = cache.find(window); it != cache.end()) {
            *fromCache = true;
            return it->second;
        }
        *fromCache = false;
        uid_t foreignUid = 0;
        int fd = connectTo(window, &foreignUid, timeout);
        if (fd == -EPERM)
            report("bus: refused window %08x: it runs as uid %u", window,
                   static_cast<unsigned>(foreignUid));
        if (fd < 0) {
            if (error) *error = fd;
            return nullptr;
        }
        auto connection = addConnection(fd, window, 0);
        cache[window] = connection;
        return connection;
    }

    void closeConnection(ConnectionPtr connection) {  // a copy: the maps hold the others
        if (connection->closed) return;
        connection->closed = true;
        ::epoll_ctl(sockets, EPOLL_CTL_DEL, connection->fd, nullptr);
        ::close(connection->fd);
        connections.erase(connection->id);
        if (auto it = cache.find(connection->target); it != cache.end() && it->second == connection)
            cache.erase(it);
        resumeListeners();
    }

    void dropPeer(const ConnectionPtr& connection, const char* why) {
        report("bus: dropped peer on %s: %s", describe(*connection).c_str(), why);
        closeConnection(connection);
    }

    std::string describe(const Connection& connection) const {
        if (connection.target) return "connection to " + formatHwnd(connection.target) + ".win";
        return formatHwnd(connection.listening) + ".win";
    }

    void acceptAll(Hwnd window, int listenFd) {
        for (;;) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
            if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                if (refuseWithReserve(window, listenFd)) continue;
                return;
            }
            if (fd < 0) return;
            if (!DescriptorHeadroom::peerFits()) {
                ::close(fd);
                refusedForDescriptors(window);
                continue;
            }
            headroom.peerAccepted();
            uid_t peerUid = 0;
            if (!peerHasOurUid(fd, &peerUid)) {
                report("bus: refused peer on %08x.win: uid %u", window,
                       static_cast<unsigned>(peerUid));
                ::close(fd);
                continue;
            }
            addConnection(fd, 0, window);
        }
    }

    // The waiting peer is taken off the listener with the reserve descriptor
    // and closed; without a reserve the listener rests until a descriptor is
    // freed. True when the reserve did it and is back.
    bool refuseWithReserve(Hwnd window, int listenFd) {
        refusedForDescriptors(window);
        switch (headroom.shedWaitingPeer(listenFd)) {
            case DescriptorHeadroom::Shed::PeerTaken:
                return true;
            case DescriptorHeadroom::Shed::NoPeerWaiting:
                return false;
            case DescriptorHeadroom::Shed::MustRest:
                break;
        }
        if (headroom.rest(window)) ::epoll_ctl(sockets, EPOLL_CTL_DEL, listenFd, nullptr);
        return false;
    }

    void refusedForDescriptors(Hwnd window) {
        if (!headroom.firstRefusal()) return;
        report(
            "bus: refused peers on %08x.win: no file descriptors to spare (further refusals "
            "not logged until a peer is accepted)",
            window);
    }

    void resumeListeners() {
        for (Hwnd window : headroom.descriptorFreed())
            if (auto it = windows.find(window); it != windows.end())
                watch(it->second.fd, it->second.id);
    }

    // Writes the frame as far as the socket takes it now; the rest waits in
    // the outbox. False when the connection failed or was dropped for it.
    bool writeFrame(const ConnectionPtr& connection, const wire::Header& header,
                    const uint8_t* payload) {
        switch (connection->outbox.writeFrame(connection->fd, header, payload)) {
            case Outbox::Write::Sent:
                return true;
            case Outbox::Write::Queued:
                watchOutput(*connection, true);
                return true;
            case Outbox::Write::Overfull:
                dropPeer(connection, "it does not read what is sent to it");
                return false;
            case Outbox::Write::Failed:
                break;
        }
        return false;
    }

    void flushOutbox(const ConnectionPtr& connection) {
        switch (connection->outbox.flush(connection->fd)) {
            case Outbox::Flush::Empty:
                return watchOutput(*connection, false);
            case Outbox::Flush::Waiting:
                return;
            case Outbox::Flush::Failed:
                return closeConnection(connection);
        }
    }

    void watchOutput(Connection& connection, bool on) {
        if (connection.watchingOutput == on) return;
        connection.watchingOutput = on;
        watch(connection.fd, connection.id, EPOLL_CTL_MOD, on ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }

    // ---- reading -------------------------------------------------------

    void readFrom(const ConnectionPtr& connection) {
        switch (connection->input.readFrom(connection->fd, scratch)) {
            case FrameReader::Read::NothingYet:
                return;
            case FrameReader::Read::Ended:
                if (connection->input.midFrame())
                    dropPeer(connection, "disconnected in the middle of a frame");
                else
                    closeConnection(connection);
                return;
            case FrameReader::Read::Data:
                return takeFrames(connection);
        }
    }

    // Handles every complete frame in the connection's input; a handler may
    // close the connection.
    void takeFrames(const ConnectionPtr& connection) {
        while (!connection->closed) {
            wire::HeaderError error;
            std::optional<FrameReader::Frame> frame = connection->input.next(error);
            if (error != wire::HeaderError::kNone)
                return dropPeer(connection, wire::describe(error));
            if (!frame) return;
            handleFrame(connection, frame->header, std::move(frame->payload));
        }
    }

    void handleFrame(const ConnectionPtr& connection, const wire::Header& header,
                     std::vector<uint8_t>&& payload) {
        switch (header.kind) {
            case wire::Kind::kReply:
                return takeReply(*connection, header, std::move(payload));
            case wire::Kind::kPost:
                return queuePost({header.from, header.to, header.msg, header.wParam, header.lParam,
                                  header.length > 0, std::move(payload)});
            case wire::Kind::kSend:
                return answerSend(connection, header, std::move(payload));
        }
    }

    void takeReply(Connection& connection, const wire::Header& header,
                   std::vector<uint8_t>&& payload) {
        auto open = std::find_if(connection.pending.rbegin(), connection.pending.rend(),
                                 [](const PendingSend* send) { return !send->done; });
        if (open == connection.pending.rend()) {
            report("bus: reply to message %u from %08x with no send waiting", header.msg,
                   header.from);
            return;
        }
        (*open)->done = true;
        (*open)->result = header.lParam;
        (*open)->payload = std::move(payload);
    }

    void answerSend(const ConnectionPtr& connection, const wire::Header& header,
                    std::vector<uint8_t>&& payload) {
        int64_t result = deliver(header.from, header.to, header.msg, header.wParam, header.lParam,
                                 header.length > 0, payload, true);
        if (connection->closed) return;
        wire::Header reply = header;
        reply.kind = wire::Kind::kReply;
        reply.from = header.to;
        reply.to = header.from;
        reply.lParam = result;
        reply.length = static_cast<uint32_t>(payload.size());
        if (!writeFrame(connection, reply, payload.data()) && !connection->closed)
            dropPeer(connection, "cannot write the reply");
    }

    // Runs the window procedure. payload is the receiver's copy going in and
    // the bytes it left coming out.
    int64_t deliver(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam,
                    bool hasPayload, std::vector<uint8_t>& payload, bool sent) {
        auto it = windows.find(to);
        if (it == windows.end()) {
            report("bus: message %u from %08x for unknown window %08x", msg, from, to);
            return 0;
        }
        if (msg == kMsgCopyData && payload.size() < sizeof(uint64_t)) {
            report("bus: WM_COPYDATA from %08x without its 8-byte dwData ignored", from);
            return 0;
        }
        std::shared_ptr<WindowProc> proc = it->second.proc;  // survives destroyWindow
        Message message;
        message.from = from;
        message.to = to;
        message.msg = msg;
        message.wParam = wParam;
        message.lParam = lParam;
        message.sent = sent;
        if (hasPayload) {
            std::size_t size = payload.size();
            Bus::attachPayload(message, std::move(payload));
            if (msg == kMsgCopyData) {
                uint64_t dwData = 0;
                for (int i = 0; i < 8; ++i)
                    dwData |= static_cast<uint64_t>(message.payload()[i]) << (8 * i);
                message.copyData = {dwData, static_cast<uint32_t>(size - 8), message.payload() + 8};
                message.lParam = reinterpret_cast<intptr_t>(&message.copyData);
            } else {
                message.lParam = reinterpret_cast<intptr_t>(message.payload());
            }
        }
        int64_t result = (*proc)(message);
        if (hasPayload) payload = Bus::detachPayload(message);
        return result;
    }

    // ---- posted messages -----------------------------------------------

    void queuePost(Posted&& message) {
        posted.push_back(std::move(message));
        updateWake();
    }

    // Keeps the eventfd signalled exactly while posts wait, so the outer fd
    // stays readable for them.
    void updateWake() {
        if (wake < 0) return;
        bool want = !posted.empty();
        if (want == wakeSignalled) return;
        if (want) {
            uint64_t one = 1;
            if (::write(wake, &one, sizeof one) != sizeof one) return;
        } else {
            uint64_t count = 0;
            if (::read(wake, &count, sizeof count) != sizeof count) return;
        }
        wakeSignalled = want;
    }

    // Runs the posts queued so far; those they post run on the next round.
    bool runPosted() {
        if (waitingSends > 0) return false;
        std::size_t count = posted.size();
        for (std::size_t i = 0; i < count && !posted.empty(); ++i) {
            Posted next = std::move(posted.front());
            posted.pop_front();
            deliver(next.from, next.to, next.msg, next.wParam, next.lParam, next.hasPayload,
                    next.payload, false);
        }
        updateWake();
        return count > 0;
    }

    // ---- the loop ------------------------------------------------------

    // Waits up to timeoutMs on the sockets and handles what is ready.
    bool pollSockets(int timeout) {
        epoll_event events[32];
        int count = ::epoll_wait(sockets, events, 32, timeout);
        for (int i = 0; i < count; ++i) handleEvent(events[i].data.u64, events[i].events);
        return count > 0;
    }

    void handleEvent(uint64_t id, uint32_t events) {
        if (auto it = listeners.find(id); it != listeners.end()) {
            auto window = windows.find(it->second);
            if (window != windows.end()) acceptAll(window->first, window->second.fd);
            return;
        }
        if (auto it = connections.find(id); it != connections.end()) {
            ConnectionPtr connection = it->second;  // handlers may close it
            if (events & EPOLLOUT) flushOutbox(connection);
            if (!connection->closed && (events & ~EPOLLOUT)) readFrom(connection);
        }
    }

    bool runOnce(int timeout) {
        bool handled = pollSockets(posted.empty() || waitingSends > 0 ? timeout : 0);
        return runPosted() || handled;
    }

    // ---- sending -------------------------------------------------------

    // How long a send waits for its reply, and whether a time-out is logged.
    struct SendLimit {
        int timeoutMs;
        bool logTimeout = true;
    };

    // The reply's result, or nullopt when none came; lastOutcome says why.
    std::optional<int64_t> sendOne(const Outgoing& out, std::vector<uint8_t>* replyPayload) {
        return sendOne(out, replyPayload, SendLimit{timeoutMs});
    }

    std::optional<int64_t> sendOne(const Outgoing& out, std::vector<uint8_t>* replyPayload,
                                   SendLimit limit) {
        SendOutcome outcome = SendOutcome::kAnswered;
        std::optional<int64_t> result = trySend(out, replyPayload, limit, outcome);
        lastOutcome = outcome;
        return result;
    }

    // What a failed connect means for the send: a full backlog that did not
    // clear in time is a window that does not answer.
    static SendOutcome outcomeOfConnectError(int error) {
        switch (-error) {
            case EAGAIN:
            case ETIMEDOUT:
            case EINPROGRESS:
                return SendOutcome::kTimedOut;
            case EPERM:
            case ENAMETOOLONG:
                return SendOutcome::kNotSent;
            default:
                return SendOutcome::kNoWindow;
        }
    }

    // The connection the send went out on; nullptr, with outcome saying why,
    // when it could not go out.
    ConnectionPtr writeSend(const Outgoing& out, int connectTimeout, SendOutcome& outcome) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool fromCache = false;
            int error = 0;
            ConnectionPtr connection =
                connectionTo(out.header.to, &fromCache, connectTimeout, &error);
            if (!connection) {
                outcome = outcomeOfConnectError(error);
                return nullptr;
            }
            if (writeFrame(connection, out.header, out.payload)) return connection;
            // A cached connection the peer has closed since: try a fresh one.
            closeConnection(connection);
            if (!fromCache) break;
        }
        outcome = SendOutcome::kNoWindow;
        return nullptr;
    }

    std::optional<int64_t> trySend(const Outgoing& out, std::vector<uint8_t>* replyPayload,
                                   SendLimit limit, SendOutcome& outcome) {
        if (out.header.length > wire::kMaxPayload) {
            report("bus: message %u to %08x: payload of %u bytes is too large", out.header.msg,
                   out.header.to, out.header.length);
            outcome = SendOutcome::kNotSent;
            return std::nullopt;
        }
        if (windows.count(out.header.to)) return sendLocal(out, replyPayload);
        auto deadline = Clock::now() + std::chrono::milliseconds(limit.timeoutMs);
        PendingSend pending;
        ConnectionPtr connection = writeSend(out, limit.timeoutMs, outcome);
        if (!connection) return std::nullopt;
        bool timedOut = !waitForReplies({{connection.get(), &pending}}, deadline);
        if (timedOut) {
            if (limit.logTimeout)
                report("bus: message %u to %08x: no reply within %d ms", out.header.msg,
                       out.header.to, limit.timeoutMs);
            closeConnection(connection);
        }
        if (!pending.done) {
            // Not in time, or the connection ended: the window went away.
            outcome = timedOut ? SendOutcome::kTimedOut : SendOutcome::kNoWindow;
            return std::nullopt;
        }
        if (replyPayload) *replyPayload = std::move(pending.payload);
        return pending.result;
    }

    // A send waiting for its reply on its connection.
    struct Waiting {
        Connection* connection;
        PendingSend* pending;
        bool open() const { return !pending->done && !connection->closed; }
    };

    // Waits for the replies of sends made together. False when the deadline
    // passed first.
    bool waitForReplies(const std::vector<Waiting>& sends, Clock::time_point deadline) {
        for (const Waiting& w : sends) w.connection->pending.push_back(w.pending);
        ++waitingSends;
        bool inTime = true;
        while (std::any_of(sends.begin(), sends.end(), [](const Waiting& w) { return w.open(); })) {
            int left = remainingMs(deadline);
            if (left == 0) {
                inTime = false;
                break;
            }
            pollSockets(left);
        }
        --waitingSends;
        for (const Waiting& w : sends) std::erase(w.connection->pending, w.pending);
        return inTime;
    }

    // Sends to every window but ours and those in `skip`, all at once, and
    // waits for the replies together. The windows that did not reply in time.
    std::vector<Hwnd> broadcastAll(Outgoing out, SendLimit limit, const std::vector<Hwnd>& skip,
                                   int& replied) {
        struct Sent {
            Hwnd window;
            ConnectionPtr connection;
            std::unique_ptr<PendingSend> pending;
        };
        const auto deadline = Clock::now() + std::chrono::milliseconds(limit.timeoutMs);
        std::vector<Sent> sent;
        std::vector<Hwnd> unanswered;
        for (Hwnd window : desktopWindows()) {
            if (windows.count(window) || std::find(skip.begin(), skip.end(), window) != skip.end())
                continue;
            // A socket file nobody listens on is skipped but not removed: between
            // bind() and listen() a window being created looks just the same.
            out.header.to = window;
            SendOutcome outcome = SendOutcome::kAnswered;
            ConnectionPtr connection = writeSend(out, std::max(remainingMs(deadline), 1), outcome);
            if (connection)
                sent.push_back({window, connection, std::make_unique<PendingSend>()});
            else if (outcome == SendOutcome::kTimedOut)
                unanswered.push_back(window);
        }
        std::vector<Waiting> waiting;
        for (const Sent& s : sent) waiting.push_back({s.connection.get(), s.pending.get()});
        waitForReplies(waiting, deadline);
        for (const Sent& s : sent) {
            if (s.pending->done) {
                ++replied;
            } else if (!s.connection->closed) {
                if (limit.logTimeout)
                    report("bus: message %u to %08x: no reply within %d ms", out.header.msg,
                           s.window, limit.timeoutMs);
                closeConnection(s.connection);
                unanswered.push_back(s.window);
            }
        }
        return unanswered;
    }

    // ---- probes --------------------------------------------------------

    uint64_t startProbe(const Outgoing& out) {
        auto probe = std::make_unique<Probe>();
        if (windows.count(out.header.to)) {
            probe->pending.done = true;  // a window of ours answers
        } else {
            // A connection of its own, made without waiting, so that its
            // reply is never taken for another send's.
            int fd = connectTo(out.header.to, nullptr, 0);
            if (fd < 0) {
                probe->failed = outcomeOfConnectError(fd);
            } else {
                probe->connection = addConnection(fd, out.header.to, 0);
                if (writeFrame(probe->connection, out.header, out.payload))
                    probe->connection->pending.push_back(&probe->pending);
                else
                    probe->failed = SendOutcome::kNoWindow;
            }
        }
        const uint64_t id = nextId++;
        probes[id] = std::move(probe);
        return id;
    }

    std::optional<SendOutcome> probeOutcome(uint64_t id) const {
        auto it = probes.find(id);
        if (it == probes.end()) return SendOutcome::kNoWindow;
        const Probe& probe = *it->second;
        if (probe.failed) return probe.failed;
        if (probe.pending.done) return SendOutcome::kAnswered;
        if (probe.connection->closed) return SendOutcome::kNoWindow;
        return std::nullopt;
    }

    void endProbe(uint64_t id) {
        auto it = probes.find(id);
        if (it == probes.end()) return;
        if (ConnectionPtr connection = it->second->connection) {
            std::erase(connection->pending, &it->second->pending);
            closeConnection(connection);
        }
        probes.erase(it);
    }

    std::optional<int64_t> sendLocal(const Outgoing& out, std::vector<uint8_t>* replyPayload) {
        std::vector<uint8_t> payload(out.payload, out.payload + out.header.length);
        int64_t result = deliver(out.header.from, out.header.to, out.header.msg, out.header.wParam,
                                 out.header.lParam, out.hasPayload, payload, true);
        if (replyPayload) *replyPayload = std::move(payload);
        return result;
    }

    bool postOne(const Outgoing& out) {
        if (out.header.length > wire::kMaxPayload) {
            report("bus: post %u to %08x: payload of %u bytes is too large", out.header.msg,
                   out.header.to, out.header.length);
            return false;
        }
        if (windows.count(out.header.to)) {
            queuePost({out.header.from, out.header.to, out.header.msg, out.header.wParam,
                       out.header.lParam, out.hasPayload,
                       std::vector<uint8_t>(out.payload, out.payload + out.header.length)});
            return true;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool fromCache = false;
            ConnectionPtr connection = connectionTo(out.header.to, &fromCache);
            if (!connection) return false;
            if (writeFrame(connection, out.header, out.payload)) return true;
            closeConnection(connection);
            if (!fromCache) return false;
        }
        return false;
    }

    std::vector<Hwnd> desktopWindows() const {
        std::vector<Hwnd> found;
        DIR* dir = ::opendir(desktop.c_str());
        if (!dir) return found;
        while (dirent* entry = ::readdir(dir)) {
            Hwnd window = 0;
            if (isWindowFileName(entry->d_name, &window)) found.push_back(window);
        }
        ::closedir(dir);
        std::sort(found.begin(), found.end());
        return found;
    }
};

// ---- Bus ---------------------------------------------------------------

namespace {

wire::Header makeHeader(wire::Kind kind, Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam,
                        int64_t lParam, std::size_t length) {
    wire::Header header;
    header.kind = kind;
    header.from = from;
    header.to = to;
    header.msg = msg;
    header.wParam = wParam;
    header.lParam = lParam;
    // Lengths past the limit are refused before anything is written.
    header.length = static_cast<uint32_t>(std::min<std::size_t>(length, wire::kMaxPayload + 1));
    return header;
}

}  // namespace

Bus::Bus(std::string desktop, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(desktop), std::move(log))) {}

Bus::~Bus() = default;

bool Bus::ok() const {
    return impl_->ready;
}
const std::string& Bus::desktop() const {
    return impl_->desktop;
}
void Bus::setLogSink(LogSink log) {
    impl_->log = log ? std::move(log) : writeToStandardError;
}

Hwnd Bus::createWindow(WindowProc proc) {
    return impl_->createWindow(std::move(proc));
}
void Bus::destroyWindow(Hwnd window) {
    impl_->destroyWindow(window);
}
bool Bus::ownsWindow(Hwnd window) const {
    return impl_->windows.count(window) > 0;
}

int64_t Bus::send(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
    Impl::Outgoing out{makeHeader(wire::Kind::kSend, from, to, msg, wParam, lParam, 0)};
    return impl_->sendOne(out, nullptr).value_or(0);
}

int64_t Bus::sendBuffer(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, void* data,
                        std::size_t size) {
    if (!data || size == 0) return send(from, to, msg, wParam, 0);
    Impl::Outgoing out{makeHeader(wire::Kind::kSend, from, to, msg, wParam, 0, size),
                       static_cast<const uint8_t*>(data), true};
    std::vector<uint8_t> reply;
    auto result = impl_->sendOne(out, &reply);
    if (!result) return 0;
    std::memcpy(data, reply.data(), std::min(reply.size(), size));
    return *result;
}

int64_t Bus::sendCopyData(Hwnd from, Hwnd to, uint64_t dwData, const void* data, uint32_t cbData) {
    std::vector<uint8_t> payload(sizeof dwData + (data ? cbData : 0));
    for (int i = 0; i < 8; ++i)
        payload[static_cast<std::size_t>(i)] = static_cast<uint8_t>(dwData >> (8 * i));
    if (data && cbData) std::memcpy(payload.data() + 8, data, cbData);
    Impl::Outgoing out{
        makeHeader(wire::Kind::kSend, from, to, kMsgCopyData, from, 0, payload.size()),
        payload.data(), true};
    return impl_->sendOne(out, nullptr).value_or(0);
}

SendOutcome Bus::lastSendOutcome() const {
    return impl_->lastOutcome;
}

int64_t Bus::sendWithin(int timeoutMs, Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam,
                        int64_t lParam) {
    Impl::Outgoing out{makeHeader(wire::Kind::kSend, from, to, msg, wParam, lParam, 0)};
    return impl_->sendOne(out, nullptr, {std::max(timeoutMs, 1), false}).value_or(0);
}

uint64_t Bus::startProbe(Hwnd from, Hwnd to) {
    return impl_->startProbe({makeHeader(wire::Kind::kSend, from, to, kWmNull, 0, 0, 0)});
}

std::optional<SendOutcome> Bus::probeOutcome(uint64_t probe) const {
    return impl_->probeOutcome(probe);
}

void Bus::endProbe(uint64_t probe) {
    impl_->endProbe(probe);
}

bool Bus::post(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
    return impl_->postOne({makeHeader(wire::Kind::kPost, from, to, msg, wParam, lParam, 0)});
}

bool Bus::postBuffer(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, const void* data,
                     std::size_t size) {
    if (!data || size == 0) return post(from, to, msg, wParam, 0);
    return impl_->postOne({makeHeader(wire::Kind::kPost, from, to, msg, wParam, 0, size),
                           static_cast<const uint8_t*>(data), true});
}

int Bus::broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) {
    int replied = 0;
    impl_->broadcastAll({makeHeader(wire::Kind::kSend, from, 0, msg, wParam, lParam, 0)},
                        {impl_->timeoutMs}, {}, replied);
    return replied;
}

std::vector<Hwnd> Bus::broadcastWithin(int timeoutMs, const std::vector<Hwnd>& skip, Hwnd from,
                                       uint32_t msg, uint64_t wParam, int64_t lParam) {
    int replied = 0;
    return impl_->broadcastAll({makeHeader(wire::Kind::kSend, from, 0, msg, wParam, lParam, 0)},
                               {std::max(timeoutMs, 1), false}, skip, replied);
}

bool Bus::isWindow(Hwnd window) {
    if (window == 0) return false;
    if (ownsWindow(window)) return true;
    int fd = impl_->connectTo(window, nullptr);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void Bus::setSendTimeout(int milliseconds) {
    impl_->timeoutMs = std::max(milliseconds, 1);
}
int Bus::sendTimeout() const {
    return impl_->timeoutMs;
}

int Bus::fd() const {
    return impl_->outer;
}
void Bus::dispatchReady() {
    impl_->runOnce(0);
}
bool Bus::runOnce(int timeoutMs) {
    return impl_->runOnce(timeoutMs);
}
bool Bus::hasPendingPosts() const {
    return !impl_->posted.empty();
}

void Bus::attachPayload(Message& message, std::vector<uint8_t>&& bytes) {
    message.buffer_ = std::move(bytes);
    message.buffer_.push_back(0);
    message.hasPayload_ = true;
}

std::vector<uint8_t> Bus::detachPayload(Message& message) {
    std::vector<uint8_t> bytes = std::move(message.buffer_);
    if (!bytes.empty()) bytes.pop_back();
    message.hasPayload_ = false;
    return bytes;
}

}  // namespace kora::bus
