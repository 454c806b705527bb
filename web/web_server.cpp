#include "web/web_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace kora::web {

namespace {

constexpr int kSweepPeriodMs = 1000;
// A refused or finished connection that its client does not close is ended
// after this long.
constexpr uint64_t kCloseGraceMs = 5000;
// Bytes taken from a socket per read: past the parser's limits the request
// is refused anyway, so nothing more need be held.
constexpr qint64 kReadChunk = 16384;
// Answers not yet sent before a connection's next request is read.
constexpr size_t kMaxUnsentAnswers = 1 << 20;

DeviceNames loadedNames(Driver& d) {
    DeviceNames names(d);
    names.load();
    return names;
}

std::string peerOf(const QTcpSocket* socket) {
    return socket->peerAddress().toString().toStdString() + ":" +
           std::to_string(socket->peerPort());
}

QHostAddress hostAddress(const std::string& host) {
    if (host == "*") return QHostAddress(QHostAddress::Any);
    return QHostAddress(QString::fromStdString(host));
}

std::string streamHead() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\n"
           "Connection: keep-alive\r\n\r\n";
}

}  // namespace

WebServer::WebServer(Driver& d, WebAccess access, StatusContext context, ServerLimits limits)
    : d_(d),
      limits_(limits),
      names_(loadedNames(d)),
      api_(d, std::move(access), std::move(context), names_),
      server_(std::make_unique<QTcpServer>()),
      sweepTimer_(std::make_unique<QTimer>()),
      changeTimer_(std::make_unique<QTimer>()) {
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(),
                     [this] { acceptAll(); });
    QObject::connect(sweepTimer_.get(), &QTimer::timeout, sweepTimer_.get(), [this] { sweep(); });
    QObject::connect(changeTimer_.get(), &QTimer::timeout, changeTimer_.get(),
                     [this] { pushChanges(); });
    sweepTimer_->start(kSweepPeriodMs);
    changeTimer_->start(static_cast<int>(limits_.changeTickMs));
}

WebServer::~WebServer() {
    sweepTimer_->stop();
    changeTimer_->stop();
    server_->close();
    for (auto& [socket, c] : connections_) {
        socket->disconnect();
        socket->abort();
        delete socket;
    }
    connections_.clear();
}

bool WebServer::listen(const ListenAddress& address, std::string& error) {
    const QHostAddress host = hostAddress(address.host);
    if (host.isNull()) {
        error = "'" + address.host + "' is no IP address";
        return false;
    }
    // Accepting is bounded here; the kernel's queue holds the rest.
    server_->setMaxPendingConnections(limits_.maxConnections);
    if (!server_->listen(host, address.port)) {
        error = server_->errorString().toStdString();
        return false;
    }
    return true;
}

uint16_t WebServer::port() const {
    return server_->serverPort();
}

int WebServer::streamCount() const {
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& entry) { return entry.second.stream; }));
}

void WebServer::acceptAll() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        socket->setReadBufferSize(kReadChunk);
        const uint64_t now = d_.env.host.nowMs();
        Connection& c = connections_[socket];
        c.idleSinceMs = now;
        c.peer = peerOf(socket);
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket] { readFrom(socket); });
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                         [this, socket] { readFrom(socket); });
        // Later, from the loop: never while a connection is in use.
        QObject::connect(
            socket, &QTcpSocket::disconnected, socket, [this, socket] { drop(socket); },
            Qt::QueuedConnection);
        const auto count = static_cast<int>(connections_.size());
        if (count > 2 * limits_.maxConnections) {
            socket->abort();
            drop(socket);
        } else if (count > limits_.maxConnections) {
            refuse(socket, 503, "too many connections");
        }
    }
}

void WebServer::refuse(QTcpSocket* socket, int status, const char* message) {
    Connection& c = connections_[socket];
    HttpResponse r = errorResponse(status, message);
    if (status == 503) r.headers.emplace_back("Retry-After", "5");
    send(socket, c, serializeResponse(r, false));
    closeAfterWrite(socket, c);
}

