// The driver's web surface on the network: an HTTP/1.1 server on Qt's event
// loop, the driver's own thread, so nothing else touches the driver's state.
// Every connection is bounded: the size of a request (by the parser's
// limits), the time a request may take to arrive, the time an idle
// connection stays, how many connections and event streams there are at
// once, and how much an event stream may fall behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/driver.h"
#include "web/web_api.h"
#include "web/web_settings.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace kora::web {

struct ServerLimits {
    int maxConnections = 64;              // beyond: 503 and closed
    int maxStreams = 16;                  // event streams among them; beyond: 503
    uint64_t requestTimeoutMs = 10000;    // from a request's first byte to its end; then 408
    uint64_t idleTimeoutMs = 30000;       // a kept-alive connection with nothing asked
    uint64_t keepAliveCommentMs = 15000;  // an event stream hears something this often
    size_t maxStreamBacklog = 4 << 20;    // bytes an event stream may have unsent
    uint32_t changeTickMs = 200;          // how often changes are looked for
    HttpLimits http;
};

class WebServer {
  public:
    WebServer(Driver& d, WebAccess access, StatusContext context, ServerLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening; false with the reason in error.
    bool listen(const ListenAddress& address, std::string& error);
    uint16_t port() const;

  private:
    struct Connection {
        std::string buffer;           // bytes of requests not yet answered
        uint64_t idleSinceMs = 0;     // since the last answer (or the accept)
        uint64_t requestStartMs = 0;  // first byte of the request under way; 0 none
        uint64_t lastWriteMs = 0;     // event streams: the last bytes sent
        bool stream = false;
        bool closing = false;
        std::string peer;
    };

    void acceptAll();
    void refuse(QTcpSocket* socket, int status, const char* message);
    void readFrom(QTcpSocket* socket);
    bool answerOne(QTcpSocket* socket, Connection& c);
    void send(QTcpSocket* socket, Connection& c, const std::string& bytes);
    void closeAfterWrite(QTcpSocket* socket, Connection& c);
    void drop(QTcpSocket* socket);
    void sweep();
    void pushChanges();
    int streamCount() const;

    Driver& d_;
    ServerLimits limits_;
    DeviceNames names_;
    WebApi api_;
    std::unique_ptr<QTcpServer> server_;
    std::unique_ptr<QTimer> sweepTimer_;
    std::unique_ptr<QTimer> changeTimer_;
    std::map<QTcpSocket*, Connection> connections_;
};

}  // namespace kora::web
