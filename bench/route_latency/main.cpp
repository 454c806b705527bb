// bench_route_latency: the driver in simulation, the benchmark as NEXUS on
// the desktop bus. Measures
//   - the start: fork/exec of vxr to its registration (2193) and to the
//     revertive of the first route, and the driver's resident memory then;
//   - the route: sending a route command (2189) to its revertive (2187)
//     arriving back, each route changing the tally; the same against the
//     floor program (bench_floor_route: a socket text, its reply, one send
//     back; no Qt, nothing of the driver) and against the same floor in plain
//     C (bench_floor_route_c), each floor waiting for its reply in recv() and
//     in epoll_wait() first, in alternating blocks so that all see the same
//     load; the floors' faster way is kept, and the ratios of the medians.
//
//   bench_route_latency [--routes N (5000)] [--starts K (5)] [--vxr PATH]
//       [--wrap "strace -f -r -o /tmp/start.txt"]   (runs the driver under it)
//       [--floor PATH] [--floor-c PATH]
//       [--links]   (then also the route with the router simulator on a pty
//                    and over TCP, one after the other in the same run)
//       [--silent [--tally-delay MS,... (200,10)] [--silent-routes N (600)]]
//                   (only this: routes and state reads to a healthy slot with
//                    a silent TVHRCP, COX and SIMPLE router beside it)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/route_latency/router_links.h"
#include "bench/route_latency/silent_router.h"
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
    std::string floorC = FLOOR_C_PROGRAM;
    std::vector<std::string> wrap;
    bool links = false;
    bool silent = false;
    std::vector<int> tallyDelays = {200, 10};
    int silentRoutes = 600;
};

// "200,10" -> {200, 10}; positive numbers only.
std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const int n = std::atoi(text.substr(at, comma - at).c_str());
        if (n <= 0) return {};
        out.push_back(n);
        at = comma + 1;
    }
    return out;
}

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
        else if (arg == "--floor-c" && hasValue)
            o.floorC = argv[++i];
        else if (arg == "--silent")
            o.silent = true;
        else if (arg == "--silent-routes" && hasValue)
            o.silentRoutes = std::atoi(argv[++i]);
        else if (arg == "--tally-delay" && hasValue)
            o.tallyDelays = numbers(argv[++i]);
        else if (arg == "--wrap" && hasValue)
            o.wrap = bench::splitWords(argv[++i]);
        else if (arg == "--links")
            o.links = true;
        else
            return false;
    }
    return o.routes > 0 && o.starts > 0 && o.silentRoutes > 0 && !o.tallyDelays.empty();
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

// The route over a router link ("pty" or "tcp"): median and p99 in us into
// the figures; false when the driver or the router did not come up.
bool measureLink(const Options& o, const std::string& link, const bench::Workspace& ws,
                 std::vector<double>& figures) {
    ws.writeProfile(kDevice, bench::routerLinkProfile());
    auto router = bench::startRouterLink(link, ws);
    if (router->ready().rfind("READY ", 0) != 0) {
        std::fprintf(stderr, "%s: the router simulator did not start\n", link.c_str());
        return false;
    }
    BenchNexus nexus(ws.desktop());
    Tallies tallies;
    nexus.onRevertive = [&tallies](const BenchNexus::Revertive& r, Clock::time_point at) {
        if (r.dest >= 1 && r.dest <= kDests) tallies.source[r.dest] = r.source;
        tallies.lastDest = r.dest;
        tallies.lastAt = at;
        ++tallies.seen;
    };
    const pid_t pid = bench::startDriver(o.vxr, kDevice, ws.driverLog());
    bool ok = nexus.runUntil([&] { return nexus.registered(); }, std::chrono::seconds(10));
    std::vector<double> latency;
    for (int i = 0; ok && i < kWarmUpRoutes + o.routes; ++i) {
        const double us = routeOnce(nexus, tallies, i % kDests + 1);
        ok = us >= 0;
        if (i >= kWarmUpRoutes) latency.push_back(us);
    }
    bench::stopDriver(nexus, pid);
    if (!ok) {
        std::fprintf(stderr, "%s: no revertive; see %s\n", link.c_str(), ws.driverLog().c_str());
        return false;
    }
    figures = {bench::percentile(latency, 50), bench::percentile(latency, 99)};
    return true;
}

