// Where a port slot's COM port goes, worked out as the serial library opens
// it ($KC_COMDIR, then [Ports] of the machine-wide file, then /dev/ttyS<n-1>),
// for the status report and the configuration check.
#pragma once

#include <functional>
#include <string>

#include "config/locations.h"

namespace kora {

struct PortTargetText {
    std::string text;    // a device path or tcp:HOST:PORT; the [Ports] value when bad
    std::string kind;    // the serial library's transport: "terminal", "tcp"; empty when bad
    std::string source;  // what named it: "KC_COMDIR", "[Ports] COM3" or "default"
    std::string error;   // why a [Ports] value cannot be used; empty when it can
};

PortTargetText describePortTarget(int comNumber, const Locations& locations);

// Where each COM port goes, worked out once per port: the serial library
// resolves a port when it opens it, so later edits of [Ports] do not move it.
std::function<std::string(int comNumber)> portTargetsOnce(const Locations& locations);

}  // namespace kora
