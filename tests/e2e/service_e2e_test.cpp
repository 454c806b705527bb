// The driver as a service: what it tells the service manager over a
// NOTIFY_SOCKET of the test's own (readiness after registration, STATUS= as
// slotList fail and recover, WATCHDOG=1 at the asked rate), the status query
// against a running driver with a good and a silent slot, and the
// configuration check.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service manager's end of NOTIFY_SOCKET: a datagram socket the test
// binds, collecting every message with the time it came.
class NotifySocket {
  public:
    // Binds a datagram socket at `path`. If socket() or bind() fails, bound_ stays false; tests
    // check bound() before relying on it.
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short of sun_path, so the last byte is
        // always a terminating NUL, even for a path too long to fit.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Unlinking the socket file lets a later rig bind the same path again. The file is removed
    // even when the socket was never opened.
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Passed into the driver's environment, so the driver sends its notifications to this socket.
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // One datagram as received. `at` is taken on arrival, which is what the watchdog gap
    // measurement relies on.
    struct Message {
        std::string text;
        Clock::time_point at;
    };

    // Reads until done() holds of what has come, or the deadline passes.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds deadline = kDeadline) {
        // The deadline is fixed once. `done` is checked before every wait, so messages already
        // collected can satisfy it at once. Each receive waits up to 100 ms, so a call can end up
        // to about that much past the deadline.
        const auto end = Clock::now() + deadline;
        while (!done(messages_)) {
            if (Clock::now() > end) return false;
            receive(100);
        }
        return true;
    }
    // Succeeds as soon as any collected message equals `text` exactly. Earlier messages count too,
    // so a text seen before the call returns true at once.
    bool waitForText(const std::string& text, std::chrono::milliseconds deadline = kDeadline) {
        return waitFor([&text](const auto& m) { return count(m, text) > 0; }, deadline);
    }
    // Takes what is queued without waiting.
    void drain() {
        // receive(0) does not block and returns false once nothing is queued, so this reads
        // everything that has already arrived and then returns.
        while (receive(0)) {
        }
    }
    const std::vector<Message>& messages() const { return messages_; }
    // Keeps messages that start with `prefix`, in arrival order. The rfind at position 0 only ever
    // checks the start of the text.
    std::vector<std::string> texts(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const Message& m : messages_)
            if (m.text.rfind(prefix, 0) == 0) out.push_back(m.text);
        return out;
    }
    // Counts exact whole-message matches only; "STATUS=TxRx" would not count "STATUS=TxRx, 2 of 2
    // ports up".
    static long count(const std::vector<Message>& messages, const std::string& text) {
        return std::count_if(messages.begin(), messages.end(),
                             [&text](const Message& m) { return m.text == text; });
    }

  private:
    // Returns false on a poll timeout, a poll or recv error, or a closed descriptor. A datagram
    // longer than the 4096-byte buffer is cut off, because recv on a datagram socket drops the
    // rest.
    bool receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return false;
        messages_.push_back({std::string(buffer, static_cast<size_t>(n)), Clock::now()});
        return true;
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    // Only grows and is never cleared, so counts and texts cover everything received since the rig
    // was built.
    std::vector<Message> messages_;
};

// The text is moved into the lambda, so the matcher owns its copy and outlives the argument.
LineMatch equals(std::string text) {
    return [text = std::move(text)](const std::string& line) { return line == text; };
}

// The whole output of a short command: exit status and its lines.
struct Finished {
    // Stays -1 only if no run filled it in; vxr() always replaces it with the exit status.
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

bool hasLine(const std::vector<std::string>& lines, const LineMatch& match) {
    return std::any_of(lines.begin(), lines.end(), match);
}

// Used only to make failure messages show every line, one per line.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Falls back to the numeric effective uid when there is no passwd entry, so the {user} placeholder
// below always gets some value.
std::string userName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

class ServiceRig : public DriverRig {
  protected:
    // install_ belongs to the base DriverRig, so it exists before notify_ is built from its
    // directory. The temporary ofstream is flushed and closed at the end of the statement, before
    // any driver reads the machine-wide file.
    ServiceRig() : notify_(install_.dir() + "/notify") {
        std::filesystem::create_directories(install_.dir() + "/prom");
        std::ofstream(machineFile()) << "[Monitoring]\nPrometheusTextfileDir=" << promDir() << "\n";
    }

    std::string machineFile() const { return install_.dir() + "/kora_config.ini"; }
    std::string promDir() const { return install_.dir() + "/prom"; }
    // The status file a running driver for device 5 keeps on the desktop. Its presence or absence
    // is how several tests tell whether a driver is live.
    std::string statusFile() const { return install_.desktop() + "/vxr_005.status"; }

