#include "web/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace kora::web {

// A connection as the server follows it: for the request deadline and the
// address its wrong-key lines name.
struct WebServer::Peer {
    int fd = -1;
    std::string address;    // the client's address, without the port
    uint64_t sinceMs = 0;   // the connection's start, or its last answer's end
    bool begun = false;     // a request line has come since
    bool answered = false;  // the current request has its response
    bool stream = false;    // an event stream: no deadline
    bool cut = false;       // ended by the deadline already
};

// One request while it arrives.
struct WebServer::Request {
    Peer* peer = nullptr;
    size_t targetLength = 0;  // the request target as sent, query included
    bool seen = false;        // the handler has had its first call
    bool bodyTooLarge = false;
    HttpRequest http;
};

// An event stream: what is still to be sent, and whether its connection
// waits (suspended) for more.
struct WebServer::Stream {
    MHD_Connection* connection = nullptr;
    std::string pending;
    size_t sent = 0;  // bytes of pending already sent
    bool suspended = false;
    bool ended = false;
};

namespace {

constexpr uint64_t kHousekeepingMs = 250;
constexpr const char* kKeepAliveComment = ": keep-alive\n\n";

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) return "?";
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    return text[0] != '\0' ? text : "?";
}

WebServer::Peer* peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<WebServer::Peer*>(info->socket_context) : nullptr;
}

// Every header field as sent (a name may come more than once).
std::vector<std::pair<std::string, std::string>> headersOf(MHD_Connection* connection) {
    std::vector<std::pair<std::string, std::string>> out;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
           size_t valueSize) -> MHD_Result {
            static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
                std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
            return MHD_YES;
        },
        &out);
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

size_t countOf(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
    size_t n = 0;
    for (const auto& field : headers) n += sameName(field.first, name);
    return n;
}

size_t headerBytes(const std::vector<std::pair<std::string, std::string>>& headers) {
    size_t n = 0;
    for (const auto& [name, value] : headers) n += name.size() + value.size() + 4;
    return n;
}

// No NUL or other control character but tab in any field.
bool printable(const std::vector<std::pair<std::string, std::string>>& headers) {
    const auto clean = [](const std::string& text) {
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
        }
        return true;
    };
    for (const auto& [name, value] : headers)
        if (!clean(name) || !clean(value)) return false;
    return true;
}

// Where to listen, and the flags the address family needs; false when the
// host is no IP address. "*" is every address, IPv6 and IPv4.
bool socketAddress(const ListenAddress& address, sockaddr_storage& storage, unsigned& flags) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (address.host == "*" || address.host.find(':') != std::string::npos) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        flags |= address.host == "*" ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
        if (address.host == "*") v6->sin6_addr = in6addr_any;
        return address.host == "*" ||
               ::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    return ::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1;
}

struct Refusal {
    int status;
    const char* why;
};

// Why a request is refused as soon as its header is in, before its body is
// asked for (no 100 Continue then); nothing when it may go on.
std::optional<Refusal> refusedAtOnce(const WebServer::Request& r, const ServerLimits& limits,
                                     size_t bodyLimit, MHD_Connection* connection) {
    const auto& headers = r.http.headers;
    if (r.http.method.size() + r.targetLength + 10 > limits.maxRequestLine)
        return Refusal{414, "the request line is too long"};
    if (headerBytes(headers) > limits.maxHeaderBytes)
        return Refusal{431, "the header fields are too large"};
    if (!printable(headers)) return Refusal{400, "the header fields hold control characters"};
    if (countOf(headers, "Host") > 1) return Refusal{400, "the request names two hosts"};
    if (countOf(headers, "Transfer-Encoding") != 0)
        return Refusal{501, "a body must come with Content-Length"};
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    if (length != nullptr && std::strtoull(length, nullptr, 10) > bodyLimit)
        return Refusal{413, "the body is too large"};
    return std::nullopt;
}

MHD_Result result(bool queued) {
    return queued ? MHD_YES : MHD_NO;
}

