// One row per router protocol: its route encoder, receive handler and poll
// encoder. Each protocol lives in its own file and exports its row; the table
// in protocol_table.cpp lists the rows by protocol id. The framework knows
// nothing of any protocol beyond what its row says.
#pragma once

#include <array>
#include <cstdint>

#include "core/device.h"

namespace kora {

class PortFramework;

// (source, destination), both 1-based control-system numbers; transmits on the
// port slot of the destination.
using RouteEncoder = void (*)(PortFramework& ports, int32_t source, int32_t dest);
// One received byte of a port slot.
using ReceiveHandler = void (*)(PortFramework& ports, int slot, uint8_t byte);
// Queries one destination.
using PollEncoder = void (*)(PortFramework& ports, int32_t dest);

struct ProtocolEntry {
    uint8_t id = 0;  // 1..16
    const char* name = "";
    RouteEncoder route = nullptr;
    // None: the protocol reads its replies itself inside its encoders, so the
    // serial library does not notify for its port and stray bytes are dropped.
    ReceiveHandler receive = nullptr;
    // None: nothing is polled and the slot's poll destination stays where it is.
    PollEncoder poll = nullptr;
};

// Rows by protocol id; index 0 and ids without a module hold no row.
using ProtocolTable = std::array<const ProtocolEntry*, kProtocolCount + 1>;

// The protocols built into the driver.
const ProtocolTable& builtinProtocols();

// The rows of the protocol modules.
extern const ProtocolEntry kTvhrcpProtocol;
extern const ProtocolEntry kProbelProtocol;

}  // namespace kora
