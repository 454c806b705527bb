// bench_tally_throughput: routers on pseudo-terminals report PROBEL tallies
// (FF 03 M D S K), every one a change; the driver (PROBEL slots of 128
// destinations each, polls held off) turns them into revertives at the NEXUS
// window this benchmark owns. Two ways:
//   flood:  as fast as the driver takes them, at most --window bytes per port
//           in flight (below the 16384-byte receive ring, so none may be lost);
//   paced:  --rate messages per second per port (1920/s = 115200 baud, 10 bits
//           a byte, 6 bytes a message), written every --tick-us.
// Prints tallies per second, lost tallies (revertives must equal the changes
// sent) and the driver's CPU time per tally, per thread as well.
// On one port the driver runs beside the two floor programs (bench_floor_tally
// and the same in plain C, bench_floor_tally_c: one thread, one read per
// burst, one synchronous send per tally, no Qt, nothing of the driver), each
// floor twice: waiting in its reads, and in epoll_wait() before them. All
// five start at once and are measured in turn, block by block, so that they
// see the same load; the floors' way of waiting that costs less over all
// blocks is the one compared with, and the ratios of CPU per tally are the
// medians of the ratios within each round of blocks.
//
//   bench_tally_throughput [--ports 1,8 | --ports none] [--tallies N (200000 per run)]
//       [--window BYTES (12000)] [--rate R (1920)] [--seconds S (5)]
//       [--tick-us U (1000)] [--mode flood|paced|both] [--vxr PATH]
//       [--blocks K (5): rounds of driver and floor blocks, one port]
//       [--wrap "valgrind --tool=callgrind"]
//       [--attach "strace -c -f -o /tmp/x"]   (run with -p <driver pid>)
//       [--floor PATH | --floor none] [--floor-c PATH]
//       [--protocol WORD[,WORD...]]   (repeatable: each protocol flooded by the
//           router simulator on one slot, CPU per tally against PROBEL's)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#ifdef ROUTERSIM_PROGRAM
#include "bench/tally_throughput/protocol_runs.h"
#endif

namespace {

using bench::BenchNexus;
using bench::Clock;

constexpr int kDevice = 7;
constexpr int kDestsPerPort = 128;
constexpr std::size_t kMessageSize = 6;
// The two sources every destination takes in turn: neither is what a
// driver without an index file starts from, so the first message changes too.
constexpr int kFirstSourceOffset = 6;

struct Options {
    std::vector<int> ports = {1, 8};
    long tallies = 200000;
    long window = 12000;
    int rate = 1920;
    double seconds = 5;
    long tickUs = 1000;
    bool flood = true, paced = true;
    std::string vxr = VXR_PROGRAM;
    std::string floor = FLOOR_PROGRAM;
    std::string floorC = FLOOR_C_PROGRAM;
    int blocks = 5;
    std::vector<std::string> wrap;
    std::vector<std::string> attach;
    std::vector<std::string> protocols;
};

std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--ports") {
            o.ports.clear();
            if (value == "none") continue;
            for (const auto& p : splitOn(value, ',')) o.ports.push_back(std::atoi(p.c_str()));
        } else if (arg == "--tallies") {
            o.tallies = std::atol(value.c_str());
        } else if (arg == "--window") {
            o.window = std::atol(value.c_str());
        } else if (arg == "--rate") {
            o.rate = std::atoi(value.c_str());
        } else if (arg == "--seconds") {
            o.seconds = std::atof(value.c_str());
        } else if (arg == "--tick-us") {
            o.tickUs = std::atol(value.c_str());
        } else if (arg == "--mode") {
            o.flood = value == "flood" || value == "both";
            o.paced = value == "paced" || value == "both";
        } else if (arg == "--vxr") {
            o.vxr = value;
        } else if (arg == "--floor") {
            o.floor = value == "none" ? "" : value;
        } else if (arg == "--floor-c") {
            o.floorC = value;
        } else if (arg == "--blocks") {
            o.blocks = std::atoi(value.c_str());
        } else if (arg == "--wrap") {
            o.wrap = bench::splitWords(value);
        } else if (arg == "--attach") {
            o.attach = bench::splitWords(value);
        } else if (arg == "--protocol") {
            for (const auto& p : splitOn(value, ',')) o.protocols.push_back(p);
        } else {
            return false;
        }
    }
    for (int p : o.ports)
        if (p < 1 || p > 8) return false;
    return o.tallies > 0 && o.window >= static_cast<long>(kMessageSize) && o.rate > 0 &&
           o.seconds > 0 && o.tickUs > 0 && o.blocks > 0 && (o.flood || o.paced);
}

