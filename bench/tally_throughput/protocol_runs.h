// --protocol of bench_tally_throughput: the router simulator floods one slot
// of a protocol (`flood <n>`: n unsolicited tally messages, destinations in
// turn, each one a change) on a pty linked at $KC_COMDIR/com1; the driver
// must turn every one into a revertive. A PROBEL driver runs beside each
// through the same road, the two flooded in turn, and the protocol's CPU per
// tally is set against PROBEL's.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/route_latency/router_links.h"
#include "bench/support/bench_support.h"
#include "common/ascii.h"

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
    if (name == "adrienne" || name == "sony" || name == "btsascii" || name == "pesa" ||
        name == "cox" || name == "simple")
        c.notApplicable = "reports only when polled";
    return c;
}

inline std::string profileWord(const std::string& name) {
    return kora::asciiUpper(name);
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

// A driver with one slot of the protocol and the simulator on its line.
class ProtocolRun {
  public:
    static constexpr int kDevice = 7;

    explicit ProtocolRun(const ProtocolCase& c) : case_(c) {
        ws_.writeProfile(kDevice, protocolProfile(c));
        std::fflush(stdout);  // the simulator's child would print it again
        sim_ = std::make_unique<RouterSim>(
            ROUTERSIM_PROGRAM,
            std::vector<std::string>{"--protocol", c.name, "--dests", std::to_string(c.dests),
                                     "--sources", std::to_string(c.sources), "--link",
                                     ws_.comDir() + "/com1"},
            ws_.path() + "/routersim.log");
        nexus_ = std::make_unique<BenchNexus>(ws_.desktop());
    }
    ProtocolRun(const ProtocolRun&) = delete;
    ProtocolRun& operator=(const ProtocolRun&) = delete;

    // Starts the driver and lets the start settle (an initial tally pass is not counted).
    bool start(const std::string& vxr) {
        if (sim_->ready().rfind("READY ", 0) != 0) {
            std::fprintf(stderr, "%s: the router simulator did not start\n", case_.name.c_str());
            return false;
        }
        pid_ = startDriver(vxr, kDevice, ws_.driverLog());
        if (!nexus_->runUntil([&] { return nexus_->registered(); }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "%s: the driver did not register; see %s\n", case_.name.c_str(),
                         ws_.driverLog().c_str());
            return false;
        }
        nexus_->runUntil([] { return false; }, std::chrono::milliseconds(500));
        return true;
    }

    // Floods `count` tallies and waits for the revertives (until two
    // seconds pass without one).
    ProtocolResult flood(long count) {
        ProtocolResult res;
        const long before = nexus_->revertives();
        const long long cpu0 = cpuNanos(pid_);
        const auto t0 = Clock::now();
        auto lastProgress = t0;
        long lastCount = 0;
        sim_->control("flood " + std::to_string(count));
        for (;;) {
            nexus_->bus().runOnce(10);
            const long got = nexus_->revertives() - before;
            if (got >= count) break;
            if (got != lastCount) {
                lastCount = got;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > std::chrono::seconds(2)) {
                break;
            }
        }
        res.revertives = nexus_->revertives() - before;
        const auto t1 = res.revertives >= count ? Clock::now() : lastProgress;
        res.cpuNs = cpuNanos(pid_) - cpu0;
        res.seconds = std::chrono::duration<double>(t1 - t0).count();
        res.sent = count;
        res.ran = true;
        return res;
    }

    void stop() {
        if (pid_ > 0) stopDriver(*nexus_, pid_);
        pid_ = 0;
    }
    ~ProtocolRun() { stop(); }

  private:
    ProtocolCase case_;
    Workspace ws_;
    std::unique_ptr<RouterSim> sim_;
    std::unique_ptr<BenchNexus> nexus_;
    pid_t pid_ = 0;
};

inline void addFlood(ProtocolResult& total, const ProtocolResult& block) {
    total.sent += block.sent;
    total.revertives += block.revertives;
    total.seconds += block.seconds;
    total.cpuNs += block.cpuNs;
    total.ran = block.ran;
}

// Each protocol asked for runs beside a PROBEL driver; the two are flooded
// in turn, block by block, and the protocol's CPU per tally is set against
// PROBEL's as the median of the ratios of each round. One line each.
// True when every flooded tally came back.
inline bool compareProtocols(const std::string& vxr, const std::vector<std::string>& words,
                             long count, int blocks = 5) {
    std::printf(
        "protocols through kora-routersim --flood on a pty, one slot each, beside "
        "PROBEL, %d blocks of %ld\n",
        blocks, count / blocks);
    std::printf("%-12s %6s %12s %8s %16s %16s %s\n", "protocol", "dests", "tallies/s", "lost",
                "CPU us/tally", "PROBEL us/tally", "/ PROBEL (median of blocks)");
    bool allKept = true;
    for (const auto& word : words) {
        const ProtocolCase c = protocolCase(word);
        if (c.name == "probel") continue;
        if (c.notApplicable) {
            std::printf("%-12s not applicable: %s\n", profileWord(c.name).c_str(), c.notApplicable);
            continue;
        }
        ProtocolRun probelRun(protocolCase("probel"));
        if (!probelRun.start(vxr)) return false;
        ProtocolRun run(c);
        if (!run.start(vxr)) return false;
        ProtocolResult total, probel;
        std::vector<double> ratios;
        for (int b = 0; b < blocks; ++b) {
            const ProtocolResult p = probelRun.flood(count / blocks);
            const ProtocolResult r = run.flood(count / blocks);
            addFlood(probel, p);
            addFlood(total, r);
            allKept &= r.revertives == r.sent && p.revertives == p.sent;
            if (p.usPerTally() > 0) ratios.push_back(r.usPerTally() / p.usPerTally());
        }
        const double ratio = percentile(ratios, 50);
        // BTSESSWITCH and SIMOSGPI have the tighter target.
        const double target = c.name == "btsesswitch" || c.name == "simosgpi" ? 1.10 : 1.20;
        std::printf("%-12s %6d %12.0f %8ld %16.2f %16.2f %8.2f (target <= %.2f: %s)\n",
                    profileWord(c.name).c_str(), c.dests,
                    total.seconds > 0 ? static_cast<double>(total.revertives) / total.seconds : 0,
                    total.sent - total.revertives, total.usPerTally(), probel.usPerTally(), ratio,
                    target, ratio <= target ? "met" : "MISSED");
    }
    return allKept;
}

}  // namespace bench