void WebServer::readFrom(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    // An event stream and a connection being closed take nothing more.
    if (c.stream || c.closing) {
        socket->readAll();
        return;
    }
    // A client that asks faster than it reads waits until its answers are out.
    while (socket->bytesAvailable() > 0 && !c.closing && !c.stream &&
           static_cast<size_t>(socket->bytesToWrite()) < kMaxUnsentAnswers) {
        const QByteArray bytes = socket->read(kReadChunk);
        if (bytes.isEmpty()) break;
        if (c.buffer.empty()) c.requestStartMs = d_.env.host.nowMs();
        c.buffer.append(bytes.constData(), static_cast<size_t>(bytes.size()));
        while (!c.closing && !c.stream && answerOne(socket, c)) {
        }
    }
}

// Answers the request at the front of the buffer; false when it is not all
// there yet (or the connection is done).
bool WebServer::answerOne(QTcpSocket* socket, Connection& c) {
    const ParseResult parsed = parseHttpRequest(c.buffer, limits_.http);
    if (parsed.status == ParseResult::Status::kIncomplete) return false;
    if (parsed.status == ParseResult::Status::kError) {
        refuse(socket, parsed.errorStatus, "the request was refused");
        return false;
    }
    c.buffer.erase(0, parsed.consumed);
    c.requestStartMs = c.buffer.empty() ? 0 : d_.env.host.nowMs();
    c.idleSinceMs = d_.env.host.nowMs();
    const HttpRequest& request = parsed.request;
    ApiAnswer answer = api_.handle(request, c.peer);
    if (answer.eventStream) {
        if (streamCount() >= limits_.maxStreams) {
            refuse(socket, 503, "too many event streams");
            return false;
        }
        c.stream = true;
        c.buffer.clear();
        send(socket, c, streamHead() + api_.streamOpening());
        return false;
    }
    send(socket, c, serializeResponse(answer.response, request.keepAlive));
    if (!request.keepAlive) closeAfterWrite(socket, c);
    return !c.closing;
}

void WebServer::send(QTcpSocket* socket, Connection& c, const std::string& bytes) {
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    c.lastWriteMs = d_.env.host.nowMs();
}

// What was written still goes out; the client is then told the end.
void WebServer::closeAfterWrite(QTcpSocket* socket, Connection& c) {
    c.closing = true;
    c.idleSinceMs = d_.env.host.nowMs();
    c.buffer.clear();
    socket->disconnectFromHost();
}

void WebServer::drop(QTcpSocket* socket) {
    if (connections_.erase(socket) == 0) return;
    socket->disconnect();
    socket->deleteLater();
}

// Requests that take too long are answered 408, idle connections closed,
// and closing ones that hang on are cut.
void WebServer::sweep() {
    const uint64_t now = d_.env.host.nowMs();
    std::vector<QTcpSocket*> expired;
    for (auto& [socket, c] : connections_) {
        if (c.closing) {
            if (now - c.idleSinceMs >= kCloseGraceMs) expired.push_back(socket);
        } else if (c.stream) {
            if (now - c.lastWriteMs >= limits_.keepAliveCommentMs)
                send(socket, c, ": keep-alive\n\n");
        } else if (c.requestStartMs != 0 && now - c.requestStartMs >= limits_.requestTimeoutMs) {
            refuse(socket, 408, "the request took too long");
        } else if (c.requestStartMs == 0 && now - c.idleSinceMs >= limits_.idleTimeoutMs) {
            closeAfterWrite(socket, c);
        }
    }
    for (QTcpSocket* socket : expired) {
        socket->abort();
        drop(socket);
    }
}

// One look per tick at what changed; every stream hears it, and a stream that
// cannot keep up is ended rather than held in memory.
void WebServer::pushChanges() {
    const std::string events = api_.streamChanges();
    if (events.empty()) return;
    std::vector<QTcpSocket*> behind;
    for (auto& [socket, c] : connections_) {
        if (!c.stream || c.closing) continue;
        if (static_cast<size_t>(socket->bytesToWrite()) > limits_.maxStreamBacklog) {
            behind.push_back(socket);
            continue;
        }
        send(socket, c, events);
    }
    for (QTcpSocket* socket : behind) {
        socket->abort();
        drop(socket);
    }
}

}  // namespace kora::web