bool isApiRead(const std::string& method, const std::string& path) {
    return method == "GET" && path.rfind("/api/", 0) == 0;
}

}  // namespace

// The library's callbacks, each back into the server.
struct ServerCallbacks {
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* uploadData,
                             size_t* uploadSize, void** context) {
        auto* server = static_cast<WebServer*>(cls);
        auto* r = static_cast<WebServer::Request*>(*context);
        if (r == nullptr) return MHD_NO;  // every request has one from begun()
        if (!r->seen) {
            r->seen = true;
            r->http.method = method;
            r->http.path = url;
            r->http.headers = headersOf(connection);
            if (const std::optional<Refusal> refused =
                    refusedAtOnce(*r, server->limits_, server->bodyLimit(*r), connection))
                return result(server->refuse(connection, refused->status, refused->why));
            // Control needs the key before its body is read.
            if (std::optional<ApiAnswer> refused = server->api_.refusal(r->http)) {
                if (refused->wrongKey && r->peer != nullptr) server->logWrongKey(*r->peer);
                return result(server->queue(connection, refused->response, true));
            }
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            if (r->http.body.size() + *uploadSize > server->bodyLimit(*r))
                r->bodyTooLarge = true;
            else
                r->http.body.append(uploadData, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (r->bodyTooLarge)
            return result(server->refuse(connection, 413, "the body is too large"));
        return result(server->answer(connection, *r));
    }

    static void* begun(void* cls, const char* uri, MHD_Connection* connection) {
        auto* server = static_cast<WebServer*>(cls);
        auto* r = new WebServer::Request;
        r->targetLength = std::strlen(uri);
        r->peer = peerOf(connection);
        if (r->peer != nullptr) {
            std::lock_guard<std::mutex> lock(server->peersMutex_);
            r->peer->begun = true;
        }
        return r;
    }

    static void ended(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        auto* server = static_cast<WebServer*>(cls);
        auto* r = static_cast<WebServer::Request*>(*context);
        *context = nullptr;
        if (r == nullptr) return;
        if (r->peer != nullptr) {
            std::lock_guard<std::mutex> lock(server->peersMutex_);
            r->peer->sinceMs = server->nowMs();
            r->peer->begun = false;
            r->peer->answered = false;
        }
        delete r;
    }

    static void notice(void* cls, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<WebServer*>(cls);
        std::lock_guard<std::mutex> lock(server->peersMutex_);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto peer = std::make_unique<WebServer::Peer>();
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo* address =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            peer->fd = fd != nullptr ? fd->connect_fd : -1;
            peer->address = addressText(address != nullptr ? address->client_addr : nullptr);
            peer->sinceMs = server->nowMs();
            *socketContext = peer.get();
            server->peers_[peer.get()] = std::move(peer);
        } else {
            // Gone before its socket is closed: the deadline never touches a reused one.
            server->peers_.erase(static_cast<WebServer::Peer*>(*socketContext));
            *socketContext = nullptr;
        }
    }

    // An event stream's bytes; when there are none yet the connection waits
    // (suspended) until the driver publishes or a keep-alive comment is due.
    static ssize_t read(void* cls, uint64_t, char* buf, size_t max) {
        auto* handle = static_cast<StreamHandle*>(cls);
        std::lock_guard<std::mutex> lock(handle->server->streamsMutex_);
        WebServer::Stream& s = *handle->stream;
        if (s.ended) return MHD_CONTENT_READER_END_WITH_ERROR;
        if (s.sent == s.pending.size()) {
            s.pending.clear();
            s.sent = 0;
            s.suspended = true;
            MHD_suspend_connection(s.connection);
            return 0;
        }
        const size_t n = std::min(max, s.pending.size() - s.sent);
        std::memcpy(buf, s.pending.data() + s.sent, n);
        s.sent += n;
        if (s.sent > 65536 && 2 * s.sent > s.pending.size()) {
            s.pending.erase(0, s.sent);
            s.sent = 0;
        }
        return static_cast<ssize_t>(n);
    }

    static void release(void* cls) {
        auto* handle = static_cast<StreamHandle*>(cls);
        WebServer& server = *handle->server;
        {
            std::lock_guard<std::mutex> lock(server.streamsMutex_);
            server.streams_.erase(handle->stream.get());
            if (server.streams_.empty()) server.door_.setStreamsOpen(false);
        }
        delete handle;
    }

    struct StreamHandle {
        WebServer* server;
        std::shared_ptr<WebServer::Stream> stream;
    };
};

