#include "config/device_profile.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "common/ascii.h"
#include "common/captions.h"
#include "common/decimal.h"
#include "common/format.h"
#include "config/access_list.h"
#include "config/atomic_file.h"
#include "config/debug_log.h"
#include "config/ini_file.h"
#include "config/text.h"
#include "protocols/protocol.h"

#ifndef KORA_VERSION_TEXT
#define KORA_VERSION_TEXT "0.0.0"
#endif

namespace kora {

std::string profileFileName(int32_t device) {
    return format("DEV_%03d.INI", device);
}

std::string placementFileName(int32_t device) {
    return format("dev_%03d.tmp", device);
}

const char* compiledVersionText() {
    return KORA_VERSION_TEXT;
}

namespace {

constexpr size_t kNumberChars = 8;
constexpr size_t kNameChars = 81;
constexpr size_t kModeChars = 15;
constexpr size_t kProtocolChars = 14;
constexpr size_t kLongTextChars = 511;
constexpr size_t kVersionChars = 15;
constexpr size_t kAccessChars = 255;

// One profile file, read and completed key by key. The keys are read from and
// written to a copy in memory; finish() replaces the file once, with the same
// bytes that key-by-key profile writes would leave.
class ProfileKeys {
  public:
    ProfileKeys(ProfileFiles& files, std::string path, std::string_view bytes)
        : files_(files), path_(std::move(path)), doc_(IniDocument::fromText(bytes, path_)) {}
    ProfileKeys(ProfileFiles& files, const std::string& path)
        : ProfileKeys(files, path, files.read(path).bytes) {}
    const std::string& path() const { return path_; }

    std::string read(std::string_view section, std::string_view key, std::string_view def,
                     size_t maxChars = kNumberChars) const {
        std::string value = doc_.value(section, key).value_or(std::string(def));
        if (value.size() > maxChars) value.resize(maxChars);
        return value;
    }
    void write(std::string_view section, std::string_view key, std::string_view value) {
        doc_.set(section, key, value);
        changed_ = true;
    }

    // A numeric key: the value read, or `used` after writing `written` back
    // when `refuse` rejects it.
    int32_t number(std::string_view section, std::string_view key, std::string_view def,
                   const Refuse& refuse, std::string_view written, int32_t used) {
        const int32_t value = leadingDecimal(read(section, key, def));
        if (!refuse(value)) return value;
        write(section, key, written);
        return used;
    }

    // A failed write is not noticed: the values in use stay as they are. A
    // file that exists but cannot be read is never replaced.
    void finish() {
        if (changed_ && files_.read(path_).status != FileRead::Status::kUnreadable)
            files_.write(path_, doc_.text());
        changed_ = false;
    }

