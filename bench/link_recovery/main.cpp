// bench_link_recovery: the driver in simulation (64 destinations), the
// benchmark as NEXUS on the desktop bus, kora-partner as its external
// driver. Measures
//   - a NEXUS restart: the NEXUS window goes away (as when NEXUS ends) and a
//     new one appears after an outage; the time from the new window to the
//     driver's registration with it and to the revertive of every destination;
//   - a partner that stops: routes paced every 100 ms, each from its command
//     (2189) to its revertive (2187), while the partner answers and while it
//     is stopped (SIGSTOP); the send time-outs the driver logged; after
//     SIGCONT, the time until the partner has every destination again.
//
//   bench_link_recovery [--vxr PATH] [--partner PATH] [--outages "0 3 12 30"]
//       [--routes N (20)]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"

namespace {

using bench::BenchNexus;
using bench::Clock;

constexpr int kDevice = 5;
constexpr int kDests = 64;
constexpr auto kRoutePace = std::chrono::milliseconds(100);
constexpr auto kLimit = std::chrono::seconds(60);

struct Options {
    std::string vxr = VXR_PROGRAM;
    std::string partner = PARTNER_PROGRAM;
    std::vector<int> outagesS{0, 3, 12, 30};
    int routes = 20;
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--vxr" && hasValue) {
            o.vxr = argv[++i];
        } else if (arg == "--partner" && hasValue) {
            o.partner = argv[++i];
        } else if (arg == "--routes" && hasValue) {
            o.routes = std::atoi(argv[++i]);
        } else if (arg == "--outages" && hasValue) {
            o.outagesS.clear();
            for (const std::string& w : bench::splitWords(argv[++i]))
                o.outagesS.push_back(std::atoi(w.c_str()));
        } else {
            return false;
        }
    }
    return o.routes > 0;
}

double ms(Clock::duration d) {
    return bench::micros(d) / 1000;
}

// The destinations NEXUS has had a revertive for, and the last one's source.
struct Seen {
    std::set<int> dests;
    int lastDest = 0;
    int lastSource = 0;
    Clock::time_point lastAt{};
    long count = 0;
};

std::unique_ptr<BenchNexus> openNexus(const bench::Workspace& ws, Seen& seen) {
    auto nexus = std::make_unique<BenchNexus>(ws.desktop());
    // A driver that waits out a partner's time-out answers us late, not never.
    nexus->bus().setSendTimeout(30000);
    nexus->onRevertive = [&seen](const BenchNexus::Revertive& r, Clock::time_point at) {
        seen.dests.insert(r.dest);
        seen.lastDest = r.dest;
        seen.lastSource = r.source;
        seen.lastAt = at;
        ++seen.count;
    };
    return nexus;
}

// One NEXUS restart after an outage: {to registration, to every destination} in ms.
bool restartNexus(const bench::Workspace& ws, std::unique_ptr<BenchNexus>& nexus, Seen& seen,
                  int outageS, double figures[2]) {
    nexus.reset();  // its window goes; nexus.hwnd still names it
    std::this_thread::sleep_for(std::chrono::seconds(outageS));
    seen = Seen{};
    const auto appeared = Clock::now();
    nexus = openNexus(ws, seen);
    if (!nexus->runUntil([&] { return nexus->registered(); }, kLimit)) return false;
    figures[0] = ms(nexus->registeredAt() - appeared);
    if (!nexus->runUntil([&] { return static_cast<int>(seen.dests.size()) == kDests; }, kLimit))
        return false;
    figures[1] = ms(seen.lastAt - appeared);
    return true;
}

std::string routeText(int source, int dest) {
    char text[64];
    std::snprintf(text, sizeof text, "RC %d %d %d ',---' 1", kDevice, source, dest);
    return text;
}

// Paced routes, each changing its destination's tally: the delay of each, in ms.
std::vector<double> pacedRoutes(BenchNexus& nexus, Seen& seen, int routes, int round) {
    std::vector<double> delays;
    for (int i = 0; i < routes; ++i) {
        const int dest = i % kDests + 1, source = (round + i) % 7 + 1;
        const auto sent = Clock::now();
        nexus.sendCommand(routeText(source, dest));
        if (!nexus.runUntil([&] { return seen.lastDest == dest && seen.lastSource == source; },
                            kLimit))
            break;
        delays.push_back(ms(seen.lastAt - sent));
        std::this_thread::sleep_for(kRoutePace);
    }
    return delays;
}

