// The service manager's side of the driver without a process: which
// environment asks for watchdog pings, the notify socket's address forms, and
// the one status line systemctl shows.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "app/vxr/service_notify.h"
#include "status/driver_status.h"
#include "tests/support/fakes.h"

namespace kora {
namespace {

// One row of the watchdog table: a label shown through SCOPED_TRACE, the variables that
// fixedEnvironment serves, and the expected ping period in milliseconds, or nullopt where no
// pinging is expected.
struct WatchdogCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<long> periodMs;
};

TEST(Watchdog, PingPeriodIsHalfOfWhatTheEnvironmentAsksForThisProcess) {
    // The pid handed to watchdogPingPeriod as this process; the "for us" row names 4242 in
    // WATCHDOG_PID and matches, while the row naming pid 1 must not.
    const pid_t self = 4242;
    // Worked rows: 1000000 µs gives 500 ms and 30000000 µs gives 15000 ms, half of each. 900 µs
    // halves to 450 µs but gives 1, not 0. An empty WATCHDOG_PID is read as absent, while "42x"
    // gives no period rather than a partly read pid. Zero, negative and non-numeric WATCHDOG_USEC
    // give nullopt as well.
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
        // The optional duration is flattened to an optional count so that "no period" and a period
        // in milliseconds compare in one EXPECT_EQ against the row.
        EXPECT_EQ(period ? std::optional<long>(period->count()) : std::nullopt, c.periodMs);
    }
}

// A socket of the test in the file system, and one in the abstract
// namespace ("@name"), each get the datagrams; no socket named: nothing.
TEST(ServiceNotifier, SendsToPathAndAbstractSockets) {
    // Both names carry the pid so two runs of the test program at once do not bind the same
    // address.
    const std::string path = ::testing::TempDir() + "/notify-" + std::to_string(::getpid());
    const std::string abstractName = "kora-notify-test-" + std::to_string(::getpid());
    // First pass uses a socket file; the second gives the same kind of name with a leading "@",
    // the form the notifier is expected to read as the abstract namespace.
    for (const std::string& name : {path, "@" + abstractName}) {
        SCOPED_TRACE(name);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name is copied without its terminator; for "@" names the first byte is then
        // overwritten with NUL, which Linux takes as an abstract address whose name is the
        // remaining bytes.
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        // The length covers exactly the name's bytes and no trailing NUL: for an abstract address
        // every byte inside the length belongs to the name, so one extra byte would bind a
        // different name from the one the notifier sends to.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ServiceNotifier notifier(fixedEnvironment({{"NOTIFY_SOCKET", name}}));
        ASSERT_TRUE(notifier.active());
        EXPECT_TRUE(notifier.notify("READY=1"));
        char buffer[64] = {};
        pollfd p{fd, POLLIN, 0};
        // Waits up to 10 s for exactly one ready descriptor, so a datagram that never comes fails
        // the test instead of blocking in recv.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        // The datagram has no terminator, so recv's byte count bounds the string; 64 bytes is room
        // enough for "READY=1".
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(::recv(fd, buffer, sizeof buffer, 0))),
                  "READY=1");
        ::close(fd);
        ::unlink(path.c_str());
    }
    // An empty NOTIFY_SOCKET and a relative path both leave the notifier inactive, and notify then
    // returns false instead of sending.
    for (const char* bad : {"", "relative/path"}) {
        ServiceNotifier notifier(fixedEnvironment({{"NOTIFY_SOCKET", bad}}));
        EXPECT_FALSE(notifier.active());
        EXPECT_FALSE(notifier.notify("READY=1"));
    }
}

// Builds a slot status with only its number and ok flag set; every other member keeps the
// SlotStatus default, so lastReception stays empty.
SlotStatus slot(int n, bool ok) {
    SlotStatus s;
    s.slot = n;
    s.ok = ok;
    return s;
}

// A registered router's status with every fact set but the slots.
DriverStatus studioStatus() {
    DriverStatus s;
    s.device = 12;
    s.pid = 321;
    s.version = "1.0.0";
    s.redundancy = "TxRx";
    s.registered = true;
    s.mode = "router";
    // started and updated lie 100 s apart; the ages in the tests below are worked out from these
    // two and a later query clock.
    s.started = 1700000000;
    s.updated = 1700000100;
    s.commands = 7;
    s.revertives = 99;
    s.sources = 64;
    s.destinations = 32;
    s.firstVirtual = 17;
    s.parkSource = 64;
    return s;
}

