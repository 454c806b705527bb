#include "tests/e2e/driver_rig.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace e2e {

// Fields are zero-padded to three digits, so dest 7 with source 110 gives "RR 005 007 110".
std::string revertiveText(int dest, int source) {
    char text[32];
    std::snprintf(text, sizeof text, "RR %03d %03d %03d", kDevice, dest, source);
    return text;
}

LineMatch revertiveOf(int dest, int source) {
    const std::string text = revertiveText(dest, source);
    // Any message number and flags may sit between the "REVERTIVE " prefix and the revertive text,
    // which must end the line.
    return [text](const std::string& line) {
        return line.rfind("REVERTIVE ", 0) == 0 && line.size() >= text.size() &&
               line.compare(line.size() - text.size(), text.size(), text) == 0;
    };
}

LineMatch revertiveFor(int dest) {
    char text[32];
    std::snprintf(text, sizeof text, "RR %03d %03d ", kDevice, dest);
    // The trailing space ends the destination field, so any source after it matches.
    return [part = std::string(text)](const std::string& line) {
        return line.rfind("REVERTIVE ", 0) == 0 && line.find(part) != std::string::npos;
    };
}

LineMatch stateReport(int mode) {
    return startsWith("STATE device=" + std::to_string(kDevice) + " mode=" + std::to_string(mode));
}

// Matches the text exactly, or the text plus a space and one more character. So "ROUTE 3 5" also
// matches "ROUTE 3 5 A". A source of 0 is left out, giving e.g. "POLL 3".
LineMatch routerEvent(const std::string& kind, int dest, int source) {
    std::string text = kind + " " + std::to_string(dest);
    if (source > 0) text += " " + std::to_string(source);
    return [text](const std::string& line) {
        return line == text || (line.size() == text.size() + 2 && line.rfind(text + " ", 0) == 0);
    };
}

std::string partnerTally(int dest, int source) {
    // Source in the high 16 bits: source 5, dest 3 gives l=327683.
    return "MSG 2742 w=" + std::to_string(kDevice) + " l=" + std::to_string(source << 16 | dest);
}

// Only the first section with that name is changed. An existing key is overwritten in place, a new
// key is appended, and a missing section is added at the end, so order is kept.
void setKey(Profile& profile, const std::string& section, const std::string& key,
            const std::string& value) {
    for (auto& [name, keys] : profile) {
        if (name != section) continue;
        for (auto& [k, v] : keys) {
            if (k == key) {
                v = value;
                return;
            }
        }
        keys.emplace_back(key, value);
        return;
    }
    profile.push_back({section, {{key, value}}});
}

Profile simulationProfile(const ProfileSection& extraVxr) {
    ProfileSection vxr{{"Name", "E2E Router"}, {"Simulation", "1"}, {"DebugMode", "0"}};
    // Extra keys are appended after the defaults rather than replacing them. Use setKey to change
    // a default.
    vxr.insert(vxr.end(), extraVxr.begin(), extraVxr.end());
    return {{"VXR", vxr}, {"Database", {{"DatabaseSize_0", "16"}, {"DatabaseSize_1", "16"}}}};
}

Profile routerProfile(const std::vector<PortSlot>& ports, const ProfileSection& extraVxr,
                      int sources, int dests) {
    ProfileSection vxr{{"Name", "E2E Router"},    {"Simulation", "0"},
                       {"DebugMode", "0"},        {"InitTallyDelay", "50"},
                       {"TallyDelay", "200"},     {"InhibitNetworkOnStart", "0"},
                       {"NetUpdateOnStart", "0"}, {"CommErrorLimit", "5"}};
    vxr.insert(vxr.end(), extraVxr.begin(), extraVxr.end());
    Profile profile{
        {"VXR", vxr},
        {"Database",
         {{"DatabaseSize_0", std::to_string(sources)}, {"DatabaseSize_1", std::to_string(dests)}}}};
    int slot = 1;
    // Sections are numbered Com_1, Com_2, ... in the order of ports, each at a fixed speed of
    // 38400.
    for (const PortSlot& port : ports) {
        profile.push_back({"Com_" + std::to_string(slot++),
                           {{"Port", std::to_string(port.port)},
                            {"MinDest", std::to_string(port.minDest)},
                            {"MaxDest", std::to_string(port.maxDest)},
                            {"Protocol", port.protocol},
                            {"Speed", "38400"}}});
    }
    return profile;
}

Process& DriverRig::startNexus(const std::vector<std::string>& extraArgs) {
    nexus_ = std::make_unique<Process>(KORA_NEXUS_PATH, extraArgs, install_.environment());
    EXPECT_TRUE(nexus_->waitForLine(startsWith("READY window="))) << "kora-nexus did not start";
    return *nexus_;
}

