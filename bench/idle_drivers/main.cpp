// bench_idle_drivers: many drivers with nothing to do. Each drives one PROBEL
// router (the router simulator on a pty) polled every --poll-ms, and all are
// registered with the NEXUS window this benchmark plays; no route, no tally
// change. Prints the CPU the drivers use together, as a share of one core,
// block by block (median of the blocks).
//
// With --vxr given twice (a tree before and after a change), both sets of
// drivers run at once and are measured over the same blocks, so that both
// see the same load.
//
//   bench_idle_drivers [--drivers N (64)] [--poll-ms MS (500)] [--seconds S (10)]
//       [--blocks K (5)] [--settle S (5)] [--vxr PATH]...
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/route_latency/router_links.h"
#include "bench/support/bench_support.h"

namespace {

using bench::BenchNexus;
using bench::Clock;

struct Options {
    int drivers = 64;
    int pollMs = 500;
    double seconds = 10;
    int blocks = 5;
    double settle = 5;
    std::vector<std::string> programs;
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--drivers")
            o.drivers = std::atoi(value.c_str());
        else if (arg == "--poll-ms")
            o.pollMs = std::atoi(value.c_str());
        else if (arg == "--seconds")
            o.seconds = std::atof(value.c_str());
        else if (arg == "--blocks")
            o.blocks = std::atoi(value.c_str());
        else if (arg == "--settle")
            o.settle = std::atof(value.c_str());
        else if (arg == "--vxr")
            o.programs.push_back(value);
        else
            return false;
    }
    if (argc % 2 == 0) return false;
    if (o.programs.empty()) o.programs.push_back(VXR_PROGRAM);
    return o.drivers > 0 && o.drivers <= 400 && o.pollMs > 0 && o.seconds > 0 && o.blocks > 0;
}

// One PROBEL slot of 16 destinations on COM <device>, polled every pollMs.
std::vector<std::string> idleProfile(int device, int pollMs) {
    return {"[VXR]",
            "Name=Idle " + std::to_string(device),
            "Simulation=0",
            "DebugMode=0",
            "RevertiveDelay=0",
            "InhibitNetworkOnStart=0",
            "NetUpdateOnStart=0",
            "TallyDelay=" + std::to_string(pollMs),
            "InitTallyDelay=" + std::to_string(pollMs),
            "[Database]",
            "DatabaseSize_0=16",
            "DatabaseSize_1=16",
            "[Com_1]",
            "Port=" + std::to_string(device),
            "MinDest=1",
            "MaxDest=16",
            "Protocol=PROBEL",
            "Speed=115200"};
}

struct Group {
    std::string program;
    std::vector<pid_t> pids;
    long long cpuNs() const {
        long long total = 0;
        for (pid_t pid : pids) total += bench::cpuNanos(pid);
        return total;
    }
};

double median(std::vector<double> v) {
    return bench::percentile(v, 50);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_idle_drivers [--drivers N] [--poll-ms MS] [--seconds S] "
                     "[--blocks K] [--settle S] [--vxr PATH]...\n");
        return 2;
    }
    bench::Workspace ws;
    BenchNexus nexus(ws.desktop());
    std::vector<std::unique_ptr<bench::RouterSim>> routers;
    std::vector<Group> groups;
    int device = 0;
    for (const std::string& program : o.programs) {
        Group group{program, {}};
        for (int k = 0; k < o.drivers; ++k) {
            ++device;
            ws.writeProfile(device, idleProfile(device, o.pollMs));
            std::fflush(stdout);
            routers.push_back(std::make_unique<bench::RouterSim>(
                ROUTERSIM_PROGRAM,
                std::vector<std::string>{"--protocol", "probel", "--dests", "16", "--sources", "16",
                                         "--link", ws.comDir() + "/com" + std::to_string(device)},
                ws.path() + "/routersim" + std::to_string(device) + ".log"));
            group.pids.push_back(bench::startDriver(
                program, device, ws.path() + "/vxr" + std::to_string(device) + ".log"));
            // Each start is answered before the next: the search for NEXUS waits for it.
            nexus.runUntil([] { return false; }, std::chrono::milliseconds(20));
        }
        groups.push_back(std::move(group));
    }
    nexus.runUntil([] { return false; },
                   std::chrono::milliseconds(static_cast<long>(o.settle * 1000)));
    std::printf("%d drivers per program, PROBEL polled every %d ms, %d blocks of %.0f s; load %s\n",
                o.drivers, o.pollMs, o.blocks, o.seconds, bench::loadAverage().c_str());
    std::vector<std::vector<double>> shares(groups.size());
    for (int b = 0; b < o.blocks; ++b) {
        std::vector<long long> before;
        for (const Group& g : groups) before.push_back(g.cpuNs());
        const auto t0 = Clock::now();
        nexus.runUntil([] { return false; },
                       std::chrono::milliseconds(static_cast<long>(o.seconds * 1000)));
        const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        std::printf("BLOCK %d", b + 1);
        for (size_t g = 0; g < groups.size(); ++g) {
            const double share =
                100.0 * static_cast<double>(groups[g].cpuNs() - before[g]) / wallNs;
            shares[g].push_back(share);
            std::printf("  %s %.2f %%", groups[g].program.c_str(), share);
        }
        std::printf("  load %s\n", bench::loadAverage().c_str());
        std::fflush(stdout);
    }
    for (size_t g = 0; g < groups.size(); ++g)
        std::printf(
            "%s: %d idle drivers use %.2f %% of a core (median of %d blocks), %.3f %% each\n",
            groups[g].program.c_str(), o.drivers, median(shares[g]), o.blocks,
            median(shares[g]) / o.drivers);
    for (Group& g : groups)
        for (pid_t pid : g.pids) ::kill(pid, SIGTERM);
    for (Group& g : groups)
        for (pid_t pid : g.pids) bench::stopDriver(nexus, pid);
    return 0;
}
