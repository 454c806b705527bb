/*
 * Owns every bus socket and one epoll set over them, keyed by ids drawn from the single nextId_
 * counter. An epoll event's id leads onEvent() either to a listener, whose peers acceptAll()
 * takes, or to a connection, which read() and takeFrames() turn into frames for a FrameSink.
 * Outgoing connections can be cached per target window. close() is the single exit: it
 * unregisters, closes, forgets the cache entry and, since a descriptor was just freed, rewatches
 * listeners that were resting for lack of descriptors. open() must run before anything touches the
 * epoll set.
 */
#include "platform/bus_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bus_files.h"
#include "platform/bus_sockets.h"
#include "platform/bus_windows.h"

namespace kora::bus {

Connections::Connections(const BusWindows& windows, const BusLog& log)
    : windows_(windows), log_(log) {}

Connections::~Connections() {
    closeAll();
    if (epoll_ >= 0) ::close(epoll_);
}

bool Connections::open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The reserve is opened whether or not this works; only the epoll set decides the result.
    // Without a reserve, shedding a waiting peer later just reports MustRest.
    headroom_.openReserve();
    return epoll_ >= 0;
}

void Connections::watch(int fd, uint64_t id, int operation, uint32_t events) {
    epoll_event event{};
    event.events = events;
    // The id, not the fd, rides in the event, so onEvent() can tell listeners from connections and
    // ignore ids already removed.
    event.data.u64 = id;
    ::epoll_ctl(epoll_, operation, fd, &event);
}

// ---- listeners ---------------------------------------------------------

void Connections::listen(Hwnd window) {
    const BusWindows::Window* entry = windows_.find(window);
    if (!entry) return;
    // Listener ids come from the same counter as connection ids, so the two lookups in onEvent()
    // never collide.
    Listener listener{nextId_++, entry->fd};
    listeners_[window] = listener;
    listenerIds_[listener.id] = window;
    watch(listener.fd, listener.id);
}

void Connections::stopListening(Hwnd window) {
    auto it = listeners_.find(window);
    if (it == listeners_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    listenerIds_.erase(it->second.id);
    listeners_.erase(it);
    headroom_.forget(window);
}

void Connections::closeAcceptedBy(Hwnd window) {
    // Collected first because close() erases from connections_, which would invalidate the loop's
    // iterator.
    std::vector<ConnectionPtr> accepted;
    for (auto& [id, connection] : connections_)
        if (connection->listening == window) accepted.push_back(connection);
    for (auto& connection : accepted) close(connection);
}

void Connections::acceptAll(Hwnd window, int listenFd) {
    // Accepts until accept4 fails, normally with EAGAIN. The listener is level-triggered, so
    // stopping early would only bring another event.
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        // Out of descriptors: the waiting peer is refused through the reserve, and accepting goes
        // on only when that worked.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            if (refuseWithReserve(window, listenFd)) continue;
            return;
        }
        if (fd < 0) return;
        // Accepted, but closed at once when taking it would eat into the headroom kept for the bus
        // itself.
        if (!DescriptorHeadroom::peerFits()) {
            ::close(fd);
            refusedForDescriptors(window);
            continue;
        }
        headroom_.peerAccepted();
        uid_t peerUid = 0;
        // Only peers running as our uid are kept; peerUid is filled for the log either way.
        if (!peerHasOurUid(fd, &peerUid)) {
            log_("bus: refused peer on %08x.win: uid %u", window, static_cast<unsigned>(peerUid));
            ::close(fd);
            continue;
        }
        // An accepted connection has no target and is never cached.
        add(fd, 0, window);
    }
}

// The waiting peer is taken off the listener with the reserve descriptor
// and closed; without a reserve the listener rests until a descriptor is
// freed. True when the reserve did it and is back.
bool Connections::refuseWithReserve(Hwnd window, int listenFd) {
    refusedForDescriptors(window);
    switch (headroom_.shedWaitingPeer(listenFd)) {
        case DescriptorHeadroom::Shed::PeerTaken:
            return true;
        case DescriptorHeadroom::Shed::NoPeerWaiting:
            return false;
        case DescriptorHeadroom::Shed::MustRest:
            break;
    }
    // rest() decides whether to take the listener out of the epoll set. A listener left in would
    // report its waiting peer on every wait while nothing can accept it. resumeListeners() adds it
    // back.
    if (headroom_.rest(window)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd, nullptr);
    return false;
}

void Connections::refusedForDescriptors(Hwnd window) {
    // Only the first refusal in a run is logged.
    if (!headroom_.firstRefusal()) return;
    log_(
        "bus: refused peers on %08x.win: no file descriptors to spare (further refusals not "
        "logged until a peer is accepted)",
        window);
}

void Connections::resumeListeners() {
    // Runs after every close(). Windows whose listener was stopped in the meantime are skipped,
    // because they are no longer in listeners_.
    for (Hwnd window : headroom_.descriptorFreed())
        if (auto it = listeners_.find(window); it != listeners_.end())
            watch(it->second.fd, it->second.id);
}

// ---- events and reading ------------------------------------------------