// The only argument is device number 5. Unlike the other starters, this one waits for nothing.
Process& DriverRig::startDriver() {
    driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"},
                                        install_.environment());
    return *driver_;
}

Process& DriverRig::startDriverWithPort1(const std::string& portName) {
    const std::string machineFile = install_.dir() + "/kora_config.ini";
    // The machine file is written before launch, so the driver finds COM1 there when it starts.
    std::ofstream(machineFile) << "[Ports]\nCOM1=" << portName << "\n";
    std::vector<std::string> env = install_.environment();
    env.push_back("KC_COMDIR");
    env.push_back("KC_CONFIG_FILE=" + machineFile);
    driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"}, env);
    EXPECT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")))
        << "the driver did not register";
    return *driver_;
}

Process& DriverRig::startRegisteredDriver() {
    Process& driver = startDriver();
    EXPECT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")))
        << "the driver did not register";
    return driver;
}

Process& DriverRig::startRouter(const std::string& protocol,
                                const std::vector<std::string>& extraArgs, int port) {
    // The simulator is linked to the installation's COM port for the given slot number, 1 by
    // default.
    std::vector<std::string> args{"--protocol", protocol, "--link", install_.comPort(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    router_ = std::make_unique<Process>(KORA_ROUTERSIM_PATH, args, install_.environment());
    EXPECT_TRUE(router_->waitForLine(startsWith("READY "))) << "kora-routersim did not start";
    return *router_;
}

Process& DriverRig::startPartner(const std::string& role) {
    partner_ = std::make_unique<Process>(
        KORA_PARTNER_PATH, std::vector<std::string>{"--device", "5", "--role", role, "--stay"},
        install_.environment());
    EXPECT_TRUE(partner_->waitForLine(startsWith("READY window="))) << "kora-partner did not start";
    return *partner_;
}

std::map<int, int> talliesOf(int source, const std::map<int, int>& changes) {
    std::map<int, int> tallies;
    // A fixed 16 destinations: talliesOf(3, {{5, 7}}) puts every destination on 3 except 5, which
    // is on 7.
    for (int dest = 1; dest <= 16; ++dest) tallies[dest] = source;
    for (const auto& [dest, changed] : changes) tallies[dest] = changed;
    return tallies;
}

std::map<int, int> DriverRig::polledTallies(int last) {
    // Skipping lines already seen keeps earlier revertives from being counted as replies to this
    // poll.
    nexus_->skipSeenLines();
    nexus_->writeLine("RP 5 1 " + std::to_string(last) + " 9");
    std::map<int, int> tallies;
    // One reply line is awaited per destination. The first timeout ends the loop, so the map can
    // be shorter than last.
    for (int dest = 1; dest <= last; ++dest) {
        auto line = nexus_->waitForLine(startsWith("REVERTIVE 2187 flags=0x0009 RR 005 "));
        if (!line) break;
        int device = 0, d = 0, s = 0;
        // Parsing starts at "RR ", so the message number and flags before it do not matter.
        if (std::sscanf(line->c_str() + line->find("RR "), "RR %d %d %d", &device, &d, &s) == 3)
            tallies[d] = s;
    }
    return tallies;
}

void DriverRig::stopDriver() {
    driver_->signal(SIGTERM);
    EXPECT_EQ(driver_->waitExit(), 0) << "the driver did not end cleanly on SIGTERM";
}

namespace {

// Prints at most the last most lines, with a header giving how many are shown out of the total.
void printTail(const char* what, const std::vector<std::string>& lines, size_t most = 40) {
    if (lines.empty()) return;
    std::fprintf(stderr, "--- %s, last %zu of %zu lines\n", what, std::min(most, lines.size()),
                 lines.size());
    for (size_t i = lines.size() > most ? lines.size() - most : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "    %s\n", lines[i].c_str());
}

}  // namespace

void DriverRig::TearDown() {
    // Output is printed only for failed tests. Router standard error and partner output are capped
    // at 10 and 20 lines, the rest at 40.
    if (!HasFailure()) return;
    if (driver_) printTail("driver, standard error", driver_->errorLines());
    if (nexus_) printTail("NEXUS stand-in, standard output", nexus_->outputLines());
    if (router_) printTail("router simulator, standard output", router_->outputLines());
    if (router_) printTail("router simulator, standard error", router_->errorLines(), 10);
    if (partner_) printTail("partner, standard output", partner_->outputLines(), 20);
}

}  // namespace e2e
