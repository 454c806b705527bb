// How a running driver is, as it tells the service manager (STATUS=), the
// status query (a JSON file in its runtime folder) and a monitoring system
// (a Prometheus text file): redundancy state, registration, counters and one
// entry per port slot in use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/locations.h"

namespace kora {

class Driver;

struct SlotStatus {
    int slot = 0;
    std::string protocol;  // the protocol word, "TVHRCP"
    std::string target;    // device path or tcp:HOST:PORT
    bool ok = false;       // open and not in comm failure
    uint32_t commEvents = 0;
    int32_t pollDest = 0;
    std::optional<int64_t> lastReception;  // seconds since the epoch
};

struct DriverStatus {
    int device = 0;
    std::string name;
    int64_t pid = 0;
    std::string version;
    std::string redundancy;  // "TxRx", "RxOnly" or "not registered"
    bool registered = false;
    std::string mode;     // "router", "simulation" or "external driver"
    int64_t started = 0;  // seconds since the epoch
    int64_t updated = 0;
    int64_t commands = 0;
    int64_t revertives = 0;
    int32_t sources = 0;
    int32_t destinations = 0;
    std::vector<SlotStatus> slots;
};

// What the driver's state does not hold: where each slot goes, and the clocks.
struct StatusClock {
    int64_t started = 0;     // seconds since the epoch
    int64_t now = 0;         // seconds since the epoch
    uint64_t hostNowMs = 0;  // the host clock the slots' reception times use
};

// Where COM n goes, as describePortTarget says.
using PortTargetOf = std::function<std::string(int comNumber)>;

DriverStatus captureStatus(const Driver& d, const PortTargetOf& targetOf, const StatusClock& clock,
                           std::string_view version);

// "TxRx, 2 of 2 ports up": the one line systemctl status shows.
std::string serviceStatusLine(const DriverStatus& s);

// The status file: one JSON object. With `now`, the ages the query shows
// (uptimeSeconds, secondsSinceReception) are added.
std::string statusJson(const DriverStatus& s, std::optional<int64_t> now = std::nullopt);
std::optional<DriverStatus> parseStatusJson(const std::string& json);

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
