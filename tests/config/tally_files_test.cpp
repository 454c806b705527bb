/*
 * Tests the store that loads and saves a device's index file and lock file. The index file holds
 * two tables of 4096 big-endian 16-bit entries: tallies from byte 0 and virtual routes from byte
 * 8192. The lock file holds one byte per destination. Each test builds a TallyFileStore over a
 * DeviceState, a Locations, a recording debug sink and recording message boxes, then checks the
 * tables, the bytes on disk and the lines and boxes it reports. The cases cover missing, short,
 * overlong, unreadable and symlinked files, stale temporaries, a data folder that takes no file,
 * and how the paths are formed.
 */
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
    // d counts from 1, so destination 1 sits at base and destination 4096 at base + 8190;
    // entry(bytes, 8192, 3) reads bytes 8196 and 8197.
    const size_t at = base + 2 * static_cast<size_t>(d - 1);
    // The high byte comes first, and the uint8_t casts stop a 0xFF char from sign-extending, so FF
    // FF reads as 65535 and not as a negative number.
    return static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]);
}

// The tally table before it holds 4096 entries of 2 bytes each: 4096 * 2 = 8192.
constexpr size_t kVirtualBase = 8192;

class TallyFilesTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order (dir, loc, state, sink, boxes, store), so the
    // scratch directory and locations exist before the store is built from them.
    TallyFilesTest() : loc(test::scratchLocations(dir)), store(state, loc, sink, boxes) {
        // Device 5 gives the file names DEV_005.DAT and DEV_005.LCK used by datPath and lckPath.
        state.deviceNumber = 5;
        state.sourceCount = kSources;
        // Debug mode 1 lets the "<VX>-" debug lines reach sink, so the tests can count them.
        state.settings.debugMode = 1;
    }
    // With 300 sources the valid stored range is 0..300, so 301 and FF FF fall outside it in the
    // invalid-entry test.
    static constexpr int32_t kSources = 300;

    std::string datPath() const { return dir.file("DEV_005.DAT"); }
    std::string lckPath() const { return dir.file("DEV_005.LCK"); }

    TempDir dir;
    Locations loc;
    DeviceState state;
    RecordingSink sink;
    test::RecordingBoxes boxes;
    TallyFileStore store;
};

// With no files, the defaults are all-zero tallies and locks, zero virtual entries below
// firstVirtual and parkSource from firstVirtual up, and both files are written at once.
TEST_F(TallyFilesTest, MissingFilesGiveDefaultsWrittenAtOnce) {
    state.settings.firstVirtual = 1000;
    state.settings.parkSource = 7;
    // Stale values set before the load show that defaults replace them rather than leave them.
    state.tally[3] = 99;
    state.lock[3] = 1;
    store.loadIndexFile();
    store.loadLockFile();

    const std::string dat = readFile(datPath());
    // 16384 bytes are the two tables of 4096 two-byte entries.
    ASSERT_EQ(dat.size(), 16384u);
    EXPECT_EQ(dat.substr(0, 8192), std::string(8192, '\0'));
    // 2 * 999 bytes cover the virtual entries of destinations 1..999, all below firstVirtual 1000.
    EXPECT_EQ(dat.substr(8192, 2 * 999), std::string(2 * 999, '\0'));
    std::string parked;
    // Destinations 1000..4096 make 3097 entries, each the big-endian park source 7.
    for (int d = 1000; d <= 4096; ++d) parked += std::string("\x00\x07", 2);
    EXPECT_EQ(dat.substr(8192 + 2 * 999), parked);
    EXPECT_EQ(readFile(lckPath()), std::string(4096, '\0'));

    EXPECT_EQ(state.tally[3], 0);
    EXPECT_EQ(state.lock[3], 0);
    EXPECT_EQ(state.virtualRoute[999], 0);
    EXPECT_EQ(state.virtualRoute[1000], 7);
    EXPECT_EQ(state.virtualRoute[4096], 7);
    // Only the DAT and LCK files remain in the scratch directory.
    EXPECT_EQ(dir.entries().size(), 2u) << "no temporary file left behind";
}

// With firstVirtual left unset, even destination 1 takes the park source, so the park range starts
// at the first destination.
TEST_F(TallyFilesTest, WithoutFirstVirtualEveryMissingVirtualEntryIsTheParkSource) {
    state.settings.parkSource = 3;
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[1], 3);
    EXPECT_EQ(entry(readFile(datPath()), kVirtualBase, 1), 3);
}

