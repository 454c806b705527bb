// How a running driver is, as the web page shows it: the facts of the status
// query, taken from the driver's state in one pure function, and their JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/driver.h"

namespace kora::web {

struct SlotStatus {
    int slot = 0;
    std::string protocol;  // the protocol's profile word; "" for none
    int comNumber = 0;
    std::string port;  // where the slot goes: a device path or tcp:HOST:PORT
    bool ok = true;
    uint32_t commEvents = 0;
    int pollDest = 0;
    int minDest = 0;
    int maxDest = 0;
    int64_t lastReceptionMs = -1;  // Host::nowMs of the last good reception; -1 none
    bool operator==(const SlotStatus&) const = default;
};

struct DriverStatus {
    int device = 0;
    std::string name;
    std::string version;
    std::string redundancy;  // "TxRx", "RxOnly" or "NotRegistered"
    bool nexusRegistered = false;
    std::string driverMode;  // "INTERNAL" or "EXTERNAL"
    bool simulation = false;
    bool commandsEnabled = false;
    int sources = 0;
    int destinations = 0;
    int firstVirtual = 0;
    int parkSource = 0;
    uint32_t commands = 0;
    uint32_t revertives = 0;
    uint64_t startedMs = 0;
    std::vector<SlotStatus> slots;  // the slots in use, in slot order
    bool operator==(const DriverStatus&) const = default;
};

// What the driver's state does not hold: when it started and the names of
// ports and protocols, which the program's configuration knows.
struct StatusContext {
    uint64_t startedMs = 0;
    std::function<std::string(int comNumber)> portName;
    std::function<std::string(uint8_t protocolId)> protocolName;
};

DriverStatus statusSnapshot(const Driver& d, const StatusContext& context);

// One JSON object; times as whole seconds before nowMs ("uptime",
// "secondsSinceReception", null while nothing good was received).
std::string statusJson(const DriverStatus& status, uint64_t nowMs);

}  // namespace kora::web