// Over the command byte through the last data byte: the sum's two's complement, 7 bits.
uint8_t checksum(const uint8_t* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>((256 - sum % 256) % 128);
}

// One router: the master side of a pty whose slave is the driver's COM port.
struct Router {
    int master = -1;
    std::string slavePath;
    long sequence = 0;         // tally messages made since the start, over all runs
    long generated = 0;        // made in this run (each one a change)
    long revertives = 0;       // revertives seen for its destinations in this run
    std::vector<uint8_t> out;  // made but not yet written
    std::size_t outPos = 0;

    // The n-th message: destinations in turn, each to the other of its two sources.
    void appendMessage() {
        const int d = static_cast<int>(sequence % kDestsPerPort);
        const int s = kFirstSourceOffset + static_cast<int>((sequence / kDestsPerPort) % 2);
        uint8_t m[kMessageSize] = {0xFF,
                                   0x03,
                                   static_cast<uint8_t>(((d >> 7) & 7) << 4 | ((s >> 7) & 7)),
                                   static_cast<uint8_t>(d & 0x7F),
                                   static_cast<uint8_t>(s & 0x7F),
                                   0};
        m[5] = checksum(m + 1, 4);
        out.insert(out.end(), m, m + kMessageSize);
        ++sequence;
        ++generated;
    }
    std::size_t unwritten() const { return out.size() - outPos; }

    // Writes what it can without blocking.
    void flush() {
        while (unwritten() > 0) {
            const ssize_t n = ::write(master, out.data() + outPos, unwritten());
            if (n <= 0) break;
            outPos += static_cast<std::size_t>(n);
        }
        if (outPos == out.size()) {
            out.clear();
            outPos = 0;
        }
    }
    // Whatever the driver sends (a poll, should one come) is read and dropped.
    void drain() {
        uint8_t buffer[512];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    }
};

bool openRouter(Router& r, const std::string& linkPath) {
    r.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (r.master < 0 || ::grantpt(r.master) != 0 || ::unlockpt(r.master) != 0) return false;
    r.slavePath = ::ptsname(r.master);
    termios t{};
    if (::tcgetattr(r.master, &t) == 0) {  // on a master this is the slave's line
        ::cfmakeraw(&t);
        ::tcsetattr(r.master, TCSANOW, &t);
    }
    ::unlink(linkPath.c_str());
    return ::symlink(r.slavePath.c_str(), linkPath.c_str()) == 0;
}

std::vector<std::string> profile(int ports) {
    std::vector<std::string> lines = {"[VXR]",
                                      "Name=Bench PROBEL",
                                      "Simulation=0",
                                      "DebugMode=0",
                                      "RevertiveDelay=0",
                                      "InhibitNetworkOnStart=0",
                                      "TallyDelay=3600000",
                                      "InitTallyDelay=3600000",
                                      "[Database]",
                                      "DatabaseSize_0=1024",
                                      "DatabaseSize_1=" + std::to_string(ports * kDestsPerPort)};
    for (int p = 1; p <= ports; ++p) {
        lines.push_back("[Com_" + std::to_string(p) + "]");
        lines.push_back("Port=" + std::to_string(p));
        lines.push_back("MinDest=" + std::to_string((p - 1) * kDestsPerPort + 1));
        lines.push_back("MaxDest=" + std::to_string(p * kDestsPerPort));
        lines.push_back("Protocol=PROBEL");
        lines.push_back("Speed=115200");
    }
    return lines;
}

// CPU nanoseconds per thread name (the reader threads share one name).
std::map<std::string, long long> cpuByThread(pid_t pid) {
    std::map<std::string, long long> byName;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream comm(e.path() / "comm");
        std::ifstream sched(e.path() / "schedstat");
        std::string name;
        long long ns = 0;
        std::getline(comm, name);
        if (sched >> ns) byName[e.path().filename() == std::to_string(pid) ? "main" : name] += ns;
    }
    return byName;
}

