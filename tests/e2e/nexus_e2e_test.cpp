// The driver against the NEXUS stand-in and the partner stand-in: start-up
// and registration, commands and revertives, redundancy, shutdown with its
// saved files, and a NEXUS that disappears.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

// --- Registration ---

struct RegistrationCase {
    int answer;
    const char* refusal;  // the message box text, or nullptr for none
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const RegistrationCase& c) {
    return out << "answer " << c.answer;
}

class Registration : public DriverRig, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(Registration, AnswerDecidesWhetherTheDriverRuns) {
    const RegistrationCase& c = GetParam();
    install_.writeProfile(kDevice, simulationProfile());
    startNexus({"--register-answer", std::to_string(c.answer)});
    Process& driver = startDriver();
    if (c.answer == 0) {
        ASSERT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")));
        stopDriver();
    } else {
        const std::string answer = " answer=" + std::to_string(c.answer);
        ASSERT_TRUE(nexus_->waitForLine([&](const std::string& line) {
            return line.rfind("REFUSED device=5 window=", 0) == 0 && line.size() > answer.size() &&
                   line.compare(line.size() - answer.size(), answer.size(), answer) == 0;
        }));
        EXPECT_GT(driver.waitExit(), 0) << "a refused driver must end with a failure status";
    }
    // The driver has ended: this reads its standard error to the end.
    const bool refusedBox = driver.waitForErrorLine(startsWith("[! Error !] Request refused - "));
    if (c.refusal != nullptr)
        EXPECT_TRUE(driver.waitForErrorLine([&](const std::string& line) {
            return line == std::string("[! Error !] ") + c.refusal;
        })) << "missing message box: "
            << c.refusal;
    else
        EXPECT_FALSE(refusedBox);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Registration,
    ::testing::Values(
        RegistrationCase{0, nullptr},
        RegistrationCase{1, "Request refused - ID supplied is invalid"},
        RegistrationCase{2, "Request refused - A driver has already registered this Id"},
        RegistrationCase{3, "Request refused - NEXUS has not been enabled in Driver Mode"},
        RegistrationCase{7, nullptr}),
    [](const auto& caseInfo) { return "Answer" + std::to_string(caseInfo.param.answer); });

// --- Commands in simulation ---

class SimulatedDriver : public DriverRig {
  protected:
    void SetUp() override {
        install_.writeProfile(kDevice, simulationProfile());
        startNexus();
        startRegisteredDriver();
    }
};