  private:
    ProfileFiles& files_;
    std::string path_;
    IniDocument doc_;
    bool changed_ = false;
};

void loadName(ProfileKeys& keys, DeviceState& state) {
    std::string name = keys.read("VXR", "Name", "-1", kNameChars);
    if (name == "-1") name = keys.read("Device", "Name", "-1", kNameChars);
    if (name == "-1") {
        name = "Default Name";
        keys.write("VXR", "Name", name);
    }
    state.deviceName = name;
}

// A message that names the profile the old way is followed by one line on
// standard error with the full path that was looked at.
void showProfileMessage(MessageBoxes& boxes, const std::string& text, const std::string& path) {
    boxes.show(kErrorCaption, text, BoxIcon::kError);
    std::fprintf(stderr, "(the device profile looked at is %s)\n", path.c_str());
}

// The number at the start of a value as written (sign and digits), without
// the blanks before it.
std::string numberText(const std::string& value) {
    size_t consumed = 0;
    leadingDecimal(value, consumed);
    const size_t start = std::min(value.find_first_not_of(" \t"), consumed);
    return value.substr(start, consumed - start);
}

// Reads one database size; false (after a message box) when it is missing or
// more than the tables hold. A size that is too large is kept at the table
// size, so that nothing overruns while the driver closes.
bool loadDatabaseSize(ProfileKeys& keys, const char* key, const char* what, int32_t device,
                      int32_t& size, MessageBoxes& boxes) {
    const std::string value = keys.read("Database", key, "-1", kLongTextChars);
    const std::string number = numberText(value);
    size = leadingDecimal(value);
    if (size == -1) {
        showProfileMessage(boxes,
                           format("A device profile INI File 'DEV_%03d.INI' does not exist "
                                  "in the config\\system directory or the '%s' parameter "
                                  "(%s) in it has not been set.",
                                  device, key, what),
                           keys.path());
        return false;
    }
    // A number longer than a size can be is out of range, not cut to fit.
    if (size > kMaxDest || number.size() > kNumberChars) {
        showProfileMessage(boxes,
                           format("The device profile INI File 'DEV_%03d.INI' sets the '%s' "
                                  "parameter (%s) to %s, but the driver can handle at most "
                                  "%d.",
                                  device, key, what, number.c_str(), kMaxDest),
                           keys.path());
        size = kMaxDest;
        return false;
    }
    return true;
}

bool loadDatabaseSizes(ProfileKeys& keys, DeviceState& state, MessageBoxes& boxes) {
    const bool sources = loadDatabaseSize(keys, "DatabaseSize_0", "sources", state.deviceNumber,
                                          state.sourceCount, boxes);
    const bool dests = loadDatabaseSize(keys, "DatabaseSize_1", "destinations", state.deviceNumber,
                                        state.destCount, boxes);
    return sources && dests;
}

std::unique_ptr<indexMapping> loadIndexMapping(ProfileKeys& keys, DeviceState& state,
                                               const Locations& locations, DebugSink& debug,
                                               ProfileFiles& files) {
    state.settings.indexMapping = keys.number("VXR", "IndexMapping", "-1", equals(-1), "0", -1);
    if (state.settings.indexMapping != 1) return nullptr;
    prepareIndexMappingFiles(state.deviceNumber, state.sourceCount, state.destCount, locations,
                             debug, files);
    return std::make_unique<indexMapping>(state.deviceNumber, locations, debug, files);
}

int32_t driverModeFrom(ProfileKeys& keys) {
    const std::string mode = asciiUpper(keys.read("VXR", "DriverMode", "-1", kModeChars));
    if (text::contains(mode, "EXTERNAL")) return kExternal;
    if (!text::contains(mode, "INTERNAL")) keys.write("VXR", "DriverMode", "INTERNAL");
    return kInternal;
}

int32_t revertiveModeFrom(ProfileKeys& keys) {
    const std::string mode = asciiUpper(keys.read("VXR", "RevertiveMode", "-1", kModeChars));
    if (text::contains(mode, "DRIVER")) return kDriverMode;
    if (text::contains(mode, "ROUTER")) return kRouterMode;
    keys.write("VXR", "RevertiveMode", "ROUTER");
    return kRouterMode;
}

// Section VXR as a protocol's reader sees it.
class VxrSection : public ProfileSection {
  public:
    VxrSection(ProfileKeys& keys, DebugLog& log) : keys_(keys), log_(log) {}
    std::string read(std::string_view key, std::string_view unset, size_t maxChars) const override {
        return keys_.read("VXR", key, unset, maxChars);
    }
    void write(std::string_view key, std::string_view value) override {
        keys_.write("VXR", key, value);
    }
    int32_t number(std::string_view key, std::string_view unset, const Refuse& refuse,
                   std::string_view written, int32_t used) override {
        return keys_.number("VXR", key, unset, refuse, written, used);
    }
    void debug(const std::string& line) override { log_.debug(line); }

