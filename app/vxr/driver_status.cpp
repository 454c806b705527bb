/*
 * Turns the driver's state into a DriverStatus snapshot and writes it out in four forms: the
 * one-line service status, a compact JSON object, text for people and Prometheus text.
 * parseStatusJson reads the JSON back, so a status query in another process can rebuild the
 * snapshot from the file the driver wrote. captureStatus needs a PortTargetOf for each slot's
 * destination and a StatusClock that gives the wall clock and the host millisecond clock, because
 * the device state holds neither. The file and directory helpers at the end pick where the status
 * and Prometheus files go.
 */
#include "app/vxr/driver_status.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "app/vxr/port_target.h"
#include "common/format.h"
#include "config/ini_file.h"
#include "core/driver.h"

namespace kora {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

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
        // Any value other than the two registered states, kNotRegistered included, gives the same
        // text; redundancyNumber maps that text back to kNotRegistered.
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
    // A nonzero simulation setting wins over the driver mode, so a simulated external driver still
    // reports "simulation".
    if (s.simulation != 0) return "simulation";
    if (s.driverMode == kExternal) return "external driver";
    return "router";
}

SlotStatus slotStatus(int n, const PortSlot& slot, const PortTargetOf& targetOf,
                      const StatusClock& clock) {
    SlotStatus s;
    s.slot = n;
    s.protocol = protocolWord(slot.protocolId);
    s.target = targetOf(slot.comNumber);
    s.ok = slot.portIndex >= 0 && slot.commFailed == 0;
    s.commEvents = slot.commEventCount;
    s.pollDest = slot.pollDest;
    // A negative reception time means the slot has had no good reply, and lastReception stays
    // empty. Otherwise the age is worked out on the host millisecond clock and then moved onto the
    // wall clock: with hostNowMs 10500 and lastReceptionMs 7000 the age is 3500 ms, and integer
    // division takes it to 3 s before now.
    if (slot.lastReceptionMs >= 0) {
        const auto ageMs = static_cast<int64_t>(clock.hostNowMs) - slot.lastReceptionMs;
        s.lastReception = clock.now - ageMs / 1000;
    }
    return s;
}

// JSON holds every number as a double. A key that is missing or not a number reads as 0.
int64_t number(const QJsonObject& o, const char* key) {
    return static_cast<int64_t>(o.value(QLatin1String(key)).toDouble());
}

std::string text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toStdString();
}

QJsonObject slotJson(const SlotStatus& s, std::optional<int64_t> now) {
    QJsonObject o;
    o["slot"] = s.slot;
    o["protocol"] = qs(s.protocol);
    o["target"] = qs(s.target);
    o["state"] = s.ok ? "OK" : "Fail";
    o["commEvents"] = static_cast<qint64>(s.commEvents);
    o["pollDestination"] = s.pollDest;
    o["lastReception"] = s.lastReception ? QJsonValue(static_cast<qint64>(*s.lastReception))
                                         : QJsonValue(QJsonValue::Null);
    // secondsSinceReception is written only when a current time is given, and it is null for a
    // slot that has had no reception; lastReception itself is always present, as a number or as
    // null.
    if (now)
        o["secondsSinceReception"] = s.lastReception
                                         ? QJsonValue(static_cast<qint64>(*now - *s.lastReception))
                                         : QJsonValue(QJsonValue::Null);
    return o;
}

SlotStatus slotFromJson(const QJsonObject& o) {
    SlotStatus s;
    s.slot = static_cast<int>(number(o, "slot"));
    s.protocol = text(o, "protocol");
    s.target = text(o, "target");
    s.ok = text(o, "state") == "OK";
    s.commEvents = static_cast<uint32_t>(number(o, "commEvents"));
    s.pollDest = static_cast<int32_t>(number(o, "pollDestination"));
    // Only a numeric value sets lastReception, so the null that slotJson writes for "no reception
    // yet" comes back as an empty optional.
    if (o.value("lastReception").isDouble()) s.lastReception = number(o, "lastReception");
    return s;
}

// 59 gives "59 s", 125 gives "2 min 5 s" and 3725 gives "1 h 2 min"; past an hour the seconds are
// dropped. The callers clamp negative ages to 0 before calling.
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
    // The age is clamped at 0 because `now` comes from the reader's clock and may run behind the
    // driver's stamp.
    return "last good reception " + duration(std::max<int64_t>(now - *s.lastReception, 0)) + " ago";
}

// A Prometheus label value: backslash, quote and newline escaped.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Backslash and quote each get one backslash in front of them; a newline becomes the two
        // characters \n rather than being copied.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Writes the HELP and TYPE header of one metric family; the samples of that family must follow it
