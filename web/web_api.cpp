/*
 * Answers each HTTP request from the snapshot the driver last published, with no network code
 * involved. The page's files come first and get security headers. The view paths may need the key,
 * depending on WebAccess. The control paths need POST and the configured key; their JSON bodies
 * are checked against the snapshot and turned into command text, which is returned in
 * ApiAnswer.commands for the caller to hand on. refusal judges the method and key before the body
 * is read, and controlRequest runs the same check again once the body is in.
 */
#include "web/web_api.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/format.h"
#include "web/web_assets.h"

namespace kora::web {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kJson = "application/json";

HttpResponse jsonResponse(int status, std::string body) {
    return HttpResponse{status, std::string(kJson), std::move(body), nullptr, {}};
}

HttpResponse sharedJson(const std::shared_ptr<const ViewSnapshot>& view, const std::string& body) {
    HttpResponse r{200, std::string(kJson), {}, nullptr, {}};
    // The aliasing constructor shares the snapshot's reference count while pointing at body, so
    // body must live inside the snapshot itself, never in a temporary.
    r.shared = std::shared_ptr<const std::string>(view, &body);  // kept alive by the snapshot
    return r;
}

HttpResponse methodNotAllowed(std::string_view allowed) {
    HttpResponse r = errorResponse(405, "method not allowed");
    r.headers.emplace_back("Allow", std::string(allowed));
    return r;
}

HttpResponse unauthorised(std::string_view message) {
    HttpResponse r = errorResponse(401, message);
    r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"vxr\"");
    return r;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return out;
}

std::optional<std::string_view> bearerToken(const HttpRequest& request) {
    std::optional<std::string_view> value = request.header("Authorization");
    // The length check keeps substr within the text, and the scheme is matched without regard to
    // case. For example, "BEARER   abc" yields "abc" once the leading spaces are dropped; trailing
    // spaces stay. "Bearer " alone yields an empty token, which keyOf treats as a wrong key.
    if (!value || value->size() < 7 || lowered(value->substr(0, 7)) != "bearer ")
        return std::nullopt;
    std::string_view token = value->substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    return token;
}

bool isViewPath(std::string_view path) {
    return path == "/api/status" || path == "/api/tallies" || path == "/api/sources" ||
           path == "/api/events" || path == "/metrics";
}

// The body as a JSON object; nullopt when it is none.
std::optional<Json> bodyObject(const std::string& body) {
    // With exceptions off, malformed JSON becomes a discarded value instead of throwing.
    Json v = Json::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

// A member that is a number without a fraction and fits in 32 bits.
std::optional<int32_t> intMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) {
        const auto n = it->get<int64_t>();
        // Unsigned values above INT32_MAX, such as 3000000000, are refused before the signed range
        // check, which could misread them after conversion to int64_t.
        if (it->is_number_unsigned() && it->get<uint64_t>() > INT32_MAX) return std::nullopt;
        if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
        return static_cast<int32_t>(n);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // A float passes only if it has no fraction: 5.0 becomes 5, while 5.5 is refused.
        if (d != static_cast<double>(static_cast<int64_t>(d)) || d < INT32_MIN || d > INT32_MAX)
            return std::nullopt;
        return static_cast<int32_t>(d);
    }
    return std::nullopt;
}

// {"source": S, "destination": D}; source 0 parks. The command, or the error.
std::variant<std::string, HttpResponse> routeCommand(const Json& object, const ViewSnapshot& view) {
    const std::optional<int32_t> source = intMember(object, "source");
    const std::optional<int32_t> dest = intMember(object, "destination");
    if (!source || !dest) return errorResponse(400, "source and destination must be integers");
    if (!view.sourceValid(*source)) return errorResponse(400, "no such source");
    if (!view.destValid(*dest)) return errorResponse(400, "no such destination");
    // Both numbers are checked against the snapshot before any text is built; the device number
    // comes from the snapshot's status.
    return format("RC %d %d %d ',---' 0", view.status.device, *source, *dest);
}

