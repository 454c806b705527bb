// kora-nexus: stands in for NEXUS, the control system's local interface
// program, on the desktop message bus; for the driver's tests and for trying
// a driver by hand.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/vxr/version.h"
#include "common/format.h"
#include "platform/bus_files.h"
#include "tools/kora-nexus/nexus.h"
#include "tools/kora-nexus/nexus_options.h"
#include "tools/kora-nexus/peer_io.h"

namespace {

// The name put before every error line this program prints.
constexpr const char* kProgram = "kora-nexus";

// An empty path means no names file and succeeds with an empty table. A file that cannot be opened
// stops the program, while lines that fail to parse are only reported.
bool loadNames(const std::string& path, kora::nexus::NameTable& names) {
    if (path.empty()) return true;
    std::vector<std::string> problems;
    if (!names.load(path, &problems)) {
        kora::tools::emitError(kProgram, "cannot read the names file " + path);
        return false;
    }
    for (auto& problem : problems) kora::tools::emitError(kProgram, problem);
    return true;
}

// Removes the depot file when it still names our window (another NEXUS may
// have taken over the desktop meanwhile).
void withdrawDepotFile(const std::string& desktop, kora::Hwnd window) {
    // Writing 0 clears the entry; the comparison first keeps a newer instance's window from being
    // erased.
    if (kora::bus::nexusHwnd(desktop) == window) kora::bus::writeNexusHwnd(desktop, 0);
}

// The view for a person at the prompt, when an option asks for one.
std::unique_ptr<kora::nexus::PromptView> promptView(const kora::nexus::Options& options) {
    // Returns null when no prompt option is set, so the Nexus prints one plain line per event.
    if (!options.sumUp && !options.explain && options.bannerFile.empty() &&
        options.driverLog.empty())
        return nullptr;
    // The banner starts empty and is filled from the banner file below.
    kora::nexus::PromptSettings settings{options.sumUp, options.explain, "", options.driverLog};
    if (!options.bannerFile.empty()) {
        // A banner file that cannot be read gives an empty banner, not an error.
        std::ifstream in(options.bannerFile);
        std::ostringstream text;
        text << in.rdbuf();
        settings.banner = text.str();
        // Trailing newlines are dropped, e.g. "Welcome\n\n" becomes "Welcome".
        while (!settings.banner.empty() && settings.banner.back() == '\n')
            settings.banner.pop_back();
    }
    return std::make_unique<kora::nexus::PromptView>(settings, kora::nexus::steadyMs());
}

}  // namespace

int main(int argc, char** argv) {
    // Version output ends the program before the options are parsed.
    if (kora::printVersionIfAsked(kProgram, argc, argv)) return 0;
    kora::nexus::Options options;
    std::string error;
    const bool parsed = kora::nexus::parseOptions(argc, argv, options, error);
    // A returned code (a parse error or help) ends the program; no code means go on.
    if (auto code = kora::tools::exitForOptions(kProgram, parsed, options.help, error,
                                                kora::nexus::usageText()))
        return *code;
    kora::nexus::NameTable names;
    if (!loadNames(options.namesFile, names)) return 1;

    kora::tools::blockEndingSignals();
    kora::bus::Bus bus(options.desktop);
    const std::unique_ptr<kora::nexus::PromptView> view = promptView(options);
    kora::nexus::Nexus nexus(bus, {options.workstation, options.registerAnswer}, std::move(names),
                             view.get());
    // The window is opened only when the bus is usable; either failure gives 0 and the same error.
    kora::Hwnd window = bus.ok() ? nexus.open() : 0;
    if (window == 0) {
        kora::tools::emitError(kProgram, "cannot open a window on the desktop " + bus.desktop());
        return 1;
    }
    // The window number is recorded in the desktop's nexus.hwnd; if that fails the program stops.
    if (!kora::bus::writeNexusHwnd(bus.desktop(), window)) {
        kora::tools::emitError(kProgram, "cannot write nexus.hwnd in " + bus.desktop());
        return 1;
    }
    // READY comes only after the window exists and is recorded; the window is printed as eight hex
    // digits.
    kora::tools::emitLine(
        kora::format("READY window=%08x desktop=%s", window, bus.desktop().c_str()));
    kora::tools::TickHandler tick;
    // Without a view the tick handler stays empty; with one it is given the current steady time.
    if (view) tick = [&view] { view->tick(kora::nexus::steadyMs()); };
    // Each input line goes to handleLine, whose false for "quit" ends the loop; options.stay is
    // passed to the loop as well.
    kora::tools::runPeerLoop(
        bus, kProgram, [&nexus](std::string_view line) { return nexus.handleLine(line); },
        options.stay, tick);
    // After the loop the depot entry is cleared, but only if it still names this window.
    withdrawDepotFile(bus.desktop(), window);
    return 0;
}
