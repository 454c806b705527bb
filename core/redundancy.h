// Redundancy: which of two drivers for the same device reports (TxRx) and which
// only listens (RxOnly).
#pragma once

#include <cstdint>
#include <string>

#include "driver.h"

namespace kora {

enum ReportMode : int32_t {
    kModeRxOnly = 1,
    kModeTxRx = 2,
    kModeTxRxForced = 3,
    kModeCommFailure = 5,
};

constexpr uint32_t kMsgStateReport = 2215;
constexpr size_t kMaxTitleLength = 127;

// Reports the mode to NEXUS and the external client, changes the state for
// modes 1, 2 and 3, updates the title and the state field; returns the state.
int32_t stateReport(Driver& d, int32_t mode);

// The title and state field for a mode (mode 5 leaves both as they are).
void showRedundancyMode(Driver& d, int32_t mode);
std::string titleForMode(const DeviceState& st, int32_t mode);

// Passes unless a port slot that GoRxOnlyOnComFail names (any slot for 0) is
// in use and failed.
bool allPortsOk(const DeviceState& st);

}  // namespace kora
