// The driver's web surface without the network: what each request is
// answered with, who may view and who may control. Runs on the web's own
// thread over the snapshot the driver last published; a control request
// becomes the same command text the operator panel sends, which the caller
// hands to the driver's thread for command entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/view_snapshot.h"

namespace kora::web {

// A request as the HTTP library has read it.
struct HttpRequest {
    std::string method;  // HEAD is answered as GET, without the body
    std::string path;    // the target up to "?"
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // The first field of that name (names match without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    // A body shared with other answers (a snapshot's table, the page's
    // files) instead of body: no copy per client.
    std::shared_ptr<const std::string> shared;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string_view content() const { return shared ? std::string_view(*shared) : body; }
};

// The paths that change something: POST with the key.
bool isControlPath(std::string_view path);
// Routes one salvo takes at most (POST /api/routes).
constexpr size_t kMaxSalvo = 4096;

// {"error": message} with that status.
HttpResponse errorResponse(int status, std::string_view message);

// Whether two texts are equal, in a time that does not depend on where they
// first differ (for comparing keys).
bool constantTimeEquals(std::string_view a, std::string_view b);

// Who may do what: the key is the control key; viewing needs it too unless
// openView. An empty key lets nobody control.
struct WebAccess {
    std::string key;
    bool openView = false;
};

struct ApiAnswer {
    HttpResponse response;
    // The response is the head of an event stream that stays open.
    bool eventStream = false;
    // The request carried a key that is not the key.
    bool wrongKey = false;
    // Commands for command entry, in order; the response holds only when
    // they are all handed over.
    std::vector<std::string> commands;
};

class WebApi {
  public:
    // nowMs: the wall clock, milliseconds since the epoch.
    WebApi(WebAccess access, std::function<int64_t()> nowMs);

    ApiAnswer handle(const HttpRequest& request, const std::shared_ptr<const ViewSnapshot>& view);
    // The answer to a control request that is refused before its body is
    // read (the method, the key); nothing when it may go on.
    std::optional<ApiAnswer> refusal(const HttpRequest& request) const;
    int64_t nowSeconds() const { return nowMs_() / 1000; }

  private:
    enum class Key { kNone, kWrong, kRight };
    Key keyOf(const HttpRequest& request) const;
    ApiAnswer viewRequest(const HttpRequest& request,
                          const std::shared_ptr<const ViewSnapshot>& view);
    ApiAnswer controlRequest(const HttpRequest& request, const ViewSnapshot& view);

    WebAccess access_;
    std::function<int64_t()> nowMs_;
};

}  // namespace kora::web