// {"destination": D, "lock": true|false}.
std::variant<std::string, HttpResponse> lockCommand(const Json& object, const ViewSnapshot& view) {
    const std::optional<int32_t> dest = intMember(object, "destination");
    const auto on = object.find("lock");
    if (!dest || on == object.end() || !on->is_boolean())
        return errorResponse(400, "destination must be an integer and lock true or false");
    if (!view.destValid(*dest)) return errorResponse(400, "no such destination");
    // The lock flag becomes 1 for true and 0 for false.
    return format("RL %d %d %d %d 0", view.status.device, *dest, *dest, on->get<bool>() ? 1 : 0);
}

// A page file's text, made once and shared by every answer.
std::shared_ptr<const std::string> assetBody(const WebAsset& asset) {
    static std::mutex mutex;
    static std::map<const WebAsset*, std::shared_ptr<const std::string>> bodies;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty pointer on the first lookup, so each asset's text is copied once
    // under the mutex. The key is the asset's address, which stays fixed because the assets are
    // one static array.
    std::shared_ptr<const std::string>& body = bodies[&asset];
    if (!body) body = std::make_shared<const std::string>(asset.body);
    return body;
}

// [{"source": S, "destination": D}, ...]: every entry's command, in order,
// or the error of the first entry that is not one.
std::variant<std::vector<std::string>, HttpResponse> salvoCommands(const Json& list,
                                                                   const ViewSnapshot& view) {
    if (!list.is_array() || list.empty())
        return errorResponse(400, "the body must be a JSON array of routes");
    // An empty array is refused just like a non-array, and the size limit is checked before any
    // entry is converted.
    if (list.size() > kMaxSalvo)
        return errorResponse(400, format("a salvo takes at most %zu routes", kMaxSalvo));
    std::vector<std::string> commands;
    for (size_t i = 0; i < list.size(); ++i) {
        std::variant<std::string, HttpResponse> command =
            list[i].is_object() ? routeCommand(list[i], view)
                                : errorResponse(400, "the entry is no JSON object");
        if (auto* error = std::get_if<HttpResponse>(&command)) {
            // Reuses the message routeCommand put in its error body, numbered from 1: a bad
            // destination in the third entry gives "route 3: no such destination".
            const std::string why = Json::parse(error->body).at("error").get<std::string>();
            return errorResponse(400, format("route %zu: %s", i + 1, why.c_str()));
        }
        commands.push_back(std::get<std::string>(std::move(command)));
    }
    return commands;
}

// The answer says only that the commands were handed over.
ApiAnswer handedOver(std::vector<std::string> commands, bool commandsEnabled) {
    // A single command is echoed back as text; a salvo reports only its count. The 202 status says
    // the commands were handed over, not that they were carried out.
    Json body = commands.size() == 1 ? Json{{"command", commands.front()}}
                                     : Json{{"count", commands.size()}};
    body["commandsEnabled"] = commandsEnabled;
    ApiAnswer a{jsonResponse(202, body.dump()), false, false, {}};
    a.commands = std::move(commands);
    return a;
}

}  // namespace

bool isControlPath(std::string_view path) {
    return path == "/api/route" || path == "/api/lock" || path == "/api/routes";
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    const std::string wanted = lowered(name);
    for (const auto& [n, value] : headers)
        if (lowered(n) == wanted) return std::string_view(value);
    return std::nullopt;
}

HttpResponse errorResponse(int status, std::string_view message) {
    return jsonResponse(status, Json{{"error", std::string(message)}}.dump());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Every byte of b is looked at, whatever a holds.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < b.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        difference |= x ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

WebApi::WebApi(WebAccess access, std::function<int64_t()> nowMs)
    : access_(std::move(access)), nowMs_(nowMs ? std::move(nowMs) : wallClockMs) {}

// The key, compared in constant time; a missing one is no wrong one (the
// page asks before it has one).
WebApi::Key WebApi::keyOf(const HttpRequest& request) const {
    const std::optional<std::string_view> token = bearerToken(request);
    if (!token) return Key::kNone;
    // An empty configured key matches nothing, so any token sent is then a wrong key.
    if (!access_.key.empty() && constantTimeEquals(*token, access_.key)) return Key::kRight;
    return Key::kWrong;
}

ApiAnswer WebApi::handle(const HttpRequest& request,
                         const std::shared_ptr<const ViewSnapshot>& view) {
    const std::string& path = request.path;
    // Assets are looked up first, so an asset path takes precedence over the API paths. Only GET
    // is allowed, since the server turns HEAD into GET before calling handle.
    if (const WebAsset* asset = findAsset(path)) {
        if (request.method != "GET") return {methodNotAllowed("GET"), false, false, {}};
        HttpResponse r{200, std::string(asset->contentType), {}, nullptr, {}};
        r.shared = assetBody(*asset);
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                               "form-action 'none'");
        r.headers.emplace_back("X-Frame-Options", "DENY");
        return {std::move(r), false, false, {}};
    }
    // The snapshot is dereferenced here, so view must not be null for control paths.
    if (isControlPath(path)) return controlRequest(request, *view);
    if (isViewPath(path)) return viewRequest(request, view);
    return {errorResponse(404, "not found"), false, false, {}};
}

