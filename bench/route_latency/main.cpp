// bench_route_latency: the driver in simulation, the benchmark as NEXUS on
// the desktop bus. Measures
//   - the start: fork/exec of vxr to its registration (2193) and to the
//     revertive of the first route, and the driver's resident memory then;
//   - the route: sending a route command (2189) to its revertive (2187)
//     arriving back, each route changing the tally; the same against the
//     floor program (bench_floor_route: a socket text, its reply, one send
//     back; no Qt, nothing of the driver), in alternating blocks so that both
//     see the same load, and the ratio of the medians.
//
//   bench_route_latency [--routes N (5000)] [--starts K (5)] [--vxr PATH]
//       [--wrap "strace -f -r -o /tmp/start.txt"]   (runs the driver under it)
//       [--floor PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"

namespace {

using bench::BenchNexus;
using bench::Clock;
using bench::micros;

constexpr int kDevice = 5;
constexpr int kDests = 16;
constexpr int kWarmUpRoutes = 500;
constexpr int kBlocks = 10;  // driver and floor take turns this many times
constexpr auto kAnswerLimit = std::chrono::milliseconds(2000);

struct Options {
    int routes = 5000;
    int starts = 5;
    std::string vxr = VXR_PROGRAM;
    std::string floor = FLOOR_PROGRAM;
    std::vector<std::string> wrap;
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--routes" && hasValue)
            o.routes = std::atoi(argv[++i]);
        else if (arg == "--starts" && hasValue)
            o.starts = std::atoi(argv[++i]);
        else if (arg == "--vxr" && hasValue)
            o.vxr = argv[++i];
        else if (arg == "--floor" && hasValue)
            o.floor = argv[++i];
        else if (arg == "--wrap" && hasValue)
            o.wrap = bench::splitWords(argv[++i]);
        else
            return false;
    }
    return o.routes > 0 && o.starts > 0;
}

struct StartFigures {
    double registeredMs = 0;
    double firstAnsweredMs = 0;
    long rssKb = 0;
};

// Which source each destination shows, from the revertives; 0 = not seen yet.
struct Tallies {
    int source[kDests + 1] = {};
    int lastDest = 0;
    Clock::time_point lastAt{};
    long seen = 0;
};

std::string routeText(int source, int dest) {
    char text[64];
    std::snprintf(text, sizeof text, "RC %d %d %d ',---' 1", kDevice, source, dest);
    return text;
}

// Sends one route that changes the destination's tally and waits for its
// revertive. The time from the send to the revertive's arrival, or -1.
double routeOnce(BenchNexus& nexus, Tallies& tallies, int dest) {
    const int source = tallies.source[dest] == 1 ? 2 : 1;
    const long before = tallies.seen;
    const auto sent = Clock::now();
    nexus.sendCommand(routeText(source, dest));
    const bool answered = nexus.runUntil(
        [&] { return tallies.seen > before && tallies.lastDest == dest; }, kAnswerLimit);
    return answered ? micros(tallies.lastAt - sent) : -1;
}