int Connections::wait(int timeoutMs, epoll_event* events, int capacity) {
    return ::epoll_wait(epoll_, events, capacity, timeoutMs);
}

ConnectionPtr Connections::onEvent(uint64_t id) {
    // A listener's events are handled entirely here, so the caller gets nullptr.
    if (auto it = listenerIds_.find(id); it != listenerIds_.end()) {
        const Hwnd window = it->second;
        acceptAll(window, listeners_[window].fd);
        return nullptr;
    }
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second;
}

void Connections::read(const ConnectionPtr& connection, FrameSink& sink) {
    std::optional<FrameReader::WholeFrame> whole;
    // When one receive holds exactly a whole frame, `whole` points into buffer_ and the frame is
    // handed on without going through the reader's own store.
    switch (connection->input.readFrom(connection->fd, buffer_.data(), buffer_.size(), whole)) {
        case FrameReader::Read::NothingYet:
            return;
        case FrameReader::Read::Ended:
            // A clean end between frames closes quietly; an end inside a frame is logged as a
            // drop.
            if (connection->input.midFrame())
                drop(connection, "disconnected in the middle of a frame");
            else
                close(connection);
            return;
        case FrameReader::Read::Data:
            if (whole) return sink.takeFrame(connection, whole->header, whole->payload);
            return takeFrames(connection, sink);
    }
}

// Hands on every complete frame in the connection's input; a handler may
// close the connection.
void Connections::takeFrames(const ConnectionPtr& connection, FrameSink& sink) {
    // Checked on each pass because takeFrame() may close the connection; the frames left in its
    // input are then discarded.
    while (!connection->closed) {
        wire::HeaderError error;
        std::optional<FrameReader::Frame> frame = connection->input.next(error);
        // A bad header makes the rest of the stream unframeable, so the connection is dropped.
        if (error != wire::HeaderError::kNone) return drop(connection, wire::describe(error));
        if (!frame) return;
        sink.takeFrame(connection, frame->header, frame->payload.data());
    }
}

// ---- connecting and closing --------------------------------------------

ConnectionPtr Connections::add(int fd, Hwnd target, Hwnd listening) {
    auto connection = std::make_shared<Connection>();
    connection->id = nextId_++;
    connection->fd = fd;
    connection->target = target;
    connection->listening = listening;
    connections_[connection->id] = connection;
    // Every connection starts watched for input only; watchOutput() adds EPOLLOUT later.
    watch(fd, connection->id);
    return connection;
}

ConnectionPtr Connections::cached(Hwnd window) const {
    auto it = cache_.find(window);
    return it == cache_.end() ? nullptr : it->second;
}

ConnectionPtr Connections::connectionTo(Hwnd window, int timeoutMs, bool* fromCache, int* error) {
    ConnectionPtr connection = cached(window);
    *fromCache = connection != nullptr;
    return connection ? connection : connectNew(window, timeoutMs, true, error);
}

ConnectionPtr Connections::connectNew(Hwnd window, int timeoutMs, bool cache, int* error,
                                      bool reportForeign) {
    uid_t foreignUid = 0;
    // connectTo() yields an fd or -errno; -EPERM means the window's owner has another uid, which
    // it puts in foreignUid.
    int fd = connectTo(windows_.pathOf(window), timeoutMs, &foreignUid);
    if (fd == -EPERM && reportForeign)
        log_("bus: refused window %08x: it runs as uid %u", window,
             static_cast<unsigned>(foreignUid));
    if (fd < 0) {
        // error may be null when the caller only needs success or failure.
        if (error) *error = fd;
        return nullptr;
    }
    ConnectionPtr connection = add(fd, window, 0);
    if (cache) cache_[window] = connection;
    return connection;
}

void Connections::close(ConnectionPtr connection) {
    // close() may be reached again, through drop() and then writeTo(); the flag makes a repeat do
    // nothing.
    if (connection->closed) return;
    connection->closed = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
    ::close(connection->fd);
    connections_.erase(connection->id);
    // The cache entry goes only when it is this connection, so a newer connection to the same
    // window stays cached.
    if (auto it = cache_.find(connection->target); it != cache_.end() && it->second == connection)
        cache_.erase(it);
    resumeListeners();
}

void Connections::drop(const ConnectionPtr& connection, const char* why) {
    log_("bus: dropped peer on %s: %s", describe(*connection).c_str(), why);
    close(connection);
}

void Connections::closeAll() {
    while (!connections_.empty()) close(connections_.begin()->second);
}

std::string Connections::describe(const Connection& connection) const {
    // For target 0xabcd: "connection to 0000abcd.win"; an accepted one shows its listening window,
    // "0000abcd.win".
    if (connection.target) return "connection to " + formatHwnd(connection.target) + ".win";
    return formatHwnd(connection.listening) + ".win";
}

void Connections::watchOutput(Connection& connection, bool on) {
    // EPOLL_CTL_MOD replaces the whole event mask, so EPOLLIN is always included; an unchanged
    // state skips the system call.
    if (connection.watchingOutput == on) return;
    connection.watchingOutput = on;
    watch(connection.fd, connection.id, EPOLL_CTL_MOD, on ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

}  // namespace kora::bus