// Values are cut to the width of their entry on save: -1 becomes FF FF, 300 becomes 01 2C and
// 65541 becomes 00 05, while a lock keeps only its low byte, so 256 becomes 0 and 255 becomes FF.
TEST_F(TallyFilesTest, EntriesAreStoredBigEndianAndReadBackUnsigned) {
    state.tally[1] = -1;
    state.tally[2] = 300;
    state.tally[4096] = 65536 + 5;
    state.virtualRoute[1] = 234;
    state.virtualRoute[4096] = 300;
    state.lock[1] = 1;
    state.lock[2] = 256;
    state.lock[4096] = 255;
    store.saveIndexFile();
    store.saveLockFile();

    const std::string dat = readFile(datPath());
    ASSERT_EQ(dat.size(), 16384u);
    // FF FF is tally 1 (-1) and 01 2C is tally 2 (300).
    EXPECT_EQ(dat.substr(0, 4), std::string("\xFF\xFF\x01\x2C", 4));
    EXPECT_EQ(entry(dat, 0, 4096), 5);
    EXPECT_EQ(entry(dat, kVirtualBase, 1), 234);
    EXPECT_EQ(entry(dat, kVirtualBase, 4096), 300);
    const std::string lck = readFile(lckPath());
    ASSERT_EQ(lck.size(), 4096u);
    EXPECT_EQ(lck[0], '\x01');
    EXPECT_EQ(lck[1], '\x00');
    EXPECT_EQ(lck[4095], '\xFF');

    // A second store over a fresh DeviceState reads the files back, so nothing can come from the
    // writer's memory.
    DeviceState loaded;
    loaded.deviceNumber = 5;
    loaded.sourceCount = kSources;
    TallyFileStore reader(loaded, loc, sink, boxes);
    reader.loadIndexFile();
    reader.loadLockFile();
    // FF FF reads as 65535, which is above the 300 sources, so it takes the invalid-entry path and
    // loads as -1.
    EXPECT_EQ(loaded.tally[1], -1) << "an unknown tally comes back unknown";
    EXPECT_EQ(loaded.tally[2], 300);
    EXPECT_EQ(loaded.tally[4096], 5);
    EXPECT_EQ(loaded.virtualRoute[1], 234);
    EXPECT_EQ(loaded.virtualRoute[4096], 300);
    EXPECT_EQ(loaded.lock[1], 1);
    EXPECT_EQ(loaded.lock[2], 0);
    EXPECT_EQ(loaded.lock[4096], 255);
}

// A stored entry that is no source of the device (FF FF is how -1 is stored)
// loads as unknown in both tables, with one debug line for the file.
TEST_F(TallyFilesTest, EntriesThatAreNoValidSourceLoadAsUnknown) {
    // stored is the raw 16-bit value written at the same four destinations in both tables.
    struct Case {
        int stored;
        int32_t tally;     // and the virtual entry below first virtual
        int32_t virtuals;  // the virtual entry from first virtual up
    };
    // 0xFFFF and 301 lie outside 0..300, while 300 and 1 are its edges. Stored 0 is valid, but
    // from firstVirtual up a zero virtual entry becomes park source 6, and so does an invalid one
    // rather than -1.
    const Case cases[] = {
        {0xFFFF, -1, 6}, {kSources + 1, -1, 6}, {kSources, kSources, kSources}, {0, 0, 6},
        {1, 1, 1},
    };
    state.settings.firstVirtual = 4000;
    state.settings.parkSource = 6;
    for (const Case& c : cases) {
        std::string dat(kIndexFileSize, '\0');
        // Destinations 1 and 3999 lie below firstVirtual 4000, and 4000 and 4096 lie at or above
        // it; four destinations in two tables make the 8 entries counted by the debug line.
        for (const size_t base : {size_t{0}, kVirtualBase})
            for (const int d : {1, 3999, 4000, 4096}) {
                dat[base + 2 * (d - 1)] = static_cast<char>(c.stored >> 8);
                dat[base + 2 * (d - 1) + 1] = static_cast<char>(c.stored & 0xFF);
            }
        writeFile(datPath(), dat);
        // Clearing the sink leaves only this case's lines to compare.
        sink.lines.clear();
        store.loadIndexFile();
        for (const int d : {1, 3999, 4000, 4096}) EXPECT_EQ(state.tally[d], c.tally) << c.stored;
        EXPECT_EQ(state.virtualRoute[1], c.tally) << c.stored;
        EXPECT_EQ(state.virtualRoute[3999], c.tally) << c.stored;
        EXPECT_EQ(state.virtualRoute[4000], c.virtuals) << c.stored;
        EXPECT_EQ(state.virtualRoute[4096], c.virtuals) << c.stored;
        // Only invalid stored values give the line, one per file, with the count of all 8 bad
        // entries.
        const bool unknown = c.tally == -1;
        EXPECT_EQ(sink.lines,
                  unknown ? std::vector<std::string>{"<VX>-Index file '" + datPath() +
                                                     "': 8 entries hold no valid source (0..300) "
                                                     "and load as unknown (-1)"}
                          : std::vector<std::string>{})
            << c.stored;
        // The load does not rewrite an existing file, so the invalid entries stay on disk.
        EXPECT_EQ(readFile(datPath()), dat) << "the file format stays as it is";
    }
}

