/*
 * Builds the status page's data in two steps. statusSnapshot copies facts out of the driver's
 * DeviceState into a DriverStatus, asking the StatusContext for port and protocol names.
 * statusJson then renders a DriverStatus as one JSON object, with times given relative to a now
 * passed in. Because DriverStatus holds only copies, the JSON step needs no access to the driver.
 * appendField and the number and boolean helpers build the text by hand, in a fixed key order.
 */
#include "web/web_status.h"

#include "common/json_text.h"

namespace kora::web {

namespace {

// Any other value, kNotRegistered or one not listed, reads as "NotRegistered".
const char* redundancyName(int32_t state) {
    switch (state) {
        case kTxRx:
            return "TxRx";
        case kRxOnly:
            return "RxOnly";
        default:
            return "NotRegistered";
    }
}

// An unset name function gives "", so a context without one still works; ok means commFailed is
// zero.
SlotStatus slotStatus(const DeviceState& st, int s, const StatusContext& context) {
    const PortSlot& ps = st.slots[static_cast<size_t>(s)];
    SlotStatus out;
    out.slot = s;
    out.protocol = context.protocolName ? context.protocolName(ps.protocolId) : "";
    out.comNumber = ps.comNumber;
    out.port = context.portName ? context.portName(ps.comNumber) : "";
    out.ok = ps.commFailed == 0;
    out.commEvents = ps.commEventCount;
    out.pollDest = ps.pollDest;
    out.minDest = ps.minDest;
    out.maxDest = ps.maxDest;
    out.lastReceptionMs = ps.lastReceptionMs;
    return out;
}

// Gives 0 when later is not after earlier, for instance after a clock step back; division
// truncates, so 2999 ms is 2 seconds.
uint64_t secondsBetween(uint64_t earlierMs, uint64_t laterMs) {
    return laterMs > earlierMs ? (laterMs - earlierMs) / 1000 : 0;
}

// out must already hold at least its opening '{'; a comma is written unless that brace is the last
// character, so the first field gets none.
void appendField(std::string& out, const char* key, const std::string& jsonValue) {
    if (out.back() != '{') out += ',';
    appendJsonQuoted(out, key);
    out += ':';
    out += jsonValue;
}

std::string number(uint64_t n) {
    return std::to_string(n);
}
std::string number(int n) {
    return std::to_string(n);
}
std::string boolean(bool b) {
    return b ? "true" : "false";
}

std::string slotJson(const SlotStatus& s, uint64_t nowMs) {
    std::string out = "{";
    appendField(out, "slot", number(s.slot));
    appendField(out, "protocol", jsonQuoted(s.protocol));
    appendField(out, "com", number(s.comNumber));
    appendField(out, "port", jsonQuoted(s.port));
    appendField(out, "state", jsonQuoted(s.ok ? "OK" : "Fail"));
    // The uint32 counter is widened to pick the uint64_t overload of number.
    appendField(out, "commEvents", number(static_cast<uint64_t>(s.commEvents)));
    appendField(out, "pollDestination", number(s.pollDest));
    appendField(out, "minDestination", number(s.minDest));
    appendField(out, "maxDestination", number(s.maxDest));
    // A negative reception time means nothing good was received and becomes JSON null rather than
    // a count.
    appendField(out, "secondsSinceReception",
                s.lastReceptionMs < 0
                    ? std::string("null")
                    : number(secondsBetween(static_cast<uint64_t>(s.lastReceptionMs), nowMs)));
    out += '}';
    return out;
}

}  // namespace

DriverStatus statusSnapshot(const Driver& d, const StatusContext& context) {
    const DeviceState& st = d.state;
    DriverStatus out;
    out.device = st.deviceNumber;
    out.name = st.deviceName;
    out.version = st.versionText;
    out.redundancy = redundancyName(st.redundancy);
    out.nexusRegistered = st.redundancy != kNotRegistered;
    out.driverMode = st.settings.driverMode == kExternal ? "EXTERNAL" : "INTERNAL";
    out.simulation = st.settings.simulation != 0;
    out.commandsEnabled = st.commandsEnabled != 0;
    out.sources = st.sourceCount;
    out.destinations = st.destCount;
    out.firstVirtual = st.settings.firstVirtual;
    out.parkSource = st.settings.parkSource;
    out.commands = static_cast<uint32_t>(st.commandCounter);
    out.revertives = st.revertiveCounter;
    out.startedMs = context.startedMs;
    // Slot numbers run from 1 to kPortSlots inclusive, so index 0 is never read; only slots marked
    // inUse are listed, in ascending order.
    for (int s = 1; s <= kPortSlots; ++s)
        if (st.slots[static_cast<size_t>(s)].inUse) out.slots.push_back(slotStatus(st, s, context));
    return out;
}

std::string statusJson(const DriverStatus& s, uint64_t nowMs) {
    std::string out = "{";
    appendField(out, "device", number(s.device));
    appendField(out, "name", jsonQuoted(s.name));
    appendField(out, "version", jsonQuoted(s.version));
    appendField(out, "redundancy", jsonQuoted(s.redundancy));
    appendField(out, "nexusRegistered", boolean(s.nexusRegistered));
    appendField(out, "driverMode", jsonQuoted(s.driverMode));
    appendField(out, "simulation", boolean(s.simulation));
    appendField(out, "commandsEnabled", boolean(s.commandsEnabled));
    appendField(out, "uptime", number(secondsBetween(s.startedMs, nowMs)));
    appendField(out, "sources", number(s.sources));
    appendField(out, "destinations", number(s.destinations));
    appendField(out, "firstVirtual", number(s.firstVirtual));
    appendField(out, "parkSource", number(s.parkSource));
    appendField(out, "commands", number(static_cast<uint64_t>(s.commands)));
    appendField(out, "revertives", number(static_cast<uint64_t>(s.revertives)));
    // The array is built apart and then passed whole as one field's raw JSON; a length above 1
    // means an element is already in, so a comma goes first.
    std::string slots = "[";
    for (const SlotStatus& slot : s.slots) {
        if (slots.size() > 1) slots += ',';
        slots += slotJson(slot, nowMs);
    }
    slots += ']';
    appendField(out, "slots", slots);
    out += '}';
    return out;
}

}  // namespace kora::web
