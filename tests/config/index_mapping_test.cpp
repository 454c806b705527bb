/*
 * Tests the per-device index-mapping files: preparing default files, loading them into an
 * indexMapping, and reading the mapping section line by line. Each test builds locations that
 * point into a scratch directory and passes a RecordingSink that collects log lines. Preparation
 * runs before loading, and the tests then check file bytes, forward and reverse lookups, and the
 * log. A parameterised suite pins down how odd section contents turn into the source map.
 */
#include "config/index_mapping.h"

#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "tests/config/test_support.h"

namespace kora {
namespace {

using test::readFile;
using test::RecordingSink;
using test::TempDir;
using test::writeFile;

TEST(IndexMappingFiles, NewInstallationGetsIdentityFilesAsProfileWritesWouldLeaveThem) {
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    RecordingSink sink;
    // Device 9 with three sources and two destinations, which the test shows as three source
    // entries and two destination entries.
    prepareIndexMappingFiles(9, 3, 2, loc, sink);

    // The default file has CRLF line ends, a "<kora>=<real>" header entry, then one identity entry
    // per index with a four-digit, zero-padded key.
    EXPECT_EQ(readFile(dir.file("DEV_009.sourceMapping")),
              "[IndexMapping]\r\n<kora>=<real>\r\n0001=0001\r\n0002=0002\r\n0003=0003\r\n");
    // The same bytes as key-by-key profile writes produce.
    const std::string byWrites = dir.file("by_writes");
    writeProfileString(byWrites, "IndexMapping", "<kora>", "<real>");
    writeProfileString(byWrites, "IndexMapping", "0001", "0001");
    writeProfileString(byWrites, "IndexMapping", "0002", "0002");
    // The destination file holds only two entries, so its bytes match just two profile writes
    // after the header entry.
    EXPECT_EQ(readFile(dir.file("DEV_009.destMapping")), readFile(byWrites));
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"INDEXMAPPING: writing default",
                                                    "INDEXMAPPING: writing entry",
                                                    "INDEXMAPPING: writing entry"}));

    const indexMapping map(9, loc, sink);
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(map.realSource(n), n);
        EXPECT_EQ(map.koraSource(n), n);
    }
    // Index 0 and any index above the prepared count are not in the map, so they give -1.
    EXPECT_EQ(map.realSource(0), -1);
    EXPECT_EQ(map.realSource(4), -1);
    EXPECT_EQ(map.realDest(2), 2);
    // Destination 3 lies past the two prepared destinations, so both directions give -1.
    EXPECT_EQ(map.realDest(3), -1);
    EXPECT_EQ(map.koraDest(3), -1);
    ASSERT_FALSE(sink.lines.empty());
    // Loading writes this line last, after any earlier log lines.
    EXPECT_EQ(sink.lines.back(), "Sources not mapped return -1");
}

TEST(IndexMappingFiles, ExistingFilesAreNotChanged) {
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    writeFile(dir.file("DEV_009.sourceMapping"), "[IndexMapping]\n1=5\n");
    writeFile(dir.file("DEV_009.destMapping"), "");
    RecordingSink sink;
    // Existing files are left as they are, even the empty one, and nothing is logged.
    prepareIndexMappingFiles(9, 3, 3, loc, sink);
    EXPECT_EQ(readFile(dir.file("DEV_009.sourceMapping")), "[IndexMapping]\n1=5\n");
    EXPECT_EQ(readFile(dir.file("DEV_009.destMapping")), "");
    EXPECT_TRUE(sink.lines.empty());
}

// In the environment mode the preparation lower-cases the names; the loader
// must find the same files.
// With or without a system part (KC_SYSTEM missing takes an empty one).
TEST(IndexMappingFiles, PreparedAndLoadedFilesAreTheSameInTheEnvironmentMode) {
    for (const char* system : {"main", ""}) {
        TempDir dir;
        std::map<std::string, std::string> vars{{"KC_ROOT", dir.path()},
                                                {"KC_CONFIG_FILE", dir.file("none.ini")}};
        // KC_SYSTEM is set only for the non-empty case, so the second pass runs with the variable
        // missing.
        if (*system) vars["KC_SYSTEM"] = system;
        const Locations loc(fixedEnvironment(vars), "/nonexistent/");
        // For example, "main" gives root/main/config/system, and the empty case gives
        // root/config/system.
        const std::string configDir =
            dir.path() + (*system ? "/" + std::string(system) : std::string()) + "/config/system";
        std::filesystem::create_directories(configDir);
        RecordingSink sink;
        prepareIndexMappingFiles(12, 2, 2, loc, sink);
        EXPECT_TRUE(test::exists(configDir + "/dev_012.sourcemapping")) << system;
        // This file is written by hand under the lower-case name, so the check below passes only
        // if the loader looks for that same name.
        writeFile(configDir + "/dev_012.destmapping", "[IndexMapping]\n1=40\n");
        const indexMapping map(12, loc, sink);
        EXPECT_EQ(map.realSource(2), 2) << system;
        EXPECT_EQ(map.realDest(1), 40) << system;
    }
}