TEST_F(TallyFilesTest, StoredZeroVirtualEntryBecomesParkSourceOnlyFromFirstVirtualUp) {
    state.settings.firstVirtual = 10;
    state.settings.parkSource = 4;
    // This is a full-length file of zeros, so every entry is present and stored 0.
    writeFile(datPath(), std::string(16384, '\0'));
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[9], 0);
    EXPECT_EQ(state.virtualRoute[10], 4);
    EXPECT_EQ(state.virtualRoute[4096], 4);
    EXPECT_EQ(sink.countStartingWith("<VX>-Index file"), 0) << "a full file is not short";
}

// The 9 bytes hold four whole entries, which read as tallies 1, 2, 3 and 256 (01 00). The last
// byte, 07, is only half of entry 5.
TEST_F(TallyFilesTest, ShortIndexFileFillsTheRestAsIfThereWereNoFile) {
    state.settings.firstVirtual = 3;
    state.settings.parkSource = 9;
    // Tallies 1..4 and one odd byte, no virtual entries at all.
    writeFile(datPath(), std::string("\x00\x01\x00\x02\x00\x03\x01\x00\x07", 9));
    // The preset 77 shows that a missing entry is reset to its default 0 rather than kept.
    state.tally[5] = 77;
    store.loadIndexFile();
    EXPECT_EQ(state.tally[1], 1);
    EXPECT_EQ(state.tally[4], 256);
    EXPECT_EQ(state.tally[5], 0) << "half an entry counts as missing";
    EXPECT_EQ(state.tally[4096], 0);
    // All virtual entries are missing: destination 2, below firstVirtual 3, gets 0, and
    // destination 3 gets park source 9.
    EXPECT_EQ(state.virtualRoute[2], 0);
    EXPECT_EQ(state.virtualRoute[3], 9);
    EXPECT_EQ(sink.lines,
              std::vector<std::string>{"<VX>-Index file '" + datPath() +
                                       "' is only 9 bytes long (16384 expected); missing entries "
                                       "take their defaults"});
    EXPECT_EQ(readFile(datPath()).size(), 9u) << "a short file is read, not rewritten";
}

TEST_F(TallyFilesTest, ShortVirtualPartKeepsWhatIsThere) {
    // 8196 bytes are the full tally table plus two virtual entries: destination 1 stored as 6 and
    // destination 2 stored as 0.
    std::string dat(8192 + 4, '\0');
    dat[8192 + 1] = 6;  // virtual entry of destination 1
    writeFile(datPath(), dat);
    state.settings.parkSource = 2;
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[1], 6);
    // A stored zero at destination 2 becomes park source 2, and destination 3 is missing and takes
    // park source 2 too.
    EXPECT_EQ(state.virtualRoute[2], 2);
    EXPECT_EQ(state.virtualRoute[3], 2);
}

TEST_F(TallyFilesTest, ShortAndOverlongLockFiles) {
    // The three bytes become locks 1..3, and lock 4 falls back from its preset 1 to default 0.
    writeFile(lckPath(), std::string("\x01\x02\x03", 3));
    state.lock[4] = 1;
    store.loadLockFile();
    EXPECT_EQ(state.lock[1], 1);
    EXPECT_EQ(state.lock[3], 3);
    EXPECT_EQ(state.lock[4], 0);
    EXPECT_EQ(sink.countStartingWith("<VX>-Lock file '" + lckPath() + "' is only 3 bytes long"), 1);

    // A 5000-byte file fills all 4096 locks, the extra bytes are ignored, and no new line is added
    // to the earlier short-file line.
    std::string overlong(5000, '\x01');
    writeFile(lckPath(), overlong);
    store.loadLockFile();
    EXPECT_EQ(state.lock[4096], 1);
    EXPECT_EQ(sink.countStartingWith("<VX>-Lock file"), 1) << "a long file is not short";
}