// A floor program with a NEXUS window of its own in the workspace.
class FloorPeer {
  public:
    // wait: how the floor waits for a reply ("recv" or "epoll").
    FloorPeer(const bench::Workspace& ws, const std::string& program, const std::string& wait,
              const std::string& name)
        : nexus_(ws.desktop()) {
        nexus_.onRevertive = [this](const BenchNexus::Revertive& r, Clock::time_point at) {
            if (r.dest >= 1 && r.dest <= kDests) tallies_.source[r.dest] = r.source;
            tallies_.lastDest = r.dest;
            tallies_.lastAt = at;
            ++tallies_.seen;
        };
        char window[16];
        std::snprintf(window, sizeof window, "%08x", nexus_.window());
        pid_ = bench::startProgram({program, ws.desktop(), std::to_string(kDevice), window, wait},
                                   ws.path() + "/" + name + ".log");
        if (!nexus_.runUntil([&] { return nexus_.registered(); }, std::chrono::seconds(10)))
            std::fprintf(stderr, "the floor program %s did not register\n", program.c_str());
    }
    bool started() const { return nexus_.registered(); }
    double route(int dest) { return routeOnce(nexus_, tallies_, dest); }
    // n routes into times; false when one got no revertive.
    bool routes(int n, std::vector<double>& times) {
        for (int k = 0; k < n; ++k) {
            const double us = route(k % kDests + 1);
            if (us < 0) {
                std::fprintf(stderr, "a floor's route got no revertive\n");
                return false;
            }
            times.push_back(us);
        }
        return true;
    }
    void stop() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    BenchNexus nexus_;
    Tallies tallies_;
    pid_t pid_ = 0;
};

void printBlockRatio(const char* what, std::vector<double> ratios, double target,
                     const char* targetText) {
    const double m = median(ratios);
    std::printf("RATIO  %s = %.2f (median of %zu blocks; %s %.2f: %s)\n", what, m, ratios.size(),
                targetText, target, m <= target ? "met" : "MISSED");
}

int measureLinks(const Options& o, const bench::Workspace& ws) {
    std::vector<double> pty, tcp;
    if (!measureLink(o, "pty", ws, pty) || !measureLink(o, "tcp", ws, tcp)) return 1;
    std::printf("  route 2189 -> revertive 2187 through the router simulator, %d routes each\n",
                o.routes);
    std::printf("    over a pty: median %7.1f us, p99 %7.1f us\n", pty[0], pty[1]);
    std::printf("    over TCP:   median %7.1f us, p99 %7.1f us  (TCP / pty %.2f)\n", tcp[0], tcp[1],
                tcp[0] / pty[0]);
    return 0;
}

