/*
 * Runs `vxr --check N`. It prints where the device's files live, then runs the driver's own
 * loaders over a scratch copy of the profile, so that no file of the installation is written. It
 * reports what a start would see: sizes, mode, port slots, web page, keys the driver ignores, and
 * whether the start would complete the profile. Report prints labelled lines to one stream and
 * counted errors and warnings to another. holdProblems() defers the problems raised while a line's
 * text is built until that line is printed. The exit status is kExitConfigError when any error was
 * counted, otherwise 0.
 */
#include "app/vxr/config_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/vxr/port_target.h"
#include "common/format.h"
#include "config/atomic_file.h"
#include "config/device_profile.h"
#include "config/index_mapping.h"
#include "config/ini_file.h"
#include "config/locations.h"
#include "config/text.h"
#include "core/device.h"
#include "platform/bus_files.h"
#include "platform/log_text.h"
#include "protocols/protocol.h"
#include "status/driver_status.h"
#include "web/web_settings.h"

namespace kora {

namespace {

constexpr size_t kProtocolChars = 14;  // as much of Protocol as the loader reads

// No control character of a file reaches the terminal.
std::string shown(std::string_view text) {
    // Bytes 0x80 and above pass unchanged, so UTF-8 text survives; "a\tb" becomes "a?b".
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Counts errors and warnings as they are raised, even while they are held, so the totals in the
// final summary include held problems.
class Report {
  public:
    Report(std::FILE* out, std::FILE* problems) : out_(out), problems_(problems) {}
    // The label gets a colon and is padded to 18 columns, as in "Slot 1:" followed by spaces.
    // Printing a line ends holding and then writes out the held problems in the order they were
    // raised.
    void line(const std::string& label, const std::string& text) {
        std::fprintf(out_, "%-18s %s\n", (label + ":").c_str(), text.c_str());
        holding_ = false;
        for (const auto& [level, held] : held_) problem(level, held);
        held_.clear();
    }
    // The problems found while a line is made follow that line.
    void holdProblems() { holding_ = true; }
    void error(const std::string& text) {
        ++errors_;
        problem(LogLevel::kError, text);
    }
    void warning(const std::string& text) {
        ++warnings_;
        problem(LogLevel::kWarning, text);
    }
    int errors() const { return errors_; }
    int warnings() const { return warnings_; }

  private:
    // Under the journal a problem carries its priority, so that journalctl -p
    // shows why a unit did not start.
    void problem(LogLevel level, const std::string& text) {
        // Problems held here appear only when the next line() runs.
        if (holding_) {
            held_.emplace_back(level, text);
            return;
        }
        // Out is flushed first, so that when both streams reach one terminal the problem appears
        // after the lines printed before it.
        std::fflush(out_);
        // The prefix is "<N>", where N is the LogLevel's integer value; it is added only when
        // problems go to stderr under journal-style logging.
        const bool journal = problems_ == stderr && logStyle() == LogStyle::kJournal;
        const std::string priority =
            journal ? "<" + std::to_string(static_cast<int>(level)) + ">" : "";
        std::fprintf(problems_, "%s%s: %s\n", priority.c_str(),
                     level == LogLevel::kError ? "error" : "warning", text.c_str());
        std::fflush(problems_);
    }
    std::FILE* out_;
    std::FILE* problems_;
    int errors_ = 0;
    int warnings_ = 0;
    bool holding_ = false;
    std::vector<std::pair<LogLevel, std::string>> held_;
};

// Falls back to the numeric effective uid when no passwd entry exists.
std::string userName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// AT_EACCESS checks with the effective ids, the same user that userName() names.
bool mayAccess(const std::string& path, int how) {
    return ::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0;
}

// "/etc/kora/x" gives "/etc/kora", "/x" gives "/" (max keeps the root), and a path without a slash
// gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
}

std::string presence(const std::string& path) {
    return exists(path) ? path : path + " (not there yet)";
}

std::string locationText(const Locations& locations) {
    switch (locations.mode()) {
        case LocationMode::kEnvironment:
            return "KC_ROOT " + shown(locations.rootDirectory());
        case LocationMode::kConfigFile:
            return "ConfigPath " + shown(locations.rootDirectory()) + " of the machine-wide file";
        default: {
            // The state folder is found from the data path of a dummy name "x"; when it equals the
            // root no separate state folder is named.
            const std::string state = folderOf(locations.dataFilePath("x"));
            if (state + "/" == locations.rootDirectory()) return "system directory /etc/kora/";
            return "system directory /etc/kora/, state files in " + state + "/";
        }
    }
}

// Message boxes and fault lines of the loader, kept for the report.
class KeptBoxes : public MessageBoxes {
  public:
    // Only the text is kept; title and icon are dropped.
    void show(std::string_view, std::string_view text, BoxIcon) override {
        texts.emplace_back(text);
    }
    std::vector<std::string> texts;
};

class KeptFaults : public DebugSink {
  public:
    // Ordinary debug writes are dropped; only fault lines are kept, with their level.
    void write(std::string_view) override {}
    void fault(LogLevel level, std::string_view line) override { lines.emplace_back(level, line); }
    std::vector<std::pair<LogLevel, std::string>> lines;
};

// The loader's own note on standard error names the scratch copy; the report
// names the real profile instead.
class QuietStderr {
  public:
    // Flushes first, so text already buffered reaches the real stderr. Descriptor 2 is then
    // pointed at /dev/null; if /dev/null cannot be opened, stderr stays as it was.
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    // Restores descriptor 2 from the saved duplicate; if dup failed, saved_ is negative and
    // nothing is restored.
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

// A private copy of the profile and the mapping files, laid out so that the
// real loader finds them by the same names: the loader completes and writes
// the copy, never the installation.
class ScratchCopy {
  public:
    // mkdtemp fills in the XXXXXX under $TMPDIR or /tmp. On failure dir_ stays empty and
    // locations_ unset, so ok() is false.
    ScratchCopy() {
        std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = dir + "/vxr-check.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        // The CRLF machine-wide file sets ConfigPath to the scratch folder. The Locations built
        // next sees only KC_CONFIG_FILE naming this file, so every path the loaders resolve lands
        // inside the folder.
        writeFileAtomically(dir_ + "/kora_config.ini", "[Config]\r\nConfigPath=" + dir_ + "\r\n");
        locations_.emplace(fixedEnvironment({{"KC_CONFIG_FILE", dir_ + "/kora_config.ini"}}),
                           dir_ + "/");
    }
    ~ScratchCopy() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind silently.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    ScratchCopy(const ScratchCopy&) = delete;
    ScratchCopy& operator=(const ScratchCopy&) = delete;

