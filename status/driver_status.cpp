#include "status/driver_status.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/format.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "config/ini_file.h"
#include "core/driver.h"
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

std::string modeName(const Settings& s) {
    if (s.simulation != 0) return "simulation";
    if (s.driverMode == kExternal) return "external driver";
    return "router";
}

// The host clock of the reception times runs beside the wall clock: a
// reception's wall time is its age taken from the wall clock's now.
SlotStatus slotStatus(int n, const PortSlot& slot, const StatusContext& context, int64_t nowMs,
                      int64_t hostNowMs) {
    SlotStatus s;
    s.slot = n;
    s.protocol = protocolWord(slot.protocolId);
    s.comNumber = slot.comNumber;
    s.target = context.targetOf ? context.targetOf(slot.comNumber) : std::string();
    s.ok = slot.portIndex >= 0 && slot.commFailed == 0;
    s.commEvents = slot.commEventCount;
    s.pollDest = slot.pollDest;
    s.minDest = slot.minDest;
    s.maxDest = slot.maxDest;
    if (slot.lastReceptionMs >= 0)
        s.lastReception = (nowMs - (hostNowMs - slot.lastReceptionMs)) / 1000;
    return s;
}

// The members of a JSON object, written one after the other.
class JsonWriter {
  public:
    JsonWriter() : out_("{") {}
    JsonWriter& raw(const char* key, std::string_view json) {
        if (out_.size() > 1) out_ += ',';
        appendJsonQuoted(out_, key);
        out_ += ':';
        out_ += json;
        return *this;
    }
    JsonWriter& text(const char* key, std::string_view value) {
        return raw(key, jsonQuoted(value));
    }
    JsonWriter& number(const char* key, int64_t value) { return raw(key, std::to_string(value)); }
    JsonWriter& flag(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
    JsonWriter& orNull(const char* key, std::optional<int64_t> value) {
        return value ? number(key, *value) : raw(key, "null");
    }
    std::string done() { return std::move(out_) + '}'; }

  private:
    std::string out_;
};

std::string slotJson(const SlotStatus& s, std::optional<int64_t> now) {
    JsonWriter o;
    o.number("slot", s.slot)
        .text("protocol", s.protocol)
        .number("com", s.comNumber)
        .text("target", s.target)
        .text("state", s.ok ? "OK" : "Fail")
        .number("commEvents", s.commEvents)
        .number("pollDestination", s.pollDest)
        .number("minDestination", s.minDest)
        .number("maxDestination", s.maxDest)
        .orNull("lastReception", s.lastReception);
    if (now)
        o.orNull("secondsSinceReception",
                 s.lastReception ? std::optional<int64_t>(*now - *s.lastReception) : std::nullopt);
    return o.done();
}

// A number member; 0 when missing or beyond what a status holds.
int64_t number(const JsonValue& o, std::string_view key) {
    constexpr double kLimit = 9.0e18;  // within int64_t
    const JsonValue* v = o.find(key);
    if (v == nullptr || !v->isNumber() || !(std::fabs(v->number) < kLimit)) return 0;
    return static_cast<int64_t>(v->number);
}

std::string text(const JsonValue& o, std::string_view key) {
    const JsonValue* v = o.find(key);
    return v != nullptr && v->isString() ? v->string : std::string();
}

bool flag(const JsonValue& o, std::string_view key) {
    const JsonValue* v = o.find(key);
    return v != nullptr && v->isBool() && v->boolean;
}

SlotStatus slotFromJson(const JsonValue& o) {
    SlotStatus s;
    s.slot = static_cast<int>(number(o, "slot"));
    s.protocol = text(o, "protocol");
    s.comNumber = static_cast<int>(number(o, "com"));
    s.target = text(o, "target");
    s.ok = text(o, "state") == "OK";
    s.commEvents = static_cast<uint32_t>(number(o, "commEvents"));
    s.pollDest = static_cast<int32_t>(number(o, "pollDestination"));
    s.minDest = static_cast<int32_t>(number(o, "minDestination"));
    s.maxDest = static_cast<int32_t>(number(o, "maxDestination"));
    const JsonValue* reception = o.find("lastReception");
    if (reception != nullptr && reception->isNumber()) s.lastReception = number(o, "lastReception");
    return s;
}

std::string duration(int64_t seconds) {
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
    out += format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DriverStatus captureStatus(const Driver& d, const StatusContext& context) {
    const DeviceState& st = d.state;
    const int64_t nowMs = context.nowMs ? context.nowMs() : wallClockMs();
    const auto hostNowMs = static_cast<int64_t>(d.env.host.nowMs());
    DriverStatus s;
    s.device = st.deviceNumber;
    s.name = st.deviceName;
    s.pid = ::getpid();
    s.version = st.versionText;
    s.redundancy = redundancyName(st.redundancy);
    s.registered = st.redundancy != kNotRegistered && st.nexus != 0;
    s.mode = modeName(st.settings);
    s.commandsEnabled = st.commandsEnabled != 0;
    s.started = context.started;
    s.updated = nowMs / 1000;
    s.commands = st.commandCounter;
    s.revertives = st.revertiveCounter;
    s.sources = st.sourceCount;
    s.destinations = st.destCount;
    s.firstVirtual = st.settings.firstVirtual;
    s.parkSource = st.settings.parkSource;
    for (int n = 1; n <= kPortSlots; ++n)
        if (st.slots[n].inUse)
            s.slots.push_back(slotStatus(n, st.slots[n], context, nowMs, hostNowMs));
    return s;
}

std::string protocolWord(int protocolId) {
    for (const ProtocolInfo& info : builtinProtocols())
        if (info.id == protocolId && !info.words.empty()) return info.words.back();
    return "NONE";
}

std::string serviceStatusLine(const DriverStatus& s) {
    if (!s.registered) return "Not registered with NEXUS";
    if (s.mode != "router") return s.redundancy + ", " + s.mode;
    if (s.slots.empty()) return s.redundancy + ", no port slot in use";
    const auto up = std::count_if(s.slots.begin(), s.slots.end(),
                                  [](const SlotStatus& slot) { return slot.ok; });
    return format("%s, %d of %zu ports up", s.redundancy.c_str(), static_cast<int>(up),
                  s.slots.size());
}

std::string statusJson(const DriverStatus& s, std::optional<int64_t> now) {
    JsonWriter o;
    o.number("device", s.device)
        .text("name", s.name)
        .number("pid", s.pid)
        .text("version", s.version)
        .text("redundancy", s.redundancy)
        .flag("registered", s.registered)
        .text("mode", s.mode)
        .flag("commandsEnabled", s.commandsEnabled)
        .number("started", s.started)
        .number("updated", s.updated);
    if (now) o.number("uptimeSeconds", *now - s.started);
    o.number("commands", s.commands)
        .number("revertives", s.revertives)
        .number("sources", s.sources)
        .number("destinations", s.destinations)
        .number("firstVirtual", s.firstVirtual)
        .number("parkSource", s.parkSource);
    std::string slots = "[";
    for (const SlotStatus& slot : s.slots) {
        if (slots.size() > 1) slots += ',';
        slots += slotJson(slot, now);
    }
    return o.raw("slots", slots + ']').done();
}

std::optional<DriverStatus> parseStatusJson(std::string_view json) {
    const std::optional<JsonValue> doc = parseJson(json);
    if (!doc || !doc->isObject()) return std::nullopt;
    const JsonValue& o = *doc;
    if (!o.find("device") || !o.find("device")->isNumber() || !o.find("pid") ||
        !o.find("pid")->isNumber())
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
    if (const JsonValue* slots = o.find("slots"); slots != nullptr && slots->isArray())
        for (const JsonValue& slot : slots->array)
            if (slot.isObject()) s.slots.push_back(slotFromJson(slot));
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
    if (s.slots.empty()) return out;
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
    dir = dir.substr(0, dir.find(':'));
    return dir.empty() ? desktop : dir;
}

std::string statusFileName(int device) {
    return format("vxr_%03d.status", device);
}

std::string prometheusDirectory(const Locations& locations) {
    return readProfileString(locations.machineConfigFile(), "Monitoring", "PrometheusTextfileDir",
                             "", 511);
}

std::string prometheusFileName(int device) {
    return format("vxr_%03d.prom", device);
}

}  // namespace kora