TEST_F(TallyFilesTest, EmptyIndexFileIsShortNotMissing) {
    // A zero-length file counts as present and short, not missing: defaults fill every entry, the
    // file stays empty, and one short-file line is written.
    writeFile(datPath(), "");
    state.settings.parkSource = 1;
    store.loadIndexFile();
    EXPECT_EQ(state.virtualRoute[1], 1);
    EXPECT_EQ(readFile(datPath()), "");
    EXPECT_EQ(sink.countStartingWith("<VX>-Index file"), 1);
}

// Ways an existing file cannot be read that hold for root too: a directory or
// a FIFO at its path (opened without blocking, refused as no regular file),
// and a link to a file whose every read fails (EIO).
enum class Blocker { kDirectory, kFifo, kReadError };

// The blocker is created before the store touches the path. The ASSERT_EQ inside this void helper
// returns only from block, not from the calling test.
void block(const std::string& path, Blocker how) {
    switch (how) {
        case Blocker::kDirectory:
            std::filesystem::create_directory(path);
            break;
        case Blocker::kFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Blocker::kReadError:
            std::filesystem::create_symlink("/proc/self/mem", path);
            break;
    }
}

// Each case gets its own scratch directory, store, sink and boxes, with 8 sources, so no report
// from one case leaks into the next.
TEST_F(TallyFilesTest, UnreadableFilesAreReportedAndNeverOverwritten) {
    struct Case {
        Blocker how;
        const char* why;
    };
    const Case cases[] = {{Blocker::kDirectory, "not a regular file"},
                          {Blocker::kFifo, "not a regular file"},
                          {Blocker::kReadError, "Input/output error"}};
    for (const Case& c : cases) {
        TempDir scratch;
        const Locations where = test::scratchLocations(scratch);
        DeviceState st;
        st.deviceNumber = 5;
        st.sourceCount = 8;
        RecordingSink lines;
        test::RecordingBoxes shown;
        TallyFileStore files(st, where, lines, shown);
        const std::string dat = scratch.file("DEV_005.DAT"), lck = scratch.file("DEV_005.LCK");
        block(dat, c.how);
        block(lck, c.how);
        // Stale values show that the load still falls back to defaults when a file exists but
        // cannot be read.
        st.tally[2] = 7;
        st.lock[2] = 1;

        files.loadIndexFile();
        files.loadLockFile();
        EXPECT_EQ(st.tally[2], 0) << c.why << ": the tables take their defaults";
        EXPECT_EQ(st.lock[2], 0) << c.why;
        // There is one error box per file, the index box first because loadIndexFile runs first.
        ASSERT_EQ(shown.boxes.size(), 2u) << c.why;
        EXPECT_EQ(shown.boxes[0].caption, "! Error !");
        EXPECT_EQ(shown.boxes[0].icon, BoxIcon::kError);
        EXPECT_EQ(shown.boxes[0].text, "The index file '" + dat + "' exists but cannot be read (" +
                                           c.why +
                                           "). The driver runs without what it holds and will "
                                           "not write it until it is restarted.");
        // rfind(prefix, 0) == 0 checks only that the text starts with prefix.
        EXPECT_EQ(shown.boxes[1].text.rfind("The lock file '" + lck + "' exists", 0), 0u);
        // Written whatever DebugMode says.
        EXPECT_EQ(lines.countStartingWith("Index file '" + dat + "' cannot be read (" + c.why +
                                          "): defaults are used"),
                  1)
            << c.why;
        EXPECT_EQ(lines.countStartingWith("Lock file '" + lck + "' cannot be read"), 1) << c.why;

        // The tally is changed before saving, so a save would have something to write.
        st.tally[2] = 3;
        files.saveIndexFile();
        files.saveLockFile();
        // Each path must still hold its blocker (directory, FIFO or link), neither replaced by a
        // regular file nor removed.
        for (const std::string& path : {dat, lck}) {
            const auto kind = std::filesystem::symlink_status(path).type();
            EXPECT_NE(kind, std::filesystem::file_type::regular) << c.why << ": " << path;
            EXPECT_NE(kind, std::filesystem::file_type::not_found) << c.why << ": " << path;
        }
        EXPECT_EQ(scratch.entries().size(), 2u) << c.why << ": no temporary left behind";
    }
}

