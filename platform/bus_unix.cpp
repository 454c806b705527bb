// The desktop bus put together from its parts: the windows (bus_windows.h),
// the sockets and the frames they bring (bus_connections.h), the outbox and
// back-pressure (bus_backpressure.h), the synchronous sends and their wait
// (bus_sends.h) and the posted messages (bus_posts.h).
//
// Two epoll sets: the connections' set holds every listening and connected
// socket; the outer one, handed to the event loop, holds that set and the
// eventfd that stays signalled while posted messages wait. A waiting send
// polls the connections' set only, so it answers incoming sends but leaves
// posted messages alone.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bus.h"
#include "platform/bus_backpressure.h"
#include "platform/bus_connections.h"
#include "platform/bus_files.h"
#include "platform/bus_frame.h"
#include "platform/bus_log.h"
#include "platform/bus_posts.h"
#include "platform/bus_sends.h"
#include "platform/bus_sockets.h"
#include "platform/bus_windows.h"

namespace kora::bus {

// Impl is the SendHost that the sends poll through and the FrameSink that connections hand frames
// to. Members are built in declaration order, so log, windows and connections exist before the
// parts that are given them.
struct Bus::Impl final : SendHost, FrameSink {
    BusLog log;
    // Stays false unless the desktop directory and the event loop were set up; createWindow then
    // refuses.
    bool ready = false;
    BusWindows windows;
    Connections connections{windows, log};
    Backpressure output{connections};
    SyncSends sends{windows, connections, output, *this, log};
    PostQueue posts;
    int outer = -1;  // epoll over the connections' set and the posts' eventfd

    // An empty desktop name means the default desktop directory.
    Impl(std::string desktop, LogSink sink)
        : log(std::move(sink)),
          windows(desktop.empty() ? defaultDesktopDir() : std::move(desktop), log) {
        std::string error;
        if (!ensureDesktopDir(windows.desktop(), &error)) {
            log("bus: desktop unusable: %s", error.c_str());
            // Returning here leaves ready false.
            return;
        }
        ready = setUpEventLoop();
    }

    // The connections are closed in the body, before the members are destroyed in reverse order.
    ~Impl() {
        connections.closeAll();
        if (outer >= 0) ::close(outer);
    }

    bool setUpEventLoop() {
        bool opened = connections.open();
        // posts.open() is called first, so it runs even when the connections failed to open.
        opened = posts.open() && opened;
        outer = ::epoll_create1(EPOLL_CLOEXEC);
        if (!opened || outer < 0) {
            log("bus: cannot set up the event loop: %s", std::strerror(errno));
            return false;
        }
        // The outer set sees the connections' epoll descriptor as readable whenever that inner set
        // has events, and sees the eventfd while posts wait.
        for (int fd : {connections.fd(), posts.fd()}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(outer, EPOLL_CTL_ADD, fd, &event);
        }
        return true;
    }

    Hwnd createWindow(WindowProc proc) {
        if (!ready) return 0;
        Hwnd window = windows.create(std::move(proc), sends.timeoutMs());
        // A returned 0 means no window was made, so nothing listens.
        if (window) connections.listen(window);
        return window;
    }

    void destroyWindow(Hwnd window) {
        if (!windows.owns(window)) return;
        // Listening stops first so no new peer arrives. Then the window goes, then its accepted
        // connections, and then its queued posts, which never run.
        connections.stopListening(window);
        windows.destroy(window);
        connections.closeAcceptedBy(window);
        posts.dropFor(window);
    }

    // A connection kept to the window shows it there while its peer keeps
    // it open, so asking again opens nothing; a window asked about the first
    // time (or again after its connection ended) is connected to, and the
    // connection kept for the next question or send.
    bool isWindow(Hwnd window) {
        if (window == 0) return false;
        if (windows.owns(window)) return true;
        // A kept connection whose peer has not hung up answers without opening anything.
        if (ConnectionPtr kept = connections.cached(window); kept && !peerHungUp(kept->fd))
            return true;
        return connections.connectNew(window, sends.timeoutMs(), true, nullptr, false) != nullptr;
    }

    // ---- incoming ------------------------------------------------------