    bool ok() const { return locations_.has_value(); }
    // Valid only when ok() holds.
    const Locations& locations() const { return *locations_; }

    void put(const std::string& name, const std::string& bytes) const {
        writeFileAtomically(locations_->configFilePath(name), bytes);
    }
    std::string profileAfterLoad(int device) const {
        // Gives "" when the loader left no readable profile.
        return readWholeFile(locations_->configFilePath(profileFileName(device))).value_or("");
    }

  private:
    std::string dir_;
    std::optional<Locations> locations_;
};

// The keys of a profile's text, as IniKeyRecorder names them.
std::set<std::string> keysOf(const std::string& text) {
    // A set, so a key that appears twice in the text counts once.
    std::set<std::string> keys;
    for (const IniKey& k : IniDocument::fromText(text).keys())
        keys.insert(IniKeyRecorder::name(k.section, k.key));
    return keys;
}

struct Loaded {
    DeviceState state;
    bool mayStart = false;
    size_t keysAdded = 0;    // keys a start would write into the profile
    bool completes = false;  // a start would write the profile
    KeptBoxes boxes;
    KeptFaults faults;
    std::string copyPath;  // the scratch copy's path, which the loader's lines name
    WebProfile web;
    std::string profileBytes;  // the profile as it is
    // Every key a start reads or writes, by IniKeyRecorder::name.
    std::map<std::string, IniKey> knownKeys;
};

// A mapping file that is missing or unreadable is simply not copied, and the loader finds it
// absent in the copy as well.
void copyMappingFiles(const ScratchCopy& scratch, const Locations& real, int device) {
    for (const std::string& name : {sourceMappingFileName(device), destMappingFileName(device)})
        if (auto bytes = readWholeFile(real.mappingFilePath(name))) scratch.put(name, *bytes);
}

// The loaders of a start over a scratch copy holding profileBytes, noting
// the keys they ask for and write. The profile's text after the start's own
// loader is kept in `after`.
bool runLoaders(Loaded& loaded, const std::string& profileBytes, const Locations& real, int device,
                std::string& after) {
    // The scratch folder lives only for this call; everything needed afterwards (after, copyPath,
    // the loaded state) is taken out before it is removed.
    ScratchCopy scratch;
    if (!scratch.ok()) return false;
    scratch.put(profileFileName(device), profileBytes);
    copyMappingFiles(scratch, real, device);
    loaded.state.deviceNumber = device;
    // The loader's fault lines name this path; reportFault swaps it back to the real profile path.
    loaded.copyPath = scratch.locations().configFilePath(profileFileName(device));
    QuietStderr quiet;
    // Created before any loader runs, so it records every key that the following loaders ask for
    // or write.
    IniKeyRecorder recorder(scratch.locations().profilePath(profileFileName(device)));
    loaded.mayStart =
        loadDeviceProfile(loaded.state, scratch.locations(), loaded.boxes, loaded.faults).mayStart;
    // Read before the panel and web loaders run, so only the profile loader's changes count in
    // `after`.
    after = scratch.profileAfterLoad(device);
    loadPanelOptions(loaded.state, scratch.locations());
    loaded.web = readWebProfile(device, scratch.locations());
    // Merged into a map, so a key already known keeps its first IniKey.
    loaded.knownKeys.insert(recorder.keys().begin(), recorder.keys().end());
    return true;
}

bool loadCopy(Loaded& loaded, const std::string& profileBytes, const Locations& real, int device) {
    std::string after;
    if (!runLoaders(loaded, profileBytes, real, device, after)) return false;
    loaded.profileBytes = profileBytes;
    // Any byte difference counts as completion. keysAdded is the growth in distinct keys: a
    // profile with 40 keys that reads back with 52 gives 12.
    loaded.completes = after != profileBytes;
    loaded.keysAdded = keysOf(after).size() - keysOf(profileBytes).size();
    // Over an empty profile the loaders also ask the keys they read only when
    // another is missing (Device Name).
    Loaded empty;
    std::string ignored;
    // The second run serves only knownKeys; if it fails, the first run's result still stands.
    if (runLoaders(empty, "", real, device, ignored))
        loaded.knownKeys.insert(empty.knownKeys.begin(), empty.knownKeys.end());
    return true;
}

void reportFiles(Report& r, const Locations& locations, const EnvLookup& env, int device,
                 const std::string& profilePath) {
    const std::string machine = locations.machineConfigFile();
    r.line("Machine-wide file", presence(machine));
    r.line("Locations", locationText(locations));
    r.line("Profile", profilePath);
    // Device 7 gives DEV_007.DAT and DEV_007.LCK; the placement file below is printed without the
    // presence check.
    r.line("Index file", presence(locations.dataFilePath(format("DEV_%03d.DAT", device))));
    r.line("Lock file", presence(locations.dataFilePath(format("DEV_%03d.LCK", device))));
    r.line("Placement file", locations.tempFilePath(format("dev_%03d.tmp", device)));
    // The status folder comes from the environment, with the bus's default desktop folder as
    // fallback.
    const std::string runtime = statusDirectory(env, bus::defaultDesktopDir());
    r.line("Status file", runtime + "/" + statusFileName(device));
    const std::string prometheus = prometheusDirectory(locations);
    // Prometheus output is reported only when a folder is configured. The folder must be writable
    // and searchable to create files in it.
    if (!prometheus.empty()) {
        r.line("Prometheus file", prometheus + "/" + prometheusFileName(device));
        if (!mayAccess(prometheus, W_OK | X_OK))
            r.warning("the folder " + prometheus + " ([Monitoring] PrometheusTextfileDir) cannot " +
                      "be written by user " + userName());
    }
}

// Write and search rights on the folder are what creating the index and lock files needs.
void reportDataFolder(Report& r, const Locations& locations, int device) {
    const std::string folder = folderOf(locations.dataFilePath(format("DEV_%03d.DAT", device)));
    if (!mayAccess(folder, W_OK | X_OK))
        r.warning("the folder " + folder + " cannot be written by user " + userName() +
                  ": the index and lock files would not be saved");
}

void reportCompletion(Report& r, const Loaded& loaded, const std::string& profilePath) {
    if (!loaded.completes) {
        r.line("Completion", "none needed: the profile has every key");
        return;
    }
    r.line("Completion", format("a start adds %zu missing keys with their defaults to the profile",
                                loaded.keysAdded));
    if (!mayAccess(folderOf(profilePath), W_OK | X_OK))
        r.warning("a start completes the profile, but user " + userName() +
                  " cannot write its folder " + folderOf(profilePath));
}

// Simulation wins over the driver mode.
std::string modeText(const Settings& s) {
    if (s.simulation != 0) return "simulation: nothing is sent to the router, no port is opened";
    if (s.driverMode == kExternal) return "external driver: no port is opened";
    return "router";
}

std::string knownWords() {
    std::string words;
    for (const ProtocolInfo& info : builtinProtocols())
        for (const std::string& word : info.words) words += (words.empty() ? "" : ", ") + word;
    return words;
}

// Reads the raw Protocol text (default "0", at most kProtocolChars characters), since a protocolId
// of 0 keeps no trace of what was written.
std::string protocolKey(const std::string& profilePath, int n) {
    return readProfileString(profilePath, format("Com_%d", n), "Protocol", "0", kProtocolChars);
}

// The protocol of a slot: its word, or an error naming what the profile says.
std::string protocolText(Report& r, const PortSlot& slot, int n, const std::string& profilePath) {
    // A nonzero protocolId means the loader recognised the word. Otherwise the raw key decides the
    // error: under three characters or NONE means no protocol, so the default "0" gives "names no
    // protocol".
    if (slot.protocolId != 0) return protocolWord(slot.protocolId);
    const std::string word = protocolKey(profilePath, n);
    if (word.size() < 3 || text::equalNoCase(word, "NONE"))
        r.error(format("Com_%d is in use (Speed %u) but names no protocol", n, slot.speed));
    else
        r.error(format("Com_%d: unknown protocol word '%s'; the words are %s", n,
                       shown(word).c_str(), knownWords().c_str()));
    return "no protocol";
}

std::string rangeText(Report& r, const PortSlot& slot, int n, int32_t destCount) {
    // Either bound at zero or below means the slot serves nothing.
    if (slot.minDest <= 0 || slot.maxDest <= 0) {
        r.warning(format("Com_%d serves no destination (MinDest and MaxDest are not set)", n));
        return "no destinations";
    }
    // The inverted and too-high cases only warn; the range is still shown as written, so MinDest 5
    // and MaxDest 3 print "destinations 5 to 3".
    if (slot.minDest > slot.maxDest)
        r.warning(format("Com_%d: MinDest %d is above MaxDest %d", n, slot.minDest, slot.maxDest));
    else if (slot.maxDest > destCount)
        r.warning(
            format("Com_%d: MaxDest %d is above the %d destinations", n, slot.maxDest, destCount));
    return format("destinations %d to %d", slot.minDest, slot.maxDest);
}

std::string tcpText(Report& r, const std::string& label, const PortTargetText& target) {
    const size_t colon = target.text.rfind(':');
    // The host starts after a four-character prefix and runs to the last colon, so an IPv6 host
    // keeps its inner colons. Its brackets are stripped next: "[::1]:4000" yields "::1".
    std::string host = target.text.substr(4, colon - 4);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only name resolution is tried, with a numeric port; no connection is made here.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int result =
        ::getaddrinfo(host.c_str(), target.text.substr(colon + 1).c_str(), &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    if (result != 0) {
        r.warning(label + ": " + target.text + ": " + ::gai_strerror(result));
        return "TCP, host not found";
    }
    return "TCP, connected by the driver";
}

std::string deviceText(Report& r, const std::string& label, const PortTargetText& target) {
    // A target the port description could not form is an error, not a warning.
    if (!target.error.empty()) {
        r.error(label + ": " + target.source + "=" + shown(target.text) + ": " + target.error);
        return "not usable";
    }
    if (target.kind == "tcp") return tcpText(r, label, target);
    struct stat st {};
    if (::stat(target.text.c_str(), &st) != 0) {
        r.warning(label + ": " + shown(target.text) + " does not exist (" + std::strerror(errno) +
                  "); the slot fails until it appears");
        return "missing";
    }
    // The path must be a character device and readable and writable by the effective user; errno
    // from the failed access check goes into the message.
    if (!S_ISCHR(st.st_mode)) {
        r.warning(label + ": " + shown(target.text) + " is not a serial device");
        return "not a serial device";
    }
    if (!mayAccess(target.text, R_OK | W_OK)) {
        r.warning(label + ": user " + userName() + " cannot open " + shown(target.text) + " (" +
                  std::strerror(errno) + ")");
        return "exists, cannot be opened by user " + userName();
    }
    return "exists, can be opened by user " + userName();
}

// (4, 4) gives "destination 4 is"; (4, 9) gives "destinations 4 to 9 are".
std::string rangeWords(int32_t first, int32_t last) {
    return first == last ? format("destination %d is", first)
                         : format("destinations %d to %d are", first, last);
}

// Routes to a destination go to the lowest slot whose range holds it.
bool servedBySlotInUse(const DeviceState& st, int32_t d) {
    // slotOfDest gives 0 when no slot's range holds the destination; a slot counts only when it
    // has a speed.
    const int s = st.slotOfDest(d);
    return s != 0 && st.slots[static_cast<size_t>(s)].speed != 0;
}

// The real destinations (those below FirstVirtual) that no slot in use serves:
// a route to one goes nowhere and its tally stays unknown.
void reportUnservedDestinations(Report& r, const DeviceState& st) {
    // With virtual routing, destinations from FirstVirtual on are left out, capped at destCount:
    // FirstVirtual 100 with 64 destinations gives 64, and FirstVirtual 33 gives 32.
    const int32_t lastReal =
        st.virtualRouting() ? std::min(st.settings.firstVirtual - 1, st.destCount) : st.destCount;
    for (int32_t d = 1; d <= lastReal; ++d) {
        if (servedBySlotInUse(st, d)) continue;
        // A run of unserved destinations is merged into one warning; after "destinations 5 to 9
        // are", d jumps to 9 and the loop goes on from 10.
        int32_t last = d;
        while (last < lastReal && !servedBySlotInUse(st, last + 1)) ++last;
        r.warning(rangeWords(d, last) +
                  " served by no port slot in use: routes to them go nowhere and their tallies "
                  "stay unknown");
        d = last;
    }
}

// A slot without Speed is not opened; what it names is still worth a word.
void reportUnusedSlot(Report& r, const PortSlot& slot, int n, const std::string& profilePath) {
    // A recognised protocol without a speed warns only when the slot also names destinations.
    if (slot.protocolId != 0) {
        if (slot.maxDest > 0)
            r.warning(format("Com_%d names %s but Speed is 0: the slot is not used", n,
                             protocolWord(slot.protocolId).c_str()));
        return;
    }
    // An unrecognised word warns, but the default "0", NONE and text under three characters stay
    // silent.
    const std::string word = protocolKey(profilePath, n);
    if (word.size() >= 3 && word != "0" && !text::equalNoCase(word, "NONE"))
        r.warning(format("Com_%d: unknown protocol word '%s' (the slot is not used)", n,
                         shown(word).c_str()));
}

void reportSlots(Report& r, const Loaded& loaded, const Locations& locations,
                 const std::string& profilePath) {
    const DeviceState& st = loaded.state;
    // Device checks and the unserved-destination warning apply only when a start would open ports.
    const bool opensPorts = st.settings.simulation == 0 && st.settings.driverMode == kInternal;
    int inUse = 0;
    for (int n = 1; n <= kPortSlots; ++n) {
        const PortSlot& slot = st.slots[n];
        // As the port opening decides: a slot with a speed is in use.
        if (slot.speed == 0) {
            // Slots are numbered from 1 to kPortSlots, matching the Com_n sections.
            reportUnusedSlot(r, slot, n, profilePath);
            continue;
        }
        ++inUse;
        // Held from here on, so the protocol, range, device and reach problems print under the
        // "Slot n" line they belong to.
        r.holdProblems();
        const std::string label = format("Com_%d", n);
        const PortTargetText target = describePortTarget(slot.comNumber, locations);
        std::string text = protocolText(r, slot, n, profilePath) + ", " +
                           rangeText(r, slot, n, st.destCount) +
                           format(", COM%d = %s (%s)", slot.comNumber, shown(target.text).c_str(),
                                  target.source.c_str());
        if (opensPorts) text += ": " + deviceText(r, label, target);
        const std::string beyond =
            beyondWireText(n, protocolWord(slot.protocolId), slot,
                           protocolTraits(slot.protocolId).reach, st.settings.options);
        // Reach is checked only for a recognised protocol.
        if (slot.protocolId != 0 && !beyond.empty()) r.warning(beyond);
        r.line(format("Slot %d", n), text);
    }
    if (inUse == 0 && opensPorts)
        r.warning("no port slot is in use (no Com_n section has a Speed)");
    // The unserved-destination scan needs sizes that the loader accepted.
    if (opensPorts && loaded.mayStart) reportUnservedDestinations(r, st);
}

// The number of single-letter edits from a to b, ignoring case.
size_t editDistance(std::string_view a, std::string_view b) {
    // A single-row Levenshtein table; diagonal keeps the previous row's value at j-1. "Sped"
    // against "Speed" gives 1, and "speed" against "Speed" gives 0.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key of the same section a misspelling most likely means; "".
std::string likelyMeant(const IniKey& key, const std::map<std::string, IniKey>& known) {
    // Only keys of the same section, at most two edits away, are offered; on a tie the first in
    // the map's order wins.
    constexpr size_t kFarthest = 2;
    std::string best;
    size_t bestDistance = kFarthest + 1;
    for (const auto& [name, k] : known) {
        if (!text::equalNoCase(k.section, key.section)) continue;
        const size_t distance = editDistance(key.key, k.key);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = k.key;
        }
    }
    return best;
}

// Keys that a start neither reads nor writes, named per section: a misspelt
// key is otherwise taken as missing and completed with its default.
void reportUnknownKeys(Report& r, const std::string& profileBytes,
                       const std::map<std::string, IniKey>& known) {
    // Sections are compared lower-cased. Keys of a section the driver never reads are gathered
    // into one warning per section; keys of a known section are checked one by one, with a
    // suggestion.
    std::set<std::string> knownSections;
    for (const auto& [name, k] : known) knownSections.insert(text::lower(k.section));
    std::map<std::string, std::vector<std::string>> unknownSections;
    for (const IniKey& k : IniDocument::fromText(profileBytes).keys()) {
        if (!knownSections.contains(text::lower(k.section))) {
            unknownSections[k.section].push_back(k.key);
            continue;
        }
        // A key that a start reads or writes, by its recorded name, raises no warning.
        if (known.contains(IniKeyRecorder::name(k.section, k.key))) continue;
        const std::string meant = likelyMeant(k, known);
        r.warning("[" + shown(k.section) + "] " + shown(k.key) + " is no key the driver knows" +
                  (meant.empty() ? "" : " (did you mean " + meant + "?)") + "; it is ignored");
    }
    for (const auto& [section, keys] : unknownSections) {
        std::string names;
        for (const std::string& key : keys) names += (names.empty() ? "" : ", ") + shown(key);
        // Keys that come before any section header have an empty section name.
        r.warning((section.empty() ? std::string("keys before any section are ignored: ")
                                   : "[" + shown(section) +
                                         "] is no section the driver reads; its keys are "
                                         "ignored: ") +
                  names);
    }
}

// The lowest port a user other than root may listen on.
int firstUnprivilegedPort() {
    // Uses the Linux sysctl file; when it is missing or does not parse, 1024 stands.
    int port = 1024;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (std::fscanf(f, "%d", &port) != 1) port = 1024;
        std::fclose(f);
    }
    return port;
}

// Whether an address of this machine: a socket can be bound to it (on a
// port the system picks, so that nothing already listening is disturbed).
std::string bindProblem(const web::ListenAddress& address) {
    // "*" stands for every address, which needs no test.
    if (address.host == "*") return "";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes a host name fail with "it is no IP address". Port "0" lets the system
    // choose a free port, and only the first address found is tried.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.host.c_str(), "0", &hints, &found) != 0 || found == nullptr)
        return "it is no IP address";
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    // errno here is that of the failed socket or bind call.
    const std::string problem = bound ? "" : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return problem;
}

// [Web] as the start will use it: where the page listens and its key. A page
// that would be off, or on which nobody could act, is a configuration error.
std::string webText(Report& r, const WebProfile& web, int device) {
    // An unparsable Listen value is an error and the page is "off".
    const std::optional<web::ListenAddress> address = web::parseListen(web.listen, device);
    if (!address) {
        r.error("[Web] Listen=" + shown(web.listen) +
                " is no PORT, HOST:PORT or [IPv6]:PORT (port 0 to 65535): the page would be off");
        return "off";
    }
    const std::string where = web::listenText(*address);
    // Port 0 skips the privilege test. When the privilege error is raised, the bind test is not
    // tried.
    if (address->port != 0 && address->port < firstUnprivilegedPort() && ::geteuid() != 0)
        r.error(
            format("[Web] Listen=%s: user %s may not listen on a port below %d: the page "
                   "would be off",
                   where.c_str(), userName().c_str(), firstUnprivilegedPort()));
    else if (const std::string problem = bindProblem(*address); !problem.empty())
        r.error("[Web] Listen=" + where + ": " + problem +
                " (no address of this machine): the page would be off");
    const web::KeyFileRead key = web::readKeyFile(web.keyFile);
    // Having no key and no KeyFile is only a warning when view-only access is allowed; otherwise a
    // missing key is an error.
    if (key.key.empty() && web.keyFile.empty() && web.openView) {
        r.warning(
            "[Web] has no KeyFile: the page shows the router, but nobody can route or "
            "lock from it");
        return "http://" + where + "/, view only";
    }
    if (key.key.empty()) {
        r.error("[Web] " + key.problem + " (as user " + userName() +
                "): nobody could route or lock from the page");
        return "http://" + where + "/, unusable";
    }
    // A key that was read but came with a problem still works, so that problem is only a warning.
    if (!key.problem.empty()) r.warning("[Web] " + key.problem + "; only the service user should");
    return "http://" + where + "/";
}

// What the loader would say at a start, naming the real profile. Protocol
// words are the slot report's: it knows which slots are used.
void reportFault(Report& r, LogLevel level, std::string line, const Loaded& loaded,
                 const std::string& profilePath) {
    // Unknown-protocol lines are left to the slot report, and levels ordered above kWarning are
    // dropped.
    if (line.rfind("Unknown protocol '", 0) == 0 || level > LogLevel::kWarning) return;
    // The search resumes past the inserted real path, so every occurrence of the scratch path is
    // replaced once, even if the real path contains it.
    for (size_t at = line.find(loaded.copyPath); at != std::string::npos;
         at = line.find(loaded.copyPath, at + profilePath.size()))
        line.replace(at, loaded.copyPath.size(), profilePath);
    if (level == LogLevel::kError)
        r.error(line);
    else
        r.warning(line);
}

// The loader's message names the file the way of another system; here the
// path and the key in plain words.
void reportMissingSize(Report& r, int32_t size, const char* key, const char* what,
                       const std::string& profilePath) {
    // -1 is the value the loader leaves when a size is missing.
    if (size != -1) return;
    r.error(
        format("%s does not set %s (the number of %s) in its [Database] section; a start "
               "stops until it does",
               profilePath.c_str(), key, what));
}

void reportLoaded(Report& r, const Loaded& loaded, const Locations& locations,
                  const std::string& profilePath) {
    const DeviceState& st = loaded.state;
    reportMissingSize(r, st.sourceCount, "DatabaseSize_0", "sources", profilePath);
    reportMissingSize(r, st.destCount, "DatabaseSize_1", "destinations", profilePath);
    // Box texts containing "has not been set" are dropped, since reportMissingSize has already
    // said this in plain words.
    for (const std::string& text : loaded.boxes.texts)
        if (text.find("has not been set") == std::string::npos) r.error(text);
    for (const auto& [level, line] : loaded.faults.lines)
        reportFault(r, level, line, loaded, profilePath);
    r.line("Device", format("%03d \"%s\"", st.deviceNumber, shown(st.deviceName).c_str()));
    // Sizes appear only when the loader would let a start go ahead.
    if (loaded.mayStart)
        r.line("Sizes", format("%d sources, %d destinations", st.sourceCount, st.destCount));
    r.line("Mode", modeText(st.settings));
    reportSlots(r, loaded, locations, profilePath);
    // Held, so the web problems print under the "Web page" line.
    if (loaded.web.present) {
        r.holdProblems();
        r.line("Web page", webText(r, loaded.web, st.deviceNumber));
    }
    // Runs last, once knownKeys holds the keys of both loader runs.
    reportUnknownKeys(r, loaded.profileBytes, loaded.knownKeys);
}

// [Web]'s certificate as the start takes it: both files readable by this
// user, the key GnuTLS's for the certificate, and readable by no other user.
void reportWebTls(Report& r, const Locations& locations, int device) {
    const WebProfile profile = readWebProfile(device, locations);
    // Reads the real installation's [Web], not the scratch copy; nothing is reported when neither
    // certificate file is set.
    if (profile.certificateFile.empty() && profile.certificateKeyFile.empty()) return;
    r.holdProblems();
    const web::TlsFilesRead tls =
        web::readTlsFiles(profile.certificateFile, profile.certificateKeyFile);
    if (!tls.problem.empty()) r.error("Web: " + tls.problem + "; the page would be off");
    struct stat info {};
    // The world-readable check runs whether or not the TLS files loaded; a key file that cannot be
    // examined is passed over silently.
    if (::stat(profile.certificateKeyFile.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
        r.warning("Web: the CertificateKeyFile " + shown(profile.certificateKeyFile) +
                  " may be read by every user");
    r.line("Web TLS", tls.problem.empty() ? "HTTPS with " + shown(profile.certificateFile)
                                          : std::string("unusable"));
}

}  // namespace

// File locations and the data folder are reported even when the profile is missing or unreadable;
// TLS is checked only once the profile has been read.
int runConfigCheck(int device, std::FILE* out, std::FILE* problems) {
    Report r(out, problems);
    const EnvLookup env = processEnvironment();
    const Locations locations = programLocations(env);
    const std::string profilePath = locations.profilePath(profileFileName(device));
    reportFiles(r, locations, env, device, profilePath);
    const FileRead profile = readRegularFile(profilePath);
    if (profile.status == FileRead::Status::kMissing) {
        r.error("the device profile " + profilePath +
                " does not exist (a start writes one with every default and stops, asking for "
                "the database sizes)");
    } else if (profile.status == FileRead::Status::kUnreadable) {
        r.error("the device profile " + profilePath + " cannot be read by user " + userName() +
                " (" + profile.error + ")");
    } else {
        Loaded loaded;
        // mkdtemp failing is the one way loadCopy fails.
        if (!loadCopy(loaded, profile.bytes, locations, device)) {
            r.error("no room for a scratch copy of the profile in $TMPDIR or /tmp");
        } else {
            reportLoaded(r, loaded, locations, profilePath);
            reportCompletion(r, loaded, profilePath);
        }
    }
    reportDataFolder(r, locations, device);
    if (profile.status == FileRead::Status::kRead) reportWebTls(r, locations, device);
    if (r.errors() > 0)
        std::fprintf(out, "vxr --check %d: %d error(s), %d warning(s)\n", device, r.errors(),
                     r.warnings());
    else
        std::fprintf(out, "vxr --check %d: OK, %d warning(s)\n", device, r.warnings());
    // The summary goes to out in either case; only errors, not warnings, change the exit status.
    return r.errors() > 0 ? kExitConfigError : 0;
}

}  // namespace kora