// A save cut short (the process killed between creating its temporary and the
// rename) leaves ".NAME.XXXXXX" beside the file; the next start removes those
// of this device's two files, and nothing else.
TEST_F(TallyFilesTest, StaleTemporariesOfOurSavesAreRemovedAtLoad) {
    // Each name is a dot, the device file name, a dot and six letters or digits.
    const std::vector<std::string> ours = {".DEV_005.DAT.a1B2c3", ".DEV_005.LCK.ZZZZZZ",
                                           ".DEV_005.DAT.000000"};
    // Each name breaks that form in one way: five or seven characters, another device, no leading
    // dot, a dash, another extension, or an extra suffix.
    const std::vector<std::string> others = {
        ".DEV_005.DAT.a1B2c",  ".DEV_005.DAT.a1B2c3d", ".DEV_006.DAT.a1B2c3",  "DEV_005.DAT.a1B2c3",
        ".DEV_005.DAT.a1-2c3", ".DEV_005.INI.a1B2c3",  ".DEV_005.DAT.a1B2c3.x"};
    for (const auto& name : ours) writeFile(dir.file(name), "partial");
    for (const auto& name : others) writeFile(dir.file(name), "keep");
    // This has the right name but is a directory, and it must be kept.
    std::filesystem::create_directory(dir.file(".DEV_005.LCK.dir123"));
    store.loadIndexFile();
    store.loadLockFile();
    for (const auto& name : ours) EXPECT_FALSE(test::exists(dir.file(name))) << name;
    for (const auto& name : others) EXPECT_EQ(readFile(dir.file(name)), "keep") << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(".DEV_005.LCK.dir123")));
    // The count line names the DAT file and counts its two temporaries; the LCK temporary is
    // removed by the lock load.
    EXPECT_EQ(sink.countStartingWith("<VX>-Removed 2 unfinished temporary file(s) of '" +
                                     datPath() + "'"),
              1);
}