    // The environment of every vxr run here: the test's own machine-wide
    // file, none of a service manager's variables unless a test adds them.
    std::vector<std::string> vxrEnvironment(const std::vector<std::string>& extra = {}) const {
        // The service-manager names are added bare, with no '=' value, after the installation's
        // variables. `extra` comes last, so a NOTIFY_SOCKET or WATCHDOG_USEC passed by a test
        // follows those entries.
        std::vector<std::string> env = install_.environment();
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                                 "RUNTIME_DIRECTORY", "STATE_DIRECTORY"})
            env.emplace_back(name);
        // Points vxr at the file written in the constructor, which sets the Prometheus textfile
        // directory.
        env.push_back("KC_CONFIG_FILE=" + machineFile());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Replaces driver_, so the rig's stopDriver and driver_ checks act on this service run of
    // device 5.
    Process& startServiceDriver(const std::vector<std::string>& extra) {
        driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"},
                                            vxrEnvironment(extra));
        return *driver_;
    }

    // A second router, on COM 2.
    Process& startSecondRouter(const std::string& protocol,
                               const std::vector<std::string>& extraArgs) {
        // Same simulator binary as the first router, but linked to COM 2's path.
        std::vector<std::string> args{"--protocol", protocol, "--link", install_.comPort(2)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        secondRouter_ =
            std::make_unique<Process>(KORA_ROUTERSIM_PATH, args, install_.environment());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that
        // return void.
        EXPECT_TRUE(secondRouter_->waitForLine(startsWith("READY "))) << "no second router";
        return *secondRouter_;
    }

    // TVHRCP on COM 1 for 1..8, PROBEL on COM 2 for 9..16.
    void writeTwoSlotProfile() {
        // The slot ranges must match the simulators' --dests and --min-dest in the tests.
        // CommErrorLimit 3 lets a silent slot reach Fail within the test's deadlines.
        install_.writeProfile(kDevice, routerProfile({{1, "TVHRCP", 1, 8}, {2, "PROBEL", 9, 16}},
                                                     {{"CommErrorLimit", "3"}}));
    }

    // Waits for exit before taking the output, so the lines are complete.
    Finished vxr(const std::vector<std::string>& args) {
        Process p(KORA_VXR_PATH, args, vxrEnvironment());
        Finished run;
        run.status = p.waitExit();
        run.out = p.outputLines();
        run.err = p.errorLines();
        return run;
    }

    // The status query's JSON, parsed; an empty object when it gave none.
    QJsonObject statusObject() {
        // Returns an empty object unless vxr exited 0 and printed exactly one line. Callers then
        // find no "slots" array and keep polling.
        const Finished run = vxr({"--status", "--json", "5"});
        if (run.status != 0 || run.out.size() != 1) return {};
        return QJsonDocument::fromJson(QByteArray::fromStdString(run.out[0])).object();
    }

    // Queries until the slot's state is `state`.
    QJsonObject statusWhenSlot(int index, const char* state) {
        // `index` is zero-based into "slots", so index 1 is port slot 2. On timeout, the last
        // object seen is returned, so later expectations report what was actually there.
        QJsonObject status;
        const auto end = Clock::now() + kDeadline;
        do {
            status = statusObject();
            const QJsonArray slotList = status.value("slots").toArray();
            if (slotList.size() > index &&
                slotList[index].toObject().value("state").toString() == state)
                return status;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < end);
        return status;
    }

    NotifySocket notify_;
    std::unique_ptr<Process> secondRouter_;
};