// utime and stime of /proc/<pid>/stat (fields 14 and 15), in clock ticks.
std::pair<long long, long long> userSystemTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {0, 0};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return {utime, stime};
}

struct RunResult {
    long sent = 0, revertives = 0;
    double seconds = 0;
    long long cpuNs = 0, cpuTicks = 0, userTicks = 0, systemTicks = 0;
    std::map<std::string, long long> threads;
    bool ok = false;
};

class Run {
  public:
    // floor: a floor program in the driver's place (one port), waiting the
    // way `wait` names; empty: the driver.
    Run(const Options& o, int ports, std::string floor = {}, std::string wait = {})
        : o_(o),
          ports_(ports),
          floor_(std::move(floor)),
          wait_(std::move(wait)),
          routers_(static_cast<size_t>(ports)) {}

    bool start() {
        ws_.writeProfile(kDevice, profile(ports_));
        for (int p = 1; p <= ports_; ++p)
            if (!openRouter(routers_[static_cast<size_t>(p - 1)],
                            ws_.comDir() + "/com" + std::to_string(p))) {
                std::perror("pty");
                return false;
            }
        nexus_ = std::make_unique<BenchNexus>(ws_.desktop());
        nexus_->onRevertive = [this](const BenchNexus::Revertive& r, Clock::time_point) {
            const int p = (r.dest - 1) / kDestsPerPort;
            if (p >= 0 && p < ports_) ++routers_[static_cast<size_t>(p)].revertives;
        };
        pid_ = !floor_.empty() ? bench::startProgram({floor_, ws_.comDir() + "/com1", ws_.desktop(),
                                                      std::to_string(kDevice), wait_},
                                                     ws_.driverLog())
                               : bench::startDriver(o_.vxr, kDevice, ws_.driverLog(), o_.wrap);
        if (!nexus_->runUntil([&] { return nexus_->registered(); }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "the driver did not register; see %s\n", ws_.driverLog().c_str());
            return false;
        }
        // Let the start settle (ports opened, first timers) before counting.
        nexus_->runUntil([] { return false; }, std::chrono::milliseconds(200));
        return true;
    }

    RunResult flood(long total) {
        const long perPort = total / ports_;
        const long windowMessages = o_.window / static_cast<long>(kMessageSize);
        // Refilled once half the window is back, so that the router writes
        // in large pieces, as a busy line's reader finds it.
        return measure([&](Router& r, Clock::time_point) {
            if (r.generated - r.revertives <= windowMessages / 2)
                while (r.generated < perPort && r.generated - r.revertives < windowMessages)
                    r.appendMessage();
            return r.generated >= perPort;
        });
    }

    RunResult paced(int rate, double seconds) {
        const long perPort = static_cast<long>(rate * seconds);
        const auto begin = Clock::now();
        return measure([&](Router& r, Clock::time_point now) {
            const double elapsed = std::chrono::duration<double>(now - begin).count();
            const long due = std::min(perPort, static_cast<long>(elapsed * rate) + 1);
            while (r.generated < due) r.appendMessage();
            return r.generated >= perPort;
        });
    }