    bool pollOnce(int timeoutMs) {
        // At most 32 events are handled per call; the rest wait for the next round.
        epoll_event events[32];
        int count = connections.wait(timeoutMs, events, 32);
        // Each event carries the connection's id in data.u64.
        for (int i = 0; i < count; ++i) handleEvent(events[i].data.u64, events[i].events);
        return count > 0;
    }

    void pollSockets(int timeoutMs) override { pollOnce(timeoutMs); }

    void handleEvent(uint64_t id, uint32_t events) {
        ConnectionPtr connection = connections.onEvent(id);  // handlers may close it
        if (!connection) return;
        // Output is flushed first. Reading follows only if flushing left the connection open and
        // some event other than EPOLLOUT came.
        if (events & EPOLLOUT) output.flush(connection);
        if (!connection->closed && (events & ~EPOLLOUT)) connections.read(connection, *this);
    }

    void takeFrame(const ConnectionPtr& connection, const wire::Header& header,
                   const uint8_t* payload) override {
        // Replies fill the waiting send and posts are queued. Sends are answered at once, even
        // inside another send's wait, which is how nested sends get their answers. Payloads are
        // copied, since the bytes may lie in a receive buffer reused by the next read.
        switch (header.kind) {
            case wire::Kind::kReply:
                return sends.takeReply(*connection, header, payload);
            case wire::Kind::kPost:
                return posts.push({header, header.length > 0,
                                   std::vector<uint8_t>(payload, payload + header.length)});
            case wire::Kind::kSend:
                return answerSend(connection, header,
                                  std::vector<uint8_t>(payload, payload + header.length));
        }
    }

    void answerSend(const ConnectionPtr& connection, const wire::Header& header,
                    std::vector<uint8_t>&& payload) {
        // The procedure may send, and so poll, in turn, and the connection can close meanwhile; a
        // closed connection gets no reply.
        int64_t result = deliver(header, header.length > 0, payload, true);
        if (connection->closed) return;
        // The reply swaps from and to, carries the result in lParam, and brings back the bytes the
        // procedure left, for the sender's reply room.
        wire::Header reply = header;
        reply.kind = wire::Kind::kReply;
        reply.from = header.to;
        reply.to = header.from;
        reply.lParam = result;
        reply.length = static_cast<uint32_t>(payload.size());
        // A write that fails while the connection is still open drops the connection.
        if (!output.write(connection, reply, payload.data()) && !connection->closed)
            connections.drop(connection, "cannot write the reply");
    }

    // Runs the window procedure. payload is the receiver's copy going in and
    // the bytes it left coming out.
    int64_t deliver(const wire::Header& header, bool hasPayload, std::vector<uint8_t>& payload,
                    bool sent) override {
        const BusWindows::Window* window = windows.find(header.to);
        // A message for an unknown window is logged and yields 0.
        if (!window) {
            log("bus: message %u from %08x for unknown window %08x", header.msg, header.from,
                header.to);
            return 0;
        }
        // attachToMessage reads 8 bytes of dwData, so a shorter WM_COPYDATA payload never reaches
        // it.
        if (header.msg == kMsgCopyData && payload.size() < sizeof(uint64_t)) {
            log("bus: WM_COPYDATA from %08x without its 8-byte dwData ignored", header.from);
            return 0;
        }
        // The copy keeps the procedure alive even if it destroys its own window.
        std::shared_ptr<WindowProc> proc = window->proc;  // survives destroyWindow
        Message message;
        message.from = header.from;
        message.to = header.to;
        message.msg = header.msg;
        message.wParam = header.wParam;
        message.lParam = header.lParam;
        message.sent = sent;
        // The payload moves into the message and back out, so the procedure's changes reach
        // sendLocal or answerSend.
        if (hasPayload) attachToMessage(message, std::move(payload));
        int64_t result = (*proc)(message);
        if (hasPayload) payload = Bus::detachPayload(message);
        return result;
    }