ApiAnswer WebApi::viewRequest(const HttpRequest& request,
                              const std::shared_ptr<const ViewSnapshot>& view) {
    if (request.method != "GET") return {methodNotAllowed("GET"), false, false, {}};
    const Key key = keyOf(request);
    // With openView set, a wrong key still views and is not reported; wrongKey is set only when
    // the request is refused.
    if (!access_.openView && key != Key::kRight)
        return {unauthorised("the key is needed to view"), false, key == Key::kWrong, {}};
    const std::string& path = request.path;
    if (path == "/api/status") {
        DriverStatus status = view->status;
        // The status is stamped with this request's clock rather than the time the snapshot was
        // taken.
        status.updated = nowSeconds();
        return {jsonResponse(200, statusJson(status, status.updated) + "\n"), false, false, {}};
    }
    if (path == "/api/sources") return {sharedJson(view, view->sourcesJson()), false, false, {}};
    if (path == "/api/tallies") return {sharedJson(view, view->talliesJson()), false, false, {}};
    if (path == "/metrics") {
        DriverStatus status = view->status;
        status.updated = nowSeconds();
        return {HttpResponse{200,
                             "text/plain; version=0.0.4; charset=utf-8",
                             prometheusText(status),
                             nullptr,
                             {}},
                false,
                false,
                {}};
    }
    // Only /api/events gets this far, since isViewPath has five paths and the other four return
    // above. No body is set; the caller opens the stream itself.
    return {HttpResponse{200, "text/event-stream", {}, nullptr, {}}, true, false, {}};
}

std::optional<ApiAnswer> WebApi::refusal(const HttpRequest& request) const {
    if (!isControlPath(request.path)) return std::nullopt;
    if (request.method != "POST") return ApiAnswer{methodNotAllowed("POST"), false, false, {}};
    // With no key configured, the refusal comes before any key is looked at, so wrongKey stays
    // false.
    if (access_.key.empty())
        return ApiAnswer{unauthorised("control is off: no key is configured"), false, false, {}};
    const Key key = keyOf(request);
    if (key != Key::kRight)
        return ApiAnswer{unauthorised("the control key is needed"), false, key == Key::kWrong, {}};
    return std::nullopt;
}

ApiAnswer WebApi::controlRequest(const HttpRequest& request, const ViewSnapshot& view) {
    // The check runs again because handle reaches this point whether or not the caller asked
    // refusal first.
    if (std::optional<ApiAnswer> refused = refusal(request)) return std::move(*refused);
    // commandsEnabled is only reported in the answer; the commands are returned whatever its
    // value.
    const bool enabled = view.status.commandsEnabled;
    if (request.path == "/api/routes") {
        // Malformed JSON becomes a discarded value, which salvoCommands refuses as not an array.
        const Json list = Json::parse(request.body, nullptr, false);
        std::variant<std::vector<std::string>, HttpResponse> commands = salvoCommands(list, view);
        if (auto* error = std::get_if<HttpResponse>(&commands))
            return {std::move(*error), false, false, {}};
        return handedOver(std::get<std::vector<std::string>>(std::move(commands)), enabled);
    }
    const std::optional<Json> object = bodyObject(request.body);
    if (!object) return {errorResponse(400, "the body must be a JSON object"), false, false, {}};
    std::variant<std::string, HttpResponse> command =
        request.path == "/api/route" ? routeCommand(*object, view) : lockCommand(*object, view);
    if (auto* error = std::get_if<HttpResponse>(&command))
        return {std::move(*error), false, false, {}};
    return handedOver({std::get<std::string>(std::move(command))}, enabled);
}

}  // namespace kora::web