// A store over a data folder whose place is taken by a regular file, so that
// nothing can be created in it (not even by root).
struct BlockedFolder {
    // A regular file sits where the data folder should be, so creating DEV_005.DAT under it fails
    // with "Not a directory".
    explicit BlockedFolder(int32_t debugMode) {
        writeFile(dir.file("blocked"), "x");
        state.deviceNumber = 5;
        state.settings.debugMode = debugMode;
    }
    // An empty directory replaces the blocking file, so later saves can succeed.
    void unblock() {
        std::filesystem::remove(dir.file("blocked"));
        std::filesystem::create_directory(dir.file("blocked"));
    }
    TempDir dir;
    // The data folder path is "blocked/" inside the scratch directory, and the config file points
    // at a file that does not exist; dir is declared first, so dir.file works here and in dat and
    // lck.
    const Locations loc{fixedEnvironment({{"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        dir.file("blocked") + "/"};
    DeviceState state;
    RecordingSink sink;
    test::RecordingBoxes boxes;
    TallyFileStore store{state, loc, sink, boxes};
    const std::string dat = dir.file("blocked") + "/DEV_005.DAT";
    const std::string lck = dir.file("blocked") + "/DEV_005.LCK";
};

// A failed save is an error whatever DebugMode says, reported once until a
// save of that file works again; the tables stay and the next save tries.
TEST(TallyFileStoreFailure, FailedSaveIsReportedOnceWhateverDebugModeAndTheNextSaveTriesAgain) {
    // Both debug modes must give exactly the same lines.
    for (const int32_t debugMode : {0, 1}) {
        SCOPED_TRACE(debugMode);
        BlockedFolder b(debugMode);
        b.state.tally[1] = 42;
        b.state.lock[1] = 1;
        TallyFiles& files = b.store;
        // Three rounds make six failed saves, yet only one line per file is expected.
        for (int i = 0; i < 3; ++i) {
            files.saveIndexFile();
            files.saveLockFile();
        }
        EXPECT_EQ(b.sink.lines,
                  (std::vector<std::string>{
                      "Couldn't write index file - '" + b.dat + "' (Not a directory)",
                      "Couldn't write lock file - '" + b.lck + "' (Not a directory)"}));
        // Both error lines come through fault, which also adds them to lines.
        EXPECT_EQ(b.sink.faults.size(), 2u);
        EXPECT_EQ(b.sink.faultsStartingWith(LogLevel::kError, "Couldn't write "), 2);
        EXPECT_EQ(b.state.tally[1], 42);
        EXPECT_EQ(b.state.lock[1], 1);

        // After the unblock, one index save succeeds and logs an info "written" line. The second
        // successful save adds nothing, leaving 3 lines: two errors and one "written".
        b.unblock();
        files.saveIndexFile();
        EXPECT_EQ(entry(readFile(b.dat), 0, 1), 42);
        EXPECT_EQ(b.sink.faultsStartingWith(LogLevel::kInfo, "Index file '" + b.dat + "' written"),
                  1);
        files.saveIndexFile();
        EXPECT_EQ(b.sink.lines.size(), 3u);
    }
}

// At start a data folder that takes no file is reported once, whatever
// DebugMode says, instead of one line per file.
TEST(TallyFileStoreFailure, DataFolderThatTakesNoFileIsReportedAtStart) {
    BlockedFolder b(0);
    b.store.loadIndexFile();
    b.store.loadLockFile();
    // A single line reports the folder instead of one line per file.
    EXPECT_EQ(
        b.sink.lines,
        (std::vector<std::string>{"Data folder '" + b.dir.file("blocked") +
                                  "' is missing or not writable (Not a directory): the index and "
                                  "lock files cannot be saved"}));
    EXPECT_EQ(b.sink.faultsStartingWith(LogLevel::kError, "Data folder '"), 1);

    b.unblock();
    b.store.saveLockFile();
    // The lock file is written at its full size once the folder takes files again.
    EXPECT_EQ(readFile(b.lck).size(), kLockFileSize);
    EXPECT_EQ(b.sink.faultsStartingWith(LogLevel::kInfo, "Lock file '" + b.lck + "' written"), 1);
}

// Index and lock files that are symbolic links (to a folder kept elsewhere)
// are saved through them: the links stay, the files they lead to change.
TEST_F(TallyFilesTest, SymlinkedFilesAreSavedThroughTheirLinks) {
    std::filesystem::create_directory(dir.file("elsewhere"));
    writeFile(dir.file("elsewhere/dat"), std::string(kIndexFileSize, '\0'));
    writeFile(dir.file("elsewhere/lck"), std::string(kLockFileSize, '\0'));
    // The DAT link is relative, resolved from the link's own directory, and the LCK link below is
    // absolute, so both forms are covered.
    std::filesystem::create_symlink("elsewhere/dat", datPath());
    std::filesystem::create_symlink(dir.file("elsewhere/lck"), lckPath());
    store.loadIndexFile();
    store.loadLockFile();
    state.tally[2] = 300;
    state.lock[2] = 1;
    store.saveIndexFile();
    store.saveLockFile();
    EXPECT_TRUE(std::filesystem::is_symlink(datPath()));
    EXPECT_TRUE(std::filesystem::is_symlink(lckPath()));
    EXPECT_EQ(entry(readFile(dir.file("elsewhere/dat")), 0, 2), 300);
    EXPECT_EQ(readFile(dir.file("elsewhere/lck"))[1], '\x01');
    // No fault line means every save through the links succeeded.
    EXPECT_TRUE(sink.faults.empty());
}

// With KC_ROOT and KC_SYSTEM set, the files go under root/system/data with lower-case names, and
// the "/nonexistent/" folder argument is not used.
TEST(TallyFileStorePaths, EnvironmentModeUsesTheDataDirectoryInLowerCase) {
    TempDir dir;
    const Locations loc(fixedEnvironment({{"KC_ROOT", dir.path()},
                                          {"KC_SYSTEM", "s"},
                                          {"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        "/nonexistent/");
    DeviceState state;
    state.deviceNumber = 7;
    RecordingSink sink;
    test::RecordingBoxes boxes;
    const TallyFileStore store(state, loc, sink, boxes);
    // Device 7 gives dev_007 in three digits.
    EXPECT_EQ(store.indexFilePath(), dir.path() + "/s/data/dev_007.dat");
    EXPECT_EQ(store.lockFilePath(), dir.path() + "/s/data/dev_007.lck");
}

}  // namespace
}  // namespace kora
