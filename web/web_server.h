// The driver's web surface on the network: libmicrohttpd on a thread of its
// own, so no client can hold the driver's thread. Reads are answered from
// the snapshot the driver last published; control requests are handed to
// the driver's thread through the door. Every connection is bounded: how
// many there are at once, overall and per client address; the memory a
// connection may take while its request arrives; the time a request may take
// to arrive, and an idle connection may stay; how many event streams there
// are and how much one may fall behind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "web/view_door.h"
#include "web/web_api.h"
#include "web/web_settings.h"
#include "web/wrong_key_log.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kora::web {

struct ServerLimits {
    unsigned maxConnections = 128;        // beyond: not accepted
    unsigned maxPerAddress = 32;          // from one client address; beyond: not accepted
    unsigned maxStreams = 16;             // event streams among them; beyond: 503
    uint64_t requestTimeoutMs = 10000;    // from a request's first line to its end; then 408
    unsigned idleTimeoutS = 30;           // a connection where nothing moves
    size_t memoryPerConnection = 32768;   // what one request may take while it arrives
    size_t maxRequestLine = 2048;         // longer: 414
    size_t maxHeaderBytes = 8192;         // the header fields together; more: 431
    size_t maxBody = 4096;                // more: 413
    size_t maxSalvoBody = 65536;          // the same for a salvo's list
    uint64_t keepAliveCommentMs = 15000;  // an event stream hears something this often
    size_t maxStreamBacklog = 4 << 20;    // bytes an event stream may have unsent
    uint64_t freshWaitMs = 500;           // how long a read waits for the driver's look
};

// A certificate and its key as PEM texts; HTTPS only when both are there.
struct TlsPem {
    std::string certificate;
    std::string key;
};

class WebServer {
  public:
    WebServer(ViewDoor& door, WebAccess access, std::function<int64_t()> wallMs,
              ServerLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening, over TLS when tls is given; false with the reason in error.
    bool listen(const ListenAddress& address, const TlsPem* tls, std::string& error);
    uint16_t port() const { return port_; }

    struct Peer;
    struct Request;
    struct Stream;

  private:
    friend struct ServerCallbacks;

    // Each true when a response was queued.
    bool answer(MHD_Connection* connection, Request& r);
    bool queue(MHD_Connection* connection, const HttpResponse& response, bool close);
    bool refuse(MHD_Connection* connection, int status, const char* message);
    bool openStream(MHD_Connection* connection);
    void pushEvents(const std::string& events);
    void housekeeping();
    void cutLateRequests(uint64_t nowMs);
    void keepStreamsAlive(uint64_t nowMs);
    void logWrongKey(const Peer& peer);
    size_t bodyLimit(const Request& r) const;
    uint64_t nowMs() const;

    ViewDoor& door_;
    WebApi api_;
    ServerLimits limits_;
    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
    bool tls_ = false;
    TlsPem tlsPem_;

    std::mutex peersMutex_;
    std::map<Peer*, std::unique_ptr<Peer>> peers_;
    std::mutex streamsMutex_;
    std::map<Stream*, std::shared_ptr<Stream>> streams_;
    uint64_t lastKeepAliveMs_ = 0;
    std::mutex logMutex_;
    WrongKeyLog wrongKeys_;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::thread housekeeper_;
};

}  // namespace kora::web
