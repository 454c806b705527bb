#include "web/web_api.h"

#include <algorithm>
#include <optional>

#include "common/format.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "core/commands.h"
#include "core/name_query.h"
#include "core/panel_controls.h"
#include "web/web_assets.h"

namespace kora::web {

namespace {

constexpr uint64_t kSlowNameQueryMs = 1000;
constexpr std::string_view kJson = "application/json";

HttpResponse jsonResponse(int status, std::string body) {
    return HttpResponse{status, std::string(kJson), std::move(body), {}};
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

// "0012: name" or "0012v: name": the number and the name.
std::optional<std::pair<int, std::string>> parseListLine(const std::string& line) {
    size_t i = 0;
    int number = 0;
    while (i < line.size() && i < 6 && line[i] >= '0' && line[i] <= '9')
        number = number * 10 + (line[i++] - '0');
    if (i == 0) return std::nullopt;
    if (i < line.size() && line[i] == 'v') ++i;
    if (line.compare(i, 2, ": ") != 0) return std::nullopt;
    return std::make_pair(number, line.substr(i + 2));
}

// The names a panel list shows, by number; numbers beyond count are ignored.
std::vector<std::string> namesOfList(const PanelModel& panel, int listId, int count) {
    std::vector<std::string> names(static_cast<size_t>(count) + 1);
    const Control* list = panel.find(listId);
    if (list == nullptr) return names;
    for (const std::string& line : list->lines)
        if (auto parsed = parseListLine(line);
            parsed && parsed->first >= 1 && parsed->first <= count)
            names[static_cast<size_t>(parsed->first)] = parsed->second;
    return names;
}

std::string nameAt(const std::vector<std::string>& names, int number) {
    return number >= 0 && static_cast<size_t>(number) < names.size()
               ? names[static_cast<size_t>(number)]
               : std::string();
}

// The body as a JSON object; nullopt when it is none.
std::optional<JsonValue> bodyObject(const std::string& body) {
    std::optional<JsonValue> v = parseJson(body);
    if (!v || !v->isObject()) return std::nullopt;
    return v;
}

std::optional<int32_t> intMember(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object.find(key);
    return member ? member->asInt() : std::nullopt;
}

std::optional<std::string_view> bearerToken(const HttpRequest& request) {
    std::optional<std::string_view> value = request.header("Authorization");
    if (!value || value->size() < 7) return std::nullopt;
    const std::string_view scheme = value->substr(0, 7);
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (lower != "bearer ") return std::nullopt;
    std::string_view token = value->substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    return token;
}

bool isApiPath(std::string_view path) {
    return path == "/api/status" || path == "/api/tallies" || path == "/api/sources" ||
           path == "/api/events" || path == "/api/route" || path == "/api/lock";
}

bool isControlPath(std::string_view path) {
    return path == "/api/route" || path == "/api/lock";
}

}  // namespace

std::string serializeResponse(const HttpResponse& response, bool keepAlive) {
    std::string out = format("HTTP/1.1 %d %s\r\n", response.status, reasonPhrase(response.status));
    if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

HttpResponse errorResponse(int status, std::string_view message) {
    return jsonResponse(status, "{\"error\":" + jsonQuoted(message) + "}");
}

// ---- names ------------------------------------------------------------------

void DeviceNames::load() {
    if (d_.env.panel.listsCreated)
        loadFromPanel();
    else
        loadFromNexus();
}

void DeviceNames::loadFromPanel() {
    const DeviceState& st = d_.state;
    sources_ = namesOfList(d_.env.panel, kCtlSourceList, std::min(st.sourceCount, kMaxDest));
    destinations_ = namesOfList(d_.env.panel, kCtlDestList, std::min(st.destCount, kMaxDest));
}

// A NEXUS that stops answering would hold the loop for seconds per name:
// after one slow query the remaining numbers go without names.
void DeviceNames::loadFromNexus() {
    const DeviceState& st = d_.state;
    bool stopped = false;
    const auto ask = [this, &stopped](NameKind kind, int count) {
        std::vector<std::string> names(static_cast<size_t>(count) + 1);
        for (int n = 1; n <= count && !stopped; ++n) {
            const uint64_t started = d_.env.host.nowMs();
            names[static_cast<size_t>(n)] = queryNexusName(d_, kind, n);
            stopped = d_.env.host.nowMs() - started >= kSlowNameQueryMs;
        }
        return names;
    };
    destinations_ = ask(NameKind::kDestination, std::min(st.destCount, kMaxDest));
    sources_ = ask(NameKind::kSource, std::min(st.sourceCount, kMaxDest));
}

bool DeviceNames::reloadFromPanel() {
    if (!d_.env.panel.listsCreated) return false;
    std::vector<std::string> oldSources = std::move(sources_);
    std::vector<std::string> oldDestinations = std::move(destinations_);
    loadFromPanel();
    return oldSources != sources_ || oldDestinations != destinations_;
}

std::string DeviceNames::source(int number) const {
    return nameAt(sources_, number);
}

std::string DeviceNames::destination(int number) const {
    return nameAt(destinations_, number);
}

// ---- JSON of the device ----------------------------------------------------

std::vector<DestinationRow> destinationRows(const Driver& d, const DeviceNames& names) {
    const DeviceState& st = d.state;
    const int32_t fv = st.settings.firstVirtual;
    std::vector<DestinationRow> rows;
    const int count = std::min(st.destCount, kMaxDest);
    rows.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int n = 1; n <= count; ++n) {
        DestinationRow row;
        row.number = n;
        row.name = names.destination(n);
        row.tally = st.tally[static_cast<size_t>(n)];
        row.locked = st.locked(n);
        row.isVirtual = fv != 0 && n >= fv;
        row.virtualTally = st.virtualRoute[static_cast<size_t>(n)];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string destinationJson(const DestinationRow& row, bool virtualRouting) {
    std::string out = format("{\"number\":%d,\"name\":", row.number);
    appendJsonQuoted(out, row.name);
    out += format(",\"tally\":%d,\"locked\":%s,\"virtual\":%s", row.tally,
                  row.locked ? "true" : "false", row.isVirtual ? "true" : "false");
    if (virtualRouting) out += format(",\"virtualTally\":%d", row.virtualTally);
    out += '}';
    return out;
}

namespace {

std::string rowsJson(const std::vector<DestinationRow>& rows, bool virtualRouting) {
    std::string out = "[";
    for (const DestinationRow& row : rows) {
        if (out.size() > 1) out += ',';
        out += destinationJson(row, virtualRouting);
    }
    out += ']';
    return out;
}

}  // namespace

std::string sourcesJson(const Driver& d, const DeviceNames& names) {
    const DeviceState& st = d.state;
    const int32_t fv = st.settings.firstVirtual;
    std::string out = "[";
    for (int n = 1; n <= std::min(st.sourceCount, kMaxDest); ++n) {
        if (out.size() > 1) out += ',';
        out += format("{\"number\":%d,\"name\":", n);
        appendJsonQuoted(out, names.source(n));
        out += format(",\"virtual\":%s}", fv != 0 && n >= fv ? "true" : "false");
    }
    out += ']';
    return out;
}

std::string sseEvent(std::string_view name, std::string_view data) {
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += data;  // JSON text: never a line break
    out += "\n\n";
    return out;
}

namespace {

std::string statusEvent(const DriverStatus& status) {
    return sseEvent("status", statusJson(status, status.updated));
}

// Two snapshots that differ in nothing but when they were taken.
bool sameFacts(DriverStatus a, const DriverStatus& b) {
    a.updated = b.updated;
    return a == b;
}

}  // namespace

// ---- the API -----------------------------------------------------------------

WebApi::WebApi(Driver& d, WebAccess access, StatusContext context, DeviceNames& names)
    : d_(d), access_(std::move(access)), context_(std::move(context)), names_(names) {
    // What is there now is the ground the first changes are measured from.
    lastSources_ = sourcesJson(d_, names_);
    streamChanges();
}

std::string WebApi::statusText() {
    const DriverStatus status = captureStatus(d_, context_);
    return statusJson(status, status.updated) + "\n";
}

// The key, compared in constant time; a wrong one is logged, a missing one not
// (the page asks before it has one).
bool WebApi::authorised(const HttpRequest& request, std::string_view peer) {
    const std::optional<std::string_view> token = bearerToken(request);
    if (!token) return false;
    if (!access_.key.empty() && constantTimeEquals(*token, access_.key)) return true;
    d_.fault(LogLevel::kWarning, "Web: a request from %.*s with a wrong key was refused",
             static_cast<int>(peer.size()), peer.data());
    return false;
}

bool WebApi::mayView(const HttpRequest& request, std::string_view peer) {
    return access_.openView || authorised(request, peer);
}

ApiAnswer WebApi::handle(const HttpRequest& request, std::string_view peer) {
    const std::string& path = request.path;
    if (const WebAsset* asset = findAsset(path)) {
        if (request.method != "GET") return {methodNotAllowed("GET"), false};
        HttpResponse r{200, std::string(asset->contentType), std::string(asset->body), {}};
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                               "form-action 'none'");
        r.headers.emplace_back("X-Frame-Options", "DENY");
        return {std::move(r), false};
    }
    if (!isApiPath(path)) return {errorResponse(404, "not found"), false};
    if (isControlPath(path)) return controlRequest(request, peer);
    return viewRequest(request, peer);
}

ApiAnswer WebApi::viewRequest(const HttpRequest& request, std::string_view peer) {
    if (request.method != "GET") return {methodNotAllowed("GET"), false};
    if (!mayView(request, peer)) return {unauthorised("the key is needed to view"), false};
    const std::string& path = request.path;
    if (path == "/api/status") return {jsonResponse(200, statusText()), false};
    if (path == "/api/sources") return {jsonResponse(200, sourcesJson(d_, names_)), false};
    if (path == "/api/tallies")
        return {jsonResponse(200, rowsJson(destinationRows(d_, names_), d_.state.virtualRouting())),
                false};
    HttpResponse head{200, "text/event-stream", "", {}};
    return {std::move(head), true};
}

ApiAnswer WebApi::controlRequest(const HttpRequest& request, std::string_view peer) {
    if (request.method != "POST") return {methodNotAllowed("POST"), false};
    if (access_.key.empty()) return {unauthorised("control is off: no key is configured"), false};
    if (!authorised(request, peer)) return {unauthorised("the control key is needed"), false};
    if (request.path == "/api/route") return {route(request.body), false};
    return {lock(request.body), false};
}

// {"source": S, "destination": D}; source 0 parks.
HttpResponse WebApi::route(const std::string& body) {
    const std::optional<JsonValue> object = bodyObject(body);
    if (!object) return errorResponse(400, "the body must be a JSON object");
    const std::optional<int32_t> source = intMember(*object, "source");
    const std::optional<int32_t> dest = intMember(*object, "destination");
    if (!source || !dest) return errorResponse(400, "source and destination must be integers");
    const DeviceState& st = d_.state;
    if (!st.sourceValid(*source)) return errorResponse(400, "no such source");
    if (!st.destValid(*dest)) return errorResponse(400, "no such destination");
    return handOver(format("RC %d %d %d ',---' 0", st.deviceNumber, *source, *dest));
}

// {"destination": D, "lock": true|false}.
HttpResponse WebApi::lock(const std::string& body) {
    const std::optional<JsonValue> object = bodyObject(body);
    if (!object) return errorResponse(400, "the body must be a JSON object");
    const std::optional<int32_t> dest = intMember(*object, "destination");
    const JsonValue* on = object->find("lock");
    if (!dest || on == nullptr || !on->isBool())
        return errorResponse(400, "destination must be an integer and lock true or false");
    const DeviceState& st = d_.state;
    if (!st.destValid(*dest)) return errorResponse(400, "no such destination");
    return handOver(format("RL %d %d %d %d 0", st.deviceNumber, *dest, *dest, on->boolean ? 1 : 0));
}

// The command goes through command entry as NEXUS's would: every rule of the
// driver applies, and the answer says only that it was handed over.
HttpResponse WebApi::handOver(const std::string& command) {
    d_.debugLog("Web command [%s]", command.c_str());
    const bool enabled = d_.state.commandsEnabled != 0;
    commandEntry(d_, command.c_str());
    return jsonResponse(202, "{\"command\":" + jsonQuoted(command) +
                                 ",\"commandsEnabled\":" + (enabled ? "true" : "false") + "}");
}

// ---- live events -------------------------------------------------------------

std::string WebApi::streamOpening() {
    const bool virtualRouting = d_.state.virtualRouting();
    std::string out = statusEvent(captureStatus(d_, context_));
    out += sseEvent("sources", sourcesJson(d_, names_));
    out += sseEvent("destinations", rowsJson(destinationRows(d_, names_), virtualRouting));
    return out;
}

std::string WebApi::streamChanges() {
    std::string out;
    if (names_.reloadFromPanel()) {
        std::string sources = sourcesJson(d_, names_);
        if (sources != lastSources_) out += sseEvent("sources", sources);
        lastSources_ = std::move(sources);
    }
    DriverStatus status = captureStatus(d_, context_);
    if (!sameFacts(status, lastStatus_)) out += statusEvent(status);
    lastStatus_ = std::move(status);

    const bool virtualRouting = d_.state.virtualRouting();
    std::vector<DestinationRow> rows = destinationRows(d_, names_);
    for (size_t i = 0; i < rows.size(); ++i)
        if (i >= lastRows_.size() || !(rows[i] == lastRows_[i]))
            out += sseEvent("destination", destinationJson(rows[i], virtualRouting));
    lastRows_ = std::move(rows);
    return out;
}

}  // namespace kora::web
