/*
 * Keeps routes for numbers at or above firstVirtual in virtualRoute, and sends real routes to the
 * router as RC commands through routeRequest. virtualRouteCommand records each requested route
 * and, depending on which side is virtual, routes a real destination, reports the tally, or
 * re-runs followVirtuals. resolveVirtual walks a chain of virtual routes down to a real source.
 * dropVirtualFollow resets a real destination when the router refused its route.
 */
#include "core/virtual_routes.h"

#include <algorithm>
#include <string>

#include "core/commands.h"
#include "core/revertives.h"

namespace kora {

namespace {

// Builds a full RC command, so routeRequest treats it like one received from outside.
void routeReal(Driver& d, int32_t source, int32_t dest, int32_t workstation) {
    std::string command =
        format("RC %d %d %d ',---' %d", d.state.deviceNumber, source, dest, workstation);
    routeRequest(d, command.c_str());
}

}  // namespace

// Follows virtualRoute until it reaches a value below fv. With fv=100, route[5]=101 and
// route[101]=8, the result is 8. The walk stops after destCount steps, so a cycle such as
// route[101]=101 ends with 0.
int32_t resolveVirtual(const DeviceState& st, int32_t dest) {
    const int32_t fv = st.settings.firstVirtual;
    if (dest < 1 || dest > kMaxDest) return 0;
    int32_t v = st.virtualRoute[dest];
    if (v < fv) return v;
    for (int32_t i = 0; i < st.destCount; ++i) {
        if (v <= kMaxDest) v = st.virtualRoute[v];
        if (v < fv) return v;
    }
    return 0;
}

void virtualRouteCommand(Driver& d, const char* text) {
    const CommandFields& f = readCommandFields(d, text, 5);
    DeviceState& st = d.state;
    const int32_t fv = st.settings.firstVirtual;
    // Field 0 is the device, 1 the source, 2 the destination and 4 the workstation; a command
    // failing any check is dropped silently.
    const int32_t s = f[1].value, dest = f[2].value, ws = f[4].value;
    if (f[0].value != st.deviceNumber || !st.workstationAllowed(ws) || !st.sourceValid(s) ||
        !st.destValid(dest))
        return;
    // A locked destination reports its unchanged tally back instead of routing.
    if (st.locked(dest)) {
        reportPolledTally(d, dest);
        return;
    }
    const bool virtualSource = s >= fv, virtualDest = dest >= fv;
    if (!virtualSource && !virtualDest) {
        st.virtualRoute[dest] = s;
        routeReal(d, s, dest, ws);
    } else if (!virtualSource) {
        st.virtualRoute[dest] = s;
        reportPolledTally(d, dest);
        followVirtuals(d, ws);
    } else if (!virtualDest) {
        st.virtualRoute[dest] = s;
        int32_t real = resolveVirtual(st, dest);
        // The router will not report a route that changes nothing.
        if (real == st.tally[dest]) reportPolledTally(d, dest);
        routeReal(d, real, dest, ws);
    } else {
        if (s != dest) st.virtualRoute[dest] = s;  // never a virtual destination on itself
        reportPolledTally(d, dest);
        followVirtuals(d, ws);
    }
}

// Acts only on real destinations, from 1 to fv-1. A destination following a virtual source returns
// to what the router holds, so followVirtuals does not retry it.
void dropVirtualFollow(DeviceState& st, int32_t dest) {
    const int32_t fv = st.settings.firstVirtual;
    if (fv <= 0 || dest < 1 || dest >= fv || dest > kMaxDest) return;
    if (st.virtualRoute[dest] >= fv) st.virtualRoute[dest] = st.tally[dest];
}

// First clears any virtual destination that is routed to itself, since that would resolve as a
// cycle. It then routes each following real destination whose tally differs from its resolved
// source; a destination whose tally already matches gets no command.
void followVirtuals(Driver& d, int32_t workstation) {
    DeviceState& st = d.state;
    const int32_t fv = st.settings.firstVirtual;
    if (fv <= 0) return;
    for (int32_t v = fv; v <= std::min(st.destCount, kMaxDest); ++v) {
        if (st.virtualRoute[v] == v) {
            st.virtualRoute[v] = 0;
            d.debugLog("Deleting virtual source to same dest");
        }
    }
    for (int32_t r = 1; r <= std::min(fv - 1, kMaxDest); ++r) {
        if (st.virtualRoute[r] < fv) continue;
        int32_t real = resolveVirtual(st, r);
        if (st.tally[r] != real) routeReal(d, real, r, workstation);
    }
}

}  // namespace kora
