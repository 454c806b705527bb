// Virtual sources and destinations: numbers at or above FirstVirtual exist only
// in the driver; real destinations routed to a virtual source follow it.
#pragma once

#include <cstdint>

#include "core/driver.h"

namespace kora {

// The real source a destination ends up on; 0 for a cycle or a broken chain.
int32_t resolveVirtual(const DeviceState& st, int32_t dest);

// Replaces the route request for every RC command while virtual routing is on.
void virtualRouteCommand(Driver& d, const char* text);

// Re-routes the real destinations that follow a virtual destination.
void followVirtuals(Driver& d, int32_t workstation);

// A route to dest that the router did not take: a real destination no longer
// follows a virtual source it could not be put on, and shows what the router
// holds. Nothing changes without virtual routing.
void dropVirtualFollow(DeviceState& st, int32_t dest);

}  // namespace kora
