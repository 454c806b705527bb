/*
 * Carries out synchronous sends, broadcasts and probes. A send to one of our own windows runs its
 * procedure directly. Any other goes out on a connection, and its PendingSend is hung there for
 * takeReply to fill while waitForReplies polls the sockets through the SendHost. A time-out closes
 * that connection. Probes keep their PendingSend in probes_ under an id and are looked at without
 * waiting.
 */
#include "platform/bus_sends.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kora::bus {
namespace {

// Rounded up, so that 0.3 ms left gives 1 rather than 0, which means the time is up. The cap at
// 2^30 keeps the value within an int.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// What a failed connect means for the send: a full backlog that did not
// clear in time is a window that does not answer.
SendOutcome outcomeOfConnectError(int error) {
    // The error arrives as a negative errno, as connectTo returns it. EPERM (a listener of another
    // user) and ENAMETOOLONG mean the message could not go out, not that no window is there.
    switch (-error) {
        case EAGAIN:
        case ETIMEDOUT:
        case EINPROGRESS:
            return SendOutcome::kTimedOut;
        case EPERM:
        case ENAMETOOLONG:
            return SendOutcome::kNotSent;
        // Anything else, a refused connection among them, is taken as no window at that path.
        default:
            return SendOutcome::kNoWindow;
    }
}

}  // namespace

std::optional<int64_t> SyncSends::send(const Outgoing& out, ReplyRoom reply,
                                       std::optional<SendLimit> limit) {
    SendOutcome outcome = SendOutcome::kAnswered;
    std::optional<int64_t> result =
        trySend(out, reply, limit.value_or(SendLimit{timeoutMs_}), outcome);
    // This is set only after trySend returns. Sends nested inside its wait also set lastOutcome_,
    // and setting it here keeps the outer send's outcome as the one seen last.
    lastOutcome_ = outcome;
    return result;
}

std::optional<int64_t> SyncSends::trySend(const Outgoing& out, ReplyRoom reply, SendLimit limit,
                                          SendOutcome& outcome) {
    if (out.header.length > wire::kMaxPayload) {
        log_("bus: message %u to %08x: payload of %u bytes is too large", out.header.msg,
             out.header.to, out.header.length);
        outcome = SendOutcome::kNotSent;
        return std::nullopt;
    }
    // Our own window's procedure runs now, with no socket and no time limit.
    if (windows_.owns(out.header.to)) return sendLocal(out, reply);
    // The deadline counts from before the connect, so a connect that blocks uses up part of the
    // same limit.
    auto deadline = Clock::now() + std::chrono::milliseconds(limit.timeoutMs);
    // This lives on the stack: waitForReplies takes its pointer off the connection before
    // returning.
    PendingSend pending{false, 0, reply.data, reply.size};
    ConnectionPtr connection = writeSend(out, limit.timeoutMs, outcome);
    if (!connection) return std::nullopt;
    const Waiting waiting[] = {{connection.get(), &pending}};
    bool timedOut = !waitForReplies(waiting, deadline);
    if (timedOut) {
        reportTimeout(out, out.header.to, limit);
        connections_.close(connection);
    }
    if (!pending.done) {
        // Not in time, or the connection ended: the window went away.
        outcome = timedOut ? SendOutcome::kTimedOut : SendOutcome::kNoWindow;
        return std::nullopt;
    }
    return pending.result;
}

std::optional<int64_t> SyncSends::sendLocal(const Outgoing& out, ReplyRoom reply) {
    // The procedure works on a copy of the caller's bytes. What it leaves there goes back into the
    // reply room, cut to reply.size.
    std::vector<uint8_t> payload(out.payload, out.payload + out.header.length);
    int64_t result = host_.deliver(out.header, out.hasPayload, payload, true);
    if (reply.data && !payload.empty())
        std::memcpy(reply.data, payload.data(), std::min(payload.size(), reply.size));
    return result;
}

// The connection the send went out on; nullptr, with outcome saying why,
// when it could not go out.
ConnectionPtr SyncSends::writeSend(const Outgoing& out, int connectTimeout, SendOutcome& outcome) {
    int error = 0;
    ConnectionPtr connection =
        output_.writeTo(out.header.to, out.header, out.payload, connectTimeout, &error);
    // A failure that reported no error is taken as no window.
    if (!connection) outcome = error ? outcomeOfConnectError(error) : SendOutcome::kNoWindow;
    return connection;
}