TEST(ServiceStatusLine, SaysTheStateAndHowManyPortsAreUp) {
    DriverStatus s;
    s.registered = true;
    s.redundancy = "TxRx";
    s.mode = "router";
    // Only how many slots are listed and how many are ok count: slots 1 and 3 give "1 of 2", the
    // slot numbers themselves do not show.
    s.slots = {slot(1, true), slot(3, false)};
    EXPECT_EQ(serviceStatusLine(s), "TxRx, 1 of 2 ports up");
    s.redundancy = "RxOnly";
    s.slots[1].ok = true;
    EXPECT_EQ(serviceStatusLine(s), "RxOnly, 2 of 2 ports up");
    // With no slots the line says so instead of "0 of 0"; simulation mode then replaces the port
    // count, and an unregistered driver gets one fixed line that hides redundancy and mode alike.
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
    DriverStatus s = studioStatus();
    // A quote and a backslash in the name show that both are escaped on writing and restored on
    // reading.
    s.name = "Studio \"A\" \\ router";
    s.redundancy = "RxOnly";
    s.commandsEnabled = true;
    s.slots = {slot(2, true), slot(5, false)};
    s.slots[0].protocol = "TVHRCP";
    s.slots[0].comNumber = 3;
    s.slots[0].target = "tcp:[fd00::7]:4001";
    s.slots[0].pollDest = 9;
    s.slots[0].minDest = 1;
    s.slots[0].maxDest = 16;
    s.slots[0].lastReception = 1700000099;
    // slots[1] keeps its lastReception empty, the "never heard its router" case named above.
    s.slots[1].commEvents = 4;
    const auto back = parseStatusJson(statusJson(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // A query clock adds the age members to the text, yet parsing skips them, so the read-back
    // still equals s.
    EXPECT_EQ(parseStatusJson(statusJson(s, 1700000110)), s) << "the ages are only shown";
    // A cut-off object, a top-level array and a device given as a string are each refused as a
    // whole.
    EXPECT_FALSE(parseStatusJson("{\"device\":12"));
    EXPECT_FALSE(parseStatusJson("[]"));
    EXPECT_FALSE(parseStatusJson("{\"device\":\"12\",\"pid\":1}"));
    // A number that cannot fit its member does not fail the parse; the member reads as 0.
    const auto huge = parseStatusJson("{\"device\":1,\"pid\":1e300,\"started\":-1e300}");
    ASSERT_TRUE(huge) << "numbers out of range read as 0";
    EXPECT_EQ(huge->pid, 0);
    EXPECT_EQ(huge->started, 0);
    // The Prometheus info label carries the same name, with its quotes and backslash escaped by
    // backslashes.
    EXPECT_NE(
        prometheusText(s).find("vxr_info{device=\"12\",name=\"Studio \\\"A\\\" \\\\ router\""),
        std::string::npos);
}

// Scripts read vxr --status --json and GET /api/status: every member, its
// place and its type are as they were.
TEST(StatusFile, KeepsItsMembersTheirOrderAndTypes) {
    DriverStatus s = studioStatus();
    // A byte that is not valid UTF-8; head expects it written as the UTF-8 form of that character.
    s.name = "Caf\xe9";  // a Latin-1 name from NEXUS
    s.slots = {slot(2, true)};
    s.slots[0].protocol = "TVHRCP";
    s.slots[0].comNumber = 3;
    s.slots[0].target = "/dev/ttyS2";
    s.slots[0].commEvents = 4;
    s.slots[0].pollDest = 9;
    s.slots[0].minDest = 1;
    s.slots[0].maxDest = 32;
    s.slots[0].lastReception = 1700000090;
    // head and counts are split where uptimeSeconds goes when a query clock is given;
    // secondsSinceReception goes at the end of the slot object.
    const std::string head =
        R"({"device":12,"name":"Café","pid":321,"version":"1.0.0","redundancy":"TxRx",)"
        R"("registered":true,"mode":"router","commandsEnabled":false,"started":1700000000,)"
        R"("updated":1700000100,)";
    const std::string counts =
        R"("commands":7,"revertives":99,"sources":64,"destinations":32,"firstVirtual":17,)"
        R"("parkSource":64,"slots":[{"slot":2,"protocol":"TVHRCP","com":3,"target":"/dev/ttyS2",)"
        R"("state":"OK","commEvents":4,"pollDestination":9,"minDestination":1,)"
        R"("maxDestination":32,"lastReception":1700000090)";
    EXPECT_EQ(statusJson(s), head + counts + "}]}");
    // At 1700000110 the uptime is 1700000110 - 1700000000 = 110 and the slot's age is 1700000110 -
    // 1700000090 = 20.
    EXPECT_EQ(statusJson(s, 1700000110),
              head + R"("uptimeSeconds":110,)" + counts + R"(,"secondsSinceReception":20}]})");
}

// With the query's clock, the ages are worked out from it; a slot that never
// heard its router has none.
TEST(StatusFile, ShowsAgesAtTheQuerysClock) {
    DriverStatus s;
    s.device = 3;
    s.pid = 1;
    s.started = 1000;
    s.slots = {slot(1, true), slot(2, false)};
    s.slots[0].lastReception = 1090;
    // At 1100: uptime 1100 - 1000 = 100; slot 1 heard at 1090, age 10; slot 2 never heard, so its
    // time and its age are both null.
    const std::string json = statusJson(s, 1100);
    EXPECT_NE(json.find("\"uptimeSeconds\":100"), std::string::npos) << json;
    EXPECT_NE(json.find("\"lastReception\":1090,\"secondsSinceReception\":10}"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"lastReception\":null,\"secondsSinceReception\":null}"),
              std::string::npos)
        << json;
    EXPECT_EQ(statusJson(s).find("uptimeSeconds"), std::string::npos) << "the file has no ages";
    EXPECT_EQ(json.find('\n'), std::string::npos) << "one line, for an event stream too";
}

// The snapshot of a driver, through its view: where its slots go, OK only while open and not
// failed, and a reception's wall time from its age on the host's clock.
TEST(StatusSnapshot, TakesTheDriversStateAndTheContextsFacts) {
    // The fixture's first argument is the device number that the status later shows as 7.
    test::DriverFixture fx(7, 16, 8);
    DeviceState& st = fx.state();
    st.deviceName = "Studio B";
    st.versionText = "1.2.3";
    st.commandCounter = 5;
    st.revertiveCounter = 6;
    st.settings.firstVirtual = 5;
    st.settings.parkSource = 16;
    // Marks a slot in use with protocol 1 and destinations 1 to 8; portIndex -1 stands for a port
    // never opened and a nonzero commFailed for a failed one, as the three calls below show.
    const auto use = [&st](int n, int com, int32_t portIndex, int32_t failed) {
        PortSlot& p = st.slots[n];
        p.inUse = 1;
        p.protocolId = 1;
        p.comNumber = com;
        p.portIndex = portIndex;
        p.commFailed = failed;
        p.minDest = 1;
        p.maxDest = 8;
    };
    use(2, 4, 0, 0);   // open and answering
    use(3, 5, 1, 1);   // open, in comm failure
    use(6, 9, -1, 0);  // never opened
    // The host clock stands at 60000 ms, so a reception at 57500 ms is 2500 ms old; on the wall
    // clock that is 1700000060000 - 2500 = 1700000057500 ms, read as second 1700000057.
    fx.host.advance(60000);
    st.slots[2].lastReceptionMs = 57500;
    StatusContext context;
    context.started = 1700000000;
    // Maps a com number to a target text: com 4 gives /dev/ttyS3, which slot 2 must report.
    context.targetOf = [](int com) { return "/dev/ttyS" + std::to_string(com - 1); };
    // The wall clock in milliseconds; updated is its whole second, 1700000060.
    context.nowMs = [] { return int64_t{1700000060000}; };
    const std::unique_ptr<DriverView> view = makeDriverView(fx.driver);
    const DriverStatus s = captureStatus(*view, context);
    EXPECT_EQ(s.device, 7);
    EXPECT_EQ(s.name, "Studio B");
    EXPECT_EQ(s.version, "1.2.3");
    EXPECT_EQ(s.redundancy, "TxRx");
    EXPECT_TRUE(s.registered);
    EXPECT_EQ(s.mode, "router");
    EXPECT_TRUE(s.commandsEnabled);
    EXPECT_EQ(s.started, 1700000000);
    EXPECT_EQ(s.updated, 1700000060);
    EXPECT_EQ(s.firstVirtual, 5);
    EXPECT_EQ(s.parkSource, 16);
    // Only the three slots in use are listed, in slot order, so slots[0] is slot 2 and slots[2] is
    // slot 6.
    ASSERT_EQ(s.slots.size(), 3u);
    EXPECT_EQ(s.slots[0].slot, 2);
    EXPECT_EQ(s.slots[0].target, "/dev/ttyS3");
    EXPECT_EQ(s.slots[0].comNumber, 4);
    EXPECT_FALSE(s.slots[0].protocol.empty());
    EXPECT_NE(s.slots[0].protocol, "NONE");
    EXPECT_TRUE(s.slots[0].ok);
    EXPECT_EQ(s.slots[0].lastReception, 1700000057) << "2.5 s before now";
    EXPECT_FALSE(s.slots[1].ok) << "in comm failure";
    EXPECT_FALSE(s.slots[2].ok) << "not open";
    // Slot 6 never had a reception time set, so its wall time stays empty instead of being worked
    // out from a zero age.
    EXPECT_FALSE(s.slots[2].lastReception);

    // The same view is captured again after st changes, so it reads the driver's state at each
    // capture rather than keeping a copy from the first.
    st.redundancy = kNotRegistered;
    st.settings.simulation = 1;
    const DriverStatus later = captureStatus(*view, context);
    EXPECT_EQ(later.redundancy, "not registered");
    EXPECT_FALSE(later.registered);
    EXPECT_EQ(later.mode, "simulation");
}

}  // namespace
}  // namespace kora
