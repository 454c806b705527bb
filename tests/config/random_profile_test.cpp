// Profiles as a broken editor or a full disk might leave them: random lines
// made of section headers, keys of the profile, values at and beyond every
// limit, stray bytes, CR and LF mixes. The loader must finish, keep every
// setting the tables rely on in range, and a second start must read back
// what the first one wrote.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/device_profile.h"
#include "protocols/protocol_ids.h"
#include "tests/config/test_support.h"

using namespace kora;
using test::RecordingBoxes;
using test::RecordingSink;
using test::TempDir;

namespace {

// Builds up to 60 lines. A line is a section header (some malformed), a run of up to 3000 'x', up
// to 40 random bytes from 1 to 255, or a key = value pair from the tables. The default branch
// takes three of the six outcomes, so about half the lines are key lines. A line ends in CR LF two
// times in three and in LF otherwise.
std::string randomProfile(std::mt19937& rng) {
    static const char* const sections[] = {"[VXR]",      "[Database]", "[Com_1]", "[com_2]",
                                           "[Security]", "[Dialog]",   "[",       "[]",
                                           "[Com_8",     "junk"};
    static const char* const keys[] = {"DatabaseSize_0", "DatabaseSize_1",    "Name",
                                       "FirstVirtual",   "ParkSource",        "Protocol",
                                       "MinDest",        "MaxDest",           "Speed",
                                       "Access",         "DriverMode",        "RevertiveMode",
                                       "QuartzLevels",   "GoRxOnlyOnComFail", "CommErrorLimit",
                                       "Parity",         ";comment",          ""};
    static const char* const values[] = {
        "0",          "-1",    "4096", "4097", "99999999999", "NONE",     "PROBEL",        "ntpeq",
        "\"quoted\"", "1-5,7", "ALL",  "",     "  12abc  ",   "EXTERNAL", "router,driver", "=",
        "'"};
    // Draws a uniform index into any of the fixed tables, with std::size giving its length, and
    // copies the chosen entry into a string.
    auto pick = [&](auto& table) {
        return std::string(
            table[std::uniform_int_distribution<size_t>(0, std::size(table) - 1)(rng)]);
    };
    std::string text;
    const int lines = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < lines; ++i) {
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0:
                text += pick(sections);
                break;
            case 1:
                text += std::string(std::uniform_int_distribution<size_t>(0, 3000)(rng), 'x');
                break;
            case 2:
                for (int k = std::uniform_int_distribution<int>(0, 40)(rng); k > 0; --k)
                    text += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
                break;
            default:
                text += pick(keys) + " = " + pick(values);
                break;
        }
        text += std::uniform_int_distribution<int>(0, 2)(rng) ? "\r\n" : "\n";
    }
    return text;
}

TEST(RandomProfiles, LoadSoundlyAndReadBackTheSame) {
    // A fixed seed makes each run produce the same 150 profiles, so a failing round number can be
    // run again and looked at.
    std::mt19937 rng(4242);
    for (int round = 0; round < 150; ++round) {
        TempDir dir;
        const Locations loc = test::scratchLocations(dir);
        test::writeFile(dir.file("DEV_007.INI"), randomProfile(rng));
        RecordingBoxes boxes;
        RecordingSink sink;
        DeviceState first;
        first.deviceNumber = 7;
        // Each round uses a fresh directory and DeviceState, with the device number set before
        // loading; mayStart records whether the loader allowed the device to start.
        const bool mayStart = loadDeviceProfile(first, loc, boxes, sink).mayStart;

        // These limits must hold whether or not the load allowed a start; only non-negative counts
        // depend on it.
        EXPECT_TRUE(first.sourceCount <= kMaxDest && first.destCount <= kMaxDest) << round;
        EXPECT_LE(first.settings.options.text("QuartzLevels", "").size(), 7u);
        EXPECT_LE(first.deviceName.size(), 81u);
        // Slots are indexed from 1 through kPortSlots inclusive.
        for (int s = 1; s <= kPortSlots; ++s)
            EXPECT_LT(first.slots[s].protocolId, kProtocolIdLimit);
        if (mayStart) {
            EXPECT_TRUE(first.sourceCount >= 0 && first.destCount >= 0) << round;
        }

        // What the first start completed, the second reads back unchanged.
        const std::string written = test::readFile(dir.file("DEV_007.INI"));
        // A fresh DeviceState loads the file the first start left; the file must come out byte for
        // byte the same and the checked settings must match the first load's.
        DeviceState second;
        second.deviceNumber = 7;
        loadDeviceProfile(second, loc, boxes, sink);
        EXPECT_EQ(test::readFile(dir.file("DEV_007.INI")), written) << round;
        EXPECT_EQ(second.settings.parkSource, first.settings.parkSource) << round;
        EXPECT_EQ(second.settings.firstVirtual, first.settings.firstVirtual) << round;
        EXPECT_EQ(second.servedDestCount, first.servedDestCount) << round;
        EXPECT_EQ(second.access, first.access) << round;
    }
}

}  // namespace
