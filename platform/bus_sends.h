// Synchronous sends and their wait. A send goes out on our connection to the
// target's socket (kept for the next send to the same window); its reply
// comes back on the same connection. Sends nest (A sends to B, B sends back
// to A, ...), so replies on one connection arrive innermost first and are
// matched to the newest open send. A send that times out closes its
// connection, so that a late reply can never be taken for the answer to a
// later send. While a send waits, the sockets are polled: sends that arrive
// for our own windows are answered, posted messages wait.
//
// A probe is a send nothing waits for: on a connection of its own, its
// reply taken by the event loop like any input and looked at later.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/bus.h"
#include "platform/bus_backpressure.h"
#include "platform/bus_connections.h"
#include "platform/bus_log.h"
#include "platform/bus_windows.h"

namespace kora::bus {

// What one send or post puts on the wire.
struct Outgoing {
    wire::Header header;
    const uint8_t* payload = nullptr;
    bool hasPayload = false;
};

// Where a reply's payload goes: at most `size` bytes of it.
struct ReplyRoom {
    uint8_t* data = nullptr;
    std::size_t size = 0;
};

// How long a send waits for its reply, and whether a time-out is logged.
struct SendLimit {
    int timeoutMs;
    bool logTimeout = true;
};

// What the sends need of the bus around them.
class SendHost {
  public:
    // Waits up to timeoutMs on the sockets and handles what is ready.
    virtual void pollSockets(int timeoutMs) = 0;
    // Runs our own window's procedure; payload goes in and comes back out.
    virtual int64_t deliver(const wire::Header& header, bool hasPayload,
                            std::vector<uint8_t>& payload, bool sent) = 0;

  protected:
    ~SendHost() = default;
};

class SyncSends {
  public:
    SyncSends(const BusWindows& windows, Connections& connections, Backpressure& output,
              SendHost& host, const BusLog& log)
        : windows_(windows), connections_(connections), output_(output), host_(host), log_(log) {}

    int timeoutMs() const { return timeoutMs_; }
    void setTimeoutMs(int milliseconds) { timeoutMs_ = std::max(milliseconds, 1); }
    SendOutcome lastOutcome() const { return lastOutcome_; }
    // A send waits for its reply (posted messages must wait).
    bool waiting() const { return waitingSends_ > 0; }

    // The reply's result, or nullopt when none came; lastOutcome() says why.
    // Without a limit the send time-out applies, and is logged.
    std::optional<int64_t> send(const Outgoing& out, ReplyRoom reply = {},
                                std::optional<SendLimit> limit = std::nullopt);
    // Sends to every window but ours and those in `skip`, all at once, and
    // waits for the replies together. The windows that did not reply in time.
    std::vector<Hwnd> broadcast(Outgoing out, SendLimit limit, const std::vector<Hwnd>& skip,
                                int& replied);
    // A reply arrived on the connection: the newest open send there takes it.
    void takeReply(Connection& connection, const wire::Header& header, const uint8_t* payload);

    uint64_t startProbe(const Outgoing& out);
    std::optional<SendOutcome> probeOutcome(uint64_t id) const;
    void endProbe(uint64_t id);

  private:
    using Clock = std::chrono::steady_clock;

    // A send waiting for its reply on its connection.
    struct Waiting {
        Connection* connection;
        PendingSend* pending;
        bool open() const { return !pending->done && !connection->closed; }
    };
    struct Probe {
        ConnectionPtr connection;
        PendingSend pending;
        std::optional<SendOutcome> failed;  // it could not go out
    };

    std::optional<int64_t> trySend(const Outgoing& out, ReplyRoom reply, SendLimit limit,
                                   SendOutcome& outcome);
    std::optional<int64_t> sendLocal(const Outgoing& out, ReplyRoom reply);
    ConnectionPtr writeSend(const Outgoing& out, int connectTimeout, SendOutcome& outcome);
    bool waitForReplies(std::span<const Waiting> sends, Clock::time_point deadline);
    void reportTimeout(const Outgoing& out, Hwnd to, SendLimit limit) const;

    const BusWindows& windows_;
    Connections& connections_;
    Backpressure& output_;
    SendHost& host_;
    const BusLog& log_;
    int timeoutMs_ = kDefaultSendTimeoutMs;
    SendOutcome lastOutcome_ = SendOutcome::kAnswered;
    int waitingSends_ = 0;
    uint64_t nextProbe_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Probe>> probes_;
};

}  // namespace kora::bus