  private:
    ProfileKeys& keys_;
    DebugLog& log_;
};

// Section VXR holds these protocols' keys in this order, between Simulation and
// GoRxOnlyOnComFail; the keys of any other protocol follow them, in list order.
constexpr std::array<uint8_t, 6> kOptionsOrder = {kTvhrcp,  kLeitch,   kQuartz,
                                                  kNetwork, kAdrienne, kSony};

void readProtocolOptions(ProfileKeys& keys, Settings& s, DebugLog& log) {
    VxrSection vxr(keys, log);
    const ProtocolList& list = builtinProtocols();
    const auto readOf = [&list](uint8_t id) {
        auto it = std::find_if(list.begin(), list.end(), [id](auto& p) { return p.id == id; });
        return it == list.end() ? nullptr : it->readOptions;
    };
    for (uint8_t id : kOptionsOrder)
        if (ProtocolOptionsReader read = readOf(id)) read(vxr, s.options);
    for (const ProtocolInfo& info : list) {
        const bool done =
            std::find(kOptionsOrder.begin(), kOptionsOrder.end(), info.id) != kOptionsOrder.end();
        if (info.readOptions && !done) info.readOptions(vxr, s.options);
    }
}

// The VXR keys, read in this order: the keys written back reach a fresh
// profile in this order.
void loadVxrKeys(ProfileKeys& keys, Settings& s, DebugLog& log) {
    const auto minusOne = equals(-1);
    s.parkSource = keys.number("VXR", "ParkSource", "-1", minusOne, "0", 0);
    s.firstVirtual = keys.number("VXR", "FirstVirtual", "-1", minusOne, "0", 0);
    s.saveDelay = keys.number("VXR", "SaveDelay", "0", equals(0), "10", 10);
    s.fwdBuffDelay = keys.number("VXR", "FwdBuffDelay", "-1", minusOne, "0", 0);
    s.revertiveDelay = keys.number("VXR", "RevertiveDelay", "-1", minusOne, "0", 0);
    s.configuredDriverMode = driverModeFrom(keys);
    s.driverMode = s.configuredDriverMode;
    s.initTallyDelay = keys.number("VXR", "InitTallyDelay", "-1", minusOne, "200", 200);
    s.tallyDelay = keys.number("VXR", "TallyDelay", "-1", minusOne, "2000", 2000);
    s.commErrorLimit = keys.number("VXR", "CommErrorLimit", "0", outside(1, INT32_MAX), "5", 5);
    s.revertiveMode = revertiveModeFrom(keys);
    s.netUpdateOnStart = keys.number("VXR", "NetUpdateOnStart", "-1", minusOne, "1", 1);
    s.inhibitNetworkOnStart = keys.number("VXR", "InhibitNetworkOnStart", "-1", minusOne, "1", 1);
    s.reAssert = keys.number("VXR", "ReAssert", "-1", minusOne, "1", 1);
    s.debugMode = keys.number("VXR", "DebugMode", "-1", minusOne, "0", 0);
    s.sourceToDest = keys.number("VXR", "SourceToDest", "-1", minusOne, "1", 1);
    s.destToSource = keys.number("VXR", "DestToSource", "-1", minusOne, "0", 0);
    // A new profile gets "0", but its first run is in simulation.
    s.simulation = keys.number("VXR", "Simulation", "-1", minusOne, "0", 1000);
    readProtocolOptions(keys, s, log);
    s.goRxOnlyOnComFail = keys.number("VXR", "GoRxOnlyOnComFail", "-2", outside(-1, 99), "-1", -1);
}

// A word that names no protocol leaves the slot without one, as NONE does;
// unlike NONE (or no key at all) it is a mistake the operator must hear of.
void reportUnknownProtocol(const ProfileKeys& keys, const std::string& section,
                           const std::string& word, DebugLog& log) {
    if (word == "0" || text::equalNoCase(word, "NONE")) return;
    log.fault(LogLevel::kError, format("Unknown protocol '%s' in [%s] of '%s': the port slot has "
                                       "no protocol",
                                       word.c_str(), section.c_str(), keys.path().c_str()));
}

uint8_t protocolFrom(ProfileKeys& keys, const std::string& section, DebugLog& log) {
    const std::string protocol = keys.read(section, "Protocol", "0", kProtocolChars);
    const uint8_t id = protocol.size() < 3 ? 0 : protocolIdOfText(protocol);
    if (id == 0) reportUnknownProtocol(keys, section, protocol, log);
    if (protocol.size() < 3) keys.write(section, "Protocol", "NONE");
    return id;
}

char parityFrom(ProfileKeys& keys, const std::string& section) {
    const std::string parity = keys.read(section, "Parity", "0");
    if (!parity.empty() && text::contains("EeNnOo", parity.substr(0, 1)))
        return text::lower(parity.substr(0, 1))[0];
    keys.write(section, "Parity", "N");
    return 'n';
}

void loadPortSlot(ProfileKeys& keys, int n, PortSlot& slot, DebugLog& log) {
    const std::string section = format("Com_%d", n);
    const auto zero = equals(0);
    slot.reset();
    slot.comNumber = keys.number(section, "Port", "0", zero, format("%d", n), n);
    slot.minDest = keys.number(section, "MinDest", "0", zero, "NONE", 0);
    slot.maxDest = keys.number(section, "MaxDest", "0", zero, "NONE", 0);
    slot.protocolId = protocolFrom(keys, section, log);
    slot.speed = static_cast<uint32_t>(keys.number(section, "Speed", "0", zero, "0", 0));
    slot.dataBits = keys.number(section, "DataBits", "0", zero, "8", 8);
    slot.stopBits = keys.number(section, "StopBits", "0", zero, "1", 1);
    slot.parity = parityFrom(keys, section);
}

// Some routers need slow polling whatever the profile says.
void raisePollDelays(Settings& s, int32_t floor) {
    if (floor <= 0) return;
    s.initTallyDelay = std::max(s.initTallyDelay, floor);
    s.tallyDelay = std::max(s.tallyDelay, floor);
}

void loadPortSlots(ProfileKeys& keys, DeviceState& state, DebugLog& log) {
    state.servedDestCount = 0;
    for (int n = 1; n <= kPortSlots; ++n) {
        PortSlot& slot = state.slots[static_cast<size_t>(n)];
        loadPortSlot(keys, n, slot, log);
        // Read from at most 8 digits, so eight ranges cannot overflow the sum.
        if (slot.minDest > 0 && slot.maxDest > 0)
            state.servedDestCount += slot.maxDest - slot.minDest + 1;
        raisePollDelays(state.settings, protocolTraits(slot.protocolId).minPollPeriod);
    }
}

// A profile that exists but cannot be read (or is no regular file) is
// reported as such; the driver does not start on it, nor write to it.
bool profileReadable(const FileRead& file, const std::string& path, int32_t device,
                     MessageBoxes& boxes, DebugLog& log) {
    if (file.status != FileRead::Status::kUnreadable) return true;
    const std::string message =
        format("The device profile INI File 'DEV_%03d.INI' exists but cannot be read (%s).", device,
               file.error.c_str());
    log.system(message + " '" + path + "'");
    showProfileMessage(boxes, message, path);
    return false;
}

// Security/Access, with "ALL" written back when it reads exactly that.
void loadAccess(ProfileKeys& keys, DeviceState& state, DebugLog& log) {
    const std::string access = keys.read("Security", "Access", "ALL", kAccessChars);
    if (access == "ALL") keys.write("Security", "Access", "ALL");
    applyAccessList(state, access, log);
}

}  // namespace

ProfileLoadResult loadDeviceProfile(DeviceState& state, const Locations& locations,
                                    MessageBoxes& boxes, DebugSink& debug, ProfileFiles& files) {
    const std::string path = locations.profilePath(profileFileName(state.deviceNumber));
    DebugLog log(debug, state.settings);
    ProfileLoadResult result;
    files.removeStale(path);
    files.removeStale(locations.tempFilePath(placementFileName(state.deviceNumber)));
    const FileRead file = files.read(path);
    if (!profileReadable(file, path, state.deviceNumber, boxes, log)) {
        result.mayStart = false;
        return result;
    }
    ProfileKeys keys(files, path, file.bytes);
    loadName(keys, state);
    result.mayStart = loadDatabaseSizes(keys, state, boxes);
    result.mapping = loadIndexMapping(keys, state, locations, debug, files);
    loadVxrKeys(keys, state.settings, log);
    loadPortSlots(keys, state, log);
    state.versionText = std::string(compiledVersionText()).substr(0, kVersionChars);
    loadAccess(keys, state, log);
    keys.finish();
    return result;
}

void loadPanelOptions(DeviceState& state, const Locations& locations, ProfileFiles& files) {
    ProfileKeys keys(files, locations.profilePath(profileFileName(state.deviceNumber)));
    const auto option = [&keys](const char* key, const char* written) {
        return keys.number("Dialog", key, "-1", equals(-1), written, leadingDecimal(written));
    };
    PanelOptions& o = state.panelOptions;
    o.extend = option("Extend", "0");
    o.virtuals = !option("Virtuals", "0");
    o.keyboard = !option("Keyboard", "0");
    o.enableBtn = !option("EnableBtn", "1");
    o.park = !option("Park", "0");
    o.smallScreen = option("SmallScreen", "0");
    keys.finish();
}

WebProfile readWebProfile(int32_t device, const Locations& locations) {
    const IniDocument doc = IniDocument::load(locations.profilePath(profileFileName(device)));
    WebProfile web;
    web.present = doc.hasSection("Web");
    if (!web.present) return web;
    web.listen = doc.value("Web", "Listen").value_or("");
    web.keyFile = doc.value("Web", "KeyFile").value_or("");
    web.openView = leadingDecimal(doc.value("Web", "OpenView").value_or("0")) == 1;
    web.certificateFile = doc.value("Web", "CertificateFile").value_or("");
    web.certificateKeyFile = doc.value("Web", "CertificateKeyFile").value_or("");
    return web;
}

void writePanelOption(int32_t device, const Locations& locations, std::string_view key, bool on) {
    locations.profileWrite(profileFileName(device), "Dialog", key, on ? "1" : "0");
}

}  // namespace kora