struct MappingCase {
    const char* name;
    const char* content;  // nullptr: no file
    std::map<int32_t, int32_t> expected;
};
// Lets gtest print the case name instead of the struct's bytes.
void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << c.name;
}

class MappingFileContents : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingFileContents, GiveTheExpectedMap) {
    const MappingCase& c = GetParam();
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    if (c.content) writeFile(dir.file("DEV_001.sourceMapping"), c.content);
    RecordingSink sink;
    const indexMapping map(1, loc, sink);
    EXPECT_EQ(map.sources(), c.expected);
    // No destination file is written, so the destination map stays empty.
    EXPECT_TRUE(map.dests().empty());
}

// The cases show that keys are kept by their text in byte order, with the first line of a repeated
// text winning. Converted keys that collide keep the text that sorts first; for example, "0007"
// sorts before "7" because '0' < '7', so 5 wins.
INSTANTIATE_TEST_SUITE_P(
    OddCases, MappingFileContents,
    ::testing::Values(
        MappingCase{"MissingFile", nullptr, {}},
        MappingCase{"ZeroValueSkipped", "[IndexMapping]\r\n0005=0000\r\n0006=0002\r\n", {{6, 2}}},
        MappingCase{"ByteOrderDecidesWhichKeyWins", "[IndexMapping]\n7=3\n0007=5\n", {{7, 5}}},
        MappingCase{"FirstOfTheSameKeyTextWins", "[IndexMapping]\n0003=1\n0003=2\n", {{3, 1}}},
        MappingCase{"HeaderWithTrailingBlanksNotRecognised", "[IndexMapping] \n1=2\n", {}},
        MappingCase{"HeaderInLowerCaseNotRecognised", "[indexmapping]\n1=2\n", {}},
        MappingCase{"IndentedHeaderNotRecognised", " [IndexMapping]\n1=2\n", {}},
        MappingCase{"BlanksAroundEqualsStillConvert", "[IndexMapping]\n 12 = 4\n", {{12, 4}}},
        MappingCase{
            "LinesOutsideTheSectionIgnored", "1=9\n[IndexMapping]\n2=8\n[Other]\n3=7\n", {{2, 8}}},
        MappingCase{"SectionAgainAfterAnother",
                    "[IndexMapping]\n2=8\n[Other]\n3=7\n"
                    "[IndexMapping]\n4=6\n",
                    {{2, 8}, {4, 6}}},
        MappingCase{"LinesWithoutEqualsIgnored", "[IndexMapping]\njunk\n5=5\n", {{5, 5}}},
        MappingCase{"NonNumericKeyIsZero", "[IndexMapping]\nabc=4\n", {{0, 4}}},
        MappingCase{"LastLineWithoutLineEnd", "[IndexMapping]\r\n1=2", {{1, 2}}},
        MappingCase{"EmptyFile", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IndexMapping, ReverseLookupGivesTheSmallestKey) {
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    writeFile(dir.file("DEV_001.sourceMapping"), "[IndexMapping]\n0009=0007\n0002=0007\n");
    writeFile(dir.file("DEV_001.destMapping"), "[IndexMapping]\n3=30\n1=30\n");
    RecordingSink sink;
    const indexMapping map(1, loc, sink);
    // Keys 9 and 2 both map to 7, and the smaller key, 2, is returned.
    EXPECT_EQ(map.koraSource(7), 2);
    // No source maps to the real value 9, so the lookup gives -1.
    EXPECT_EQ(map.koraSource(9), -1);
    EXPECT_EQ(map.koraDest(30), 1);
    EXPECT_EQ(map.realSource(9), 7);
}

TEST(IndexMapping, OverlongLinesAreReadInPiecesWithoutHarm) {
    TempDir dir;
    // A 1023-byte piece boundary falls inside the first line; its remainder
    // "=5" has an empty key, which converts to 0.
    const std::string longKey(1021, '1');
    // 1021 ones plus "=0" fill the first 1023-byte piece exactly.
    const std::string content = "[IndexMapping]\n" + longKey + "=0=5\n2=3\n";
    std::map<std::string, std::string> texts;
    writeFile(dir.file("m"), content);
    readMappingSection(dir.file("m"), "IndexMapping", texts);
    // The three entries are the first piece, its "=5" remainder, and "2=3"; this reader keeps the
    // value text "0" as read.
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[longKey], "0");
    EXPECT_EQ(texts[""], "5");
    EXPECT_EQ(texts["2"], "3");
}

}  // namespace
}  // namespace kora