    // The driver's own CPU use with no traffic, in parts of a core.
    double idleLoad(double seconds) {
        const long long cpu0 = bench::cpuNanos(pid_);
        const auto t0 = Clock::now();
        nexus_->runUntil([] { return false; },
                         std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        return static_cast<double>(bench::cpuNanos(pid_) - cpu0) / 1e9 / elapsed;
    }

    // Runs "<attach command> -p <driver pid>" (e.g. strace -c -f) for the
    // measurements; SIGINT ends it before the driver stops.
    void attachTool() {
        if (o_.attach.empty()) return;
        attached_ = ::fork();
        if (attached_ == 0) {
            std::vector<std::string> args = o_.attach;
            args.push_back("-p");
            args.push_back(std::to_string(pid_));
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        nexus_->runUntil([] { return false; }, std::chrono::milliseconds(1000));
    }

    void detachTool() {
        if (attached_ <= 0) return;
        ::kill(attached_, SIGINT);
        ::waitpid(attached_, nullptr, 0);
        attached_ = 0;
    }

    int stop() {
        detachTool();
        const int status = bench::stopDriver(*nexus_, pid_);
        for (auto& r : routers_) ::close(r.master);
        return status;
    }

  private:
    // refill(router, now) makes the messages that are due; true when the
    // router has made all it will. Ends when every revertive is in, or when
    // nothing has arrived for two seconds (then some were lost).
    template <typename Refill>
    RunResult measure(Refill refill) {
        RunResult res;
        for (auto& r : routers_) r.generated = r.revertives = 0;
        const long long cpu0 = bench::cpuNanos(pid_), ticks0 = bench::cpuTicks(pid_);
        const auto [user0, system0] = userSystemTicks(pid_);
        const auto threads0 = cpuByThread(pid_);
        const auto t0 = Clock::now();
        auto lastProgress = t0;
        long lastCount = 0;
        bool allMade = false;
        for (;;) {
            const auto now = Clock::now();
            allMade = true;
            for (auto& r : routers_) {
                allMade &= refill(r, now);
                r.flush();
            }
            const long got = revertivesSeen();
            if (allMade && got >= generatedTotal()) break;
            if (got != lastCount) {
                lastCount = got;
                lastProgress = now;
            } else if (now - lastProgress > std::chrono::seconds(2) && allMade) {
                break;
            }
            waitForWork();
        }
        const auto t1 =
            lastProgress > t0 && revertivesSeen() < generatedTotal() ? lastProgress : Clock::now();
        res.seconds = std::chrono::duration<double>(t1 - t0).count();
        res.cpuNs = bench::cpuNanos(pid_) - cpu0;
        res.cpuTicks = bench::cpuTicks(pid_) - ticks0;
        const auto [user1, system1] = userSystemTicks(pid_);
        res.userTicks = user1 - user0;
        res.systemTicks = system1 - system0;
        for (const auto& [name, ns] : cpuByThread(pid_)) {
            auto before = threads0.find(name);
            res.threads[name] = ns - (before == threads0.end() ? 0 : before->second);
        }
        if (revertivesSeen() < generatedTotal())
            for (std::size_t k = 0; k < routers_.size(); ++k) {
                const Router& r = routers_[k];
                std::printf(
                    "         port %zu: sent %ld, revertives %ld, bytes not yet written %zu\n",
                    k + 1, r.generated, r.revertives, r.unwritten());
            }
        res.sent = generatedTotal();
        res.revertives = revertivesSeen();
        res.ok = res.revertives == res.sent;
        return res;
    }

    long revertivesSeen() const {
        long n = 0;
        for (const auto& r : routers_) n += r.revertives;
        return n;
    }
    long generatedTotal() const {
        long n = 0;
        for (const auto& r : routers_) n += r.generated;
        return n;
    }

    // Sleeps until the bus has something, a router can take more bytes, or the
    // next pacing tick; then answers the bus.
    void waitForWork() {
        std::vector<pollfd> fds;
        fds.push_back({nexus_->bus().fd(), POLLIN, 0});
        for (auto& r : routers_)
            fds.push_back(
                {r.master, static_cast<short>(POLLIN | (r.unwritten() > 0 ? POLLOUT : 0)), 0});
        const int timeoutMs = static_cast<int>(std::max<long>(1, o_.tickUs / 1000));
        if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
        if (fds[0].revents != 0) nexus_->bus().dispatchReady();
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) routers_[i - 1].drain();
    }

    const Options& o_;
    int ports_;
    std::string floor_;
    std::string wait_;
    std::vector<Router> routers_;
    bench::Workspace ws_;
    std::unique_ptr<BenchNexus> nexus_;
    pid_t pid_ = 0;
    pid_t attached_ = 0;
};

void printResult(const char* mode, int ports, const RunResult& r);

double usPerTally(const RunResult& r) {
    return r.revertives > 0
               ? static_cast<double>(r.cpuNs) / 1000 / static_cast<double>(r.revertives)
               : 0;
}

// The sum of a participant's blocks.
void addBlock(RunResult& total, const RunResult& block) {
    total.sent += block.sent;
    total.revertives += block.revertives;
    total.seconds += block.seconds;
    total.cpuNs += block.cpuNs;
    total.cpuTicks += block.cpuTicks;
    total.userTicks += block.userTicks;
    total.systemTicks += block.systemTicks;
    for (const auto& [name, ns] : block.threads) total.threads[name] += ns;
    total.ok = total.ok && block.ok;
}

double medianOf(std::vector<double> v) {
    return bench::percentile(v, 50);
}

void printRatio(const char* what, const std::vector<double>& ratios, double target,
                const char* targetText) {
    std::printf("RATIO  %s = %.2f (median of", what, medianOf(ratios));
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("; %s %.2f: %s)\n", targetText, target,
                medianOf(ratios) <= target ? "met" : "MISSED");
}

// Who takes part on one port: the driver, then each floor waiting in its
// reads and in epoll_wait().
struct Participant {
    const char* name;
    std::string program;  // empty: the driver
    std::string wait;
};
enum : std::size_t { kDriver, kFloorRecv, kFloorEpoll, kPlainRecv, kPlainEpoll };

// The driver and the floors on one port, started together and measured in
// turn, block by block. The floors' way of waiting that cost less CPU over
// all blocks is kept; the driver's CPU per tally over that floor's, and the
// project's floor over the plain C one (waiting the same way), as medians of
// the ratios within each round. False when a tally was lost.
bool alternateWithFloors(const Options& o) {
    const std::vector<Participant> who = {{"driver", "", ""},
                                          {"floor, recv", o.floor, "recv"},
                                          {"floor, epoll", o.floor, "epoll"},
                                          {"floor-c, recv", o.floorC, "recv"},
                                          {"floor-c, epoll", o.floorC, "epoll"}};
    std::vector<std::unique_ptr<Run>> runs;
    for (const Participant& p : who) {
        runs.push_back(std::make_unique<Run>(o, 1, p.program, p.wait));
        if (!runs.back()->start()) return false;
    }
    std::printf("idle   1 port   driver CPU %.2f%% of a core\n", runs[0]->idleLoad(1.0) * 100);
    runs[0]->attachTool();
    bool kept = true;
    auto compare = [&](const char* mode, double target, auto block) {
        std::vector<RunResult> totals(runs.size());
        for (RunResult& t : totals) t.ok = true;
        std::vector<std::vector<double>> rounds;  // CPU per tally of each, per round
        for (int b = 0; b < o.blocks; ++b) {
            std::vector<double> perTally;
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const RunResult r = block(*runs[k]);
                addBlock(totals[k], r);
                kept &= r.ok;
                perTally.push_back(usPerTally(r));
            }
            if (std::find(perTally.begin(), perTally.end(), 0.0) == perTally.end())
                rounds.push_back(perTally);
        }
        for (std::size_t k = 0; k < runs.size(); ++k) {
            std::printf("%s (%s)\n", mode, who[k].name);
            printResult(mode, 1, totals[k]);
        }
        const bool epoll = usPerTally(totals[kFloorEpoll]) <= usPerTally(totals[kFloorRecv]);
        const std::size_t floor = epoll ? kFloorEpoll : kFloorRecv;
        const std::size_t plain = epoll ? kPlainEpoll : kPlainRecv;
        auto ratios = [&](std::size_t over, std::size_t under) {
            std::vector<double> v;
            for (const auto& round : rounds) v.push_back(round[over] / round[under]);
            return v;
        };
        char what[128];
        std::snprintf(what, sizeof what, "%s, 1 port: floor waiting in recv / in epoll_wait", mode);
        std::printf("RATIO  %s = %.2f (median of blocks; kept: %s)\n", what,
                    medianOf(ratios(kFloorRecv, kFloorEpoll)),
                    epoll ? "epoll_wait + recv" : "recv");
        std::snprintf(what, sizeof what, "%s, 1 port, CPU per tally: driver / floor", mode);
        printRatio(what, ratios(kDriver, floor), target, "target <=");
        std::snprintf(what, sizeof what, "%s, 1 port, CPU per tally: driver / floor in recv", mode);
        printRatio(what, ratios(kDriver, kFloorRecv), target, "target <=");
        std::snprintf(what, sizeof what, "%s, 1 port, CPU per tally: driver / plain C floor", mode);
        printRatio(what, ratios(kDriver, plain), target, "target <=");
        std::snprintf(what, sizeof what, "%s, 1 port: floor / plain C floor", mode);
        printRatio(what, ratios(floor, plain), 1.05, "within 5 %, <=");
    };
    if (o.flood) compare("flood", 1.10, [&](Run& r) { return r.flood(o.tallies / o.blocks); });
    if (o.paced)
        compare("paced", 1.20, [&](Run& r) { return r.paced(o.rate, o.seconds / o.blocks); });
    for (auto& r : runs) r->stop();
    return kept;
}

