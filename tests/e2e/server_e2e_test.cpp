// The driver as a server program: a port slot reached over TCP through the
// [Ports] section of the machine-wide file (routes, tallies, a router that
// dies and comes back, reconnects without leaks), the command line, and the
// full path printed after a message that names the profile.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::size_t entriesIn(const std::string& dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

class TcpRig : public DriverRig {
  protected:
    // The simulator on TCP; port 0 takes any free port, which READY names.
    void startTcpRouter(const std::vector<std::string>& extraArgs, std::uint16_t port = 0) {
        std::vector<std::string> args{"--protocol", "tvhrcp", "--listen",
                                      "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        router_ = std::make_unique<Process>(KORA_ROUTERSIM_PATH, args, install_.environment());
        const auto ready = router_->waitForLine(startsWith("READY tcp:127.0.0.1:"));
        ASSERT_TRUE(ready) << "kora-routersim did not start";
        port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->rfind(':') + 1)));
    }

    void startTcpDriver(const std::string& portName) { startDriverWithPort1(portName); }

    std::string tcpName() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

    std::uint16_t port_ = 0;
};

// Routes, polls and the router's own changes over TCP, as on a pty.
TEST_F(TcpRig, RoutesAndTalliesOverTcp) {
    install_.writeProfile(kDevice, routerProfile({{1, "TVHRCP", 1, 16}}));
    startTcpRouter({"--initial-source", "2"});
    startNexus();
    startTcpDriver(tcpName());
    EXPECT_TRUE(router_->waitForLine(startsWith("LINE open")));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(16, 2)));

    nexus_->writeLine("RC 5 7 3 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 3, 7)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, 7)));
    router_->writeLine("set 5 9");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, 9)));

    EXPECT_EQ(polledTallies(), talliesOf(2, {{3, 7}, {5, 9}}));
    EXPECT_TRUE(driver_->waitForErrorLine(contains("line settings do not apply")));
    stopDriver();
}

// The simulator is killed mid-run: the slot fails (mode 5). Restarted with
// other crosspoints (on the same TCP port, or on a new pty under the same
// COM name, as an adapter plugged back), it is found again by the driver
// alone: TxRx again, and every tally the restarted router holds reaches NEXUS.
class RouterRestart : public TcpRig, public ::testing::WithParamInterface<bool> {
  protected:
    bool overTcp() const { return GetParam(); }
    void startRouterAgain(const std::string& initialSource) {
        if (overTcp())
            startTcpRouter({"--initial-source", initialSource}, port_);
        else
            startRouter("tvhrcp", {"--initial-source", initialSource});
    }
};

TEST_P(RouterRestart, SlotFailsAndRecoversByItself) {
    install_.writeProfile(kDevice,
                          routerProfile({{1, "TVHRCP", 1, 16}},
                                        {{"CommErrorLimit", "3"}, {"GoRxOnlyOnComFail", "-1"}}));
    startNexus();
    if (overTcp()) {
        startTcpRouter({"--initial-source", "2"});
        startTcpDriver(tcpName());
    } else {
        startRouter("tvhrcp", {"--initial-source", "2"});
        startRegisteredDriver();
    }
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(16, 2)));

    router_->signal(SIGKILL);
    router_->waitExit();
    // An adapter's device link goes with the adapter. Left behind, it would
    // name whichever pseudo-terminal the kernel numbers alike next: another
    // test's router, which this driver would then take and poll.
    if (!overTcp()) ::unlink(install_.comPort(1).c_str());
    ASSERT_TRUE(nexus_->waitForLine(stateReport(5)));
    EXPECT_TRUE(driver_->waitForErrorLine(contains("; opening it again")));

    startRouterAgain("4");
    ASSERT_TRUE(nexus_->waitForLine(stateReport(2)));
    router_->writeLine("set 5 9");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, 9)));
    nexus_->writeLine("RC 5 7 3 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 3, 7)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, 7)));

    // The poll cycle brings every crosspoint of the new router in.
    for (int dest : {1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) {
        EXPECT_TRUE(eventually([&] {
            return !nexus_->outputMatching(revertiveOf(dest, 4)).empty();
        })) << "no tally for "
            << dest;
    }
    EXPECT_EQ(polledTallies(), talliesOf(4, {{3, 7}, {5, 9}}));
    EXPECT_EQ(nexus_->outputMatching(startsWith("STATE ")),
              (std::vector<std::string>{"STATE device=5 mode=5", "STATE device=5 mode=2"}));
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(Links, RouterRestart, ::testing::Values(true, false),
                         [](const auto& caseInfo) { return caseInfo.param ? "Tcp" : "Pty"; });

// A listener of the test that accepts the driver's connection and drops it,
// 50 times: the driver reconnects each time, and its descriptors and threads
// are as many afterwards as before.
TEST_F(TcpRig, FiftyReconnectsLeakNoThreadOrDescriptor) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);

    install_.writeProfile(kDevice, routerProfile({{1, "TVHRCP", 1, 16}}));
    startNexus();
    startTcpDriver(tcpName());
    const std::string proc = "/proc/" + std::to_string(driver_->pid());
    auto acceptAndDrop = [&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return false;
        ::close(peer);
        return true;
    };
    std::size_t fds = 0, threads = 0;
    for (int i = 0; i < 51; ++i) {
        ASSERT_TRUE(acceptAndDrop()) << "no connection " << i;
        if (i == 0) {
            std::this_thread::sleep_for(500ms);  // start-up settles
            fds = entriesIn(proc + "/fd");
            threads = entriesIn(proc + "/task");
        }
    }
    // Saves and bus messages open descriptors for a moment: wait for them.
    EXPECT_TRUE(eventually([&] { return entriesIn(proc + "/fd") == fds; }))
        << entriesIn(proc + "/fd") << " descriptors, " << fds << " before";
    EXPECT_EQ(entriesIn(proc + "/task"), threads);
    ::close(listener);
    stopDriver();
}