// READY=1 comes once NEXUS has registered the driver, first of all; STATUS=
// follows the slotList as the second router falls silent and speaks again; and
// WATCHDOG=1 comes about twice per WATCHDOG_USEC.
TEST_F(ServiceRig, ReadyAfterRegistrationStatusFollowsTheSlotsWatchdogAtItsRate) {
    // Without a bound socket, every notification would be lost and the waits below could only time
    // out.
    ASSERT_TRUE(notify_.bound());
    writeTwoSlotProfile();
    // COM 1 answers destinations 1..8 and COM 2 answers 9..16, matching writeTwoSlotProfile.
    startRouter("tvhrcp", {"--dests", "8"});
    startSecondRouter("probel", {"--dests", "16", "--min-dest", "9"});
    startNexus();
    // WATCHDOG_USEC=1000000 is one second; pings are expected at about half that.
    startServiceDriver({notify_.env(), "WATCHDOG_USEC=1000000"});

    ASSERT_TRUE(notify_.waitForText("READY=1"));
    EXPECT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5"), 1s));
    // READY=1 has to be the very first datagram, with no STATUS= before it.
    EXPECT_EQ(notify_.messages().front().text, "READY=1");
    ASSERT_TRUE(notify_.waitForText("STATUS=TxRx, 2 of 2 ports up"));

    secondRouter_->writeLine("silent on");
    EXPECT_TRUE(notify_.waitForText("STATUS=TxRx, 1 of 2 ports up"));
    secondRouter_->writeLine("silent off");
    // One "2 of 2" message has already arrived, so waitForText would return at once; waiting for a
    // count of 2 waits for the recovery.
    ASSERT_TRUE(notify_.waitFor(
        [](const auto& m) { return NotifySocket::count(m, "STATUS=TxRx, 2 of 2 ports up") == 2; }));
    // Exactly three STATUS= messages, in order: the driver sends none unless the port count
    // changes.
    EXPECT_EQ(notify_.texts("STATUS="), (std::vector<std::string>{"STATUS=TxRx, 2 of 2 ports up",
                                                                  "STATUS=TxRx, 1 of 2 ports up",
                                                                  "STATUS=TxRx, 2 of 2 ports up"}));

    // Ten pings; on a loaded machine a gap may stretch, but most are half
    // of WATCHDOG_USEC, well inside it.
    ASSERT_TRUE(notify_.waitFor(
        [](const auto& m) { return NotifySocket::count(m, "WATCHDOG=1") >= 10; }, 30s));
    // Collects every ping since start, which may be more than ten.
    std::vector<Clock::time_point> pings;
    for (const auto& m : notify_.messages())
        if (m.text == "WATCHDOG=1") pings.push_back(m.at);
    std::vector<long> gapsMs;
    for (size_t i = 1; i < pings.size(); ++i)
        gapsMs.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1])
                .count()));
    // With at least ten pings there are at least nine gaps. nth_element puts the median at size/2;
    // for nine gaps that is index 4, the fifth smallest. Single stretched gaps on a loaded machine
    // do not move it.
    std::nth_element(gapsMs.begin(), gapsMs.begin() + gapsMs.size() / 2, gapsMs.end());
    // A 500 ms cadence passes between these bounds. A ping per second or faster than 100 ms would
    // fail.
    EXPECT_LT(gapsMs[gapsMs.size() / 2], 1000);
    EXPECT_GT(gapsMs[gapsMs.size() / 2], 100);

    stopDriver();
    // Collects whatever the driver sent while stopping, so back() is its final notification.
    notify_.drain();
    EXPECT_EQ(notify_.messages().back().text, "STOPPING=1");
}

// A registration that NEXUS refuses never makes the driver ready.
TEST_F(ServiceRig, RefusedRegistrationIsNeverReady) {
    ASSERT_TRUE(notify_.bound());
    install_.writeProfile(kDevice, simulationProfile());
    // --register-answer 2 makes the simulated NEXUS refuse the registration, which the REFUSED
    // line confirms.
    startNexus({"--register-answer", "2"});
    startServiceDriver({notify_.env()});
    EXPECT_TRUE(nexus_->waitForLine(startsWith("REFUSED device=5")));
    // Exit 1 rather than 78, in line with the next test's split between configuration failures and
    // later-may-work failures.
    EXPECT_EQ(driver_->waitExit(), 1);
    notify_.drain();
    EXPECT_EQ(NotifySocket::count(notify_.messages(), "READY=1"), 0);
    // A driver that never registered leaves no status file for --status to find.
    EXPECT_FALSE(std::filesystem::exists(statusFile()));
}

// A start that fails on its configuration says so with status 78, which the
// unit does not restart; one that may work later (no NEXUS yet) with 1.
TEST_F(ServiceRig, FailedStartsTellConfigurationErrorsApart) {
    startDriver();  // no profile, no NEXUS: the profile stops it first
    EXPECT_EQ(driver_->waitExit(), 78);
    install_.writeProfile(kDevice, simulationProfile());
    startDriver();  // a good profile, no NEXUS
    EXPECT_EQ(driver_->waitExit(), 1);
}