void printResult(const char* mode, int ports, const RunResult& r) {
    const double perSecond = r.seconds > 0 ? static_cast<double>(r.revertives) / r.seconds : 0;
    const double nsPerTally =
        r.revertives > 0 ? static_cast<double>(r.cpuNs) / static_cast<double>(r.revertives) : 0;
    const double tickMsPerTally = r.revertives > 0
                                      ? static_cast<double>(r.cpuTicks) * 1000.0 /
                                            static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                            static_cast<double>(r.revertives)
                                      : 0;
    const double core = r.seconds > 0 ? static_cast<double>(r.cpuNs) / 1e9 / r.seconds : 0;
    // The driver's load at the full rate of eight 115200-baud lines.
    const double atEightLines = nsPerTally * 8 * 1920 / 1e9;
    std::printf(
        "%-6s %d port%s  sent %8ld  revertives %8ld  lost %6ld  %9.0f tallies/s  "
        "%6.2f s\n",
        mode, ports, ports == 1 ? " " : "s", r.sent, r.revertives, r.sent - r.revertives, perSecond,
        r.seconds);
    std::printf(
        "         driver CPU %6.2f us/tally (clock ticks: %.2f us), %5.1f%% of a core; "
        "at 8 x 1920/s: %5.1f%% of a core (target <= 5%%: %s)\n",
        nsPerTally / 1000, tickMsPerTally * 1000, core * 100, atEightLines * 100,
        atEightLines <= 0.05 ? "met" : "MISSED");
    const double usPerTick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto perTally = [&](long long ticks) {
        return r.revertives
                   ? static_cast<double>(ticks) * usPerTick / static_cast<double>(r.revertives)
                   : 0.0;
    };
    std::printf("         user %.2f us/tally, kernel %.2f us/tally\n", perTally(r.userTicks),
                perTally(r.systemTicks));
    std::printf("         per thread:");
    for (const auto& [name, ns] : r.threads)
        std::printf(
            "  %s %.2f us/tally", name.c_str(),
            r.revertives ? static_cast<double>(ns) / 1000 / static_cast<double>(r.revertives) : 0);
    std::printf("\n");
}

