// The driver's own files under attack, with the real driver: an index or lock
// file that exists but cannot be read (a FIFO, a directory, a read error) and
// saves cut short by SIGKILL. Nothing may hang, nothing saved may be lost.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// --- Files that exist but cannot be read ---

enum class Blocker { kFifo, kDirectory, kReadError };

struct BlockedCase {
    const char* name;
    Blocker how;
    const char* why;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const BlockedCase& c) {
    return out << c.name;
}

// Puts something that cannot be read at path. Root reads a file of mode 000,
// so these hold for every user: a FIFO (opening it for reading would block),
// a directory, and a link to a file whose every read fails (EIO).
void block(const std::string& path, Blocker how) {
    switch (how) {
        case Blocker::kFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Blocker::kDirectory:
            fs::create_directory(path);
            break;
        case Blocker::kReadError:
            fs::create_symlink("/proc/self/mem", path);
            break;
    }
}

class BlockedFiles : public DriverRig, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedFiles, AreReportedNeverOverwrittenAndDoNotStopTheDriver) {
    const BlockedCase& c = GetParam();
    install_.writeProfile(kDevice, simulationProfile());
    const std::string dat = install_.datPath(kDevice), lck = install_.lckPath(kDevice);
    block(dat, c.how);
    block(lck, c.how);
    const fs::file_type datKind = fs::symlink_status(dat).type();
    const fs::file_type lckKind = fs::symlink_status(lck).type();

    startNexus();
    Process& driver = startRegisteredDriver();
    const std::string box = std::string("[! Error !] The index file '") + dat +
                            "' exists but cannot be read (" + c.why + ").";
    EXPECT_TRUE(driver.waitForErrorLine(startsWith(box))) << "missing message box: " << box;
    EXPECT_TRUE(driver.waitForErrorLine(
        startsWith(std::string("[! Error !] The lock file '") + lck + "' exists")));

    // The driver runs; the lock command would save the lock file at once.
    nexus_->writeLine("RL 5 2 2 1 1");
    nexus_->writeLine("RC 5 3 4 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 3)));
    stopDriver();  // saves both files, were they ours to write

    EXPECT_EQ(fs::symlink_status(dat).type(), datKind) << "the index file was replaced";
    EXPECT_EQ(fs::symlink_status(lck).type(), lckKind) << "the lock file was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BlockedFiles,
    ::testing::Values(BlockedCase{"Fifo", Blocker::kFifo, "not a regular file"},
                      BlockedCase{"Directory", Blocker::kDirectory, "not a regular file"},
                      BlockedCase{"ReadError", Blocker::kReadError, "Input/output error"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Saves cut short by SIGKILL ---

class KilledDuringSaves : public DriverRig {};

// Every RL saves the lock file; a burst of them is killed part-way, again and
// again. Each restart must find both files whole, hold what the last complete
// save held or later, and leave no temporary of ours beside them.
TEST_F(KilledDuringSaves, RestartFindsWholeFilesAndNoTemporaries) {
    install_.writeProfile(kDevice, simulationProfile());
    const std::string lck = install_.lckPath(kDevice);
    const fs::path data = fs::path(lck).parent_path();
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        startNexus();
        Process& driver = startRegisteredDriver();
        // What a killed save leaves: a temporary named as the writer names them.
        std::ofstream(data / ("." + fs::path(lck).filename().string() + ".Ab12Cd")) << "partial";
        // A lock every round that a finished save must keep.
        nexus_->writeLine("RL 5 " + std::to_string(round + 1) + " " + std::to_string(round + 1) +
                          " 1 1");
        nexus_->writeLine("RP 5 1 1 1");
        ASSERT_TRUE(nexus_->waitForLine(revertiveFor(1))) << "round " << round;
        for (int i = 0; i < 200; ++i)
            nexus_->writeLine("RL 5 9 16 " + std::to_string(i % 2) + " 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        driver.signal(SIGKILL);
        EXPECT_EQ(driver.waitExit(), 128 + SIGKILL) << "round " << round;
        nexus_.reset();

        const auto bytes = readBytes(lck);
        ASSERT_TRUE(bytes) << "round " << round;
        ASSERT_EQ(bytes->size(), 4096u) << "round " << round << ": a torn lock file";
        for (int d = 1; d <= round + 1; ++d) EXPECT_EQ((*bytes)[d - 1], 1) << "destination " << d;
        for (size_t at = 8; at < 16; ++at) EXPECT_LE((*bytes)[at], 1) << "round " << round;
        const auto dat = readBytes(install_.datPath(kDevice));
        ASSERT_TRUE(dat);
        EXPECT_EQ(dat->size(), 16384u) << "round " << round;
    }

    // One more start cleans what the last kill left, and only that.
    std::ofstream(data / "unrelated.XXXXXX.keep") << "not ours";
    startNexus();
    startRegisteredDriver();
    nexus_->writeLine("RP 5 1 1 1");
    ASSERT_TRUE(nexus_->waitForLine(revertiveFor(1)));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         fs::path(install_.datPath(kDevice)).filename().string(),
                         fs::path(lck).filename().string(), "unrelated.XXXXXX.keep"}));
    stopDriver();
}

}  // namespace
}  // namespace e2e