// --status against a running driver with one good and one silent slot: the
// JSON object, the text, the Prometheus file; after the driver ended, 3.
TEST_F(ServiceRig, StatusOfARunningDriverWithAGoodAndASilentSlot) {
    writeTwoSlotProfile();
    // Initial source 3 on slot 1. The routed destination 2 should instead show source 7 after the
    // RC below.
    startRouter("tvhrcp", {"--dests", "8", "--initial-source", "3"});
    // --silent keeps the PROBEL slot from ever answering, so it goes to Fail.
    startSecondRouter("probel", {"--dests", "16", "--min-dest", "9", "--silent"});
    startNexus();
    startServiceDriver({});
    ASSERT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")));
    // RC 5 7 2 routes source 7 to destination 2 of device 5, which the revertive check below
    // confirms.
    nexus_->writeLine("RC 5 7 2 ',---' 1");
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(2, 7)));

    // Slot 2's failure takes some polls; querying until it reads "Fail" keeps the checks below
    // from racing it.
    const QJsonObject status = statusWhenSlot(1, "Fail");
    EXPECT_EQ(status.value("device").toInt(), 5);
    EXPECT_EQ(status.value("name").toString(), "E2E Router");
    EXPECT_EQ(status.value("pid").toInteger(), driver_->pid());
    EXPECT_EQ(status.value("redundancy").toString(), "TxRx");
    EXPECT_TRUE(status.value("registered").toBool());
    EXPECT_GE(status.value("uptimeSeconds").toInteger(-1), 0);
    EXPECT_GE(status.value("commands").toInteger(), 1);
    EXPECT_GE(status.value("revertives").toInteger(), 8);
    const QJsonArray slotList = status.value("slots").toArray();
    ASSERT_EQ(slotList.size(), 2);
    const QJsonObject good = slotList[0].toObject();
    EXPECT_EQ(good.value("slot").toInt(), 1);
    EXPECT_EQ(good.value("protocol").toString(), "TVHRCP");
    EXPECT_EQ(good.value("target").toString().toStdString(), install_.comPort(1));
    EXPECT_EQ(good.value("state").toString(), "OK");
    EXPECT_EQ(good.value("commEvents").toInt(), 0);
    EXPECT_GE(good.value("pollDestination").toInt(), 1);
    EXPECT_LE(good.value("pollDestination").toInt(), 8);
    // For a good slot, the time since reception is a number. For the silent slot, it and
    // lastReception are JSON null.
    EXPECT_TRUE(good.value("secondsSinceReception").isDouble());
    EXPECT_LT(good.value("secondsSinceReception").toInt(), 15);
    const QJsonObject silent = slotList[1].toObject();
    EXPECT_EQ(silent.value("protocol").toString(), "PROBEL");
    EXPECT_EQ(silent.value("target").toString().toStdString(), install_.comPort(2));
    EXPECT_EQ(silent.value("state").toString(), "Fail");
    EXPECT_GE(silent.value("commEvents").toInt(), 1);
    EXPECT_TRUE(silent.value("lastReception").isNull());
    EXPECT_TRUE(silent.value("secondsSinceReception").isNull());

    // The text form of the same query. Lines are matched anywhere in the output, not by position.
    const Finished text = vxr({"--status", "5"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(hasLine(text.out, equals("Device 005 \"E2E Router\" (vxr 1.0.0, pid " +
                                         std::to_string(driver_->pid()) + ")")))
        << joined(text.out);
    EXPECT_TRUE(hasLine(text.out, equals("Redundancy:  TxRx")));
    EXPECT_TRUE(hasLine(text.out, equals("NEXUS:       registered")));
    EXPECT_TRUE(hasLine(text.out, startsWith("Slot 1:      TVHRCP on " + install_.comPort(1) +
                                             ": OK, 0 comm events, poll destination ")));
    EXPECT_TRUE(hasLine(text.out,
                        startsWith("Slot 2:      PROBEL on " + install_.comPort(2) + ": Fail, ")));
    EXPECT_TRUE(hasLine(text.out, contains(", no good reception yet")));

    // Reads the whole Prometheus textfile the driver wrote into the directory named by the
    // machine-wide file.
    std::ifstream prom(promDir() + "/vxr_005.prom");
    std::stringstream metrics;
    metrics << prom.rdbuf();
    EXPECT_NE(metrics.str().find("vxr_registered{device=\"5\"} 1\n"), std::string::npos)
        << metrics.str();
    // The silent slot reports up 0, labelled with its slot, protocol and target path.
    EXPECT_NE(
        metrics.str().find("vxr_port_up{device=\"5\",slot=\"2\",protocol=\"PROBEL\",target=\"" +
                           install_.comPort(2) + "\"} 0\n"),
        std::string::npos)
        << metrics.str();

    stopDriver();
    // Stopping removes both the status file and the metrics file, so a later query sees no driver.
    EXPECT_FALSE(std::filesystem::exists(statusFile()));
    EXPECT_FALSE(std::filesystem::exists(promDir() + "/vxr_005.prom"));
    const Finished gone = vxr({"--status", "--json", "5"});
    // Exit 3 with nothing on standard output is how a query reports that no driver runs.
    EXPECT_EQ(gone.status, 3);
    EXPECT_TRUE(gone.out.empty());
    EXPECT_TRUE(hasLine(gone.err, equals("vxr: no driver runs for device 5")));
}

// A status file whose driver is gone (a crash) means no driver; one whose
// driver lives but stopped writing it means a driver that does not answer.
TEST_F(ServiceRig, StatusFilesOfGoneOrStuckDrivers) {
    std::filesystem::create_directories(install_.desktop());
    const long long now = static_cast<long long>(std::time(nullptr));
    // Writes a status file by hand. The "00" prefix gives vxr_006-style names for the one-digit
    // devices used here. `started` is set 100 s before `updated`.
    auto writeStatus = [&](int device, long long pid, long long updated) {
        std::ofstream(install_.desktop() + "/vxr_00" + std::to_string(device) + ".status")
            << "{\"device\":" << device << ",\"name\":\"Old\",\"pid\":" << pid
            << ",\"redundancy\":\"TxRx\",\"registered\":true,\"mode\":\"router\",\"started\":"
            << updated - 100 << ",\"updated\":" << updated << ",\"slots\":[]}\n";
    };
    // /bin/true has already exited and been waited for, so its pid names no running driver.
    Process gone("/bin/true", {});
    ASSERT_EQ(gone.waitExit(), 0);
    writeStatus(6, gone.pid(), now);
    // Device 7 names this test's own live pid, but its `updated` is 60 s old, so the driver looks
    // stuck.
    writeStatus(7, ::getpid(), now - 60);

    const Finished orphan = vxr({"--status", "6"});
    EXPECT_EQ(orphan.status, 3);
    EXPECT_TRUE(hasLine(orphan.err, equals("vxr: no driver runs for device 6")));
    // Exit 4 for a stuck driver. The stale file's contents are still printed, with the warning on
    // standard error.
    const Finished stuck = vxr({"--status", "7"});
    EXPECT_EQ(stuck.status, 4);
    EXPECT_TRUE(hasLine(stuck.out, equals("Redundancy:  TxRx")));
    EXPECT_TRUE(hasLine(stuck.err, startsWith("vxr: the driver (pid " + std::to_string(::getpid()) +
                                              ") has not updated its status for ")));
}

// --- The configuration check ---

struct CheckCase {
    const char* name;
    // The protocol word written for Com_2, so a case can give an unknown one.
    const char* protocol2;  // Protocol of Com_2
    // When false, no link is made at COM 2's path, so the check finds the device missing.
    bool device2;           // whether COM 2 exists
    bool profileReadable;
    int status;
    const char* problem;  // a standard error line holds this ("" = none at all)
    const char* summary;  // the last standard output line
};

class ConfigCheck : public ServiceRig, public ::testing::WithParamInterface<CheckCase> {};

// Profile, paths, sizes and slotList as a start would use them; nothing is
// written, not even the keys a start would add.
TEST_P(ConfigCheck, ReportsWhatAStartWouldUse) {
    const CheckCase& c = GetParam();
    // Slot 1 is always a good TVHRCP; only Com_2's protocol varies per case.
    Profile profile = routerProfile({{1, "TVHRCP", 1, 8}, {2, c.protocol2, 9, 16}});
    install_.writeProfile(kDevice, profile);
    const std::string profilePath = install_.configDir() + "/dev_005.ini";
    std::filesystem::create_directories(install_.comDir());
    // A link to /dev/null gives each COM path a device that exists and can be opened.
    std::filesystem::create_symlink("/dev/null", install_.comPort(1));
    if (c.device2) std::filesystem::create_symlink("/dev/null", install_.comPort(2));
    // Replacing the profile with a folder makes it unreadable even to root. The readable-only
    // checks below are then skipped.
    if (!c.profileReadable) {
        // Root reads any file: a folder in the profile's place is unreadable to all.
        std::filesystem::remove(profilePath);
        std::filesystem::create_directory(profilePath);
    }
    // A snapshot of the profile bytes; nullopt when the profile is a folder.
    const auto before = c.profileReadable ? readBytes(profilePath) : std::nullopt;
    // The entry count of the config directory before the check, compared after it to show that
    // nothing was created there.
    const auto configEntries =
        std::distance(std::filesystem::directory_iterator(install_.configDir()),
                      std::filesystem::directory_iterator());

    const Finished run = vxr({"--check", "5"});
    EXPECT_EQ(run.status, c.status) << joined(run.out) << joined(run.err);
    EXPECT_TRUE(hasLine(run.out, equals("Profile:           " + profilePath))) << joined(run.out);
    EXPECT_TRUE(hasLine(run.out, equals("Machine-wide file: " + machineFile())));
    EXPECT_TRUE(
        hasLine(run.out, equals("Index file:        " + install_.datPath(5) + " (not there yet)")));
    EXPECT_TRUE(hasLine(run.out, equals("Status file:       " + statusFile())));
    // The summary is always the last standard output line, whether the check passes or not.
    EXPECT_EQ(run.out.back(), c.summary) << joined(run.out) << joined(run.err);
    if (*c.problem == '\0') {
        // A case with no problem text demands a completely empty standard error, warnings
        // included.
        EXPECT_TRUE(run.err.empty()) << joined(run.err);
    } else {
        EXPECT_TRUE(hasLine(run.err, contains(c.problem))) << joined(run.err);
    }
    // Sizes, slot details and the completion count can only be reported from a profile that could
    // be read.
    if (c.profileReadable) {
        EXPECT_TRUE(hasLine(run.out, equals("Sizes:             16 sources, 16 destinations")));
        EXPECT_TRUE(hasLine(run.out, startsWith("Slot 1:            TVHRCP, destinations 1 to 8, "
                                                "COM1 = " +
                                                install_.comPort(1) +
                                                " (KC_COMDIR): exists, can be opened by user ")))
            << joined(run.out);
        // 20 [VXR] keys, DataBits, StopBits and Parity of two slots, eight
        // keys of each of Com_3..Com_8 and [Security] Access.
        EXPECT_TRUE(hasLine(run.out, equals("Completion:        a start adds 75 missing keys with "
                                            "their defaults to the profile")))
            << joined(run.out);
    }
    if (c.profileReadable) {
        // Byte-for-byte equality shows the check did not add the missing keys that a start would
        // add.
        EXPECT_EQ(readBytes(profilePath), before);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_.configDir()),
                            std::filesystem::directory_iterator()),
              configEntries);
    // The index file is reported as "not there yet" and must still be absent afterwards.
    EXPECT_FALSE(std::filesystem::exists(install_.datPath(5)));
}