// Waits for the replies of sends made together. False when the deadline
// passed first.
bool SyncSends::waitForReplies(std::span<const Waiting> sends, Clock::time_point deadline) {
    // Hanging each send on its connection lets takeReply find it while the sockets are polled
    // below.
    for (const Waiting& w : sends) w.connection->pending.push_back(w.pending);
    // While this count is above 0, waiting() holds posted messages back.
    ++waitingSends_;
    bool inTime = true;
    // A send is open until it is answered or its connection closes; the wait ends when none is
    // open.
    while (std::any_of(sends.begin(), sends.end(), [](const Waiting& w) { return w.open(); })) {
        int left = remainingMs(deadline);
        if (left == 0) {
            inTime = false;
            break;
        }
        host_.pollSockets(left);
    }
    --waitingSends_;
    // Every send is taken off its connection, answered or not, so no pointer to it stays there.
    for (const Waiting& w : sends) std::erase(w.connection->pending, w.pending);
    return inTime;
}

void SyncSends::takeReply(Connection& connection, const wire::Header& header,
                          const uint8_t* payload) {
    // The search runs from the back. Sends nest, so the newest open send is the innermost, and its
    // reply arrives first.
    auto open = std::find_if(connection.pending.rbegin(), connection.pending.rend(),
                             [](const PendingSend* send) { return !send->done; });
    if (open == connection.pending.rend()) {
        log_("bus: reply to message %u from %08x with no send waiting", header.msg, header.from);
        return;
    }
    PendingSend& pending = **open;
    pending.done = true;
    pending.result = header.lParam;
    if (pending.replyTo && header.length > 0)
        std::memcpy(pending.replyTo, payload,
                    std::min<std::size_t>(header.length, pending.replyRoom));
}

void SyncSends::reportTimeout(const Outgoing& out, Hwnd to, SendLimit limit) const {
    if (limit.logTimeout)
        log_("bus: message %u to %08x: no reply within %d ms", out.header.msg, to, limit.timeoutMs);
}

std::vector<Hwnd> SyncSends::broadcast(Outgoing out, SendLimit limit, const std::vector<Hwnd>& skip,
                                       int& replied) {
    struct Sent {
        Hwnd window;
        ConnectionPtr connection;
        // Held by pointer, so the address given to the connection does not depend on the vector.
        std::unique_ptr<PendingSend> pending;
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit.timeoutMs);
    std::vector<Sent> sent;
    std::vector<Hwnd> unanswered;
    for (Hwnd window : windows_.desktopWindows()) {
        if (windows_.owns(window) || std::find(skip.begin(), skip.end(), window) != skip.end())
            continue;
        // A socket file nobody listens on is skipped but not removed: between
        // bind() and listen() a window being created looks just the same.
        out.header.to = window;
        SendOutcome outcome = SendOutcome::kAnswered;
        // Each connect may block only for the time left, and never for less than 1 ms.
        ConnectionPtr connection = writeSend(out, std::max(remainingMs(deadline), 1), outcome);
        // Windows whose connect failed for any reason other than a time-out are neither counted
        // nor listed.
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
            reportTimeout(out, s.window, limit);
            connections_.close(s.connection);
            unanswered.push_back(s.window);
        }
    }
    return unanswered;
}

// ---- probes ------------------------------------------------------------

uint64_t SyncSends::startProbe(const Outgoing& out) {
    auto probe = std::make_unique<Probe>();
    if (windows_.owns(out.header.to)) {
        probe->pending.done = true;  // a window of ours answers
    } else {
        // A connection of its own, made without waiting, so that its reply
        // is never taken for another send's.
        int error = 0;
        probe->connection = connections_.connectNew(out.header.to, 0, false, &error, false);
        if (!probe->connection)
            probe->failed = outcomeOfConnectError(error);
        else if (output_.write(probe->connection, out.header, out.payload))
            probe->connection->pending.push_back(&probe->pending);
        else
            probe->failed = SendOutcome::kNoWindow;
    }
    // Ids start at 1 and only count up, so an id asked about after endProbe finds nothing.
    const uint64_t id = nextProbe_++;
    probes_[id] = std::move(probe);
    return id;
}

std::optional<SendOutcome> SyncSends::probeOutcome(uint64_t id) const {
    auto it = probes_.find(id);
    // An unknown id, such as one already ended, reads as no window.
    if (it == probes_.end()) return SendOutcome::kNoWindow;
    const Probe& probe = *it->second;
    if (probe.failed) return probe.failed;
    // A probe to our own window has no connection but is already done, so it returns here before
    // connection is used.
    if (probe.pending.done) return SendOutcome::kAnswered;
    if (probe.connection->closed) return SendOutcome::kNoWindow;
    return std::nullopt;
}

void SyncSends::endProbe(uint64_t id) {
    auto it = probes_.find(id);
    if (it == probes_.end()) return;
    if (ConnectionPtr connection = it->second->connection) {
        // The pending is taken off first, so the connection keeps no pointer into the Probe freed
        // below.
        std::erase(connection->pending, &it->second->pending);
        connections_.close(connection);
    }
    probes_.erase(it);
}

}  // namespace kora::bus
