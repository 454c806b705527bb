// --silent of bench_route_latency: one dead box must not slow the control of
// every other. The driver runs two slots: a healthy TVHRCP router (the
// router simulator on a pty) on destinations 1..16, and a router that never
// answers on 17..32, speaking TVHRCP, COX or SIMPLE. Routes to the healthy
// slot (2189 -> revertive 2187) and NEXUS's state read (2732, a synchronous
// send) are timed while the driver polls both slots every TallyDelay, and
// set against a driver with the healthy slot alone (no silent router). The
// four drivers run side by side and are measured in turn, block by block, so
// that they see the same load.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/route_latency/router_links.h"
#include "bench/support/bench_support.h"

namespace bench {

// A line whose router is switched off but whose port still takes bytes: a
// thread reads and drops whatever the driver sends, so that its writes never
// wait for room.
class SilentLine {
  public:
    explicit SilentLine(const std::string& link) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::exit(1);
        termios t{};
        if (::tcgetattr(master_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(master_, TCSANOW, &t);
        }
        ::unlink(link.c_str());
        if (::symlink(::ptsname(master_), link.c_str()) != 0) std::exit(1);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { drop(); });
    }
    ~SilentLine() {
        const uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        ::close(master_);
    }
    SilentLine(const SilentLine&) = delete;
    SilentLine& operator=(const SilentLine&) = delete;

  private:
    void drop() {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
        char buffer[512];
        while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0)
            while (::read(master_, buffer, sizeof buffer) > 0) {
            }
    }

    int master_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

struct SilentFigures {
    std::vector<double> route, readState;  // microseconds
};

// One driver with a healthy slot and a silent one.
class SilentCase {
  public:
    static constexpr int kDevice = 6;
    static constexpr int kHealthy = 16;

    // protocol: the silent router's; empty: none, the healthy slot alone.
    SilentCase(std::string protocol, int tallyDelay) : protocol_(std::move(protocol)) {
        ws_.writeProfile(kDevice, profile(tallyDelay));
        std::fflush(stdout);  // the simulator's child would print it again
        healthy_ = std::make_unique<RouterSim>(
            ROUTERSIM_PROGRAM,
            std::vector<std::string>{"--protocol", "tvhrcp", "--link", ws_.comDir() + "/com1"},
            ws_.path() + "/routersim.log");
        if (!protocol_.empty()) silent_ = std::make_unique<SilentLine>(ws_.comDir() + "/com2");
        nexus_ = std::make_unique<BenchNexus>(ws_.desktop());
        nexus_->onRevertive = [this](const BenchNexus::Revertive& r, Clock::time_point at) {
            if (r.dest >= 1 && r.dest <= kHealthy) source_[r.dest] = r.source;
            lastDest_ = r.dest;
            lastAt_ = at;
            ++seen_;
        };
    }

    std::string name() const { return protocol_.empty() ? "none" : protocol_; }

    bool start(const std::string& vxr) {
        if (healthy_->ready().rfind("READY ", 0) != 0) {
            std::fprintf(stderr, "the router simulator did not start\n");
            return false;
        }
        pid_ = startDriver(vxr, kDevice, ws_.driverLog());
        if (!nexus_->runUntil([&] { return nexus_->registered(); }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "%s: the driver did not register; see %s\n", name().c_str(),
                         ws_.driverLog().c_str());
            return false;
        }
        return true;
    }

    // n routes, each followed by a state read; false when a route got no revertive.
    bool measure(int n, SilentFigures& into) {
        for (int i = 0; i < n; ++i) {
            const int dest = next_++ % kHealthy + 1;
            const int source = source_[dest] == 1 ? 2 : 1;
            const long before = seen_;
            const auto sent = Clock::now();
            char text[64];
            std::snprintf(text, sizeof text, "RC %d %d %d ',---' 1", kDevice, source, dest);
            nexus_->sendCommand(text);
            if (!nexus_->runUntil([&] { return seen_ > before && lastDest_ == dest; },
                                  std::chrono::milliseconds(3000))) {
                std::fprintf(stderr, "%s: no revertive for destination %d; see %s\n",
                             name().c_str(), dest, ws_.driverLog().c_str());
                return false;
            }
            into.route.push_back(micros(lastAt_ - sent));
            const auto asked = Clock::now();
            nexus_->bus().send(nexus_->window(), nexus_->driver(), kora::kMsgReadState, 0, 0);
            into.readState.push_back(micros(Clock::now() - asked));
        }
        return true;
    }