bool floodProtocols(const Options& o) {
#ifdef ROUTERSIM_PROGRAM
    return bench::compareProtocols(o.vxr, o.protocols, o.tallies);
#else
    std::fprintf(stderr, "--protocol needs the router simulator (kora-routersim) in the build\n");
    (void)o;
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--ports 1,8] [--tallies N] [--window BYTES] [--rate R] "
                     "[--seconds S] [--tick-us U] [--mode flood|paced|both] [--vxr PATH] "
                     "[--wrap CMD] [--attach CMD] [--floor PATH|none] [--protocol WORD,...]\n",
                     argv[0]);
        return 2;
    }
    std::printf("PROBEL tallies to revertives (load before: %s)\n", bench::loadAverage().c_str());
    bool allKept = true;
    for (int ports : o.ports) {
        if (ports == 1 && !o.floor.empty()) {
            allKept &= alternateWithFloors(o);
            continue;
        }
        Run run(o, ports);
        if (!run.start()) return 1;
        std::printf("idle   %d port%s  driver CPU %.2f%% of a core\n", ports,
                    ports == 1 ? " " : "s", run.idleLoad(1.0) * 100);
        run.attachTool();
        if (o.flood) {
            const RunResult flood = run.flood(o.tallies);
            printResult("flood", ports, flood);
            allKept &= flood.ok;
        }
        if (o.paced) {
            const RunResult paced = run.paced(o.rate, o.seconds);
            printResult("paced", ports, paced);
            allKept &= paced.ok;
        }
        run.stop();
    }
    if (!o.protocols.empty()) allKept &= floodProtocols(o);
    std::printf("load after: %s; every tally reported: %s\n", bench::loadAverage().c_str(),
                allKept ? "yes" : "NO");
    return allKept ? 0 : 1;
}