// kora-partner as external driver, its standard output (one line per
// message it gets) in logPath, its standard error beside it.
pid_t startPartner(const std::string& program, const std::string& logPath) {
    std::fflush(stdout);  // or the child writes what is buffered once more
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(logPath.c_str(), "w", stdout) ||
            !std::freopen((logPath + ".err").c_str(), "w", stderr) ||
            !std::freopen("/dev/null", "r", stdin))
            ::_exit(127);
        ::execl(program.c_str(), program.c_str(), "--device", "5", "--role", "driver", "--stay",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

long linesWith(const std::string& path, const std::string& part) {
    std::ifstream in(path);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

void printDelays(const char* what, std::vector<double> delays) {
    if (delays.empty()) {
        std::printf("  %-34s no revertive\n", what);
        return;
    }
    const double longest = *std::max_element(delays.begin(), delays.end());
    const long overOneS =
        std::count_if(delays.begin(), delays.end(), [](double d) { return d > 1000; });
    std::printf("  %-34s median %8.2f ms, max %8.1f ms, %ld of %zu over 1 s\n", what,
                bench::percentile(delays, 50), longest, overOneS, delays.size());
}

int measurePartner(const Options& o, const bench::Workspace& ws, BenchNexus& nexus, Seen& seen) {
    const std::string partnerLog = ws.path() + "/partner.log";
    const pid_t partner = startPartner(o.partner, partnerLog);
    if (!nexus.runUntil([&] { return linesWith(partnerLog, "READY ") > 0; }, kLimit)) {
        std::fprintf(stderr, "kora-partner did not start; see %s\n", partnerLog.c_str());
        return 1;
    }
    const auto answering = pacedRoutes(nexus, seen, o.routes, 0);
    const long timeoutsBefore = linesWith(ws.driverLog(), "no reply within");
    ::kill(partner, SIGSTOP);
    const auto stopped = pacedRoutes(nexus, seen, o.routes, 1);
    const long timeouts = linesWith(ws.driverLog(), "no reply within") - timeoutsBefore;
    const long talliesBefore = linesWith(partnerLog, "MSG 2742 ");
    const auto resumed = Clock::now();
    ::kill(partner, SIGCONT);
    // The one 2742 that timed out, then every destination.
    const bool refreshed = nexus.runUntil(
        [&] { return linesWith(partnerLog, "MSG 2742 ") >= talliesBefore + 1 + kDests; }, kLimit);
    const double refreshMs = ms(Clock::now() - resumed);

    std::printf("partner that stops answering, %d paced routes each (every %lld ms)\n", o.routes,
                static_cast<long long>(kRoutePace.count()));
    printDelays("2189 -> 2187, partner answering:", answering);
    printDelays("2189 -> 2187, partner stopped:", stopped);
    std::printf("  send time-outs while stopped         %ld\n", timeouts);
    if (refreshed)
        std::printf("  SIGCONT -> partner has every destination   %8.0f ms (polled every 10 ms)\n",
                    refreshMs);
    else
        std::printf("  SIGCONT -> partner got no refresh within %lld s\n",
                    static_cast<long long>(kLimit.count()));
    ::kill(partner, SIGKILL);
    ::waitpid(partner, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--vxr PATH] [--partner PATH] [--outages \"S ...\"]"
                     " [--routes N]\n",
                     argv[0]);
        return 2;
    }
    const std::string loadBefore = bench::loadAverage();
    bench::Workspace ws;
    ws.writeProfile(kDevice,
                    {"[VXR]", "Name=Bench Router", "Simulation=1", "DebugMode=0", "[Database]",
                     "DatabaseSize_0=16", "DatabaseSize_1=" + std::to_string(kDests)});
    Seen seen;
    auto nexus = openNexus(ws, seen);
    const pid_t pid = bench::startDriver(o.vxr, kDevice, ws.driverLog());
    if (!nexus->runUntil([&] { return nexus->registered(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the driver did not register; see %s\n", ws.driverLog().c_str());
        return 1;
    }
    std::printf("link recovery, driver in simulation, %d destinations (load before: %s)\n", kDests,
                loadBefore.c_str());
    std::printf("NEXUS restarted: new window -> registered, -> revertive of every destination\n");
    for (int outage : o.outagesS) {
        double figures[2] = {};
        if (!restartNexus(ws, nexus, seen, outage, figures)) {
            std::printf("  outage %3d s: the driver did not come back within %lld s\n", outage,
                        static_cast<long long>(kLimit.count()));
            bench::stopDriver(*nexus, pid);
            return 1;
        }
        std::printf("  outage %3d s: registered after %8.1f ms, every destination after %8.1f ms\n",
                    outage, figures[0], figures[1]);
    }
    const int result = measurePartner(o, ws, *nexus, seen);
    std::printf("  driver exit status %d (load after: %s)\n", bench::stopDriver(*nexus, pid),
                bench::loadAverage().c_str());
    return result;
}
