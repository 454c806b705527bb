// The service manager's side of the driver without a process: which
// environment asks for watchdog pings, the notify socket's address forms, and
// the one status line systemctl shows.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "app/vxr/driver_status.h"
#include "app/vxr/service_notify.h"

namespace kora {
namespace {

struct WatchdogCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<long> periodMs;
};

TEST(Watchdog, PingPeriodIsHalfOfWhatTheEnvironmentAsksForThisProcess) {
    const pid_t self = 4242;
    const WatchdogCase cases[] = {
        {"unset", {}, std::nullopt},
        {"one second", {{"WATCHDOG_USEC", "1000000"}}, 500},
        {"for us", {{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4242"}}, 15000},
        {"for another process",
         {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "1"}},
         std::nullopt},
        {"empty pid counts as unset", {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", ""}}, 500},
        {"bad pid", {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "42x"}}, std::nullopt},
        {"zero", {{"WATCHDOG_USEC", "0"}}, std::nullopt},
        {"not a number", {{"WATCHDOG_USEC", "1s"}}, std::nullopt},
        {"negative", {{"WATCHDOG_USEC", "-5"}}, std::nullopt},
        {"below a millisecond", {{"WATCHDOG_USEC", "900"}}, 1},
    };
    for (const WatchdogCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto period = watchdogPingPeriod(fixedEnvironment(c.env), self);
        EXPECT_EQ(period ? std::optional<long>(period->count()) : std::nullopt, c.periodMs);
    }
}

// A socket of the test in the file system, and one in the abstract
// namespace ("@name"), each get the datagrams; no socket named: nothing.
TEST(ServiceNotifier, SendsToPathAndAbstractSockets) {
    const std::string path = ::testing::TempDir() + "/notify-" + std::to_string(::getpid());
    const std::string abstractName = "kora-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, "@" + abstractName}) {
        SCOPED_TRACE(name);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ServiceNotifier notifier(fixedEnvironment({{"NOTIFY_SOCKET", name}}));
        ASSERT_TRUE(notifier.active());
        EXPECT_TRUE(notifier.notify("READY=1"));
        char buffer[64] = {};
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(::recv(fd, buffer, sizeof buffer, 0))),
                  "READY=1");
        ::close(fd);
        ::unlink(path.c_str());
    }
    for (const char* bad : {"", "relative/path"}) {
        ServiceNotifier notifier(fixedEnvironment({{"NOTIFY_SOCKET", bad}}));
        EXPECT_FALSE(notifier.active());
        EXPECT_FALSE(notifier.notify("READY=1"));
    }
}

SlotStatus slot(int n, bool ok) {
    SlotStatus s;
    s.slot = n;
    s.ok = ok;
    return s;
}

TEST(ServiceStatusLine, SaysTheStateAndHowManyPortsAreUp) {
    DriverStatus s;
    s.registered = true;
    s.redundancy = "TxRx";
    s.mode = "router";
    s.slots = {slot(1, true), slot(3, false)};
    EXPECT_EQ(serviceStatusLine(s), "TxRx, 1 of 2 ports up");
    s.redundancy = "RxOnly";
    s.slots[1].ok = true;
    EXPECT_EQ(serviceStatusLine(s), "RxOnly, 2 of 2 ports up");
    s.slots.clear();
    EXPECT_EQ(serviceStatusLine(s), "RxOnly, no port slot in use");
    s.mode = "simulation";
    EXPECT_EQ(serviceStatusLine(s), "RxOnly, simulation");
    s.registered = false;
    EXPECT_EQ(serviceStatusLine(s), "Not registered with NEXUS");
}

// The status file survives its own round trip, names with quotes and
// slots that never heard their router included.
TEST(StatusFile, ReadsBackWhatWasWritten) {
    DriverStatus s;
    s.device = 12;
    s.name = "Studio \"A\" \\ router";
    s.pid = 321;
    s.redundancy = "RxOnly";
    s.registered = true;
    s.mode = "router";
    s.started = 1700000000;
    s.updated = 1700000100;
    s.commands = 7;
    s.revertives = 99;
    s.slots = {slot(2, true), slot(5, false)};
    s.slots[0].protocol = "TVHRCP";
    s.slots[0].target = "tcp:[fd00::7]:4001";
    s.slots[0].lastReception = 1700000099;
    s.slots[1].commEvents = 4;
    const auto back = parseStatusJson(statusJson(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, s.name);
    EXPECT_EQ(back->started, s.started);
    EXPECT_EQ(back->revertives, 99);
    ASSERT_EQ(back->slots.size(), 2u);
    EXPECT_EQ(back->slots[0].target, "tcp:[fd00::7]:4001");
    EXPECT_EQ(back->slots[0].lastReception, 1700000099);
    EXPECT_FALSE(back->slots[1].lastReception);
    EXPECT_EQ(back->slots[1].commEvents, 4u);
    EXPECT_FALSE(parseStatusJson("{\"device\":12"));
    EXPECT_FALSE(parseStatusJson("[]"));
    EXPECT_NE(
        prometheusText(s).find("vxr_info{device=\"12\",name=\"Studio \\\"A\\\" \\\\ router\""),
        std::string::npos);
}

}  // namespace
}  // namespace kora
