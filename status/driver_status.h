// How a running driver is, as it tells the service manager (STATUS=), the
// status query (a JSON file in its runtime folder), the web page's
// GET /api/status and a monitoring system (a Prometheus text file):
// redundancy state, registration, counters and one entry per port slot in
// use. One snapshot and one JSON form serve them all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/locations.h"
#include "core/driver_view.h"

namespace kora {

struct SlotStatus {
    int slot = 0;
    std::string protocol;  // the protocol word, "TVHRCP"
    int comNumber = 0;
    std::string target;  // device path or tcp:HOST:PORT
    bool ok = false;     // open and not in comm failure
    uint32_t commEvents = 0;
    int32_t pollDest = 0;
    int32_t minDest = 0;
    int32_t maxDest = 0;
    std::optional<int64_t> lastReception;  // seconds since the epoch
    bool operator==(const SlotStatus&) const = default;
};

struct DriverStatus {
    int device = 0;
    std::string name;
    int64_t pid = 0;
    std::string version;
    std::string redundancy;  // "TxRx", "RxOnly" or "not registered"
    bool registered = false;
    std::string mode;  // "router", "simulation" or "external driver"
    bool commandsEnabled = false;
    int64_t started = 0;  // seconds since the epoch
    int64_t updated = 0;  // when this was taken
    int64_t commands = 0;
    int64_t revertives = 0;
    int32_t sources = 0;
    int32_t destinations = 0;
    int32_t firstVirtual = 0;  // 0: no virtual routing
    int32_t parkSource = 0;
    std::vector<SlotStatus> slots;
    bool operator==(const DriverStatus&) const = default;
};

// Milliseconds since the epoch, as the system clock says.
int64_t wallClockMs();

// What the driver's state does not hold: when it started, where each COM port
// goes, and the wall clock.
struct StatusContext {
    int64_t started = 0;                                 // seconds since the epoch
    std::function<std::string(int comNumber)> targetOf;  // none: ""
    std::function<int64_t()> nowMs = wallClockMs;        // milliseconds since the epoch
};

DriverStatus captureStatus(const DriverView& view, const StatusContext& context);

// The protocol word of a protocol id as profiles write it ("TVHRCP"); "NONE" for 0.
std::string protocolWord(int protocolId);

// "TxRx, 2 of 2 ports up": the one line systemctl status shows.
std::string serviceStatusLine(const DriverStatus& s);

// One JSON object on one line. With `now`, the ages the query and the page
// show (uptimeSeconds, secondsSinceReception) are added.
std::string statusJson(const DriverStatus& s, std::optional<int64_t> now = std::nullopt);
std::optional<DriverStatus> parseStatusJson(std::string_view json);

// The status query's text for people.
std::string statusText(const DriverStatus& s, int64_t now);

// The same for node_exporter's textfile collector.
std::string prometheusText(const DriverStatus& s);

// Where a driver keeps its status file: the first folder of
// $RUNTIME_DIRECTORY (the unit's RuntimeDirectory=), else the desktop folder.
std::string statusDirectory(const EnvLookup& env, const std::string& desktop);
std::string statusFileName(int device);

// The folder [Monitoring] PrometheusTextfileDir of the machine-wide file
// names; empty when none.
std::string prometheusDirectory(const Locations& locations);
std::string prometheusFileName(int device);

}  // namespace kora
