// bench_route_to_wire: from NEXUS sending a route (2189 on the desktop bus)
// to the first byte of the router command on the serial line, with the
// driver on a pseudo-terminal whose master this benchmark holds (one TVHRCP
// slot, polls held off). The benchmark answers each route as the router
// would and waits for the revertive, so the driver is idle before the next.
//
// Beside it, in the same run and alternately, the same text goes over a Unix
// socket to bench_route_to_wire_plain, which replies (the sender waits for
// it, as NEXUS waits for the driver's reply) and writes the same command to
// another pty: what any program needs for that road. Target: the driver's
// median at most 1.3 times the plain one.
//
//   bench_route_to_wire [--routes N (5000)] [--vxr PATH] [--plain PATH]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"

namespace {

using bench::BenchNexus;
using bench::Clock;
using bench::micros;

constexpr int kDevice = 9;
constexpr int kDests = 16;
constexpr int kWarmUpRoutes = 300;
constexpr auto kWireLimit = std::chrono::milliseconds(2000);

struct Options {
    int routes = 5000;
    std::string vxr = VXR_PROGRAM;
    std::string plain = PLAIN_PROGRAM;
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--routes")
            o.routes = std::atoi(argv[i + 1]);
        else if (arg == "--vxr")
            o.vxr = argv[i + 1];
        else if (arg == "--plain")
            o.plain = argv[i + 1];
        else
            return false;
    }
    return argc % 2 == 1 && o.routes > 0;
}

// A pty whose slave is reached through a symlink; the master stays here.
struct Pty {
    int master = -1;
    std::string slave;

    bool open(const std::string& link) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
        slave = ::ptsname(master);
        termios t{};
        if (::tcgetattr(master, &t) == 0) {  // on a master this is the slave's line
            ::cfmakeraw(&t);
            ::tcsetattr(master, TCSANOW, &t);
        }
        ::unlink(link.c_str());
        return ::symlink(slave.c_str(), link.c_str()) == 0;
    }
};

// Watches the pty masters on its own thread and notes when the first byte of
// a line arrives, so that the time is not bent by what the main thread does.
class WireWatcher {
  public:
    explicit WireWatcher(std::vector<int> masters)
        : masters_(std::move(masters)), lines_(masters_.size()) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~WireWatcher() {
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }

    // Forgets what came on the line k so far.
    void clear(std::size_t k) {
        std::lock_guard<std::mutex> g(m_);
        lines_[k] = Line{};
    }

    // Waits for a complete line (up to CR) on k: its text and the arrival of its first byte.
    bool waitLine(std::size_t k, std::string& text, Clock::time_point& first) {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, kWireLimit, [&] { return lines_[k].complete; })) return false;
        text = lines_[k].text;
        first = lines_[k].first;
        lines_[k] = Line{};
        return true;
    }

  private:
    struct Line {
        std::string text;
        Clock::time_point first{};
        bool complete = false;
    };

    void run() {
        std::vector<pollfd> fds;
        for (int fd : masters_) fds.push_back({fd, POLLIN, 0});
        fds.push_back({stop_, POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            const auto now = Clock::now();
            if (fds.back().revents != 0) return;
            for (std::size_t k = 0; k < masters_.size(); ++k)
                if (fds[k].revents & POLLIN) take(k, now);
        }
    }

    void take(std::size_t k, Clock::time_point now) {
        char buffer[512];
        const ssize_t n = ::read(masters_[k], buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard<std::mutex> g(m_);
        Line& line = lines_[k];
        if (line.text.empty()) line.first = now;
        line.text.append(buffer, static_cast<std::size_t>(n));
        if (line.text.find('\r') != std::string::npos) {
            line.complete = true;
            cv_.notify_all();
        }
    }

    std::vector<int> masters_;
    std::vector<Line> lines_;
    int stop_ = -1;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        ::usleep(10000);
    }
    return -1;
}

std::string routeText(int source, int dest) {
    char text[64];
    std::snprintf(text, sizeof text, "RC %d %d %d ',---' 1", kDevice, source, dest);
    return text;
}

std::string expectedWire(int source, int dest) {
    return ".SA" + std::to_string(dest) + "," + std::to_string(source) + "\r";
}

struct Bench {
    BenchNexus& nexus;
    WireWatcher& watcher;
    Pty& driverLine;
    int plainSocket;
    int source[kDests + 1] = {};  // what the router last answered per destination
    long revertives = 0;

    // The driver: a route, its bytes on the line, the router's answer and
    // the revertive. The time to the first byte, or -1.
    double driverRoute(int dest) {
        const int s = source[dest] == 1 ? 2 : 1;
        watcher.clear(0);
        const long before = revertives;
        const auto sent = Clock::now();
        nexus.sendCommand(routeText(s, dest));
        std::string wire;
        Clock::time_point first;
        if (!watcher.waitLine(0, wire, first) || wire != expectedWire(s, dest)) {
            std::fprintf(stderr, "driver: expected %s on the line, got '%s'\n",
                         expectedWire(s, dest).c_str(), wire.c_str());
            return -1;
        }
        const std::string answer = ".AA" + std::to_string(dest) + "," + std::to_string(s) + "\r";
        if (::write(driverLine.master, answer.data(), answer.size()) !=
            static_cast<ssize_t>(answer.size()))
            return -1;
        if (!nexus.runUntil([&] { return revertives > before; }, kWireLimit)) {
            std::fprintf(stderr, "driver: no revertive for destination %d\n", dest);
            return -1;
        }
        source[dest] = s;
        return micros(first - sent);
    }

