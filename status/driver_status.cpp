/*
 * captureStatus reads a DriverView's facts and a StatusContext into one DriverStatus snapshot,
 * taking the clock once so every derived time agrees. The renderers then read only that snapshot.
 * statusJson writes it as one JSON object, and parseStatusJson reads that form back, turning any
 * missing or mistyped member into zero, empty or false. serviceStatusLine, statusText and
 * prometheusText format it for the service manager, for people and for the textfile collector. The
 * directory and file-name helpers say where those files go, one per device number.
 */
#include "status/driver_status.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/utf8_text.h"
#include "config/ini_file.h"
#include "protocols/protocol.h"

namespace kora {

namespace {

// Names and paths come from files: no control character reaches a terminal.
std::string shown(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Any value but kTxRx and kRxOnly reads as "not registered". redundancyNumber maps these names
// back for the Prometheus gauge, with an unknown name giving kNotRegistered.
std::string redundancyName(int32_t redundancy) {
    switch (redundancy) {
        case kTxRx:
            return "TxRx";
        case kRxOnly:
            return "RxOnly";
        default:
            return "not registered";
    }
}

int redundancyNumber(const std::string& name) {
    if (name == "TxRx") return kTxRx;
    if (name == "RxOnly") return kRxOnly;
    return kNotRegistered;
}

std::string modeName(const DriverFacts& f) {
    // Simulation is checked first, so a simulating driver reports "simulation" whatever its
    // driverMode.
    if (f.simulation) return "simulation";
    if (f.driverMode == kExternal) return "external driver";
    return "router";
}

// The view gives the age of a reception: its wall time is that age taken
// from the wall clock's now.
SlotStatus slotStatus(const SlotView& slot, const StatusContext& context, int64_t nowMs) {
    SlotStatus s;
    s.slot = slot.slot;
    s.protocol = protocolWord(slot.protocolId);
    s.comNumber = slot.comNumber;
    // Without a targetOf function the target stays empty.
    s.target = context.targetOf ? context.targetOf(slot.comNumber) : std::string();
    s.ok = slot.ok();
    s.commEvents = slot.commEvents;
    s.pollDest = slot.pollDest;
    s.minDest = slot.minDest;
    s.maxDest = slot.maxDest;
    // The integer division truncates: nowMs 10500 and an age of 2500 ms give 8 seconds. With no
    // age, lastReception stays unset, meaning no good reception yet.
    if (slot.receptionAgeMs) s.lastReception = (nowMs - *slot.receptionAgeMs) / 1000;
    return s;
}

using Json = nlohmann::ordered_json;

// The key is always written. A reception that never happened becomes null, which slotFromJson
// reads back as unset rather than as zero.
Json orNull(std::optional<int64_t> value) {
    return value ? Json(*value) : Json(nullptr);
}

Json slotJson(const SlotStatus& s, std::optional<int64_t> now) {
    Json o = {{"slot", s.slot},
              {"protocol", utf8Text(s.protocol)},
              {"com", s.comNumber},
              {"target", utf8Text(s.target)},
              {"state", s.ok ? "OK" : "Fail"},
              {"commEvents", s.commEvents},
              {"pollDestination", s.pollDest},
              {"minDestination", s.minDest},
              {"maxDestination", s.maxDest},
              {"lastReception", orNull(s.lastReception)}};
    // Added only with `now`. It is not clamped, so a reception stamped after `now` gives a
    // negative value, unlike receptionText, which clamps at 0.
    if (now)
        o["secondsSinceReception"] = orNull(
            s.lastReception ? std::optional<int64_t>(*now - *s.lastReception) : std::nullopt);
    return o;
}

// A number member; 0 when missing or beyond what a status holds.
int64_t number(const Json& o, const char* key) {
    // The negated comparison sends NaN, as well as any magnitude at or beyond 9e18, to 0 instead
    // of an overflowing conversion. An unsigned 1e19 also falls here.
    constexpr double kLimit = 9.0e18;  // within int64_t
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    if (!(std::fabs(value) < kLimit)) return 0;
    // Floats truncate toward zero, so 12.9 gives 12. Integers are read as int64_t directly,
    // because going through double would lose precision above 2^53.
    return it->is_number_float() ? static_cast<int64_t>(value) : it->get<int64_t>();
}

std::string text(const Json& o, const char* key) {
    const auto it = o.find(key);
    // Only a JSON string counts; a number or null gives "".
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& o, const char* key) {
    const auto it = o.find(key);
    // Only a boolean true counts; the string "true" or the number 1 gives false.
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

SlotStatus slotFromJson(const Json& o) {
    SlotStatus s;
    s.slot = static_cast<int>(number(o, "slot"));
    s.protocol = text(o, "protocol");
    s.comNumber = static_cast<int>(number(o, "com"));
    s.target = text(o, "target");
    // Any state other than exactly "OK", including a missing one, reads as failed.
    s.ok = text(o, "state") == "OK";
    s.commEvents = static_cast<uint32_t>(number(o, "commEvents"));
    s.pollDest = static_cast<int32_t>(number(o, "pollDestination"));
    s.minDest = static_cast<int32_t>(number(o, "minDestination"));
    s.maxDest = static_cast<int32_t>(number(o, "maxDestination"));
    const auto reception = o.find("lastReception");
    // A null or missing lastReception leaves the optional unset, matching orNull on the writing
    // side.
    if (reception != o.end() && reception->is_number())
        s.lastReception = number(o, "lastReception");
    return s;
}

std::string duration(int64_t seconds) {
    // Below an hour, seconds are kept; from an hour on they are dropped. For example, 3725 gives
    // "1 h 2 min" (3725/3600 = 1, 3725/60 % 60 = 2). A negative input lands in the first branch,
    // so callers clamp with max(…, 0).
    if (seconds < 60) return format("%lld s", static_cast<long long>(seconds));
    if (seconds < 3600)
        return format("%lld min %lld s", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return format("%lld h %lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
}

std::string receptionText(const SlotStatus& s, int64_t now) {
    if (!s.lastReception) return "no good reception yet";
    return "last good reception " + duration(std::max<int64_t>(now - *s.lastReception, 0)) + " ago";
}

// A Prometheus label value: backslash, quote and newline escaped.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A backslash or quote gets a backslash before it, and a newline becomes the two
        // characters \n. All other bytes pass unchanged.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void metric(std::string& out, const char* name, const char* type, const char* help) {
    // Call this once per metric family, before its samples.
    out += format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DriverStatus captureStatus(const DriverView& view, const StatusContext& context) {
    const DriverFacts f = view.facts();
    // An empty nowMs function falls back to the system clock. The one reading feeds `updated` and
    // every slot's lastReception.
    const int64_t nowMs = context.nowMs ? context.nowMs() : wallClockMs();
    DriverStatus s;
    s.device = f.device;
    s.name = f.name;
    // The pid is this process's own, not taken from the view.
    s.pid = ::getpid();
    s.version = f.version;
    s.redundancy = redundancyName(f.redundancy);
    s.registered = f.registered;
    s.mode = modeName(f);
    s.commandsEnabled = f.commandsEnabled;
    s.started = context.started;
    s.updated = nowMs / 1000;
    s.commands = f.commands;
    s.revertives = f.revertives;
    s.sources = f.sources;
    s.destinations = f.destinations;
    s.firstVirtual = f.firstVirtual;
    s.parkSource = f.parkSource;
    for (const SlotView& slot : f.slots) s.slots.push_back(slotStatus(slot, context, nowMs));
    return s;
}

std::string protocolWord(int protocolId) {
    // The last word of the first builtin entry with this id and a non-empty word list. No such
    // entry gives "NONE".
    for (const ProtocolInfo& info : builtinProtocols())
        if (info.id == protocolId && !info.words.empty()) return info.words.back();
    return "NONE";
}

std::string serviceStatusLine(const DriverStatus& s) {
    // Registration is checked first. After that, only router mode counts ports, for example "TxRx,
    // 1 of 2 ports up".
    if (!s.registered) return "Not registered with NEXUS";
    if (s.mode != "router") return s.redundancy + ", " + s.mode;
    if (s.slots.empty()) return s.redundancy + ", no port slot in use";
    const auto up = std::count_if(s.slots.begin(), s.slots.end(),
                                  [](const SlotStatus& slot) { return slot.ok; });
    return format("%s, %d of %zu ports up", s.redundancy.c_str(), static_cast<int>(up),
                  s.slots.size());
}

std::string statusJson(const DriverStatus& s, std::optional<int64_t> now) {
    Json o = {{"device", s.device},
              {"name", utf8Text(s.name)},
              {"pid", s.pid},
              {"version", utf8Text(s.version)},
              {"redundancy", s.redundancy},
              {"registered", s.registered},
              {"mode", s.mode},
              {"commandsEnabled", s.commandsEnabled},
              {"started", s.started},
              {"updated", s.updated}};
    // This is not clamped, unlike the uptime in statusText.
    if (now) o["uptimeSeconds"] = *now - s.started;
    o["commands"] = s.commands;
    o["revertives"] = s.revertives;
    o["sources"] = s.sources;
    o["destinations"] = s.destinations;
    o["firstVirtual"] = s.firstVirtual;
    o["parkSource"] = s.parkSource;
    // Slots are always written, as an empty array when none are in use.
    Json slots = Json::array();
    for (const SlotStatus& slot : s.slots) slots.push_back(slotJson(slot, now));
    o["slots"] = std::move(slots);
    return o.dump();
}

std::optional<DriverStatus> parseStatusJson(std::string_view json) {
    // With exceptions off, text that fails to parse yields a discarded value instead of throwing.
    const Json o = Json::parse(json, nullptr, false);
    if (o.is_discarded() || !o.is_object()) return std::nullopt;
    const auto device = o.find("device");
    const auto pid = o.find("pid");
    // Only device and pid are required to be numbers; every other member falls back to its
    // default.
    if (device == o.end() || !device->is_number() || pid == o.end() || !pid->is_number())
        return std::nullopt;
    DriverStatus s;
    s.device = static_cast<int>(number(o, "device"));
    s.name = text(o, "name");
    s.pid = number(o, "pid");
    s.version = text(o, "version");
    s.redundancy = text(o, "redundancy");
    s.registered = flag(o, "registered");
    s.mode = text(o, "mode");
    s.commandsEnabled = flag(o, "commandsEnabled");
    s.started = number(o, "started");
    s.updated = number(o, "updated");
    s.commands = number(o, "commands");
    s.revertives = number(o, "revertives");
    s.sources = static_cast<int32_t>(number(o, "sources"));
    s.destinations = static_cast<int32_t>(number(o, "destinations"));
    s.firstVirtual = static_cast<int32_t>(number(o, "firstVirtual"));
    s.parkSource = static_cast<int32_t>(number(o, "parkSource"));
    // A slots member that is not an array is ignored, and so is any entry in it that is not an
    // object.
    if (const auto slots = o.find("slots"); slots != o.end() && slots->is_array())
        for (const Json& slot : *slots)
            if (slot.is_object()) s.slots.push_back(slotFromJson(slot));
    return s;
}

std::string statusText(const DriverStatus& s, int64_t now) {
    std::string out =
        format("Device %03d \"%s\" (vxr %s, pid %lld)\n", s.device, shown(s.name).c_str(),
               shown(s.version).c_str(), static_cast<long long>(s.pid));
    out += "Redundancy:  " + s.redundancy + "\n";
    out += std::string("NEXUS:       ") + (s.registered ? "registered" : "not registered") + "\n";
    out += format("Mode:        %s, %d sources, %d destinations\n", s.mode.c_str(), s.sources,
                  s.destinations);
    out += "Uptime:      " + duration(std::max<int64_t>(now - s.started, 0)) + "\n";
    out += format("Commands:    %lld\nRevertives:  %lld\n", static_cast<long long>(s.commands),
                  static_cast<long long>(s.revertives));
    if (s.slots.empty()) out += "No port slot in use\n";
    for (const SlotStatus& slot : s.slots) {
        out += format("Slot %d:      %s on %s: %s, %u comm events, poll destination %d, %s\n",
                      slot.slot, shown(slot.protocol).c_str(), shown(slot.target).c_str(),
                      slot.ok ? "OK" : "Fail", slot.commEvents, slot.pollDest,
                      receptionText(slot, now).c_str());
    }
    return out;
}

std::string prometheusText(const DriverStatus& s) {
    const std::string device = format("device=\"%d\"", s.device);
    std::string out;
    metric(out, "vxr_info", "gauge", "The driver of a device: its name and version.");
    out += format("vxr_info{%s,name=\"%s\",version=\"%s\"} 1\n", device.c_str(),
                  labelValue(s.name).c_str(), labelValue(s.version).c_str());
    metric(out, "vxr_registered", "gauge", "1 while the driver is registered with NEXUS.");
    out += format("vxr_registered{%s} %d\n", device.c_str(), s.registered ? 1 : 0);
    metric(out, "vxr_redundancy_state", "gauge",
           "Redundancy state: 2 TxRx, 1 RxOnly, 0 not registered.");
    out += format("vxr_redundancy_state{%s} %d\n", device.c_str(), redundancyNumber(s.redundancy));
    metric(out, "vxr_start_time_seconds", "gauge", "When the driver started, since the epoch.");
    out += format("vxr_start_time_seconds{%s} %lld\n", device.c_str(),
                  static_cast<long long>(s.started));
    metric(out, "vxr_commands_total", "counter", "Control-system commands taken.");
    out +=
        format("vxr_commands_total{%s} %lld\n", device.c_str(), static_cast<long long>(s.commands));
    metric(out, "vxr_revertives_total", "counter", "Revertives reported.");
    out += format("vxr_revertives_total{%s} %lld\n", device.c_str(),
                  static_cast<long long>(s.revertives));
    // Without slots, none of the port metric families appear, not even their HELP lines.
    if (s.slots.empty()) return out;
    // Samples are gathered per family in separate strings. That way each family's HELP and TYPE
    // lines are followed by all of its samples together, as the exposition format groups them.
    std::string up, events, reception;
    for (const SlotStatus& slot : s.slots) {
        const std::string labels =
            format("%s,slot=\"%d\",protocol=\"%s\",target=\"%s\"", device.c_str(), slot.slot,
                   labelValue(slot.protocol).c_str(), labelValue(slot.target).c_str());
        up += format("vxr_port_up{%s} %d\n", labels.c_str(), slot.ok ? 1 : 0);
        events += format("vxr_port_comm_events_total{%s} %u\n", labels.c_str(), slot.commEvents);
        if (slot.lastReception)
            reception += format("vxr_port_last_reception_timestamp_seconds{%s} %lld\n",
                                labels.c_str(), static_cast<long long>(*slot.lastReception));
    }
    metric(out, "vxr_port_up", "gauge", "1 while a port slot is open and not in comm failure.");
    out += up;
    metric(out, "vxr_port_comm_events_total", "counter", "Comm events of a port slot.");
    out += events;
    if (reception.empty()) return out;
    metric(out, "vxr_port_last_reception_timestamp_seconds", "gauge",
           "When a port slot last heard a good reply, since the epoch.");
    return out + reception;
}

std::string statusDirectory(const EnvLookup& env, const std::string& desktop) {
    std::string dir = env("RUNTIME_DIRECTORY").value_or("");
    // Only the text before the first ':' counts, so "a:b" gives "a". An unset or empty variable,
    // or one starting with ':', falls back to the desktop folder.
    dir = dir.substr(0, dir.find(':'));
    return dir.empty() ? desktop : dir;
}

std::string statusFileName(int device) {
    // Zero-padded to three digits: device 7 gives vxr_007.status, while numbers above 999 print in
    // full.
    return format("vxr_%03d.status", device);
}

std::string prometheusDirectory(const Locations& locations) {
    // With no such key, the empty default is returned.
    return readProfileString(locations.machineConfigFile(), "Monitoring", "PrometheusTextfileDir",
                             "", 511);
}

std::string prometheusFileName(int device) {
    return format("vxr_%03d.prom", device);
}

}  // namespace kora