// Errors give exit 78 and warnings alone give 0. A missing COM 2 device is only a warning, while
// an unknown protocol word or an unreadable profile is an error.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ConfigCheck,
    ::testing::Values(
        CheckCase{"Good", "PROBEL", true, true, 0, "", "vxr --check 5: OK, 0 warning(s)"},
        CheckCase{"UnknownProtocolWord", "PROBAL", true, true, 78,
                  "error: Com_2: unknown protocol word 'PROBAL'; the words are NTP, TVHRCP, "
                  "PROBEL,",
                  "vxr --check 5: 1 error(s), 0 warning(s)"},
        CheckCase{"MissingDevice", "PROBEL", false, true, 0,
                  "/com/com2 does not exist (No such file or directory)",
                  "vxr --check 5: OK, 1 warning(s)"},
        CheckCase{"UnreadableProfile", "PROBEL", true, false, 78,
                  "/config/system/dev_005.ini cannot be read by user ",
                  "vxr --check 5: 1 error(s), 0 warning(s)"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Profiles a start would stumble on ---

struct Broken {
    const char* name;
    // Edits the profile before it is written. The directory lets a case put files such as a key
    // file into the installation.
    std::function<void(Profile&, const std::string& dir)> change;
    // The check's expected exit status: 0 when there are only warnings, 78 when a start would fail
    // or the page would be off or unusable.
    int status;
    // The one standard error line that names it ("" none); {dir}, {profile}
    // and {user} stand for the installation, the profile and the user.
    const char* problem;
};

// Lets gtest print a parameter by its case name.
std::ostream& operator<<(std::ostream& out, const Broken& c) {
    return out << c.name;
}

class BrokenProfile : public ServiceRig, public ::testing::WithParamInterface<Broken> {};

// Each fault is named by one line of its own, and only a start that would
// fail or a page that would be off or unusable fails the check.
TEST_P(BrokenProfile, IsNamedWithTheExitStatusAStartWouldHave) {
    const Broken& c = GetParam();
    Profile profile = routerProfile({{1, "TVHRCP", 1, 8}, {2, "PROBEL", 9, 16}});
    // Applied to the in-memory profile, so writeProfile writes the changed version.
    c.change(profile, install_.dir());
    install_.writeProfile(kDevice, profile);
    std::filesystem::create_directories(install_.comDir());
    // Both COM paths exist, so the only problems reported are the ones the case introduces.
    for (int port : {1, 2}) std::filesystem::create_symlink("/dev/null", install_.comPort(port));

    const Finished run = vxr({"--check", "5"});
    EXPECT_EQ(run.status, c.status) << joined(run.out) << joined(run.err);
    std::string problem = c.problem;
    // Each placeholder is replaced at every occurrence, each search starting again from the front.
    // For example, "{dir}/web.key" becomes the installation directory followed by "/web.key".
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{dir}", install_.dir()},
                                      {"{profile}", install_.configDir() + "/dev_005.ini"},
                                      {"{user}", userName()}})
        for (size_t at = problem.find(mark); at != std::string::npos; at = problem.find(mark))
            problem.replace(at, mark.size(), value);
    // Standard error must hold exactly this one line, or nothing at all: a second warning or error
    // fails the case.
    EXPECT_EQ(run.err,
              problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{problem})
        << joined(run.out);
}