// A bad [Ports] value is a clear message naming the key; the slot fails as a
// missing port does, and the driver runs on.
TEST_F(TcpRig, BadPortNameIsReportedByItsKey) {
    install_.writeProfile(kDevice,
                          routerProfile({{1, "TVHRCP", 1, 16}}, {{"CommErrorLimit", "3"}}));
    startNexus();
    startTcpDriver("tcp:router:http");
    EXPECT_TRUE(driver_->waitForErrorLine(
        startsWith("[Ports] COM1=tcp:router:http: the TCP port must be a number")));
    EXPECT_TRUE(nexus_->waitForLine(stateReport(5)));
    stopDriver();
}

// --- The command line ---

struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    const char* out;  // a line standard output starts with ("" = none wanted)
    const char* err;  // a line standard error starts with ("" = none wanted)
};

TEST(CommandLine, HelpVersionAndRefusals) {
    const CommandLineCase cases[] = {
        {{"--help"}, 0, "usage: vxr <device>", ""},
        {{"--version"}, 0, "vxr 1.", ""},
        {{}, 2, "", "usage: vxr <device>"},
        {{"abc"}, 2, "", "vxr: not a device number"},
        {{"5x"}, 2, "", "vxr: not a device number"},
        {{"-5"}, 2, "", "vxr: not a device number"},
        {{"5", "6"}, 2, "", "usage: vxr <device>"},
        {{"--help", "5"}, 2, "", "usage: vxr <device>"},
        {{"--verbose"}, 2, "", "usage: vxr <device>"},
        {{"1234567890"}, 2, "", "vxr: not a device number"},
        {{"--status"}, 2, "", "vxr: no device number given"},
        {{"--check", "abc"}, 2, "", "vxr: not a device number"},
        {{"--status", "0"}, 2, "", "vxr: the device number must be 1 to 999"},
        {{"--check", "1000"}, 2, "", "vxr: the device number must be 1 to 999"},
        {{"--json", "5"}, 2, "", "usage: vxr <device>"},
        {{"--status", "--check", "5"}, 2, "", "usage: vxr <device>"},
        {{"--status", "5", "6"}, 2, "", "usage: vxr <device>"},
        {{"--status", "--json", "7"}, 3, "", "vxr: no driver runs for device 7"},
    };
    for (const CommandLineCase& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Process vxr(KORA_VXR_PATH, c.args, {"KORA_DESKTOP=/nonexistent"});
        EXPECT_EQ(vxr.waitExit(), c.status);
        if (*c.out != '\0') {
            EXPECT_TRUE(vxr.waitForLine(startsWith(c.out), 1000ms));
        }
        if (*c.err != '\0') {
            EXPECT_TRUE(vxr.waitForErrorLine(startsWith(c.err), 1000ms));
        }
        if (c.status != 0) {
            EXPECT_TRUE(vxr.outputLines().empty());
        }
    }
}

TEST(CommandLine, ToolsTellTheirVersion) {
    for (const char* tool : {KORA_NEXUS_PATH, KORA_PARTNER_PATH, KORA_ROUTERSIM_PATH}) {
        SCOPED_TRACE(tool);
        Process p(tool, {"--version"});
        EXPECT_EQ(p.waitExit(), 0);
        EXPECT_TRUE(p.waitForLine(contains(" 1."), 1000ms));
    }
}

// The driver's protocol words: the last word of each row names the protocol.
#define KORA_PROTOCOL(id, name, traits, keys, ...) std::vector<std::string>{__VA_ARGS__},
const std::vector<std::vector<std::string>> kDriverProtocolWords{
#include "protocols/protocol_list.h"
};
#undef KORA_PROTOCOL

// kora-routersim --help names the router side of every protocol the driver has.
TEST(CommandLine, RouterSimulatorHelpNamesEveryProtocol) {
    Process sim(KORA_ROUTERSIM_PATH, {"--help"});
    EXPECT_EQ(sim.waitExit(), 0);
    std::string names;
    for (const std::string& line : sim.outputLines())
        if (line.rfind("  ", 0) == 0) names += line + " ";
    ASSERT_GE(kDriverProtocolWords.size(), 16u);  // the built-in ones at least
    for (const auto& words : kDriverProtocolWords) {
        std::string name = words.back();
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(names.find(" " + name + " "), std::string::npos) << name << " in " << names;
    }
}

// --- Messages that name a file ---

// The first start writes a default profile and asks for the database sizes;
// right after the message comes the full path of the profile.
TEST_F(TcpRig, ProfileMessageIsFollowedByItsPath) {
    startDriver();
    EXPECT_NE(driver_->waitExit(), 0);
    const std::vector<std::string> lines = driver_->errorLines();
    bool found = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find("A device profile INI File 'DEV_005.INI' does not exist") ==
            std::string::npos)
            continue;
        EXPECT_EQ(lines[i + 1],
                  "(the device profile looked at is " + install_.configDir() + "/dev_005.ini)");
        found = true;
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace e2e
