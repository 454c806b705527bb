// What the driver benchmarks share: a private set of directories (desktop,
// profile, data, COM links), a NEXUS window played by the benchmark itself,
// starting and stopping the driver, and reading its figures from /proc.
//
// The benchmark is NEXUS: it answers the driver's look-ups and registration
// as kora-nexus does, and hands every revertive text to a callback at the
// moment it arrives, so that timings are not blurred by a stand-in process.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/message_numbers.h"
#include "platform/bus.h"
#include "platform/bus_files.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using kora::Hwnd;
using kora::bus::Bus;
using kora::bus::Message;

inline double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The p-th percentile (0..100) of the samples, by rank; sorts them.
inline double percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

// A private world for one driver: $KORA_DESKTOP, $KC_ROOT with config/system
// and data, $KC_COMDIR. Set in our environment, so the driver inherits it.
class Workspace {
  public:
    Workspace() {
        char pattern[] = "/tmp/kora-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = made;
        for (const char* sub : {"desktop", "root/config/system", "root/data", "root/temp", "com"})
            std::filesystem::create_directories(root_ + "/" + sub);
        ::chmod((root_ + "/desktop").c_str(), 0700);
        ::setenv("KORA_DESKTOP", desktop().c_str(), 1);
        ::setenv("KC_ROOT", (root_ + "/root").c_str(), 1);
        ::setenv("KC_COMDIR", comDir().c_str(), 1);
        ::setenv("TMPDIR", (root_ + "/root/temp").c_str(), 1);
        ::unsetenv("KC_SYSTEM");
    }
    ~Workspace() {
        if (std::getenv("KORA_BENCH_KEEP") == nullptr) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& path() const { return root_; }
    std::string desktop() const { return root_ + "/desktop"; }
    std::string comDir() const { return root_ + "/com"; }
    std::string driverLog() const { return root_ + "/vxr.log"; }

    // The device profile, lines ended with CR LF as the driver writes them.
    void writeProfile(int device, const std::vector<std::string>& lines) const {
        char name[32];
        std::snprintf(name, sizeof name, "dev_%03d.ini", device);
        std::ofstream out(root_ + "/root/config/system/" + name, std::ios::binary);
        for (const auto& line : lines) out << line << "\r\n";
    }

  private:
    std::string root_;
};

// NEXUS as the driver needs it to start: the depot check, the answer to its
// search broadcasts, the workstation number, the registration. Revertives
// (2187, 2188) go to onRevertive with their arrival time.
class BenchNexus {
  public:
    struct Revertive {
        int device = 0, dest = 0, source = 0;
    };
    std::function<void(const Revertive&, Clock::time_point)> onRevertive;

    explicit BenchNexus(const std::string& desktop) : bus_(desktop) {
        window_ = bus_.createWindow([this](Message& m) { return handle(m); });
        if (window_ == 0 || !kora::bus::writeNexusHwnd(desktop, window_)) {
            std::fprintf(stderr, "cannot open the NEXUS window on %s\n", desktop.c_str());
            std::exit(1);
        }
    }

    Bus& bus() { return bus_; }
    Hwnd window() const { return window_; }
    Hwnd driver() const { return driver_; }
    bool registered() const { return driver_ != 0; }
    Clock::time_point registeredAt() const { return registeredAt_; }
    long revertives() const { return revertives_; }
    long closings() const { return closings_; }

    // The control system's command text, as NEXUS sends it (with its NUL).
    int64_t sendCommand(const std::string& text) {
        std::string copy = text;
        return bus_.sendBuffer(window_, driver_, kora::kMsgClientCommand, 0, copy.data(),
                               copy.size() + 1);
    }

    // Handles what arrives until done() holds or the time is up.
    template <typename Done>
    bool runUntil(Done done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            bus_.runOnce(static_cast<int>(std::min<long>(left.count(), 50)));
        }
        return true;
    }

  private:
    int64_t handle(Message& m) {
        switch (m.msg) {
            case kora::kMsgDepotCheck:
                return m.wParam == 21845 ? 43690 : 0;
            case kora::kMsgFindNexus:
                if (m.lParam != 4) return 0;
                [[fallthrough]];
            case kora::kMsgFindNexusFallback:
                // A send, not a post: the driver's broadcast must see us before it returns.
                if (m.wParam != 0 && m.wParam <= UINT32_MAX)
                    bus_.send(window_, static_cast<Hwnd>(m.wParam), kora::kMsgNexusHere, window_,
                              0);
                return 1;
            case kora::kMsgWorkstation:
                return 1;
            case kora::kMsgRegister:
                driver_ = static_cast<Hwnd>(m.wParam);
                registeredAt_ = Clock::now();
                return 0;
            case kora::kMsgPollReply:
            case kora::kMsgBatchReply:
                return revertive(m);
            case kora::kMsgClosing:
                ++closings_;
                return 0;
            default:
                return 0;
        }
    }

    int64_t revertive(Message& m) {
        const auto now = Clock::now();
        ++revertives_;
        Revertive r;
        if (m.hasPayload() &&
            std::sscanf(reinterpret_cast<const char*>(m.payload()), "RR %d %d %d", &r.device,
                        &r.dest, &r.source) == 3 &&
            onRevertive)
            onRevertive(r, now);
        return 1;
    }

    Bus bus_;
    Hwnd window_ = 0;
    Hwnd driver_ = 0;
    Clock::time_point registeredAt_{};
    long revertives_ = 0;
    long closings_ = 0;
};

// Starts args[0] with its arguments and its standard error in logPath.
inline pid_t startProgram(std::vector<std::string> args, const std::string& logPath) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* log = std::freopen(logPath.c_str(), "w", stderr);
        (void)log;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::perror("exec");
        ::_exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    return pid;
}

// Starts the driver for the device with its standard error in logPath; with
// a wrapper (e.g. {"strace", "-f", "-r", "-o", "/tmp/x"}) the wrapper runs it.
inline pid_t startDriver(const std::string& program, int device, const std::string& logPath,
                         const std::vector<std::string>& wrap = {}) {
    std::vector<std::string> args = wrap;
    args.push_back(program);
    args.push_back(std::to_string(device));
    return startProgram(std::move(args), logPath);
}

// "a b c" -> {"a", "b", "c"}
inline std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// SIGTERM, then keep answering the driver (it tells NEXUS it closes, with a
// send) until it has gone. Its exit status, or -1.
// Under a wrapper such as strace the driver is the wrapper's child; the
// signal goes to the driver, and the wrapper ends with it.
inline int stopDriver(BenchNexus& nexus, pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t driver = pid;
    if (!(children >> driver)) driver = pid;
    ::kill(driver, SIGTERM);
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        nexus.bus().runOnce(10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A line "<key>:   <number> kB" of /proc/<pid>/status, in kB; -1 when missing.
inline long procStatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// CPU time of all the process's threads in nanoseconds, from the scheduler's
// per-thread accounting (finer than the clock ticks of /proc/<pid>/stat).
inline long long cpuNanos(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    long long total = 0;
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return -1;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long onCpu = 0;
        if (in >> onCpu) total += onCpu;
    }
    ::closedir(tasks);
    return total;
}

// utime + stime of /proc/<pid>/stat in clock ticks.
inline long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// The load of the machine, to print beside the figures.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace bench
