#include "config/tally_files.h"

#include <gtest/gtest.h>

#include "tests/config/test_support.h"

namespace kora {
namespace {

using test::readFile;
using test::RecordingSink;
using test::TempDir;
using test::writeFile;

// The big-endian 16-bit entry of destination d in a table image starting at base.
int entry(const std::string& bytes, size_t base, int d) {
    const size_t at = base + 2 * static_cast<size_t>(d - 1);
    return static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]);
}

constexpr size_t kVirtualBase = 8192;

class TallyFilesTest : public ::testing::Test {
  protected:
    TallyFilesTest() : loc(test::scratchLocations(dir)), store(state, loc, sink) {
        state.deviceNumber = 5;
        state.settings.debugMode = 1;
    }

    std::string datPath() const { return dir.file("DEV_005.DAT"); }
    std::string lckPath() const { return dir.file("DEV_005.LCK"); }

    TempDir dir;
    Locations loc;
    DeviceState state;
    RecordingSink sink;
    TallyFileStore store;
};

TEST_F(TallyFilesTest, MissingFilesGiveDefaultsWrittenAtOnce) {
    state.settings.firstVirtual = 1000;
    state.settings.parkSource = 7;
    state.tally[3] = 99;
    state.lock[3] = 1;
    store.loadIndexFile();
    store.loadLockFile();

    const std::string dat = readFile(datPath());
    ASSERT_EQ(dat.size(), 16384u);
    EXPECT_EQ(dat.substr(0, 8192), std::string(8192, '\0'));
    EXPECT_EQ(dat.substr(8192, 2 * 999), std::string(2 * 999, '\0'));
    std::string parked;
    for (int d = 1000; d <= 4096; ++d) parked += std::string("\x00\x07", 2);
    EXPECT_EQ(dat.substr(8192 + 2 * 999), parked);
    EXPECT_EQ(readFile(lckPath()), std::string(4096, '\0'));

    EXPECT_EQ(state.tally[3], 0);
    EXPECT_EQ(state.lock[3], 0);
    EXPECT_EQ(state.virtualRoute[999], 0);
    EXPECT_EQ(state.virtualRoute[1000], 7);
    EXPECT_EQ(state.virtualRoute[4096], 7);
    EXPECT_EQ(dir.entries().size(), 2u) << "no temporary file left behind";
}

TEST_F(TallyFilesTest, WithoutFirstVirtualEveryMissingVirtualEntryIsTheParkSource) {
    state.settings.parkSource = 3;
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[1], 3);
    EXPECT_EQ(entry(readFile(datPath()), kVirtualBase, 1), 3);
}

TEST_F(TallyFilesTest, EntriesAreStoredBigEndianAndReadBackUnsigned) {
    state.tally[1] = -1;
    state.tally[2] = 300;
    state.tally[4096] = 65536 + 5;
    state.virtualRoute[1] = 1234;
    state.lock[1] = 1;
    state.lock[2] = 256;
    state.lock[4096] = 255;
    store.saveIndexFile();
    store.saveLockFile();

    const std::string dat = readFile(datPath());
    ASSERT_EQ(dat.size(), 16384u);
    EXPECT_EQ(dat.substr(0, 4), std::string("\xFF\xFF\x01\x2C", 4));
    EXPECT_EQ(entry(dat, 0, 4096), 5);
    EXPECT_EQ(entry(dat, kVirtualBase, 1), 1234);
    const std::string lck = readFile(lckPath());
    ASSERT_EQ(lck.size(), 4096u);
    EXPECT_EQ(lck[0], '\x01');
    EXPECT_EQ(lck[1], '\x00');
    EXPECT_EQ(lck[4095], '\xFF');

    DeviceState loaded;
    loaded.deviceNumber = 5;
    TallyFileStore reader(loaded, loc, sink);
    reader.loadIndexFile();
    reader.loadLockFile();
    EXPECT_EQ(loaded.tally[1], 65535);
    EXPECT_EQ(loaded.tally[2], 300);
    EXPECT_EQ(loaded.virtualRoute[1], 1234);
    EXPECT_EQ(loaded.lock[1], 1);
    EXPECT_EQ(loaded.lock[2], 0);
    EXPECT_EQ(loaded.lock[4096], 255);
}

TEST_F(TallyFilesTest, StoredZeroVirtualEntryBecomesParkSourceOnlyFromFirstVirtualUp) {
    state.settings.firstVirtual = 10;
    state.settings.parkSource = 4;
    writeFile(datPath(), std::string(16384, '\0'));
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[9], 0);
    EXPECT_EQ(state.virtualRoute[10], 4);
    EXPECT_EQ(state.virtualRoute[4096], 4);
    EXPECT_EQ(sink.countStartingWith("<VX>-Index file"), 0) << "a full file is not short";
}