bool startOnce(const Options& o, const bench::Workspace& ws, BenchNexus& nexus, Tallies& tallies,
               pid_t& pid, StartFigures& f) {
    const auto started = Clock::now();
    pid = bench::startDriver(o.vxr, kDevice, ws.driverLog(), o.wrap);
    if (!nexus.runUntil([&] { return nexus.registered(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the driver did not register; see %s\n", ws.driverLog().c_str());
        return false;
    }
    f.registeredMs = micros(nexus.registeredAt() - started) / 1000;
    const double routeUs = routeOnce(nexus, tallies, 1);
    if (routeUs < 0) {
        std::fprintf(stderr, "the first route got no revertive\n");
        return false;
    }
    f.firstAnsweredMs = micros(tallies.lastAt - started) / 1000;
    f.rssKb = bench::procStatusKb(pid, "VmRSS");
    return true;
}

void writeProfile(const bench::Workspace& ws) {
    ws.writeProfile(kDevice, {"[VXR]", "Name=Bench Router", "Simulation=1", "DebugMode=0",
                              "[Database]", "DatabaseSize_0=16", "DatabaseSize_1=16", "[Com_1]",
                              "Port=1", "MinDest=1", "MaxDest=16", "Protocol=TVHRCP"});
}

double median(std::vector<double> v) {
    return bench::percentile(v, 50);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(
            stderr,
            "usage: %s [--routes N] [--starts K] [--vxr PATH] [--wrap CMD] [--floor PATH]\n",
            argv[0]);
        return 2;
    }
    const std::string loadBefore = bench::loadAverage();
    bench::Workspace ws;
    writeProfile(ws);
    std::unique_ptr<BenchNexus> nexus;
    Tallies tallies;
    auto attach = [&tallies](BenchNexus& n) {
        n.onRevertive = [&tallies](const BenchNexus::Revertive& r, Clock::time_point at) {
            if (r.dest >= 1 && r.dest <= kDests) tallies.source[r.dest] = r.source;
            tallies.lastDest = r.dest;
            tallies.lastAt = at;
            ++tallies.seen;
        };
    };

    // Each start gets a fresh NEXUS window, as after a NEXUS restart.
    std::vector<double> registered, firstAnswered, rss;
    pid_t pid = 0;
    for (int i = 0; i < o.starts; ++i) {
        nexus.reset();  // its window goes before the new one is made
        nexus = std::make_unique<BenchNexus>(ws.desktop());
        attach(*nexus);
        StartFigures f;
        if (!startOnce(o, ws, *nexus, tallies, pid, f)) return 1;
        registered.push_back(f.registeredMs);
        firstAnswered.push_back(f.firstAnsweredMs);
        rss.push_back(static_cast<double>(f.rssKb));
        if (i + 1 < o.starts) bench::stopDriver(*nexus, pid);
    }

    // The floor gets a NEXUS window of its own; the handle file stays the driver's.
    BenchNexus floorNexus(ws.desktop());
    kora::bus::writeNexusHwnd(ws.desktop(), nexus->window());
    Tallies floorTallies;
    floorNexus.onRevertive = [&floorTallies](const BenchNexus::Revertive& r, Clock::time_point at) {
        if (r.dest >= 1 && r.dest <= kDests) floorTallies.source[r.dest] = r.source;
        floorTallies.lastDest = r.dest;
        floorTallies.lastAt = at;
        ++floorTallies.seen;
    };
    char floorNexusText[16];
    std::snprintf(floorNexusText, sizeof floorNexusText, "%08x", floorNexus.window());
    const pid_t floorPid = bench::startProgram(
        {o.floor, ws.desktop(), std::to_string(kDevice), floorNexusText}, ws.path() + "/floor.log");
    if (!floorNexus.runUntil([&] { return floorNexus.registered(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the floor program did not register\n");
        return 1;
    }

    for (int i = 0; i < kWarmUpRoutes; ++i)
        if (routeOnce(*nexus, tallies, i % kDests + 1) < 0 ||
            routeOnce(floorNexus, floorTallies, i % kDests + 1) < 0)
            return 1;
    std::vector<double> latency, floorLatency;
    latency.reserve(static_cast<std::size_t>(o.routes));
    const int perBlock = std::max(1, o.routes / kBlocks);
    for (int i = 0; i < o.routes; ++i) {
        const double us = routeOnce(*nexus, tallies, i % kDests + 1);
        if (us < 0) {
            std::fprintf(stderr, "route %d got no revertive\n", i);
            return 1;
        }
        latency.push_back(us);
        if ((i + 1) % perBlock != 0 && i + 1 != o.routes) continue;
        for (int k = 0; k < perBlock; ++k) {
            const double floorUs = routeOnce(floorNexus, floorTallies, k % kDests + 1);
            if (floorUs < 0) {
                std::fprintf(stderr, "the floor's route %d got no revertive\n", k);
                return 1;
            }
            floorLatency.push_back(floorUs);
        }
    }
    const long rssAfter = bench::procStatusKb(pid, "VmRSS");
    const int exitStatus = bench::stopDriver(*nexus, pid);
    ::kill(floorPid, SIGTERM);
    ::waitpid(floorPid, nullptr, 0);
    nexus.reset();

    const double med = bench::percentile(latency, 50);
    const double p99 = bench::percentile(latency, 99);
    const double maxUs = latency.back();
    const double floorMed = bench::percentile(floorLatency, 50);
    const double ratio = floorMed > 0 ? med / floorMed : 0;
    const double startMs = median(firstAnswered);
    std::printf("route latency, driver in simulation (load before: %s, after: %s)\n",
                loadBefore.c_str(), bench::loadAverage().c_str());
    std::printf("  start, median of %d: exec -> registered      %8.2f ms (min %.2f, max %.2f)\n",
                o.starts, median(registered), bench::percentile(registered, 0),
                bench::percentile(registered, 100));
    std::printf("                       exec -> first revertive %8.2f ms (min %.2f, max %.2f)\n",
                startMs, bench::percentile(firstAnswered, 0),
                bench::percentile(firstAnswered, 100));
    std::printf("  resident memory after the first route        %8.0f kB (median)\n", median(rss));
    std::printf("  resident memory after %d routes            %8ld kB\n", o.routes, rssAfter);
    std::printf(
        "  route 2189 -> revertive 2187, %d routes: median %7.1f us, p99 %7.1f us, "
        "max %7.1f us\n",
        o.routes, med, p99, maxUs);
    std::printf(
        "  floor: text on a socket -> its reply -> one send back, %zu routes: median "
        "%7.1f us, p99 %7.1f us\n",
        floorLatency.size(), floorMed, bench::percentile(floorLatency, 99));
    std::printf("RATIO  route 2189 -> 2187 median, driver / floor = %.2f (target <= 1.30: %s)\n",
                ratio, ratio <= 1.30 ? "met" : "MISSED");
    std::printf("  target: route median < 100 us: %s; start < 50 ms: %s\n",
                med < 100 ? "met" : "MISSED", startMs < 50 ? "met" : "MISSED");
    std::printf("  driver exit status %d\n", exitStatus);
    return 0;
}
