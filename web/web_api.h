// The driver's web surface without the network: what each request is
// answered with, who may view and who may control, the JSON of the device's
// destinations and sources, and the events that a live page follows. Runs on
// the driver's thread; a control request becomes the same command text the
// operator panel sends, through command entry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "status/driver_status.h"
#include "web/http_request.h"

namespace kora::web {

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The bytes of a response, with Content-Length and the headers every answer
// carries; Connection: close unless keepAlive.
std::string serializeResponse(const HttpResponse& response, bool keepAlive);
// {"error": message} with that status.
HttpResponse errorResponse(int status, std::string_view message);

// The names of the device's sources and destinations, as the panel lists them.
class DeviceNames {
  public:
    explicit DeviceNames(Driver& d) : d_(d) {}
    // From the panel's lists when there are any (they follow RM commands);
    // otherwise one name query to NEXUS per number, stopping after a slow one.
    void load();
    // Reads the panel's lists again; true when a name changed.
    bool reloadFromPanel();
    std::string source(int number) const;
    std::string destination(int number) const;

  private:
    void loadFromPanel();
    void loadFromNexus();
    Driver& d_;
    std::vector<std::string> sources_;       // index = number
    std::vector<std::string> destinations_;  // index = number
};

struct DestinationRow {
    int number = 0;
    std::string name;
    int32_t tally = -1;  // the router's tally; -1 unknown
    bool locked = false;
    bool isVirtual = false;    // at or above FirstVirtual
    int32_t virtualTally = 0;  // the virtual route table's entry
    bool operator==(const DestinationRow&) const = default;
};

std::vector<DestinationRow> destinationRows(const Driver& d, const DeviceNames& names);
std::string destinationJson(const DestinationRow& row, bool virtualRouting);
std::string sourcesJson(const Driver& d, const DeviceNames& names);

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
};

// One server-sent event.
std::string sseEvent(std::string_view name, std::string_view data);

class WebApi {
  public:
    WebApi(Driver& d, WebAccess access, StatusContext context, DeviceNames& names);

    // The answer to one request; peer names the client in log lines.
    ApiAnswer handle(const HttpRequest& request, std::string_view peer);

    // A new stream's first events: status, sources and every destination.
    std::string streamOpening();
    // The events of what changed since the last call: one per destination
    // whose tally, lock, virtual entry or name changed, the status when a
    // fact in it changed (the clock alone is no change), the sources when a
    // name changed.
    std::string streamChanges();

  private:
    bool authorised(const HttpRequest& request, std::string_view peer);
    bool mayView(const HttpRequest& request, std::string_view peer);
    ApiAnswer viewRequest(const HttpRequest& request, std::string_view peer);
    ApiAnswer controlRequest(const HttpRequest& request, std::string_view peer);
    HttpResponse route(const std::string& body);
    HttpResponse lock(const std::string& body);
    HttpResponse handOver(const std::string& command);
    // GET /api/status: what vxr --status --json prints.
    std::string statusText();

    Driver& d_;
    WebAccess access_;
    StatusContext context_;
    DeviceNames& names_;
    std::vector<DestinationRow> lastRows_;
    DriverStatus lastStatus_;
    std::string lastSources_;
};

}  // namespace kora::web