WebServer::WebServer(ViewDoor& door, WebAccess access, std::function<int64_t()> wallMs,
                     ServerLimits limits)
    : door_(door), api_(std::move(access), std::move(wallMs)), limits_(limits) {}

WebServer::~WebServer() {
    door_.onEvents(nullptr);
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (housekeeper_.joinable()) housekeeper_.join();
    if (daemon_ == nullptr) return;
    // The library must not be stopped with connections suspended.
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (auto& [key, s] : streams_) {
            s->ended = true;
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->connection);
            }
        }
    }
    MHD_stop_daemon(daemon_);
}

uint64_t WebServer::nowMs() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool WebServer::listen(const ListenAddress& address, const TlsPem* tls, std::string& error) {
    sockaddr_storage storage{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (!socketAddress(address, storage, flags)) {
        error = "'" + address.host + "' is no IP address";
        return false;
    }
    if (tls != nullptr) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = "this libmicrohttpd has no TLS";
            return false;
        }
        flags |= MHD_USE_TLS;
        tls_ = true;
        tlsPem_ = *tls;  // the library reads them from here
    }
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_CONNECTION_LIMIT, limits_.maxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.maxPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleTimeoutS, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.memoryPerConnection),
         nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&ServerCallbacks::begun), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&ServerCallbacks::ended), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ServerCallbacks::notice), this},
    };
    if (tls != nullptr) {
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tlsPem_.certificate.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tlsPem_.key.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &ServerCallbacks::access, this,
                               MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = tls != nullptr ? "the address is taken, or the certificate or key is unusable"
                               : "the address is taken or not this machine's";
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : address.port;
    door_.onEvents([this](const std::string& events) { pushEvents(events); });
    housekeeper_ = std::thread([this] { housekeeping(); });
    return true;
}

bool WebServer::queue(MHD_Connection* connection, const HttpResponse& response, bool close) {
    MHD_Response* r = nullptr;
    if (response.shared) {
        auto* keep = new std::shared_ptr<const std::string>(response.shared);
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            (*keep)->size(), const_cast<char*>((*keep)->data()),
            [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }, keep);
        if (r == nullptr) delete keep;
    } else {
        r = MHD_create_response_from_buffer(
            response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) return false;
    if (!response.contentType.empty())
        MHD_add_response_header(r, "Content-Type", response.contentType.c_str());
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    if (close) MHD_add_response_header(r, "Connection", "close");
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    if (Peer* peer = peerOf(connection)) {
        std::lock_guard<std::mutex> lock(peersMutex_);
        peer->answered = true;
    }
    return queued == MHD_YES;
}

// A request the server refuses before the API sees it: the connection ends.
bool WebServer::refuse(MHD_Connection* connection, int status, const char* message) {
    HttpResponse r = errorResponse(status, message);
    if (status == 503) r.headers.emplace_back("Retry-After", "5");
    return queue(connection, r, true);
}

size_t WebServer::bodyLimit(const Request& r) const {
    return r.http.path == "/api/routes" ? limits_.maxSalvoBody : limits_.maxBody;
}

bool WebServer::answer(MHD_Connection* connection, Request& r) {
    HttpRequest request = r.http;
    if (request.method == "HEAD") request.method = "GET";  // the library leaves out the body
    // A read of the API waits for the driver to look for changes (briefly);
    // the page's files need no snapshot at all.
    std::shared_ptr<const ViewSnapshot> view =
        isApiRead(request.method, request.path) && request.path != "/api/events"
            ? door_.freshSnapshot(std::chrono::milliseconds(limits_.freshWaitMs))
            : door_.snapshot();
    ApiAnswer a = api_.handle(request, view);
    if (a.wrongKey && r.peer != nullptr) logWrongKey(*r.peer);
    if (a.eventStream) return openStream(connection);
    if (!a.commands.empty() && !door_.hand(std::move(a.commands)))
        return refuse(connection, 503, "the driver has too many commands waiting");
    return queue(connection, a.response, false);
}

