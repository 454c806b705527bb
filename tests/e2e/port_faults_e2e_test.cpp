// Faults as an operator meets them: a serial device that appears only after
// the driver started, and the lines the journal gets for what went wrong.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

class PortFaults : public DriverRig {
  protected:
    // The simulator on a pseudo-terminal of its own, not linked into the COM
    // folder; the path of its slave, which the test links later.
    std::string startUnlinkedRouter(const std::string& protocol) {
        router_ = std::make_unique<Process>(
            KORA_ROUTERSIM_PATH,
            std::vector<std::string>{"--protocol", protocol, "--initial-source", "2"},
            install_.environment());
        const auto ready = router_->waitForLine(startsWith("READY "));
        return ready ? ready->substr(std::string("READY ").size()) : std::string();
    }

    // The driver with its standard error as systemd's journal stream.
    void startJournalledDriver() {
        std::vector<std::string> env = install_.environment();
        env.push_back(kJournalOnStderr);
        driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"}, env);
        EXPECT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")))
            << "the driver did not register";
    }
};

std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
        return line.find(part) != std::string::npos;
    }));
}

// The by-id link of a USB adapter that enumerates after boot: the driver
// starts without the device, fails the slot as on a silent line, and opens
// the device once the link is there; routes, polls and the router's own
// changes then work as usual.
TEST_F(PortFaults, DeviceLinkedAfterStartIsOpenedAndWorks) {
    install_.writeProfile(kDevice,
                          routerProfile({{1, "TVHRCP", 1, 16}}, {{"CommErrorLimit", "3"}}));
    const std::string slave = startUnlinkedRouter("tvhrcp");
    ASSERT_FALSE(slave.empty()) << "kora-routersim did not start";
    startNexus();
    startRegisteredDriver();
    EXPECT_TRUE(driver_->waitForErrorLine(contains(
        "Can't open serial port 1 (" + install_.comPort(1) + ": No such file or directory)")));
    EXPECT_TRUE(nexus_->waitForLine(stateReport(5)));

    std::filesystem::create_symlink(slave, install_.comPort(1));
    EXPECT_TRUE(nexus_->waitForLine(stateReport(2)));
    // A whole round of polls since the device opened.
    EXPECT_TRUE(router_->waitForLine(startsWith("POLL 16")));
    EXPECT_TRUE(router_->waitForLine(startsWith("POLL 16")));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(16, 2)));

    nexus_->writeLine("RC 5 7 3 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 3 7")));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, 7)));
    router_->writeLine("set 5 9");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, 9)));
    EXPECT_EQ(polledTallies(), talliesOf(2, {{3, 7}, {5, 9}}));
    stopDriver();
}

// With DebugMode 0 under the journal: an unknown protocol word, a missing
// data folder and a port that cannot be opened are errors (<3>), the slot's
// failure a warning (<4>), each one line however many polls fail; no debug
// trace at all.
TEST_F(PortFaults, FaultsReachTheJournalWithTheirPriorityOnce) {
    Profile profile = routerProfile({{1, "TVHRCP", 1, 8}, {2, "TVHRCP", 9, 16}},
                                    {{"CommErrorLimit", "3"}, {"DebugMode", "0"}});
    profile.push_back({"Com_3", {{"Protocol", "GVNATIVE"}}});
    install_.writeProfile(kDevice, profile);
    std::filesystem::remove_all(install_.dataDir());
    startRouter("tvhrcp", {"--initial-source", "2"});
    startNexus();
    startJournalledDriver();
    ASSERT_TRUE(nexus_->waitForLine(stateReport(5)));
    // Two more rounds of slot 1's polls: slot 2 fails on every one of them.
    router_->skipSeenLines();
    EXPECT_TRUE(router_->waitForLine(startsWith("POLL 8")));
    EXPECT_TRUE(router_->waitForLine(startsWith("POLL 8")));
    stopDriver();

    const std::vector<std::string> lines = driver_->errorLines();
    const std::string missing = install_.comPort(2) + ": No such file or directory";
    for (const std::string& expected :
         {"<3>Unknown protocol 'GVNATIVE' in [Com_3] of '" + install_.configDir() +
              "/dev_005.ini': the port slot has no protocol",
          "<3>Data folder '" + install_.dataDir() +
              "' is missing or not writable (No such file or directory): the index and lock "
              "files cannot be saved",
          "<3>Can't open serial port 2 (" + missing + "); trying again until it opens",
          "<4>Comms fail on port 2 (COM2: " + missing + ")"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
    EXPECT_EQ(linesContaining(lines, "Comms fail"), 1u);
    EXPECT_EQ(linesContaining(lines, "Couldn't write"), 0u) << "the folder's line says it";
    EXPECT_EQ(linesContaining(lines, "<VX>-"), 0u) << "no debug trace with DebugMode 0";
}

}  // namespace
}  // namespace e2e
