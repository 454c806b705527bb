// A plain HTTP client over a TCP socket for the tests of the driver's web
// surface: whole requests, raw bytes for hostile ones, and an event stream
// read as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/e2e/process_harness.h"

namespace e2e {

// JSON as the tests read it: members in the order written.
using Json = nlohmann::ordered_json;
// The text as JSON; nullopt when it is none.
std::optional<Json> parsed(const std::string& text);

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // The body as JSON; a null value when it is none.
    Json json() const;
};

// A connection to 127.0.0.1:port from the loopback address `from`; closed
// with the object.
class HttpConnection {
  public:
    explicit HttpConnection(uint16_t port, const char* from = "127.0.0.1");
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False when the peer has closed or the bytes could not all be written.
    bool sendRaw(const std::string& bytes);
    // As much of bytes as goes without waiting; how much that was.
    size_t sendSome(const std::string& bytes);
    // Tells the peer nothing more will be sent (a half-close).
    bool finishSending();
    // The next answer; nullopt when none came in time or the peer closed first.
    // An answer without Content-Length (an event stream) is its head only;
    // what follows is read with readMore.
    // headOnly: the answer to HEAD, whose Content-Length names a body not sent.
    std::optional<HttpAnswer> readAnswer(std::chrono::milliseconds deadline = kDeadline,
                                         bool headOnly = false);
    // The bytes received and not yet taken, after waiting for at least one.
    std::string readMore(std::chrono::milliseconds deadline);
    // True once the peer has closed the connection (within the deadline).
    bool closedByPeer(std::chrono::milliseconds deadline = kDeadline);

  private:
    bool fill(std::chrono::steady_clock::time_point until);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// One request on a connection of its own: "Authorization: Bearer key" when key
// is not empty, "Connection: close".
std::optional<HttpAnswer> httpRequest(uint16_t port, const std::string& method,
                                      const std::string& path, const std::string& key = "",
                                      const std::string& body = "");

// GET /api/events, read as the server sends it.
class EventStream {
  public:
    EventStream(uint16_t port, const std::string& key);
    int status() const { return status_; }
    // The next event (name, data); nullopt when none came in time.
    std::optional<std::pair<std::string, std::string>> next(
        std::chrono::milliseconds deadline = kDeadline);
    // Reads events until one named `name` whose data satisfies match.
    std::optional<Json> waitFor(const std::string& name,
                                const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds deadline = kDeadline);

  private:
    HttpConnection connection_;
    int status_ = 0;
    std::string pending_;
};

// The port of "Web: the page is at http[s]://127.0.0.1:PORT/" on the driver's
// standard error; 0 when it did not come.
uint16_t webPortOf(Process& driver);

}  // namespace e2e