TEST_F(SimulatedDriver, RouteAndPollComeBackAsRevertives) {
    nexus_->writeLine("RC 5 3 4 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 3)));

    // A poll answers with the requesting workstation as flags.
    nexus_->writeLine("RP 5 4 4 1");
    EXPECT_TRUE(nexus_->waitForLine(
        [](const std::string& l) { return l == "REVERTIVE 2187 flags=0x0001 RR 005 004 003"; }));

    // A query marks the last message of its range.
    nexus_->writeLine("RQ 5 3 4 2");
    EXPECT_TRUE(nexus_->waitForLine(
        [](const std::string& l) { return l == "REVERTIVE 2188 flags=0x0002 RR 005 003 000"; }));
    EXPECT_TRUE(nexus_->waitForLine(
        [](const std::string& l) { return l == "REVERTIVE 2188 flags=0x8002 RR 005 004 003"; }));
    stopDriver();
}

// With an external client registered, NEXUS's commands go to the client; the
// client hands them back as 2777 for the driver to run.
TEST_F(SimulatedDriver, RxOnlyStillReportsToTheExternalClient) {
    Process& client = startPartner("client");
    nexus_->writeLine("NS 5 1 'TXRX=1' a b c");
    ASSERT_TRUE(nexus_->waitForLine(startsWith("NSREPLY NS 005 001 'TXRX=1' a b c")));
    EXPECT_EQ(nexus_->outputMatching(stateReport(1)).size(), 1u);

    nexus_->writeLine("RC 5 9 9 ',---' 1");
    EXPECT_TRUE(client.waitForLine(
        [](const std::string& l) { return l == "MSG 2776 w=0 l=text RC 5 9 9 ',---' 1"; }));
    client.writeLine("text 2777 RC 5 7 2 ',---' 1");
    EXPECT_TRUE(client.waitForLine(startsWith(partnerTally(2, 7))));

    // Back to TxRx: the reply comes after anything the route could have sent.
    nexus_->writeLine("NS 5 1 'TXRX=2' d e f");
    ASSERT_TRUE(nexus_->waitForLine(startsWith("NSREPLY NS 005 001 'TXRX=2' d e f")));
    EXPECT_TRUE(nexus_->outputMatching(startsWith("REVERTIVE ")).empty())
        << "an RxOnly driver sent a revertive to NEXUS";

    // The tally was kept all the same, and the intercepted command did not run.
    client.writeLine("text 2777 RP 5 2 2 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(2, 7)));
    client.writeLine("text 2777 RP 5 9 9 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(9, 0)));
    stopDriver();
}

// --- Network-status requests ---

struct NetworkStatusCase {
    const char* name;
    const char* before;  // a request that sets the state first, or nullptr
    const char* request;
    const char* reply;  // the expected reply, or nullptr for none
    int stateAfter;     // the redundancy state a later request reports
    int modeReported;   // the STATE mode the request reports, or 0 for none
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const NetworkStatusCase& c) {
    return out << c.name;
}

class NetworkStatus : public SimulatedDriver,
                      public ::testing::WithParamInterface<NetworkStatusCase> {};

TEST_P(NetworkStatus, RequestAndReply) {
    const NetworkStatusCase& c = GetParam();
    if (c.before != nullptr) {
        nexus_->writeLine(c.before);
        ASSERT_TRUE(nexus_->waitForLine(startsWith("NSREPLY ")));
    }
    nexus_->skipSeenLines();
    const std::size_t statesBefore = nexus_->outputMatching(startsWith("STATE ")).size();

    nexus_->writeLine(c.request);
    // TXRX=0 changes nothing and replies with the state as it is: it marks
    // the end of what the request above could have caused.
    nexus_->writeLine("NS 5 1 'TXRX=0' probe x y");
    auto probe = nexus_->waitForLine(startsWith("NSREPLY NS 005 001 'TXRX="));
    ASSERT_TRUE(probe);
    std::vector<std::string> replies{*probe};
    if (probe->find("probe x y") == std::string::npos) {
        auto second = nexus_->waitForLine(startsWith("NSREPLY "));
        ASSERT_TRUE(second);
        replies.push_back(*second);
    }

    std::vector<std::string> expected;
    if (c.reply != nullptr) expected.push_back(std::string("NSREPLY ") + c.reply);
    expected.push_back("NSREPLY NS 005 001 'TXRX=" + std::to_string(c.stateAfter) + "' probe x y");
    EXPECT_EQ(replies, expected);

    const auto states = nexus_->outputMatching(startsWith("STATE "));
    std::vector<std::string> newStates(states.begin() + static_cast<long>(statesBefore),
                                       states.end());
    std::vector<std::string> expectedStates;
    if (c.modeReported != 0)
        expectedStates.push_back("STATE device=5 mode=" + std::to_string(c.modeReported));
    EXPECT_EQ(newStates, expectedStates);
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NetworkStatus,
    ::testing::Values(
        NetworkStatusCase{"TxRxWhileTxRx", nullptr, "NS 5 1 'TXRX=2' a b c",
                          "NS 005 001 'TXRX=2' a b c", 2, 0},
        NetworkStatusCase{"ForcedTxRxWhileRxOnly", "NS 5 1 'TXRX=1' s t u", "NS 5 1 'TXRX=3' a b c",
                          "NS 005 001 'TXRX=2' a b c", 2, 3},
        NetworkStatusCase{"LowerCaseRxOnly", nullptr, "NS 5 1 'txrx=1' a b c",
                          "NS 005 001 'TXRX=1' a b c", 1, 1},
        NetworkStatusCase{"OtherWorkstation", nullptr, "NS 5 2 'TXRX=1' a b c", nullptr, 2, 0},
        NetworkStatusCase{"OtherName", nullptr, "NS 5 1 'RXTX=1' a b c", nullptr, 2, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Shutdown saves the index and lock files ---

struct ShutdownCase {
    const char* name;
    bool byNexus;  // 2175 from NEXUS, else SIGTERM
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const ShutdownCase& c) {
    return out << c.name;
}

class ShutdownSaves : public DriverRig, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownSaves, TalliesAndLocksReachTheFiles) {
    Profile profile = simulationProfile();
    setKey(profile, "Database", "DatabaseSize_0", "400");
    setKey(profile, "Database", "DatabaseSize_1", "40");
    install_.writeProfile(kDevice, profile);
    startNexus();
    Process& driver = startRegisteredDriver();

    nexus_->writeLine("RC 5 300 4 ',---' 1");
    nexus_->writeLine("RC 5 9 40 ',---' 1");
    nexus_->writeLine("RL 5 2 3 1 1");
    nexus_->writeLine("RL 5 40 40 7 1");
    // Commands run in order: once this poll is answered the others have run.
    nexus_->writeLine("RP 5 40 40 1");
    ASSERT_TRUE(nexus_->waitForLine(startsWith("REVERTIVE 2187 flags=0x0001 RR 005 040 009")));
    // What is on disk now came from start-up and the lock commands; the
    // shutdown has to write both files anew.
    std::filesystem::remove(install_.datPath(kDevice));
    std::filesystem::remove(install_.lckPath(kDevice));

    if (GetParam().byNexus)
        nexus_->writeLine("shutdown 5");
    else
        driver.signal(SIGTERM);
    EXPECT_EQ(driver.waitExit(), 0);
    EXPECT_TRUE(nexus_->waitForLine(startsWith("CLOSING window=")));

    auto dat = readBytes(install_.datPath(kDevice));
    ASSERT_TRUE(dat) << "no index file after shutdown";
    ASSERT_EQ(dat->size(), 16384u);
    EXPECT_EQ((*dat)[6], 0x01);  // destination 4: source 300, big-endian
    EXPECT_EQ((*dat)[7], 0x2C);
    EXPECT_EQ(datTally(*dat, 40), 9);
    EXPECT_EQ(datTally(*dat, 3), 0);

    auto lck = readBytes(install_.lckPath(kDevice));
    ASSERT_TRUE(lck) << "no lock file after shutdown";
    ASSERT_EQ(lck->size(), 4096u);
    std::vector<uint8_t> expected(4096, 0);
    expected[1] = expected[2] = 1;
    expected[39] = 7;
    EXPECT_EQ(*lck, expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, ShutdownSaves,
                         ::testing::Values(ShutdownCase{"Nexus2175", true},
                                           ShutdownCase{"Sigterm", false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A locked destination is not routed and reports what it has.
TEST_F(SimulatedDriver, LockedDestinationKeepsItsSource) {
    nexus_->writeLine("RC 5 5 6 ',---' 1");
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(6, 5)));
    nexus_->writeLine("RL 5 6 6 1 1");
    nexus_->writeLine("RC 5 8 6 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(6, 5)));
    nexus_->writeLine("RP 5 6 6 3");
    EXPECT_TRUE(nexus_->waitForLine(startsWith("REVERTIVE 2187 flags=0x0003 RR 005 006 005")));
    stopDriver();
}

// --- NEXUS disappears ---

TEST_F(SimulatedDriver, VanishedNexusDoesNotHangTheDriver) {
    nexus_->writeLine("RC 5 11 12 ',---' 1");
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(12, 11)));
    Process& client = startPartner("client");

    nexus_->signal(SIGKILL);
    ASSERT_EQ(nexus_->waitExit(), 128 + SIGKILL);

    // Commands still run; their revertives to NEXUS go nowhere.
    client.writeLine("text 2777 RC 5 13 14 ',---' 1");
    EXPECT_TRUE(client.waitForLine(startsWith(partnerTally(14, 13))));

    stopDriver();
    auto dat = readBytes(install_.datPath(kDevice));
    ASSERT_TRUE(dat);
    EXPECT_EQ(datTally(*dat, 12), 11);
    EXPECT_EQ(datTally(*dat, 14), 13);
}

// --- External driver ---

class ExternalDriver : public DriverRig {
  protected:
    void SetUp() override {
        Profile profile = simulationProfile({{"DriverMode", "EXTERNAL"}});
        setKey(profile, "VXR", "Simulation", "0");
        install_.writeProfile(kDevice, profile);
        startNexus();
        startRegisteredDriver();
        startPartner("driver");
    }
};

TEST_F(ExternalDriver, CommandsGoOutAndItsTalliesComeBack) {
    Process& external = *partner_;
    nexus_->writeLine("RC 5 3 4 ',---' 1");
    EXPECT_TRUE(external.waitForLine(
        [](const std::string& l) { return l == "MSG 2740 w=0 l=text RC 5 3 4 ',---' 1"; }));
    EXPECT_TRUE(external.waitForLine([](const std::string& l) { return l == "MSG 2738 w=4 l=3"; }));

    nexus_->writeLine("RP 5 1 2 1");
    EXPECT_TRUE(external.waitForLine(
        [](const std::string& l) { return l == "MSG 2740 w=0 l=text RP 5 1 2 1"; }));

    // Only the external driver's tally changes the table in this mode.
    nexus_->skipSeenLines();
    external.writeLine("tally 4 3");
    EXPECT_TRUE(nexus_->waitForLine(
        [](const std::string& l) { return l == "REVERTIVE 2187 flags=0x0000 RR 005 004 003"; }));
    EXPECT_TRUE(external.waitForLine(startsWith(partnerTally(4, 3))));
    stopDriver();
    EXPECT_TRUE(external.waitForLine(startsWith("MSG 2175 ")));
}

}  // namespace
}  // namespace e2e
