// The heart of both taps: bytes pass between the driver's side and the
// router's side unchanged, and are decoded as they go.
#pragma once

#include "tools/kora-wiretap/decoder.h"

namespace wiretap {

// SIGINT, SIGTERM and SIGHUP end a tap in order.
void installStopHandlers();
bool stopRequested();

enum class Closed { kDriver, kRouter, kStopped };

// Until a side closes (or a write to it fails), or the program is stopped.
Closed relay(int driverFd, int routerFd, Decoder& decoder);

// Waits up to `ms` for fd to become readable; false on timeout or a stop.
bool waitReadable(int fd, int ms);

}  // namespace wiretap
