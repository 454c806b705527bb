// Redundancy: which of two drivers for the same device reports (TxRx) and which
// only listens (RxOnly).
#pragma once

#include <cstdint>
#include <string>

#include "common/message_numbers.h"
#include "core/driver.h"

namespace kora {

enum ReportMode : int32_t {
    kModeRxOnly = 1,
    kModeTxRx = 2,
    kModeTxRxForced = 3,
    kModeCommFailure = 5,
};

constexpr size_t kMaxTitleLength = 127;

// Reports the mode to NEXUS and the external client, changes the state for
// modes 1, 2 and 3, updates the title and the state field; returns the state.
int32_t stateReport(Driver& d, int32_t mode);

// The title and state field for a mode (mode 5 leaves both as they are).
void showRedundancyMode(Driver& d, int32_t mode);
// The title and state field as the redundancy state and NEXUS's link stand.
void showLinkState(Driver& d);
std::string titleForMode(const DeviceState& st, int32_t mode);

// Passes unless a port slot that GoRxOnlyOnComFail names (any slot for 0) is
// in use and failed.
bool allPortsOk(const DeviceState& st);

constexpr size_t kMaxNsReplyLength = 127;

// The redundancy messages of the main window; each returns its result.
int64_t readStateMessage(Driver& d);
int64_t setStateMessage(Driver& d, uint64_t wParam);
int64_t mayGoRxOnlyMessage(Driver& d, int64_t lParam);
int64_t goTxRxMessage(Driver& d, uint64_t wParam, int64_t lParam);
int64_t healthyMessage(Driver& d, int64_t lParam);
int64_t goRxOnlyMessage(Driver& d);

// The Redundancy menu.
void menuSetTxRx(Driver& d);
void menuForceTxRx(Driver& d);
void menuSetRxOnly(Driver& d);

// A network-status request ("NS ..." text of message 2120, or 2121).
void networkStatusRequest(Driver& d, const char* text);

// The redundancy side of a port slot's comm state, once the port framework
// has reported the slot failed or restored.
void reportCommFailure(Driver& d, int slot);
void reportCommRestored(Driver& d);

}  // namespace kora