std::function<void(Profile&, const std::string&)> keys(
    std::vector<std::tuple<std::string, std::string, std::string>> changes) {
    // The changes are captured by value, so the returned function can run after `changes` is gone;
    // the directory is ignored.
    return [changes](Profile& p, const std::string&) {
        for (const auto& [section, key, value] : changes) setKey(p, section, key, value);
    };
}

void removeKey(Profile& profile, const std::string& section, const std::string& key) {
    // Erases the key from every section with that name, not just the first.
    for (auto& [name, entries] : profile)
        if (name == section)
            std::erase_if(entries, [&key](const auto& entry) { return entry.first == key; });
}

// A [Web] section listening on a port the system picks, with a key file of
// `key` and file mode `mode`.
std::function<void(Profile&, const std::string&)> web(std::string key, std::filesystem::perms mode,
                                                      std::string listen = "127.0.0.1:0") {
    // Writes the key file into the installation and sets its mode before the profile names it.
    // Listen defaults to port 0, so any free port works.
    return [key, mode, listen](Profile& p, const std::string& dir) {
        const std::string path = dir + "/web.key";
        std::ofstream(path) << key << "\n";
        std::filesystem::permissions(path, mode);
        setKey(p, "Web", "Listen", listen);
        setKey(p, "Web", "KeyFile", path);
    };
}