int measureSilentRouters(const Options& o) {
    std::printf("routes and state reads beside a silent router (load before: %s)\n",
                bench::loadAverage().c_str());
    for (int delay : o.tallyDelays)
        if (!bench::measureSilent(o.vxr, delay, o.silentRoutes, kBlocks)) return 1;
    std::printf("  load after: %s\n", bench::loadAverage().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--routes N] [--starts K] [--vxr PATH] [--wrap CMD] [--floor PATH]"
                     " [--links]\n",
                     argv[0]);
        return 2;
    }
    if (o.silent) return measureSilentRouters(o);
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

    // Each floor gets a NEXUS window of its own; the handle file stays the
    // driver's. Each floor twice: waiting for its replies in recv(), and in
    // epoll_wait() first.
    std::vector<std::unique_ptr<FloorPeer>> floors;
    const std::pair<std::string, const char*> programs[] = {{o.floor, "floor"},
                                                            {o.floorC, "floor-c"}};
    for (const auto& [program, name] : programs)
        for (const char* wait : {"recv", "epoll"})
            floors.push_back(
                std::make_unique<FloorPeer>(ws, program, wait, std::string(name) + "-" + wait));
    kora::bus::writeNexusHwnd(ws.desktop(), nexus->window());
    for (const auto& f : floors)
        if (!f->started()) return 1;

    for (int i = 0; i < kWarmUpRoutes; ++i) {
        if (routeOnce(*nexus, tallies, i % kDests + 1) < 0) return 1;
        for (const auto& f : floors)
            if (f->route(i % kDests + 1) < 0) return 1;
    }
    // The driver and the floors take turns, block by block; per block the
    // median of each.
    std::vector<double> latency;
    std::vector<std::vector<double>> floorLatency(floors.size());
    std::vector<std::vector<double>> rounds;  // driver, then each floor
    const int perBlock = std::max(1, o.routes / kBlocks);
    for (int done = 0; done < o.routes;) {
        const int n = std::min(perBlock, o.routes - done);
        std::vector<double> block;
        for (int k = 0; k < n; ++k, ++done) {
            const double us = routeOnce(*nexus, tallies, done % kDests + 1);
            if (us < 0) {
                std::fprintf(stderr, "route %d got no revertive\n", done);
                return 1;
            }
            block.push_back(us);
        }
        std::vector<double> round{median(block)};
        for (std::size_t f = 0; f < floors.size(); ++f) {
            std::vector<double> floorBlock;
            if (!floors[f]->routes(n, floorBlock)) return 1;
            round.push_back(median(floorBlock));
            floorLatency[f].insert(floorLatency[f].end(), floorBlock.begin(), floorBlock.end());
        }
        rounds.push_back(round);
        latency.insert(latency.end(), block.begin(), block.end());
    }
    const long rssAfter = bench::procStatusKb(pid, "VmRSS");
    const int exitStatus = bench::stopDriver(*nexus, pid);
    for (const auto& f : floors) f->stop();
    nexus.reset();

    const double med = bench::percentile(latency, 50);
    const double p99 = bench::percentile(latency, 99);
    const double maxUs = latency.back();
    // floors: floor recv, floor epoll, plain C recv, plain C epoll. The
    // project's floor's faster way is kept for both.
    const bool epoll =
        bench::percentile(floorLatency[1], 50) <= bench::percentile(floorLatency[0], 50);
    const std::size_t floor = epoll ? 1 : 0, plain = epoll ? 3 : 2;
    auto blockRatios = [&](std::size_t over, std::size_t under) {
        std::vector<double> v;
        for (const auto& round : rounds) v.push_back(round[over] / round[under]);
        return v;
    };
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
    const char* floorNames[] = {"floor, reply in recv", "floor, reply after epoll_wait",
                                "plain C floor, recv", "plain C floor, epoll_wait"};
    for (std::size_t f = 0; f < floors.size(); ++f)
        std::printf("  %-30s %zu routes: median %7.1f us, p99 %7.1f us\n", floorNames[f],
                    floorLatency[f].size(), bench::percentile(floorLatency[f], 50),
                    bench::percentile(floorLatency[f], 99));
    std::printf(
        "RATIO  route median, floor waiting in recv / in epoll_wait = %.2f (median of "
        "%zu blocks; kept: %s)\n",
        median(blockRatios(1, 2)), rounds.size(), epoll ? "epoll_wait + recv" : "recv");
    printBlockRatio("route 2189 -> 2187 median, driver / floor", blockRatios(0, floor + 1), 1.30,
                    "target <=");
    printBlockRatio("route 2189 -> 2187 median, driver / plain C floor", blockRatios(0, plain + 1),
                    1.30, "target <=");
    printBlockRatio("route median, floor / plain C floor", blockRatios(floor + 1, plain + 1), 1.05,
                    "within 5 %, <=");
    std::printf("  target: route median < 100 us: %s; start < 50 ms: %s\n",
                med < 100 ? "met" : "MISSED", startMs < 50 ? "met" : "MISSED");
    std::printf("  driver exit status %d\n", exitStatus);
    return o.links ? measureLinks(o, ws) : 0;
}