    // The payload goes to the procedure at lParam; a WM_COPYDATA's as its
    // structure, whose data follow the 8 bytes of dwData.
    static void attachToMessage(Message& message, std::vector<uint8_t>&& payload) {
        // The size is taken before the move empties payload; it excludes the 0 byte that
        // attachPayload appends.
        std::size_t size = payload.size();
        Bus::attachPayload(message, std::move(payload));
        if (message.msg != kMsgCopyData) {
            message.lParam = reinterpret_cast<intptr_t>(message.payload());
            return;
        }
        uint64_t dwData = 0;
        // dwData is read little-endian, byte i shifted by 8*i, matching how sendCopyData writes
        // it. Bytes 01 00 00 00 00 00 00 00 give 1.
        for (int i = 0; i < 8; ++i)
            dwData |= static_cast<uint64_t>(message.payload()[i]) << (8 * i);
        // A 13-byte payload gives cbData 5, with data starting right after dwData.
        message.copyData = {dwData, static_cast<uint32_t>(size - 8), message.payload() + 8};
        // lParam points into the message itself, so it is valid only while that message lives.
        message.lParam = reinterpret_cast<intptr_t>(&message.copyData);
    }

    // ---- posted messages and the loop ----------------------------------

    // Runs the posts queued so far; those they post run on the next round.
    bool runPosted() {
        // Posts keep waiting while any synchronous send waits for its reply.
        if (sends.waiting()) return false;
        // Taking the count first makes posts queued by this round's procedures wait for the next.
        // With 3 queued and the first posting 2 more, 3 run and 2 remain. The empty() check covers
        // procedures that destroy a window, whose queued posts are dropped.
        std::size_t count = posts.size();
        for (std::size_t i = 0; i < count && !posts.empty(); ++i) {
            Posted next = posts.pop();
            deliver(next.header, next.hasPayload, next.payload, false);
        }
        // pop leaves the eventfd alone. This clears it once the queue is empty, or leaves it
        // signalled while posts remain.
        posts.updateWake();
        return count > 0;
    }

    bool runOnce(int timeoutMs) {
        // With posts ready to run, the poll does not block, so they are not held up by the
        // time-out. While a send waits they cannot run, so the full time-out applies.
        bool handled = pollOnce(posts.empty() || sends.waiting() ? timeoutMs : 0);
        return runPosted() || handled;
    }