    // The plain program: the same text over a socket, its bytes on its line.
    double plainRoute(int dest) {
        const int s = dest % 2 + 1;
        const std::string text = routeText(s, dest);
        watcher.clear(1);
        const auto sent = Clock::now();
        char reply = 0;
        if (::write(plainSocket, text.c_str(), text.size() + 1) !=
                static_cast<ssize_t>(text.size() + 1) ||
            ::read(plainSocket, &reply, 1) != 1)
            return -1;
        std::string wire;
        Clock::time_point first;
        if (!watcher.waitLine(1, wire, first) || wire != expectedWire(s, dest)) return -1;
        return micros(first - sent);
    }
};

void writeProfile(const bench::Workspace& ws) {
    ws.writeProfile(kDevice, {"[VXR]", "Name=Bench TVHRCP", "Simulation=0", "DebugMode=0",
                              "InhibitNetworkOnStart=0", "RevertiveDelay=0", "TallyDelay=3600000",
                              "InitTallyDelay=3600000", "[Database]", "DatabaseSize_0=16",
                              "DatabaseSize_1=16", "[Com_1]", "Port=1", "MinDest=1", "MaxDest=16",
                              "Protocol=TVHRCP", "Speed=38400"});
}

pid_t startPlain(const std::string& program, const std::string& socketPath,
                 const std::string& line) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), socketPath.c_str(), line.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--routes N] [--vxr PATH] [--plain PATH]\n", argv[0]);
        return 2;
    }
    const std::string loadBefore = bench::loadAverage();
    bench::Workspace ws;
    writeProfile(ws);
    Pty driverLine, plainLine;
    if (!driverLine.open(ws.comDir() + "/com1") || !plainLine.open(ws.comDir() + "/plain")) {
        std::perror("pty");
        return 1;
    }
    BenchNexus nexus(ws.desktop());
    const std::string socketPath = ws.path() + "/plain.sock";
    const pid_t plainPid = startPlain(o.plain, socketPath, plainLine.slave);
    const int plainSocket = connectTo(socketPath);
    const pid_t driverPid = bench::startDriver(o.vxr, kDevice, ws.driverLog());
    if (plainSocket < 0 ||
        !nexus.runUntil([&] { return nexus.registered(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr,
                     "the driver did not register (see %s) or the plain program is "
                     "not there\n",
                     ws.driverLog().c_str());
        return 1;
    }
    WireWatcher watcher({driverLine.master, plainLine.master});
    Bench b{nexus, watcher, driverLine, plainSocket};
    nexus.onRevertive = [&b](const BenchNexus::Revertive&, Clock::time_point) { ++b.revertives; };

    for (int i = 0; i < kWarmUpRoutes; ++i)
        if (b.driverRoute(i % kDests + 1) < 0 || b.plainRoute(i % kDests + 1) < 0) return 1;
    std::vector<double> driverTimes, plainTimes;
    for (int i = 0; i < o.routes; ++i) {
        const double d = b.driverRoute(i % kDests + 1);
        const double p = b.plainRoute(i % kDests + 1);
        if (d < 0 || p < 0) return 1;
        driverTimes.push_back(d);
        plainTimes.push_back(p);
    }

    ::close(plainSocket);
    const int driverExit = bench::stopDriver(nexus, driverPid);
    ::waitpid(plainPid, nullptr, 0);

    const double driverMedian = bench::percentile(driverTimes, 50);
    const double driverP99 = bench::percentile(driverTimes, 99);
    const double plainMedian = bench::percentile(plainTimes, 50);
    const double plainP99 = bench::percentile(plainTimes, 99);
    const double ratio = driverMedian / plainMedian;
    std::printf(
        "route to first byte on the line, %d routes each, alternately "
        "(load before: %s, after: %s)\n",
        o.routes, loadBefore.c_str(), bench::loadAverage().c_str());
    std::printf("  driver: 2189 on the bus -> TVHRCP on the pty   median %7.1f us   p99 %7.1f us\n",
                driverMedian, driverP99);
    std::printf("  plain:  text on a socket -> TVHRCP on the pty  median %7.1f us   p99 %7.1f us\n",
                plainMedian, plainP99);
    std::printf(
        "RATIO  route to first byte, driver / plain pump, medians = %.2f (target <= 1.30: "
        "%s)\n",
        ratio, ratio <= 1.3 ? "met" : "MISSED");
    std::printf("  driver exit status %d\n", driverExit);
    return 0;
}
