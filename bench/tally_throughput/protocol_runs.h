// --protocol of bench_tally_throughput: the router simulator floods one slot
// of a protocol (`flood <n>`: n unsolicited tally messages, destinations in
// turn, each one a change) on a pty linked at $KC_COMDIR/com1; the driver
// must turn every one into a revertive. PROBEL runs first through the same
// road, and the others' CPU per tally is set against it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/route_latency/router_links.h"
#include "bench/support/bench_support.h"

namespace bench {

struct ProtocolCase {
    std::string name;  // the simulator's name, lower case
    int dests = 16;
    int sources = 16;
    const char* notApplicable = nullptr;  // why a flood means nothing here
};

// The table sizes the wire carries, and the routers that never send a tally
// by themselves: the simulator's flood for those is a run of poll answers,
// which no such router sends unasked.
inline ProtocolCase protocolCase(const std::string& word) {
    std::string name = word;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ProtocolCase c{name};
    if (name == "probel" || name == "network" || name == "simple") c.dests = 128;
    if (name == "adrienne") c.dests = 1;
    if (name == "simosrtr") c.dests = 10;
    if (name == "simosgpi") c.dests = 9, c.sources = 2;
    if (name == "cox" || name == "simple")
        c.notApplicable = "reports only when polled (the driver reads the answers itself)";
    if (name == "adrienne" || name == "sony" || name == "btsascii" || name == "pesa")
        c.notApplicable = "reports only when polled";
    return c;
}

inline std::string profileWord(const std::string& name) {
    std::string word = name;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return word;
}

// One slot of the protocol on COM 1, polls held off.
inline std::vector<std::string> protocolProfile(const ProtocolCase& c) {
    return {"[VXR]",
            "Name=Bench " + profileWord(c.name),
            "Simulation=0",
            "DebugMode=0",
            "RevertiveDelay=0",
            "InhibitNetworkOnStart=0",
            "NetUpdateOnStart=0",
            "TallyDelay=3600000",
            "InitTallyDelay=3600000",
            "[Database]",
            "DatabaseSize_0=" + std::to_string(c.sources),
            "DatabaseSize_1=" + std::to_string(c.dests),
            "[Com_1]",
            "Port=1",
            "MinDest=1",
            "MaxDest=" + std::to_string(c.dests),
            "Protocol=" + profileWord(c.name),
            "Speed=115200"};
}

struct ProtocolResult {
    long sent = 0, revertives = 0;
    double seconds = 0;
    long long cpuNs = 0;
    bool ran = false;
    double usPerTally() const {
        return revertives > 0 ? static_cast<double>(cpuNs) / 1000 / static_cast<double>(revertives)
                              : 0;
    }
};

// Starts simulator and driver, lets the start settle, floods `count`
// tallies and waits for the revertives (until two seconds pass without one).
inline ProtocolResult floodProtocol(const std::string& vxr, const ProtocolCase& c, long count) {
    constexpr int kDevice = 7;
    ProtocolResult res;
    std::fflush(stdout);  // the simulator's child would print it again
    Workspace ws;
    ws.writeProfile(kDevice, protocolProfile(c));
    RouterSim sim(ROUTERSIM_PROGRAM,
                  {"--protocol", c.name, "--dests", std::to_string(c.dests), "--sources",
                   std::to_string(c.sources), "--link", ws.comDir() + "/com1"},
                  ws.path() + "/routersim.log");
    if (sim.ready().rfind("READY ", 0) != 0) {
        std::fprintf(stderr, "%s: the router simulator did not start\n", c.name.c_str());
        return res;
    }
    BenchNexus nexus(ws.desktop());
    const pid_t pid = startDriver(vxr, kDevice, ws.driverLog());
    if (!nexus.runUntil([&] { return nexus.registered(); }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "%s: the driver did not register; see %s\n", c.name.c_str(),
                     ws.driverLog().c_str());
        stopDriver(nexus, pid);
        return res;
    }
    // Whatever the start brings (an initial tally pass) is not counted.
    nexus.runUntil([] { return false; }, std::chrono::milliseconds(500));
    const long before = nexus.revertives();
    const long long cpu0 = cpuNanos(pid);
    const auto t0 = Clock::now();
    auto lastProgress = t0;
    long lastCount = 0;
    sim.control("flood " + std::to_string(count));
    for (;;) {
        nexus.bus().runOnce(10);
        const long got = nexus.revertives() - before;
        if (got >= count) break;
        if (got != lastCount) {
            lastCount = got;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > std::chrono::seconds(2)) {
            break;
        }
    }
    res.revertives = nexus.revertives() - before;
    const auto t1 = res.revertives >= count ? Clock::now() : lastProgress;
    res.cpuNs = cpuNanos(pid) - cpu0;
    res.seconds = std::chrono::duration<double>(t1 - t0).count();
    res.sent = count;
    res.ran = true;
    stopDriver(nexus, pid);
    return res;
}

// Runs PROBEL first, then each protocol asked for, and prints one line each.
// True when every flooded tally came back.
inline bool compareProtocols(const std::string& vxr, const std::vector<std::string>& words,
                             long count) {
    std::printf("protocols through kora-routersim --flood %ld on a pty, one slot each\n", count);
    std::printf("%-12s %6s %12s %8s %16s %14s\n", "protocol", "dests", "tallies/s", "lost",
                "CPU us/tally", "/ PROBEL");
    const ProtocolResult probel = floodProtocol(vxr, protocolCase("probel"), count);
    bool allKept = true;
    auto print = [&](const ProtocolCase& c, const ProtocolResult& r) {
        const double ratio = probel.usPerTally() > 0 ? r.usPerTally() / probel.usPerTally() : 0;
        std::printf("%-12s %6d %12.0f %8ld %16.2f %8.2f (target <= 1.20: %s)\n",
                    profileWord(c.name).c_str(), c.dests,
                    r.seconds > 0 ? static_cast<double>(r.revertives) / r.seconds : 0,
                    r.sent - r.revertives, r.usPerTally(), ratio, ratio <= 1.2 ? "met" : "MISSED");
        allKept &= r.ran && r.revertives == r.sent;
    };
    print(protocolCase("probel"), probel);
    for (const auto& word : words) {
        const ProtocolCase c = protocolCase(word);
        if (c.name == "probel") continue;
        if (c.notApplicable) {
            std::printf("%-12s not applicable: %s\n", profileWord(c.name).c_str(), c.notApplicable);
            continue;
        }
        print(c, floodProtocol(vxr, c, count));
    }
    return allKept;
}

}  // namespace bench