void WebServer::logWrongKey(const Peer& peer) {
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        line = wrongKeys_.admit(peer.address, nowMs());
    }
    if (line) door_.tell(LogLevel::kWarning, std::move(*line));
}

bool WebServer::openStream(MHD_Connection* connection) {
    const auto full = [this] {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        return streams_.size() >= limits_.maxStreams;
    };
    if (full()) return refuse(connection, 503, "too many event streams");
    // The driver looks once, so the stream starts from now.
    door_.freshSnapshot(std::chrono::milliseconds(limits_.freshWaitMs));
    auto stream = std::make_shared<Stream>();
    stream->connection = connection;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        if (streams_.size() >= limits_.maxStreams)
            return refuse(connection, 503, "too many event streams");
        // Taken under the streams' lock: every publication after this
        // snapshot reaches the stream.
        stream->pending = streamOpening(*door_.snapshot(), api_.nowSeconds());
        streams_[stream.get()] = stream;
        door_.setStreamsOpen(true);
    }
    auto* handle = new ServerCallbacks::StreamHandle{this, stream};
    MHD_Response* r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16384, &ServerCallbacks::read, handle, &ServerCallbacks::release);
    if (r == nullptr) {
        ServerCallbacks::release(handle);
        return false;
    }
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    // The stream ends with its connection: sent as it is, not in chunks.
    MHD_add_response_header(r, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    if (Peer* peer = peerOf(connection)) {
        std::lock_guard<std::mutex> lock(peersMutex_);
        peer->stream = true;
    }
    return queued == MHD_YES;
}

// Every stream hears the events; one that has fallen too far behind is
// ended rather than held in memory.
void WebServer::pushEvents(const std::string& events) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (auto& [key, s] : streams_) {
        if (s->ended) continue;
        if (s->pending.size() - s->sent + events.size() > limits_.maxStreamBacklog) {
            s->ended = true;
            std::string().swap(s->pending);
            s->sent = 0;
        } else {
            s->pending += events;
        }
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
    }
}

void WebServer::housekeeping() {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopCv_.wait_for(lock, std::chrono::milliseconds(kHousekeepingMs),
                             [this] { return stopping_; })) {
        const uint64_t now = nowMs();
        cutLateRequests(now);
        keepStreamsAlive(now);
    }
}

// A request that has not all come by its deadline, or a connection where
// nothing was asked for too long, is ended: the library answers nothing
// then, so the 408 is written here (in clear text only) before the socket is
// shut, which the library sees as the client gone.
void WebServer::cutLateRequests(uint64_t now) {
    static const std::string timeout = [] {
        const std::string body = R"({"error":"the request took too long"})";
        return "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    std::lock_guard<std::mutex> lock(peersMutex_);
    for (auto& [key, peer] : peers_) {
        if (peer->cut || peer->stream || peer->answered || peer->fd < 0) continue;
        const uint64_t limit =
            peer->begun ? limits_.requestTimeoutMs : uint64_t{limits_.idleTimeoutS} * 1000;
        // A connection that came after `now` was read is not late.
        if (peer->sinceMs > now || now - peer->sinceMs < limit) continue;
        if (peer->begun && !tls_)
            (void)::send(peer->fd, timeout.data(), timeout.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(peer->fd, SHUT_RDWR);
        peer->cut = true;
    }
}

// Each stream hears a comment now and then: proxies keep it open, and a
// client that has gone is found out.
void WebServer::keepStreamsAlive(uint64_t now) {
    if (now - lastKeepAliveMs_ < limits_.keepAliveCommentMs) return;
    lastKeepAliveMs_ = now;
    pushEvents(kKeepAliveComment);
}

}  // namespace kora::web