    void stop() {
        if (pid_ > 0) stopDriver(*nexus_, pid_);
        pid_ = 0;
    }

  private:
    // The healthy slot, and the silent one when there is one.
    std::vector<std::string> profile(int tallyDelay) const {
        std::vector<std::string> lines = healthySlot(tallyDelay);
        if (protocol_.empty()) return lines;
        for (const char* line : {"[Com_2]", "Port=2", "MinDest=17", "MaxDest=32"})
            lines.push_back(line);
        lines.push_back("Protocol=" + protocol_);
        lines.push_back("Speed=9600");
        return lines;
    }

    std::vector<std::string> healthySlot(int tallyDelay) const {
        const std::string delay = std::to_string(tallyDelay);
        return {"[VXR]",
                "Name=Bench silent " + name(),
                "Simulation=0",
                "DebugMode=0",
                "InitTallyDelay=" + delay,
                "TallyDelay=" + delay,
                "InhibitNetworkOnStart=0",
                "NetUpdateOnStart=0",
                "GoRxOnlyOnComFail=-1",
                "[Database]",
                "DatabaseSize_0=16",
                "DatabaseSize_1=32",
                "[Com_1]",
                "Port=1",
                "MinDest=1",
                "MaxDest=16",
                "Protocol=TVHRCP",
                "Speed=115200"};
    }

    std::string protocol_;
    Workspace ws_;
    std::unique_ptr<RouterSim> healthy_;
    std::unique_ptr<SilentLine> silent_;
    std::unique_ptr<BenchNexus> nexus_;
    pid_t pid_ = 0;
    int source_[kHealthy + 1] = {};
    int lastDest_ = 0;
    Clock::time_point lastAt_{};
    long seen_ = 0;
    int next_ = 0;
};

// The three silent routers and none at one TallyDelay: p50/p90/p99 of the
// route and of the state read, and the p90 against the driver's without a
// silent router.
inline bool measureSilent(const std::string& vxr, int tallyDelay, int routes, int blocks) {
    std::vector<std::unique_ptr<SilentCase>> cases;
    for (const char* protocol : {"", "TVHRCP", "COX", "SIMPLE"}) {
        cases.push_back(std::make_unique<SilentCase>(protocol, tallyDelay));
        if (!cases.back()->start(vxr)) return false;
    }
    std::vector<SilentFigures> figures(cases.size());
    SilentFigures warmUp;
    for (auto& c : cases)
        if (!c->measure(20, warmUp)) return false;
    const int perBlock = std::max(1, routes / blocks);
    for (int b = 0; b < blocks; ++b)
        for (std::size_t k = 0; k < cases.size(); ++k)
            if (!cases[k]->measure(perBlock, figures[k])) return false;
    for (auto& c : cases) c->stop();

    std::printf(
        "  silent router beside a healthy TVHRCP slot, TallyDelay %d ms, %d routes each "
        "(us):\n",
        tallyDelay, perBlock * blocks);
    std::printf("    %-8s %28s %10s %30s\n", "silent", "route 2189 -> 2187 p50/p90/p99",
                "over 5 ms", "state read 2732 p50/p90/p99");
    double routeBase = 0, readBase = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SilentFigures& f = figures[k];
        const double routeP90 = percentile(f.route, 90), readP90 = percentile(f.readState, 90);
        if (k == 0) routeBase = routeP90, readBase = readP90;
        const auto slow =
            std::count_if(f.route.begin(), f.route.end(), [](double us) { return us > 5000; });
        std::printf("    %-8s %9.0f %9.0f %9.0f %9.1f%%    %9.0f %9.0f %9.0f\n",
                    cases[k]->name().c_str(), percentile(f.route, 50), routeP90,
                    percentile(f.route, 99),
                    100.0 * static_cast<double>(slow) / static_cast<double>(f.route.size()),
                    percentile(f.readState, 50), readP90, percentile(f.readState, 99));
        if (k == 0) continue;
        const double routeRatio = routeP90 / routeBase, readRatio = readP90 / readBase;
        std::printf(
            "RATIO  silent %s / no silent router, TallyDelay %d, p90: route %.2f, state read "
            "%.2f (target <= 1.20: %s)\n",
            cases[k]->name().c_str(), tallyDelay, routeRatio, readRatio,
            routeRatio <= 1.2 && readRatio <= 1.2 ? "met" : "MISSED");
    }
    return true;
}

}  // namespace bench