    bool postOne(const Outgoing& out) {
        // makeHeader caps lengths at kMaxPayload + 1, so any oversized buffer is refused here.
        if (out.header.length > wire::kMaxPayload) {
            log("bus: post %u to %08x: payload of %u bytes is too large", out.header.msg,
                out.header.to, out.header.length);
            return false;
        }
        // A post to our own window joins the local queue, with the caller's bytes copied.
        if (windows.owns(out.header.to)) {
            posts.push({out.header, out.hasPayload,
                        std::vector<uint8_t>(out.payload, out.payload + out.header.length)});
            return true;
        }
        // Other posts go on the target's connection with no reply awaited. A frame left queued in
        // the outbox also counts as success.
        return output.writeTo(out.header.to, out.header, out.payload, sends.timeoutMs(), nullptr) !=
               nullptr;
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
    return impl_->windows.desktop();
}
void Bus::setLogSink(LogSink log) {
    impl_->log.setSink(std::move(log));
}

Hwnd Bus::createWindow(WindowProc proc) {
    return impl_->createWindow(std::move(proc));
}
void Bus::destroyWindow(Hwnd window) {
    impl_->destroyWindow(window);
}
bool Bus::ownsWindow(Hwnd window) const {
    return impl_->windows.owns(window);
}

int64_t Bus::send(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
    // With no reply the result is 0; lastSendOutcome says why.
    return impl_->sends.send({makeHeader(wire::Kind::kSend, from, to, msg, wParam, lParam, 0)})
        .value_or(0);
}

int64_t Bus::sendBuffer(Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam, void* data,
                        std::size_t size) {
    // A null or empty buffer makes a plain send with lParam 0.
    if (!data || size == 0) return send(from, to, msg, wParam, 0);
    Outgoing out{makeHeader(wire::Kind::kSend, from, to, msg, wParam, 0, size),
                 static_cast<const uint8_t*>(data), true};
    // The caller's buffer is also the reply room, so the reply's payload overwrites up to size
    // bytes of it.
    return impl_->sends.send(out, {static_cast<uint8_t*>(data), size}).value_or(0);
}

int64_t Bus::sendCopyData(Hwnd from, Hwnd to, uint64_t dwData, const void* data, uint32_t cbData) {
    // dwData's 8 bytes come first and then the data. cbData is ignored when data is null, so
    // cbData 5 gives 13 bytes.
    std::vector<uint8_t> payload(sizeof dwData + (data ? cbData : 0));
    for (int i = 0; i < 8; ++i)
        payload[static_cast<std::size_t>(i)] = static_cast<uint8_t>(dwData >> (8 * i));
    if (data && cbData) std::memcpy(payload.data() + 8, data, cbData);
    // wParam carries the sender's window. No reply room is given, so any reply payload is dropped.
    Outgoing out{makeHeader(wire::Kind::kSend, from, to, kMsgCopyData, from, 0, payload.size()),
                 payload.data(), true};
    return impl_->sends.send(out).value_or(0);
}

SendOutcome Bus::lastSendOutcome() const {
    return impl_->sends.lastOutcome();
}

int64_t Bus::sendWithin(int timeoutMs, Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam,
                        int64_t lParam) {
    Outgoing out{makeHeader(wire::Kind::kSend, from, to, msg, wParam, lParam, 0)};
    // The limit is at least 1 ms, and a time-out is not logged.
    return impl_->sends.send(out, {}, SendLimit{std::max(timeoutMs, 1), false}).value_or(0);
}

uint64_t Bus::startProbe(Hwnd from, Hwnd to) {
    return impl_->sends.startProbe({makeHeader(wire::Kind::kSend, from, to, kWmNull, 0, 0, 0)});
}

std::optional<SendOutcome> Bus::probeOutcome(uint64_t probe) const {
    return impl_->sends.probeOutcome(probe);
}

void Bus::endProbe(uint64_t probe) {
    impl_->sends.endProbe(probe);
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
    // Each window's address replaces the 0 in to. The usual time-out applies and is logged, with
    // nothing skipped.
    impl_->sends.broadcast({makeHeader(wire::Kind::kSend, from, 0, msg, wParam, lParam, 0)},
                           {impl_->sends.timeoutMs()}, {}, replied);
    return replied;
}

std::vector<Hwnd> Bus::broadcastWithin(int timeoutMs, const std::vector<Hwnd>& skip, Hwnd from,
                                       uint32_t msg, uint64_t wParam, int64_t lParam) {
    int replied = 0;
    // The windows that did not answer in time are returned, and time-outs are not logged.
    return impl_->sends.broadcast({makeHeader(wire::Kind::kSend, from, 0, msg, wParam, lParam, 0)},
                                  {std::max(timeoutMs, 1), false}, skip, replied);
}

bool Bus::isWindow(Hwnd window) {
    return impl_->isWindow(window);
}

void Bus::setSendTimeout(int milliseconds) {
    impl_->sends.setTimeoutMs(milliseconds);
}
int Bus::sendTimeout() const {
    return impl_->sends.timeoutMs();
}

int Bus::fd() const {
    // The event loop watches this descriptor; it is readable when sockets have events or posts
    // wait.
    return impl_->outer;
}
void Bus::dispatchReady() {
    // A time-out of 0 never blocks.
    impl_->runOnce(0);
}
bool Bus::runOnce(int timeoutMs) {
    return impl_->runOnce(timeoutMs);
}
bool Bus::hasPendingPosts() const {
    return !impl_->posts.empty();
}

void Bus::attachPayload(Message& message, std::vector<uint8_t>&& bytes) {
    message.buffer_ = std::move(bytes);
    // A 0 byte follows the data, so that text payloads end in NUL; detachPayload removes it again.
    message.buffer_.push_back(0);
    message.hasPayload_ = true;
}

std::vector<uint8_t> Bus::detachPayload(Message& message) {
    std::vector<uint8_t> bytes = std::move(message.buffer_);
    // The check keeps pop_back off an empty vector.
    if (!bytes.empty()) bytes.pop_back();
    message.hasPayload_ = false;
    return bytes;
}

}  // namespace kora::bus