// kOwnerOnly is owner read and write (0600); kEveryone adds read for others (0604).
constexpr auto kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
constexpr auto kEveryone = kOwnerOnly | std::filesystem::perms::others_read;
// 20 characters, above the 16-character minimum named by the WebKeyTooShort case.
constexpr const char* kGoodKey = "0123456789abcdefghij";

INSTANTIATE_TEST_SUITE_P(
    Profiles, BrokenProfile,
    ::testing::Values(
        Broken{"MisspeltKey", keys({{"Com_1", "MaxDset", "8"}}), 0,
               "warning: [Com_1] MaxDset is no key the driver knows (did you mean MaxDest?); it "
               "is ignored"},
        Broken{"UnknownVxrKey", keys({{"VXR", "PollFaster", "1"}}), 0,
               "warning: [VXR] PollFaster is no key the driver knows; it is ignored"},
        Broken{"UnknownSection", keys({{"Com_9", "Port", "9"}, {"Com_9", "Speed", "9600"}}), 0,
               "warning: [Com_9] is no section the driver reads; its keys are ignored: Port, "
               "Speed"},
        Broken{"MissingSourceCount",
               [](Profile& p, const std::string&) { removeKey(p, "Database", "DatabaseSize_0"); },
               78,
               "error: {profile} does not set DatabaseSize_0 (the number of sources) in its "
               "[Database] section; a start stops until it does"},
        Broken{"SonyBeyondItsWire",
               [](Profile& p, const std::string&) {
                   // Replaces the whole profile: one SONY slot of 200 destinations over a database
                   // of 16 sources and 200 destinations.
                   p = routerProfile({{1, "SONY", 1, 200}}, {}, 16, 200);
               },
               0,
               "warning: Com_1 (SONY) cannot poll destinations 128 to 200: the wire counts 127 "
               "destinations from MinDest 1; their tallies stay unknown"},
        Broken{"LeitchLevelBeyondItsPoll",
               keys({{"Com_1", "Protocol", "LEITCH"}, {"VXR", "LeitchLevel", "16"}}), 0,
               "warning: Com_1 (LEITCH) cannot poll destinations 1 to 8: LeitchLevel 16 is "
               "outside 0..15; their tallies stay unknown"},
        Broken{"DestinationsNoSlotServes", keys({{"Database", "DatabaseSize_1", "20"}}), 0,
               "warning: destinations 17 to 20 are served by no port slot in use: routes to "
               "them go nowhere and their tallies stay unknown"},
        Broken{"WebListenNoPort", keys({{"Web", "Listen", "localhost:http"}}), 78,
               "error: [Web] Listen=localhost:http is no PORT, HOST:PORT or [IPv6]:PORT (port 0 "
               "to 65535): the page would be off"},
        Broken{"WebPortBeyondRange", keys({{"Web", "Listen", "70000"}}), 78,
               "error: [Web] Listen=70000 is no PORT, HOST:PORT or [IPv6]:PORT (port 0 to "
               "65535): the page would be off"},
        Broken{"WebAddressNotHere", web(kGoodKey, kOwnerOnly, "192.0.2.1:8080"), 78,
               "error: [Web] Listen=192.0.2.1:8080: Cannot assign requested address (no address "
               "of this machine): the page would be off"},
        Broken{"WebWithoutKeyFile", keys({{"Web", "Listen", "127.0.0.1:0"}}), 78,
               "error: [Web] no KeyFile is set (as user {user}): nobody could route or lock from "
               "the page"},
        Broken{"WebKeyFileMissing",
               keys({{"Web", "Listen", "127.0.0.1:0"}, {"Web", "KeyFile", "/nonexistent/web.key"}}),
               78,
               "error: [Web] the KeyFile /nonexistent/web.key cannot be read: No such file or "
               "directory (as user {user}): nobody could route or lock from the page"},
        Broken{"WebKeyTooShort", web("short", kOwnerOnly), 78,
               "error: [Web] the KeyFile {dir}/web.key holds a key shorter than 16 characters (as "
               "user {user}): nobody could route or lock from the page"},
        Broken{"WebKeyReadByEveryone", web(kGoodKey, kEveryone), 0,
               "warning: [Web] the KeyFile {dir}/web.key may be read by every user; only the "
               "service user should"},
        Broken{"WebGood", web(kGoodKey, kOwnerOnly), 0, ""},
        Broken{"WebViewOnly", keys({{"Web", "Listen", "127.0.0.1:0"}, {"Web", "OpenView", "1"}}), 0,
               "warning: [Web] has no KeyFile: the page shows the router, but nobody can route or "
               "lock from it"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Under the journal (JOURNAL_STREAM names standard error) each problem line
// carries its syslog priority, so that journalctl -p err shows why a unit
// did not start.
TEST_F(ServiceRig, CheckProblemsCarryTheirPriorityUnderTheJournal) {
    // TallyDelai is misspelt on purpose and gives the warning. DatabaseSize_0 of -1 gives the
    // error.
    Profile profile = routerProfile({{1, "TVHRCP", 1, 16}}, {{"TallyDelai", "500"}});
    setKey(profile, "Database", "DatabaseSize_0", "-1");
    install_.writeProfile(kDevice, profile);
    // The shell sets JOURNAL_STREAM to the device:inode of its own standard error, found with stat
    // -L, and execs vxr, passed as $0. vxr thus sees a JOURNAL_STREAM that names its standard
    // error.
    Process check("/bin/sh",
                  {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" --check 5",
                   KORA_VXR_PATH},
                  vxrEnvironment());
    EXPECT_EQ(check.waitExit(), 78);
    const std::vector<std::string> err = check.errorLines();
    // <3> is the syslog priority for err; <4> below is warning.
    EXPECT_TRUE(hasLine(err, startsWith("<3>error: " + install_.configDir() +
                                        "/dev_005.ini does not set DatabaseSize_0")))
        << joined(err);
    EXPECT_TRUE(
        hasLine(err, equals("<4>warning: [VXR] TallyDelai is no key the driver knows (did you mean "
                            "TallyDelay?); it is ignored")))
        << joined(err);
}

// A SONY slot of 200 destinations polls only 127 of them: the start says
// which are left out, once, with DebugMode 0.
TEST_F(ServiceRig, StartNamesTheDestinationsBeyondTheWire) {
    install_.writeProfile(kDevice, routerProfile({{1, "SONY", 1, 200}}, {}, 16, 200));
    // The simulator answers only the 127 destinations the SONY wire can count.
    startRouter("sony", {"--dests", "127"});
    startNexus();
    Process& driver = startServiceDriver({});
    const std::string line =
        "Com_1 (SONY) cannot poll destinations 128 to 200: the wire counts 127 destinations from "
        "MinDest 1; their tallies stay unknown";
    // The warning appears at start-up, even with DebugMode 0.
    EXPECT_TRUE(driver.waitForErrorLine(contains(line)));
    EXPECT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")));
    stopDriver();
    const std::vector<std::string> err = driver.errorLines();
    // Counted after the driver has stopped, so the whole run is covered: the warning must appear
    // exactly once, not once per poll cycle.
    EXPECT_EQ(
        std::count_if(err.begin(), err.end(),
                      [&line](const std::string& l) { return l.find(line) != std::string::npos; }),
        1);
}

}  // namespace
}  // namespace e2e