// before the next header.
void metric(std::string& out, const char* name, const char* type, const char* help) {
    out += format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

DriverStatus captureStatus(const Driver& d, const PortTargetOf& targetOf, const StatusClock& clock,
                           std::string_view version) {
    const DeviceState& st = d.state;
    DriverStatus s;
    s.device = st.deviceNumber;
    s.name = st.deviceName;
    s.pid = ::getpid();
    s.version = std::string(version);
    s.redundancy = redundancyName(st.redundancy);
    // Registered needs both a redundancy state other than kNotRegistered and a nonzero nexus
    // value.
    s.registered = st.redundancy != kNotRegistered && st.nexus != 0;
    s.mode = modeName(st.settings);
    s.started = clock.started;
    s.updated = clock.now;
    s.commands = st.commandCounter;
    s.revertives = st.revertiveCounter;
    s.sources = st.sourceCount;
    s.destinations = st.destCount;
    // Slots are numbered 1 to kPortSlots, and only slots in use get an entry, so entries keep
    // their slot numbers and may have gaps.
    for (int n = 1; n <= kPortSlots; ++n)
        if (st.slots[n].inUse) s.slots.push_back(slotStatus(n, st.slots[n], targetOf, clock));
    return s;
}

std::string serviceStatusLine(const DriverStatus& s) {
    // Cases are checked in order: not registered, a mode other than router, then no slot in use.
    // Only a registered router with slots counts the ports that are up, for example "TxRx, 1 of 2
    // ports up".
    if (!s.registered) return "Not registered with NEXUS";
    if (s.mode != "router") return s.redundancy + ", " + s.mode;
    if (s.slots.empty()) return s.redundancy + ", no port slot in use";
    const auto up = std::count_if(s.slots.begin(), s.slots.end(),
                                  [](const SlotStatus& slot) { return slot.ok; });
    return format("%s, %d of %zu ports up", s.redundancy.c_str(), static_cast<int>(up),
                  s.slots.size());
}

std::string statusJson(const DriverStatus& s, std::optional<int64_t> now) {
    QJsonObject o;
    o["device"] = s.device;
    o["name"] = qs(s.name);
    o["pid"] = static_cast<qint64>(s.pid);
    o["version"] = qs(s.version);
    o["redundancy"] = qs(s.redundancy);
    o["registered"] = s.registered;
    o["mode"] = qs(s.mode);
    o["started"] = static_cast<qint64>(s.started);
    o["updated"] = static_cast<qint64>(s.updated);
    // uptimeSeconds is only in the output when the caller passes a current time; the file the
    // driver writes leaves the ages out.
    if (now) o["uptimeSeconds"] = static_cast<qint64>(*now - s.started);
    o["commands"] = static_cast<qint64>(s.commands);
    o["revertives"] = static_cast<qint64>(s.revertives);
    o["sources"] = s.sources;
    o["destinations"] = s.destinations;
    QJsonArray slots;
    for (const SlotStatus& slot : s.slots) slots.append(slotJson(slot, now));
    o["slots"] = slots;
    // Compact JSON plus a trailing newline, so the file holds exactly one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

std::optional<DriverStatus> parseStatusJson(const std::string& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    // A numeric device and pid are the only checks. Every other missing field falls back to an
    // empty string, 0 or false, and a non-object slot entry becomes a slot with all fields at
    // their defaults.
    if (!o.value("device").isDouble() || !o.value("pid").isDouble()) return std::nullopt;
    DriverStatus s;
    s.device = static_cast<int>(number(o, "device"));
    s.name = text(o, "name");
    s.pid = number(o, "pid");
    s.version = text(o, "version");
    s.redundancy = text(o, "redundancy");
    s.registered = o.value("registered").toBool();
    s.mode = text(o, "mode");
    s.started = number(o, "started");
    s.updated = number(o, "updated");
    s.commands = number(o, "commands");
    s.revertives = number(o, "revertives");
    s.sources = static_cast<int32_t>(number(o, "sources"));
    s.destinations = static_cast<int32_t>(number(o, "destinations"));
    for (const QJsonValue& slot : o.value("slots").toArray())
        s.slots.push_back(slotFromJson(slot.toObject()));
    return s;
}

std::string statusText(const DriverStatus& s, int64_t now) {
    // The name, the version, and each slot's protocol and target come from files or the profile,
    // so they pass through shown before printing; the redundancy and mode strings are printed as
    // they are.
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
    // Every sample carries this device label, so the files of several drivers can sit in one
    // textfile folder without their series clashing.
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
    // With no slot in use, the port families are left out entirely rather than written as headers
    // with no samples.
    if (s.slots.empty()) return out;
    // The per-slot samples are gathered into one string per family so that each family's header is
    // written once, followed by all of its samples.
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
    // The reception family is written only when at least one slot has had a good reply.
    if (reception.empty()) return out;
    metric(out, "vxr_port_last_reception_timestamp_seconds", "gauge",
           "When a port slot last heard a good reply, since the epoch.");
    return out + reception;
}

std::string statusDirectory(const EnvLookup& env, const std::string& desktop) {
    std::string dir = env("RUNTIME_DIRECTORY").value_or("");
    // RUNTIME_DIRECTORY may list several folders separated by colons, and only the first is used:
    // "/run/a:/run/b" gives "/run/a". A value that is unset, empty or starts with ':' gives the
    // desktop folder.
    dir = dir.substr(0, dir.find(':'));
    return dir.empty() ? desktop : dir;
}

std::string statusFileName(int device) {
    // Three-digit zero padding: device 7 gives "vxr_007.status".
    return format("vxr_%03d.status", device);
}

std::string prometheusDirectory(const Locations& locations) {
    // The default is empty when the machine-wide file has no such key; an empty result is what "no
    // Prometheus file" means to callers.
    return readProfileString(locations.machineConfigFile(), "Monitoring", "PrometheusTextfileDir",
                             "", 511);
}

std::string prometheusFileName(int device) {
    return format("vxr_%03d.prom", device);
}

}  // namespace kora
