// --links of bench_route_latency: the driver out of simulation, with the
// router simulator on a pseudo-terminal and then reached over TCP (a [Ports]
// entry of the machine-wide file), the same routes measured on each.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"

namespace bench {

// The simulator as a child process: its standard input a pipe we hold (it
// ends when we close it), its event lines in a log file, whose first line
// is the READY line.
class RouterSim {
  public:
    RouterSim(const std::string& program, const std::vector<std::string>& args,
              const std::string& logPath) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            if (std::freopen(logPath.c_str(), "w", stdout) == nullptr) ::_exit(127);
            std::vector<std::string> all{program};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        input_ = in[1];
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (ready_.rfind("READY ", 0) != 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::ifstream log(logPath);
            std::getline(log, ready_);
        }
    }
    ~RouterSim() {
        ::close(input_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    RouterSim(const RouterSim&) = delete;
    RouterSim& operator=(const RouterSim&) = delete;

    // "READY <pty slave>" or "READY tcp:HOST:PORT"; not READY if it did not start.
    const std::string& ready() const { return ready_; }

    // One control line ("flood 5000") to the simulator's standard input.
    bool control(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string ready_;
};

// A profile for one TVHRCP slot on COM 1 that polls rarely, so that the
// routes measured do not wait behind polls.
inline std::vector<std::string> routerLinkProfile() {
    return {"[VXR]",
            "Name=Bench Router",
            "Simulation=0",
            "DebugMode=0",
            "InitTallyDelay=60000",
            "TallyDelay=60000",
            "InhibitNetworkOnStart=0",
            "NetUpdateOnStart=0",
            "[Database]",
            "DatabaseSize_0=16",
            "DatabaseSize_1=16",
            "[Com_1]",
            "Port=1",
            "MinDest=1",
            "MaxDest=16",
            "Protocol=TVHRCP",
            "Speed=115200"};
}

// Starts the simulator for a link, "pty" or "tcp", and points COM 1 of the
// driver at it: the link in KC_COMDIR, or a [Ports] entry with KC_COMDIR unset.
inline std::unique_ptr<RouterSim> startRouterLink(const std::string& link, const Workspace& ws) {
    std::vector<std::string> args{"--protocol", "tvhrcp"};
    if (link == "pty") {
        ::setenv("KC_COMDIR", ws.comDir().c_str(), 1);
        args.insert(args.end(), {"--link", ws.comDir() + "/com1"});
        return std::make_unique<RouterSim>(ROUTERSIM_PROGRAM, args, ws.path() + "/routersim.log");
    }
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    auto sim = std::make_unique<RouterSim>(ROUTERSIM_PROGRAM, args, ws.path() + "/routersim.log");
    if (sim->ready().rfind("READY tcp:", 0) != 0) return sim;
    const std::string machineFile = ws.path() + "/kora_config.ini";
    std::ofstream(machineFile) << "[Ports]\nCOM1=" << sim->ready().substr(6) << "\n";
    ::setenv("KC_CONFIG_FILE", machineFile.c_str(), 1);
    ::unsetenv("KC_COMDIR");
    return sim;
}

}  // namespace bench
