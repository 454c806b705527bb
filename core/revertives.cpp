#include "core/revertives.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

void sendTalliesTo(Driver& d, Hwnd partner, int32_t first, int32_t last, const int32_t* values) {
    for (int32_t n = first; n <= last; ++n) {
        uint32_t packed =
            (static_cast<uint32_t>(values[n - first]) << 16) | (static_cast<uint32_t>(n) & 0xFFFFu);
        d.env.link.sendMessage(partner, kMsgPartnerTally,
                               static_cast<uint64_t>(d.state.deviceNumber),
                               static_cast<int32_t>(packed));
    }
}

void sendToPartners(Driver& d, int32_t first, int32_t last, const int32_t* values) {
    for (Hwnd partner : {d.state.externalDriver, d.state.externalClient})
        if (partner != 0) sendTalliesTo(d, partner, first, last, values);
}

// Writes value in decimal, zero-padded after any minus sign to width characters.
char* putPadded(char* at, int64_t value, int width) {
    const bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *at++ = '-';
    for (int pad = width - count - (negative ? 1 : 0); pad > 0; --pad) *at++ = '0';
    while (count > 0) *at++ = digits[--count];
    return at;
}

// The value a destination reports, its table entry put right first: without
// virtual routing a tally no router can mean is reported as unknown.
int32_t settledValue(DeviceState& st, int32_t n) {
    const int32_t fv = st.settings.firstVirtual;
    if (fv != 0) {
        if (n < fv && st.virtualRoute[n] < fv) st.virtualRoute[n] = st.tally[n];
    } else if (st.tally[n] < -1 || st.tally[n] > kMaxDest) {
        st.tally[n] = -1;
    }
    return reportedValue(st, n);
}

void sendRevertivesToNexus(Driver& d, int32_t first, int32_t last, const int32_t* values, int kind,
                           uint16_t flags) {
    DeviceState& st = d.state;
    const bool traced = st.settings.firstVirtual == 0;
    const uint32_t msg = kind == kPollReply ? kMsgPollReply : kMsgBatchReply;
    char text[kRevertiveTextSize];
    for (int32_t n = first; n <= last; ++n) {
        const size_t length = writeRevertiveText(text, st.deviceNumber, n, values[n - first]);
        if (traced) d.debugLog("%s", text);
        uint16_t f = flags;
        if (msg == kMsgBatchReply && n == last) f |= kEndOfBatch;
        d.env.link.sendText(st.nexus, msg, f, text, 1, static_cast<uint32_t>(length + 1));
        ++st.revertiveCounter;
    }
}

// Only a panel that shows the counter gets its text: headless, the status holds the count.
void showRevertiveCount(Driver& d) {
    PanelModel& panel = d.env.panel;
    if (!panel.has(kCtlRevertiveCount)) return;
    char text[16];
    *putPadded(text, d.state.revertiveCounter, 8) = '\0';
    panel.setText(kCtlRevertiveCount, text);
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

size_t writeRevertiveText(char (&out)[kRevertiveTextSize], int32_t device, int32_t dest,
                          int32_t value) {
    char* at = out;
    for (char c : {'R', 'R', ' '}) *at++ = c;
    at = putPadded(at, device, 3);
    *at++ = ' ';
    at = putPadded(at, dest, 3);
    *at++ = ' ';
    at = putPadded(at, value, 3);
    *at = '\0';
    return static_cast<size_t>(at - out);
}

void revertiveReport(Driver& d, int32_t first, int32_t last, int kind, uint16_t flags) {
    DeviceState& st = d.state;
    // The tables hold destinations 1..4096 only.
    first = std::max(first, 1);
    last = std::min(last, kMaxDest);

    // The values as they are now, for NEXUS and the partners alike: a send
    // may serve messages that change them. One destination needs no vector.
    int32_t one = 0;
    std::vector<int32_t> many;
    if (last > first) many.resize(static_cast<size_t>(last - first + 1));
    int32_t* values = many.empty() ? &one : many.data();
    for (int32_t n = first; n <= last; ++n) values[n - first] = settledValue(st, n);

    // NEXUS first: a partner that does not answer must not hold its revertives up.
    if (st.redundancy != kRxOnly) sendRevertivesToNexus(d, first, last, values, kind, flags);
    sendToPartners(d, first, last, values);

    showRevertiveCount(d);
    int sel = d.env.panel.selectedDestination;
    if (sel >= first && sel <= last && d.env.panel.refreshDestination)
        d.env.panel.refreshDestination(sel);
}

void sendEveryTallyTo(Driver& d, Hwnd partner) {
    const DeviceState& st = d.state;
    const int32_t last = std::min(st.destCount, kMaxDest);
    std::vector<int32_t> values;
    for (int32_t n = 1; n <= last; ++n) values.push_back(reportedValue(st, n));
    sendTalliesTo(d, partner, 1, last, values.data());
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
