#include "core/revertives.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/commands.h"
#include "core/fault_limiter.h"
#include "core/virtual_routes.h"

namespace kora {

namespace {

// A route that did not go out is an operator's matter: a number the wire
// cannot carry is a configuration the router cannot follow. Its cause is the
// protocol and the reason, whatever the route: a salvo refused for one cause
// is one line, the rest counted. A refusal's reason is the same cause
// whatever its numbers; a write that failed is one per port.
void logHeldBack(Driver& d, int32_t source, int32_t dest, const EncodeOutcome& outcome) {
    const char* what = outcome.wasRefused() ? "refused" : "not sent";
    const std::string cause = format(
        "Route %s by %s: %s", what, outcome.protocol.c_str(),
        outcome.wasRefused() ? withoutNumbers(outcome.reason).c_str() : outcome.reason.c_str());
    d.faultOf(cause, LogLevel::kWarning, "Route %d to %d on device %d %s by %s: %s", source, dest,
              d.state.deviceNumber, what, outcome.protocol.c_str(), outcome.reason.c_str());
}

// Sends a route to the router (or the external driver). A slot without a
// protocol has no encoder: nothing goes out, and nothing was refused either.
EncodeOutcome sendRoute(Driver& d, int32_t source, int32_t dest, int slot, bool traced) {
    DeviceState& st = d.state;
    if (st.settings.driverMode == kInternal) {
        if (traced) d.debugLog("ROUTING %d to %d", source, dest);
        uint8_t id = st.slots[static_cast<size_t>(slot)].protocolId;
        if (slot == 0 || !d.env.ports.speaks(id)) return EncodeOutcome::sent();
        EncodeOutcome outcome = d.env.ports.encodeRoute(id, source, dest);
        if (!outcome.wentOut()) logHeldBack(d, source, dest, outcome);
        return outcome;
    }
    if (st.externalDriver != 0)
        d.env.link.sendMessage(st.externalDriver, kMsgExternalRoute, static_cast<uint64_t>(dest),
                               source);
    return EncodeOutcome::sent();
}

// RevertiveMode DRIVER with a working slot, or simulation: the driver keeps the tally itself.
bool driverKeepsTally(const DeviceState& st, int slot) {
    const Settings& s = st.settings;
    return (s.revertiveMode == kDriverMode &&
            st.slots[static_cast<size_t>(slot)].commFailed == 0) ||
           s.simulation != 0;
}

// Outside simulation a route goes to the router when it changes the tally, or always with ReAssert.
bool routeWanted(const DeviceState& st, int32_t source, int32_t dest) {
    const Settings& s = st.settings;
    return s.simulation == 0 && (st.tally[dest] != source || s.reAssert != 0);
}

// A route the router did not take leaves the tally as it is; where the
// driver keeps the tally itself, it answers with what the router holds
// (unless that was just reported). A refused repeat of the route the router
// already holds changes nothing.
void routeHeldBack(Driver& d, int32_t source, int32_t dest, int slot, bool reported) {
    if (d.state.tally[dest] != source) dropVirtualFollow(d.state, dest);
    if (driverKeepsTally(d.state, slot) && !reported) reportPolledTally(d, dest);
}

void sourceToDestPass(Driver& d, int32_t source, int32_t dest) {
    DeviceState& st = d.state;
    const Settings& s = st.settings;
    int slot = st.slotOfDest(dest);
    if (st.locked(dest)) {
        reportPolledTally(d, dest);
        return;
    }
    EncodeOutcome outcome;
    bool reported = false;
    if (routeWanted(st, source, dest)) {
        outcome = sendRoute(d, source, dest, slot, true);
        reported = s.driverMode == kInternal && st.tally[dest] == source && s.reAssert != 0;
        if (reported) reportPolledTally(d, dest);
    }
    if (!outcome.wentOut()) {
        routeHeldBack(d, source, dest, slot, reported);
        return;
    }
    if (!driverKeepsTally(st, slot)) return;
    if (s.revertiveDelay != 0) {
        st.delayedTally[dest] = source;
    } else if (!(s.simulation != 0 && s.reAssert == 0 && st.tally[dest] == source)) {
        st.tally[dest] = source;
        reportPolledTally(d, dest);
    }
}

void destToSourcePass(Driver& d, int32_t source, int32_t dest) {
    DeviceState& st = d.state;
    const Settings& s = st.settings;
    int slot = st.slotOfDest(dest);
    if (st.locked(dest)) {
        reportPolledTally(d, dest);
        return;
    }
    EncodeOutcome outcome;
    if (routeWanted(st, source, dest)) outcome = sendRoute(d, source, dest, slot, false);
    const bool reported = st.tally[dest] == source && s.reAssert != 0;
    if (reported) reportPolledTally(d, dest);
    if (!outcome.wentOut()) {
        routeHeldBack(d, source, dest, slot, reported);
        return;
    }
    if (driverKeepsTally(st, slot)) {
        st.tally[dest] = source;
        // Keep the delayed table in step, or the next delayed-tally tick would undo this.
        if (s.revertiveDelay != 0) st.delayedTally[dest] = source;
        reportPolledTally(d, dest);
    }
}

void sendTalliesTo(Driver& d, Hwnd partner, int32_t first, int32_t last,
                   const std::vector<int32_t>& values) {
    for (int32_t n = first; n <= last; ++n) {
        uint32_t packed = (static_cast<uint32_t>(values[static_cast<size_t>(n - first)]) << 16) |
                          (static_cast<uint32_t>(n) & 0xFFFFu);
        d.env.link.sendMessage(partner, kMsgPartnerTally,
                               static_cast<uint64_t>(d.state.deviceNumber),
                               static_cast<int32_t>(packed));
    }
}

void sendToPartners(Driver& d, int32_t first, int32_t last, const std::vector<int32_t>& values) {
    for (Hwnd partner : {d.state.externalDriver, d.state.externalClient})
        if (partner != 0) sendTalliesTo(d, partner, first, last, values);
}

}  // namespace

int32_t reportedValue(const DeviceState& st, int32_t n) {
    return st.virtualRouting() ? st.virtualRoute[n] : st.tally[n];
}

void routeRequest(Driver& d, const char* text) {
    const CommandFields& f = readCommandFields(d, text, 5);
    DeviceState& st = d.state;
    int32_t a = f[1].value == 0 ? st.settings.parkSource : f[1].value;
    int32_t b = f[2].value;
    if (f[0].value != st.deviceNumber || !st.workstationAllowed(f[4].value)) return;
    const bool forward = st.settings.sourceToDest != 0 && st.sourceValid(a) && st.destValid(b);
    const bool backward = st.settings.destToSource != 0 && st.sourceValid(b) && st.destValid(a);
    if (forward) sourceToDestPass(d, a, b);
    if (backward) destToSourcePass(d, b, a);
    // Numbers the device does not have: the control system's database and
    // the profile disagree.
    if (!forward && !backward && (st.settings.sourceToDest != 0 || st.settings.destToSource != 0))
        d.fault(LogLevel::kWarning,
                "Route of %d to %d on device %d ignored: the device has %d sources and %d "
                "destinations",
                a, b, st.deviceNumber, st.sourceCount, st.destCount);
}

void reportPolledTally(Driver& d, int32_t dest) {
    revertiveReport(d, dest, dest, kPollReply, 0);
}

void revertiveReport(Driver& d, int32_t first, int32_t last, int kind, uint16_t flags) {
    DeviceState& st = d.state;
    const int32_t fv = st.settings.firstVirtual;
    // The tables hold destinations 1..4096 only.
    first = std::max(first, 1);
    last = std::min(last, kMaxDest);

    std::vector<int32_t> values;
    for (int32_t n = first; n <= last; ++n) {
        if (fv != 0) {
            if (n < fv && st.virtualRoute[n] < fv) st.virtualRoute[n] = st.tally[n];
        } else if (st.tally[n] < -1 || st.tally[n] > kMaxDest) {
            st.tally[n] = -1;  // a value no router can mean: report it as unknown
        }
        values.push_back(reportedValue(st, n));
    }

    // NEXUS first: a partner that does not answer must not hold its revertives up.
    if (st.redundancy != kRxOnly) {
        const uint32_t msg = kind == kPollReply ? kMsgPollReply : kMsgBatchReply;
        for (int32_t n = first; n <= last; ++n) {
            std::string text = format("RR %03d %03d %03d", st.deviceNumber, n,
                                      values[static_cast<size_t>(n - first)]);
            if (fv == 0) d.debugLog("%s", text.c_str());
            uint16_t f = flags;
            if (msg == kMsgBatchReply && n == last) f |= kEndOfBatch;
            d.env.link.sendText(st.nexus, msg, f, text.data(), 1,
                                static_cast<uint32_t>(text.size() + 1));
            ++st.revertiveCounter;
        }
    }
    sendToPartners(d, first, last, values);

    d.env.panel.setText(kCtlRevertiveCount,
                        format("%08ld", static_cast<long>(st.revertiveCounter)));
    int sel = d.env.panel.selectedDestination;
    if (sel >= first && sel <= last && d.env.panel.refreshDestination)
        d.env.panel.refreshDestination(sel);
}

void sendEveryTallyTo(Driver& d, Hwnd partner) {
    const DeviceState& st = d.state;
    const int32_t last = std::min(st.destCount, kMaxDest);
    std::vector<int32_t> values;
    for (int32_t n = 1; n <= last; ++n) values.push_back(reportedValue(st, n));
    sendTalliesTo(d, partner, 1, last, values);
}

void revertivesBySource(Driver& d, uint64_t wParam, int64_t lParam) {
    DeviceState& st = d.state;
    if (wParam != static_cast<uint64_t>(st.deviceNumber)) return;
    if (lParam != 2) {
        revertiveReport(d, 1, st.destCount, kPollReply, 0);
        return;
    }
    if (st.sourceFilterType != 0 && st.sourceFilterType != 2) return;
    for (int32_t n = 1; n <= std::min(st.destCount, kMaxDest); ++n)
        if (reportedValue(st, n) == st.sourceFilterSource) revertiveReport(d, n, n, kPollReply, 0);
}

void setSourceFilter(Driver& d, int64_t lParam) {
    d.state.sourceFilterType =
        static_cast<uint16_t>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF);
    d.state.sourceFilterSource = static_cast<uint16_t>(static_cast<uint64_t>(lParam) & 0xFFFF);
}

void mappedRouteTrace(Driver& d, int32_t realSource, int32_t realDest) {
    const DeviceState& st = d.state;
    int32_t source = d.commandFields[1].value, dest = d.commandFields[2].value,
            dev = st.deviceNumber;
    if (realSource < 1)
        d.systemDebug(
            "Cannot route because source %d is NOT mapped in device %d sourceMapping ini file\n",
            source, dev);
    if (realDest < 1)
        d.systemDebug(
            "Cannot route because dest %d is NOT mapped in device %d destMapping ini file\n", dest,
            dev);
    if (realSource == source && realDest == dest)
        d.systemDebug("Request to route %d to %d on device %d\n", source, dest, dev);
    else
        d.systemDebug(
            "Request to route %d to %d changed by device %d IndexMapping to route real %d to %d\n",
            source, dest, dev, realSource, realDest);
}

void tallyText(const Driver& d, int32_t n, char* buf, size_t capacity) {
    if (n < 1 || n > 4095 || buf == nullptr || capacity == 0) return;
    std::snprintf(buf, capacity, "%d", reportedValue(d.state, n));
}

}  // namespace kora