TEST_F(TallyFilesTest, ShortIndexFileFillsTheRestAsIfThereWereNoFile) {
    state.settings.firstVirtual = 3;
    state.settings.parkSource = 9;
    // Tallies 1..4 and one odd byte, no virtual entries at all.
    writeFile(datPath(), std::string("\x00\x01\x00\x02\x00\x03\x01\x00\x07", 9));
    state.tally[5] = 77;
    store.loadIndexFile();
    EXPECT_EQ(state.tally[1], 1);
    EXPECT_EQ(state.tally[4], 256);
    EXPECT_EQ(state.tally[5], 0) << "half an entry counts as missing";
    EXPECT_EQ(state.tally[4096], 0);
    EXPECT_EQ(state.virtualRoute[2], 0);
    EXPECT_EQ(state.virtualRoute[3], 9);
    EXPECT_EQ(sink.lines,
              std::vector<std::string>{"<VX>-Index file '" + datPath() +
                                       "' is only 9 bytes long (16384 expected); missing entries "
                                       "take their defaults"});
    EXPECT_EQ(readFile(datPath()).size(), 9u) << "a short file is read, not rewritten";
}

TEST_F(TallyFilesTest, ShortVirtualPartKeepsWhatIsThere) {
    std::string dat(8192 + 4, '\0');
    dat[8192 + 1] = 6;  // virtual entry of destination 1
    writeFile(datPath(), dat);
    state.settings.parkSource = 2;
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[1], 6);
    EXPECT_EQ(state.virtualRoute[2], 2);
    EXPECT_EQ(state.virtualRoute[3], 2);
}

TEST_F(TallyFilesTest, ShortAndOverlongLockFiles) {
    writeFile(lckPath(), std::string("\x01\x02\x03", 3));
    state.lock[4] = 1;
    store.loadLockFile();
    EXPECT_EQ(state.lock[1], 1);
    EXPECT_EQ(state.lock[3], 3);
    EXPECT_EQ(state.lock[4], 0);
    EXPECT_EQ(sink.countStartingWith("<VX>-Lock file '" + lckPath() + "' is only 3 bytes long"), 1);

    std::string overlong(5000, '\x01');
    writeFile(lckPath(), overlong);
    store.loadLockFile();
    EXPECT_EQ(state.lock[4096], 1);
    EXPECT_EQ(sink.countStartingWith("<VX>-Lock file"), 1) << "a long file is not short";
}

TEST_F(TallyFilesTest, EmptyIndexFileIsShortNotMissing) {
    writeFile(datPath(), "");
    state.settings.parkSource = 1;
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[1], 1);
    EXPECT_EQ(readFile(datPath()), "");
    EXPECT_EQ(sink.countStartingWith("<VX>-Index file"), 1);
}

TEST(TallyFileStoreFailure, UnwritableDirectoryIsLoggedAndTheNextSaveTriesAgain) {
    TempDir dir;
    // The data directory's place is taken by a regular file, so nothing can be
    // created in it (not even by root).
    writeFile(dir.file("blocked"), "x");
    const Locations loc(fixedEnvironment({{"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        dir.file("blocked") + "/");
    DeviceState state;
    state.deviceNumber = 5;
    state.settings.debugMode = 1;
    state.tally[1] = 42;
    state.lock[1] = 1;
    RecordingSink sink;
    TallyFileStore store(state, loc, sink);
    TallyFiles& files = store;
    files.saveIndexFile();
    files.saveLockFile();
    const std::string dat = dir.file("blocked") + "/DEV_005.DAT";
    const std::string lck = dir.file("blocked") + "/DEV_005.LCK";
    EXPECT_EQ(sink.lines,
              (std::vector<std::string>{"<VX>-Couldn't write index file - '" + dat + "'",
                                        "<VX>-Couldn't write lock file - '" + lck + "'"}));
    EXPECT_EQ(state.tally[1], 42);
    EXPECT_EQ(state.lock[1], 1);

    std::filesystem::remove(dir.file("blocked"));
    std::filesystem::create_directory(dir.file("blocked"));
    files.saveIndexFile();
    EXPECT_EQ(entry(readFile(dat), 0, 1), 42);
    EXPECT_EQ(sink.lines.size(), 2u);
}

TEST(TallyFileStoreFailure, FailedSaveIsSilentWithoutDebugMode) {
    TempDir dir;
    writeFile(dir.file("blocked"), "x");
    const Locations loc(fixedEnvironment({{"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        dir.file("blocked") + "/");
    DeviceState state;
    RecordingSink sink;
    TallyFileStore(state, loc, sink).saveIndexFile();
    EXPECT_TRUE(sink.lines.empty());
}

TEST(TallyFileStorePaths, EnvironmentModeUsesTheDataDirectoryInLowerCase) {
    TempDir dir;
    const Locations loc(fixedEnvironment({{"KC_ROOT", dir.path()},
                                          {"KC_SYSTEM", "s"},
                                          {"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        "/nonexistent/");
    DeviceState state;
    state.deviceNumber = 7;
    RecordingSink sink;
    const TallyFileStore store(state, loc, sink);
    EXPECT_EQ(store.indexFilePath(), dir.path() + "/s/data/dev_007.dat");
    EXPECT_EQ(store.lockFilePath(), dir.path() + "/s/data/dev_007.lck");
}

}  // namespace
}  // namespace kora
