/*
 * Checks loadDeviceProfile: it reads the device's DEV_nnn.INI into DeviceState and writes back
 * every key it had to default, so a first start leaves a completed profile. The fixture writes
 * profiles into a scratch directory, loads them through Locations, and records the message boxes
 * and log lines the load produces; the tests compare state, the exact bytes written and single
 * keys read back with profileRead. Parameterised tables cover each [VXR] key and protocol word;
 * the other tests cover port slots, size limits, unreadable profiles, index mapping, loading from
 * memory, [Dialog] panel options, locations taken from the environment, stale temporaries,
 * symlinks and the [Web] section.
 */
#include "config/device_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/text.h"
#include "tests/config/test_support.h"

namespace kora {
namespace {

using test::readFile;
using test::RecordingBoxes;
using test::RecordingSink;
using test::TempDir;
using test::writeFile;

// Ends each line with CRLF, the line ending of every file the loader writes.
std::string crlf(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\r\n";
    return out;
}

// What the loader leaves in a profile that had nothing but the given text.
std::string completedProfile() {
    // The [VXR] keys in the order the loader writes them, with the text it writes for each
    // default.
    std::string out = crlf({"[VXR]",
                            "Name=Default Name",
                            "IndexMapping=0",
                            "ParkSource=0",
                            "FirstVirtual=0",
                            "SaveDelay=10",
                            "FwdBuffDelay=0",
                            "RevertiveDelay=0",
                            "DriverMode=INTERNAL",
                            "InitTallyDelay=200",
                            "TallyDelay=2000",
                            "CommErrorLimit=5",
                            "RevertiveMode=ROUTER",
                            "NetUpdateOnStart=1",
                            "InhibitNetworkOnStart=1",
                            "ReAssert=1",
                            "DebugMode=0",
                            "SourceToDest=1",
                            "DestToSource=0",
                            "Simulation=0",
                            "TVHRCP_Levels=1",
                            "LeitchLevels=OBSOLETE",
                            "LeitchLevel=0",
                            "QuartzLevels=VAB",
                            "NetworkRouterType=VIDEO",
                            "NetworkRouterLvl=0",
                            "AdrienneAddress=0",
                            "SonyAddress=1",
                            "GoRxOnlyOnComFail=-1"});
    for (int n = 1; n <= 8; ++n) {
        // Each Com section follows a blank line, and Port defaults to the section's own number.
        out += "\r\n[Com_" + std::to_string(n) + "]\r\nPort=" + std::to_string(n) + "\r\n";
        out += crlf({"MinDest=NONE", "MaxDest=NONE", "Protocol=NONE", "Speed=0", "DataBits=8",
                     "StopBits=1", "Parity=N"});
    }
    return out + "\r\n[Security]\r\nAccess=ALL\r\n";
}

class DeviceProfileTest : public ::testing::Test {
  protected:
    // Device 7, so the profile is DEV_007.INI.
    DeviceProfileTest() : loc(test::scratchLocations(dir)) { state.deviceNumber = 7; }

    std::string profilePath() const { return dir.file("DEV_007.INI"); }
    void profile(const std::string& text) { writeFile(profilePath(), text); }
    // A profile with sizes and the given extra lines (sections included).
    void profileWith(const std::string& extra) {
        // Both sizes set, so the size check passes and a test sees only the effect of the lines it
        // adds.
        profile("[Database]\nDatabaseSize_0=64\nDatabaseSize_1=32\n" + extra);
    }
    // boxes and sink keep what every earlier load of the same test recorded.
    ProfileLoadResult load() { return loadDeviceProfile(state, loc, boxes, sink); }
    std::string profileValue(const char* section, const char* key) {
        return loc.profileRead("DEV_007.INI", section, key, "<missing>");
    }

    TempDir dir;
    Locations loc;
    DeviceState state;
    RecordingBoxes boxes;
    RecordingSink sink;
};

TEST_F(DeviceProfileTest, FirstStartWithoutProfileCompletesItAndRefusesToStart) {
    // With no file both sizes are missing: start is refused, one box per size is shown, and the
    // counts stay -1, yet the profile is still created with every default.
    const ProfileLoadResult result = load();

    EXPECT_FALSE(result.mayStart);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].caption, "! Error !");
    EXPECT_EQ(boxes.boxes[0].text,
              "A device profile INI File 'DEV_007.INI' does not exist in the config\\system "
              "directory or the 'DatabaseSize_0' parameter (sources) in it has not been set.");
    EXPECT_EQ(boxes.boxes[1].text,
              "A device profile INI File 'DEV_007.INI' does not exist in the config\\system "
              "directory or the 'DatabaseSize_1' parameter (destinations) in it has not been set.");
    EXPECT_EQ(boxes.boxes[1].icon, BoxIcon::kError);
    // The created file starts with [VXR]; the sizes are never written as defaults.
    EXPECT_EQ(readFile(profilePath()), completedProfile());
    EXPECT_EQ(state.sourceCount, -1);
    EXPECT_EQ(state.destCount, -1);
}

TEST_F(DeviceProfileTest, ProfileWithOnlySizesLoadsDefaultsAndRunsInSimulationOnce) {
    profileWith("");
    const ProfileLoadResult result = load();

    EXPECT_TRUE(result.mayStart);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(result.mapping, nullptr);
    // The text that was there stays first, followed by a blank line, and the completed sections
    // are appended after it.
    EXPECT_EQ(
        readFile(profilePath()),
        crlf({"[Database]", "DatabaseSize_0=64", "DatabaseSize_1=32", ""}) + completedProfile());
    EXPECT_EQ(state.sourceCount, 64);
    EXPECT_EQ(state.destCount, 32);
    EXPECT_EQ(state.deviceName, "Default Name");
    const Settings& s = state.settings;
    // Some values run differ from the text written: IndexMapping 0 runs as -1, Simulation 0 as
    // 1000, LeitchLevel 0 as 1, NetworkRouterType VIDEO as 160 and AdrienneAddress 0 as "00".
    EXPECT_EQ(s.indexMapping, -1);
    EXPECT_EQ(s.simulation, 1000);
    EXPECT_EQ(s.options.number("LeitchLevel", 0), 1);
    EXPECT_EQ(s.saveDelay, 10);
    EXPECT_EQ(s.initTallyDelay, 200);
    EXPECT_EQ(s.tallyDelay, 2000);
    EXPECT_EQ(s.commErrorLimit, 5);
    EXPECT_EQ(s.revertiveMode, kRouterMode);
    EXPECT_EQ(s.driverMode, kInternal);
    EXPECT_EQ(s.netUpdateOnStart, 1);
    EXPECT_EQ(s.inhibitNetworkOnStart, 1);
    EXPECT_EQ(s.reAssert, 1);
    EXPECT_EQ(s.sourceToDest, 1);
    EXPECT_EQ(s.destToSource, 0);
    EXPECT_EQ(s.options.number("TVHRCP_Levels", 0), 1);
    EXPECT_EQ(s.options.text("QuartzLevels", ""), "VAB");
    EXPECT_EQ(s.options.number("NetworkRouterType", 0), 160);
    EXPECT_EQ(s.options.number("SonyAddress", 0), 1);
    EXPECT_EQ(s.goRxOnlyOnComFail, -1);
    EXPECT_EQ(s.options.text("AdrienneAddress", ""), "00");
    for (int n = 1; n <= 8; ++n) {
        const PortSlot& slot = state.slots[static_cast<size_t>(n)];
        EXPECT_EQ(slot.comNumber, n);
        EXPECT_EQ(slot.minDest, 0);
        EXPECT_EQ(slot.maxDest, 0);
        EXPECT_EQ(slot.protocolId, 0);
        EXPECT_EQ(slot.speed, 0u);
        EXPECT_EQ(slot.dataBits, 8);
        EXPECT_EQ(slot.stopBits, 1);
        EXPECT_EQ(slot.parity, 'n');
    }
    EXPECT_EQ(state.servedDestCount, 0);
    EXPECT_EQ(state.versionText, compiledVersionText());
    EXPECT_FALSE(state.versionText.empty());
    // The ALL written for Access allows workstation 1000 as well.
    EXPECT_TRUE(state.workstationAllowed(1000));
}

// The second load finds nothing to add and leaves the bytes alone; with the keys now present,
// Simulation 0 and LeitchLevel 0 run as read, so the first load's 1000 and 1 came from keys
// missing or rewritten then.
TEST_F(DeviceProfileTest, SecondStartKeepsTheCompletedProfileAndLeavesSimulation) {
    profileWith("");
    load();
    const std::string first = readFile(profilePath());
    DeviceState again;
    again.deviceNumber = 7;
    loadDeviceProfile(again, loc, boxes, sink);
    EXPECT_EQ(readFile(profilePath()), first);
    EXPECT_EQ(again.settings.simulation, 0);
    EXPECT_EQ(again.settings.options.number("LeitchLevel", -1), 0);
}

// One VXR key: the text in the profile (nullptr = key missing), the value the
// driver runs with (a settings field, or none for a protocol's own key, kept
// among the protocol options), and what the profile holds afterwards.
struct KeyCase {
    const char* key;
    const char* text;
    // A pointer to the Settings member that holds the key's value; kProtocolKey sends the lookup
    // to the options instead.
    int32_t Settings::*field;
    int32_t used;
    const char* afterwards;
};
// A null member pointer marks a key kept among the protocol options.
constexpr int32_t Settings::*kProtocolKey = nullptr;
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.key << "=" << (c.text ? c.text : "<missing>");
}

class VxrKeys : public DeviceProfileTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(VxrKeys, UseAndWriteBackAsTheProfileRulesSay) {
    const KeyCase& c = GetParam();
    // With text nullptr nothing is added, so the key is missing and the loader writes its default.
    profileWith(c.text ? std::string("[VXR]\n") + c.key + "=" + c.text + "\n" : "");
    load();
    // INT32_MIN as the fallback makes a missing option show as a mismatch.
    const int32_t used =
        c.field ? state.settings.*c.field : state.settings.options.number(c.key, INT32_MIN);
    EXPECT_EQ(used, c.used) << c.key << "=" << (c.text ? c.text : "<none>");
    EXPECT_EQ(profileValue("VXR", c.key), c.afterwards) << c.key;
}

// Worked: SaveDelay 0 or "abc" runs and is written as 10, while -1 is kept; RevertiveDelay -1 runs
// as 0; "12abc" runs as 12 but the text stays; an unknown DriverMode runs as internal and is
// rewritten "INTERNAL"; "router,driver" gives kDriverMode; NetworkRouterLvl 16 becomes 0;
// SonyAddress 0 runs and is written as 1; GoRxOnlyOnComFail 100 becomes -1.
INSTANTIATE_TEST_SUITE_P(
    Keys, VxrKeys,
    ::testing::Values(
        KeyCase{"IndexMapping", "-1", &Settings::indexMapping, -1, "0"},
        KeyCase{"IndexMapping", "2", &Settings::indexMapping, 2, "2"},
        KeyCase{"ParkSource", "12abc", &Settings::parkSource, 12, "12abc"},
        KeyCase{"FirstVirtual", nullptr, &Settings::firstVirtual, 0, "0"},
        KeyCase{"SaveDelay", "0", &Settings::saveDelay, 10, "10"},
        KeyCase{"SaveDelay", "-1", &Settings::saveDelay, -1, "-1"},
        KeyCase{"SaveDelay", "abc", &Settings::saveDelay, 10, "10"},
        KeyCase{"FwdBuffDelay", " 250", &Settings::fwdBuffDelay, 250, "250"},
        KeyCase{"RevertiveDelay", "-1", &Settings::revertiveDelay, 0, "0"},
        KeyCase{"DriverMode", "external", &Settings::driverMode, kExternal, "external"},
        KeyCase{"DriverMode", "external", &Settings::configuredDriverMode, kExternal, "external"},
        KeyCase{"DriverMode", "Internal", &Settings::driverMode, kInternal, "Internal"},
        KeyCase{"DriverMode", "bogus", &Settings::driverMode, kInternal, "INTERNAL"},
        // Read from at most 15 characters: "EXTERNAL" is cut off.
        KeyCase{"DriverMode", "internal external", &Settings::driverMode, kInternal,
                "internal external"},
        KeyCase{"CommErrorLimit", "-3", &Settings::commErrorLimit, 5, "5"},
        KeyCase{"CommErrorLimit", "1", &Settings::commErrorLimit, 1, "1"},
        KeyCase{"RevertiveMode", "router,driver", &Settings::revertiveMode, kDriverMode,
                "router,driver"},
        KeyCase{"RevertiveMode", "Router", &Settings::revertiveMode, kRouterMode, "Router"},
        KeyCase{"RevertiveMode", "none", &Settings::revertiveMode, kRouterMode, "ROUTER"},
        KeyCase{"DebugMode", "3", &Settings::debugMode, 3, "3"},
        KeyCase{"Simulation", "-1", &Settings::simulation, 1000, "0"},
        KeyCase{"Simulation", "0", &Settings::simulation, 0, "0"},
        KeyCase{"LeitchLevel", nullptr, kProtocolKey, 1, "0"},
        KeyCase{"LeitchLevel", "4", kProtocolKey, 4, "4"},
        KeyCase{"NetworkRouterType", "audio", kProtocolKey, 160, "audio"},
        KeyCase{"NetworkRouterType", "AUDIO", kProtocolKey, 144, "AUDIO"},
        KeyCase{"NetworkRouterType", nullptr, kProtocolKey, 160, "VIDEO"},
        KeyCase{"NetworkRouterLvl", "15", kProtocolKey, 15, "15"},
        KeyCase{"NetworkRouterLvl", "16", kProtocolKey, 0, "0"},
        KeyCase{"SonyAddress", "0", kProtocolKey, 1, "1"},
        KeyCase{"SonyAddress", "128", kProtocolKey, 128, "128"},
        KeyCase{"GoRxOnlyOnComFail", nullptr, &Settings::goRxOnlyOnComFail, -1, "-1"},
        KeyCase{"GoRxOnlyOnComFail", "99", &Settings::goRxOnlyOnComFail, 99, "99"},
        KeyCase{"GoRxOnlyOnComFail", "100", &Settings::goRxOnlyOnComFail, -1, "-1"}));

TEST_F(DeviceProfileTest, AdrienneAddressBecomesTwoDigits) {
    const std::pair<const char*, const char*> cases[] = {
        {"7", "07"}, {"42", "42"}, {"100", "00"}, {"-1", "00"}};
    // Worked: 7 gives "07" and 42 stays; 100 and -1 fall outside 0 to 99, run as "00" and are
    // rewritten "0".
    for (const auto& [text, digits] : cases) {
        profileWith(std::string("[VXR]\nAdrienneAddress=") + text + "\n");
        load();
        EXPECT_EQ(state.settings.options.text("AdrienneAddress", ""), digits) << text;
        // The text is parsed here only to choose which value the profile should hold afterwards.
        const int32_t n = std::stoi(text);
        EXPECT_EQ(profileValue("VXR", "AdrienneAddress"), n >= 0 && n <= 99 ? text : "0");
    }
}

// Only the first seven characters are used; the profile keeps all ten, and with DebugMode 1 the
// cut is logged once.
TEST_F(DeviceProfileTest, LongQuartzLevelsAreCutToSevenAndLogged) {
    profileWith("[VXR]\nDebugMode=1\nQuartzLevels=ABCDEFGHIJ\n");
    load();
    EXPECT_EQ(state.settings.options.text("QuartzLevels", ""), "ABCDEFG");
    EXPECT_EQ(profileValue("VXR", "QuartzLevels"), "ABCDEFGHIJ");
    EXPECT_EQ(sink.countStartingWith("<VX>-QuartzLevels 'ABCDEFGHIJ'"), 1);
}

// Seven characters are used whole, so nothing is logged.
TEST_F(DeviceProfileTest, QuartzLevelsOfSevenAreKeptWithoutLogging) {
    profileWith("[VXR]\nDebugMode=1\nQuartzLevels=VABCDEF\n");
    load();
    EXPECT_EQ(state.settings.options.text("QuartzLevels", ""), "VABCDEF");
    EXPECT_EQ(sink.countStartingWith("<VX>-QuartzLevels"), 0);
}

TEST_F(DeviceProfileTest, NameFallsBackToDeviceSectionThenDefault) {
    // Name=-1 counts as unset: the [Device] name is used and [VXR] keeps -1.
    profileWith("[VXR]\nName=-1\n[Device]\nName=Studio Router\n");
    load();
    EXPECT_EQ(state.deviceName, "Studio Router");
    EXPECT_EQ(profileValue("VXR", "Name"), "-1");

    // Without [Device], "Default Name" is used and written over the -1.
    profileWith("[VXR]\nName=-1\n");
    load();
    EXPECT_EQ(state.deviceName, "Default Name");
    EXPECT_EQ(profileValue("VXR", "Name"), "Default Name");

    // A 100-character name runs cut to 81 characters.
    profileWith("[VXR]\nName=" + std::string(100, 'n') + "\n");
    load();
    EXPECT_EQ(state.deviceName, std::string(81, 'n'));
}

struct ProtocolCase {
    const char* text;
    uint8_t id;
    const char* afterwards;
    // The fault is expected whether or not debug lines are on.
    bool unknown = false;  // reported as an error, whatever DebugMode says
};
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.text;
}

class ProtocolWords : public DeviceProfileTest,
                      public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolWords, GiveTheLastMatchingWordsId) {
    // Worked: "SONY PROBEL" gives 16, not Probel's 2, and "ntpeq" gives 6 while "NTP" gives 1.
    // "NET", "PE" and "GVNATIVE" are unknown: each gives 0 and one error, and only "PE" is
    // rewritten as "NONE".
    const ProtocolCase& c = GetParam();
    profileWith(std::string("[Com_1]\nProtocol=") + c.text + "\n");
    load();
    EXPECT_EQ(state.slots[1].protocolId, c.id) << c.text;
    EXPECT_EQ(profileValue("Com_1", "Protocol"), c.afterwards) << c.text;
    // Com_2 to Com_8 have no Protocol key: that is no mistake.
    EXPECT_EQ(sink.faults.size(), c.unknown ? 1u : 0u);
    // The error names the text, the section and the full profile path.
    EXPECT_EQ(
        sink.faultsStartingWith(LogLevel::kError, std::string("Unknown protocol '") + c.text +
                                                      "' in [Com_1] of '" + profilePath() + "'"),
        c.unknown ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ProtocolWords,
    ::testing::Values(ProtocolCase{"ntpeq", 6, "ntpeq"}, ProtocolCase{"NTP", 1, "NTP"},
                      ProtocolCase{"TVHRCP", 1, "TVHRCP"}, ProtocolCase{"Probel", 2, "Probel"},
                      ProtocolCase{"SIMPLE", 3, "SIMPLE"}, ProtocolCase{"cox", 4, "cox"},
                      ProtocolCase{"VISTEK", 5, "VISTEK"}, ProtocolCase{"SIMOSRTR", 7, "SIMOSRTR"},
                      ProtocolCase{"SimosGpi", 8, "SimosGpi"},
                      ProtocolCase{"BTSASCII", 9, "BTSASCII"}, ProtocolCase{"QUARTZ", 10, "QUARTZ"},
                      ProtocolCase{"BTSESSWITCH", 11, "BTSESSWITCH"},
                      ProtocolCase{"NETWORK", 12, "NETWORK"}, ProtocolCase{"LEITCH", 13, "LEITCH"},
                      ProtocolCase{"ADRIENNE", 14, "ADRIENNE"}, ProtocolCase{"PESA", 15, "PESA"},
                      ProtocolCase{"sony", 16, "sony"},
                      ProtocolCase{"SONY PROBEL", 16, "SONY PROBEL"},
                      ProtocolCase{"NET", 0, "NET", true}, ProtocolCase{"NONE", 0, "NONE"},
                      ProtocolCase{"none", 0, "none"}, ProtocolCase{"PE", 0, "NONE", true},
                      ProtocolCase{"GVNATIVE", 0, "GVNATIVE", true}));

TEST_F(DeviceProfileTest, PortSlotsAreReadAndRangesSummed) {
    // Com_1 sets every key; Com_2 has no Port and an upper-case parity; Com_3 has only MinDest and
    // a parity letter that is not accepted.
    profileWith(
        "[Com_1]\nPort=3\nMinDest=1\nMaxDest=16\nProtocol=PROBEL\nSpeed=38400\nDataBits=7\n"
        "StopBits=2\nParity=e\n"
        "[Com_2]\nMinDest=17\nMaxDest=20\nParity=O\n"
        "[Com_3]\nMinDest=5\nParity=x\n");
    load();
    const PortSlot& one = state.slots[1];
    EXPECT_EQ(one.comNumber, 3);
    EXPECT_EQ(one.minDest, 1);
    EXPECT_EQ(one.maxDest, 16);
    EXPECT_EQ(one.protocolId, 2);
    EXPECT_EQ(one.speed, 38400u);
    EXPECT_EQ(one.dataBits, 7);
    EXPECT_EQ(one.stopBits, 2);
    EXPECT_EQ(one.parity, 'e');
    // portIndex stays -1: loading opens no port.
    EXPECT_EQ(one.portIndex, -1);
    EXPECT_EQ(state.slots[2].comNumber, 2);
    // Parity is kept in lower case; the unknown 'x' falls back to 'n' and the profile gets "N".
    EXPECT_EQ(state.slots[2].parity, 'o');
    EXPECT_EQ(state.slots[3].parity, 'n');
    EXPECT_EQ(profileValue("Com_3", "Parity"), "N");
    EXPECT_EQ(profileValue("Com_3", "MaxDest"), "NONE");
    // Slot 3 has no MaxDest, so only 16 + 4 destinations are served.
    EXPECT_EQ(state.servedDestCount, 20);
    // Destination 18 lies in Com_2's range 17 to 20.
    EXPECT_EQ(state.slotOfDest(18), 2);
}

TEST_F(DeviceProfileTest, NumbersAreReadFromAtMostEightCharacters) {
    std::string slots;
    for (int n = 1; n <= 8; ++n)
        slots += "[Com_" + std::to_string(n) + "]\nMinDest=1\nMaxDest=2147483647\n";
    profileWith(slots);
    load();
    // Only "21474836", the first eight of "2147483647", is read; the served total is 8 × 21474836
    // = 171798688, still inside int32.
    EXPECT_EQ(state.slots[1].maxDest, 21474836);
    EXPECT_EQ(state.servedDestCount, 8 * 21474836);
}

TEST_F(DeviceProfileTest, NetworkSlotRaisesPollDelaysWithoutChangingTheProfile) {
    // With a NETWORK slot a TallyDelay of 500 runs as 10000, the InitTallyDelay of 20000 is kept,
    // and the profile keeps 500.
    profileWith("[VXR]\nTallyDelay=500\nInitTallyDelay=20000\n[Com_4]\nProtocol=NETWORK\n");
    load();
    EXPECT_EQ(state.settings.tallyDelay, 10000);
    EXPECT_EQ(state.settings.initTallyDelay, 20000);
    EXPECT_EQ(profileValue("VXR", "TallyDelay"), "500");
}

TEST_F(DeviceProfileTest, TooLargeSizesAreRefusedAndKeptWithinTheTables) {
    struct Case {
        const char* written;
        bool accepted;
        int32_t destCount;
    };
    // A number longer than eight characters is out of range, not cut to fit
    // (cut, 000000000064 would read as 0 and 99999999999 as 99999999).
    const Case cases[] = {
        {"4096", true, 4096},         {"00004096", true, 4096},
        {"4097", false, 4096},        {"5000", false, 4096},
        {"99999999999", false, 4096}, {"000000000064", false, 4096},
        {" +000000001", false, 4096}, {"1", true, 1},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        const Locations where = test::scratchLocations(scratch);
        writeFile(scratch.file("DEV_007.INI"), std::string("[Database]\nDatabaseSize_0=4096\n") +
                                                   "DatabaseSize_1=" + c.written + "\n");
        DeviceState st;
        st.deviceNumber = 7;
        RecordingBoxes shown;
        EXPECT_EQ(loadDeviceProfile(st, where, shown, sink).mayStart, c.accepted) << c.written;
        EXPECT_EQ(st.sourceCount, 4096) << c.written;
        EXPECT_EQ(st.destCount, c.destCount) << c.written;
        if (c.accepted) {
            EXPECT_TRUE(shown.boxes.empty()) << c.written;
            continue;
        }
        ASSERT_EQ(shown.boxes.size(), 1u) << c.written;
        EXPECT_EQ(shown.boxes[0].caption, "! Error !");
        // trimBlanks drops the leading blank of " +000000001" from the quoted value.
        EXPECT_EQ(shown.boxes[0].text,
                  "The device profile INI File 'DEV_007.INI' sets the 'DatabaseSize_1' parameter "
                  "(destinations) to " +
                      std::string(text::trimBlanks(c.written)) +
                      ", but the driver can handle at most 4096.")
            << c.written;
        // The loader still ran to its end.
        EXPECT_EQ(where.profileRead("DEV_007.INI", "Security", "Access", "<missing>"), "ALL");
    }
}

// A profile that is there but cannot be read says so, is not written, and a
// FIFO in its place does not hang the start.
TEST_F(DeviceProfileTest, ProfileThatCannotBeReadIsReportedAsSuchAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* why;
    };
    // A directory, a FIFO, and a link to /proc/self/mem whose read fails with the system's
    // Input/output error.
    const Case cases[] = {
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
         "not a regular file"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"read error",
         [](const std::string& p) { std::filesystem::create_symlink("/proc/self/mem", p); },
         "Input/output error"},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        const Locations where = test::scratchLocations(scratch);
        const std::string path = scratch.file("DEV_007.INI");
        c.make(path);
        // symlink_status looks at the path itself, so a link must still be a link, and of the same
        // kind, after the load.
        const auto kind = std::filesystem::symlink_status(path).type();
        DeviceState st;
        st.deviceNumber = 7;
        RecordingBoxes shown;
        RecordingSink lines;
        EXPECT_FALSE(loadDeviceProfile(st, where, shown, lines).mayStart) << c.name;
        ASSERT_EQ(shown.boxes.size(), 1u) << c.name;
        EXPECT_EQ(shown.boxes[0].caption, "! Error !");
        EXPECT_EQ(shown.boxes[0].text,
                  std::string("The device profile INI File 'DEV_007.INI' exists but cannot be "
                              "read (") +
                      c.why + ").")
            << c.name;
        // The box's text is also logged exactly once.
        EXPECT_EQ(lines.countStartingWith(shown.boxes[0].text), 1) << c.name;
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind) << c.name;
        // The only entry left is the unreadable one: no completed profile or temporary was created
        // next to it.
        EXPECT_EQ(scratch.entries().size(), 1u) << c.name << ": nothing written beside it";
    }
}

TEST_F(DeviceProfileTest, OneMissingSizeShowsOneMessageAndStillCompletesTheProfile) {
    // Only DatabaseSize_0 is missing, so one box; the destination size is still read and the
    // completion still reaches Com_8.
    profile("[Database]\nDatabaseSize_1=8\n");
    EXPECT_FALSE(load().mayStart);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_NE(boxes.boxes[0].text.find("'DatabaseSize_0' parameter (sources)"), std::string::npos);
    EXPECT_EQ(state.destCount, 8);
    EXPECT_EQ(profileValue("Com_8", "Parity"), "N");
}

TEST_F(DeviceProfileTest, DebugLinesOnlyOnceDebugModeIsSet) {
    // With DebugMode 0 no "<VX>-" line appears; set to 1, the Access text "1-3" is logged.
    profileWith("[VXR]\nDebugMode=0\n[Security]\nAccess=1-3\n");
    load();
    EXPECT_EQ(sink.countStartingWith("<VX>-"), 0);

    profileWith("[VXR]\nDebugMode=1\n[Security]\nAccess=1-3\n");
    load();
    EXPECT_TRUE(sink.has("<VX>-1-3"));
}

TEST_F(DeviceProfileTest, IndexMappingOnePreparesAndLoadsTheMappingFiles) {
    // IndexMapping=1 creates the mapping files and loads them: sources 1 to 3 and destinations 1
    // to 2 map to themselves, and one past each gives -1.
    profile("[Database]\nDatabaseSize_0=3\nDatabaseSize_1=2\n[VXR]\nIndexMapping=1\n");
    const ProfileLoadResult result = load();
    ASSERT_NE(result.mapping, nullptr);
    EXPECT_EQ(state.settings.indexMapping, 1);
    EXPECT_EQ(result.mapping->realSource(3), 3);
    EXPECT_EQ(result.mapping->realSource(4), -1);
    EXPECT_EQ(result.mapping->realDest(2), 2);
    EXPECT_EQ(result.mapping->realDest(3), -1);
    EXPECT_TRUE(test::exists(dir.file("DEV_007.sourceMapping")));
    EXPECT_TRUE(sink.has("Sources not mapped return -1"));
}

// The same profile loaded from disk and from files in memory: the same
// settings, mapping and access table, the same bytes written, and nothing on
// disk from the load in memory.
TEST(DeviceProfileInMemory, LoadsAndCompletesAsOnDiskWithoutTouchingIt) {
    // Mapping text for the case with files already there, so reading an existing mapping is
    // compared too.
    const std::string mappingText = "[IndexMapping]\r\n0001=0007\r\n0002=0003\r\n";
    struct Case {
        const char* name;
        std::string profile;
        bool withMappingFile;
    } cases[] = {
        {"empty", "", false},
        {"mapped", "[Database]\nDatabaseSize_0=3\nDatabaseSize_1=2\n[VXR]\nIndexMapping=1\n",
         false},
        {"mapped, files there",
         "[Database]\nDatabaseSize_0=9\nDatabaseSize_1=9\n[VXR]\nIndexMapping=1\n", true},
        {"access ranges",
         "[Database]\r\nDatabaseSize_0=64\r\nDatabaseSize_1=32\r\n"
         "[Security]\r\nAccess = 3-5,9 ,12-10\r\n[Dialog]\r\nPark=1\r\n",
         false},
    };
    for (const Case& c : cases) {
        TempDir disk, memoryDir;
        // One start's state, result and records, so the disk run and the memory run compare member
        // by member.
        struct Start {
            DeviceState state;
            ProfileLoadResult result;
            RecordingBoxes boxes;
            RecordingSink sink;
        } onDisk, inMemory;
        const Locations diskLoc = test::scratchLocations(disk);
        const Locations memoryLoc = test::scratchLocations(memoryDir);
        const std::string names[] = {"DEV_007.INI", sourceMappingFileName(7),
                                     destMappingFileName(7)};
        MemoryFiles memory;
        writeFile(disk.file(names[0]), c.profile);
        // Memory files are keyed by the full path the memory directory would give, as a load from
        // disk would see it.
        memory.files[memoryDir.file(names[0])] = c.profile;
        if (c.withMappingFile) {
            writeFile(disk.file(names[1]), mappingText);
            memory.files[memoryDir.file(names[1])] = mappingText;
        }
        for (Start* start : {&onDisk, &inMemory}) {
            start->state.deviceNumber = 7;
            const bool inMem = start == &inMemory;
            start->result =
                loadDeviceProfile(start->state, inMem ? memoryLoc : diskLoc, start->boxes,
                                  start->sink, inMem ? memory : diskFiles());
            // Panel options are loaded too, so [Dialog] completion and Park are compared as well.
            loadPanelOptions(start->state, inMem ? memoryLoc : diskLoc,
                             inMem ? memory : diskFiles());
        }
        // The memory directory stays empty: the in-memory load wrote only into MemoryFiles.
        EXPECT_TRUE(memoryDir.entries().empty()) << c.name;
        for (const std::string& name : names) {
            const auto held = memory.files.find(memoryDir.file(name));
            // A file is held in memory exactly when the disk load left it on disk, and with the
            // same bytes.
            ASSERT_EQ(held != memory.files.end(), test::exists(disk.file(name))) << c.name << name;
            if (held != memory.files.end()) {
                EXPECT_EQ(held->second, readFile(disk.file(name))) << c.name << name;
            }
        }
        const DeviceState &a = onDisk.state, &b = inMemory.state;
        EXPECT_EQ(a.sourceCount, b.sourceCount) << c.name;
        EXPECT_EQ(a.destCount, b.destCount) << c.name;
        EXPECT_EQ(a.access, b.access) << c.name;
        EXPECT_EQ(a.settings.indexMapping, b.settings.indexMapping) << c.name;
        EXPECT_EQ(a.settings.simulation, b.settings.simulation) << c.name;
        EXPECT_EQ(a.panelOptions.park, b.panelOptions.park) << c.name;
        EXPECT_EQ(onDisk.boxes.boxes.size(), inMemory.boxes.boxes.size()) << c.name;
        ASSERT_EQ(onDisk.result.mapping != nullptr, inMemory.result.mapping != nullptr) << c.name;
        if (onDisk.result.mapping) {
            EXPECT_EQ(onDisk.result.mapping->sources(), inMemory.result.mapping->sources());
            EXPECT_EQ(onDisk.result.mapping->dests(), inMemory.result.mapping->dests());
        }
    }
}

TEST_F(DeviceProfileTest, PanelOptionsMissingAreWrittenAndFourAreStoredInverted) {
    // Missing [Dialog] keys are written 0, except EnableBtn, written 1; Virtuals, Keyboard,
    // EnableBtn and Park are held inverted, so Virtuals 0 runs as 1 and EnableBtn 1 as 0.
    profileWith("");
    loadPanelOptions(state, loc);
    const PanelOptions& o = state.panelOptions;
    EXPECT_EQ(o.extend, 0);
    EXPECT_EQ(o.virtuals, 1);
    EXPECT_EQ(o.keyboard, 1);
    EXPECT_EQ(o.enableBtn, 0);
    EXPECT_EQ(o.park, 1);
    EXPECT_EQ(o.smallScreen, 0);
    const std::pair<const char*, const char*> written[] = {{"Extend", "0"},   {"Virtuals", "0"},
                                                           {"Keyboard", "0"}, {"EnableBtn", "1"},
                                                           {"Park", "0"},     {"SmallScreen", "0"}};
    for (const auto& [key, value] : written) EXPECT_EQ(profileValue("Dialog", key), value) << key;
}

TEST_F(DeviceProfileTest, PanelOptionsSetAreStoredAsReadOrInverted) {
    // With 1, 1, 0, 0, 1, 1 in the file, Extend and SmallScreen are held as read and the other
    // four inverted.
    profileWith("[Dialog]\nExtend=1\nVirtuals=1\nKeyboard=0\nEnableBtn=0\nPark=1\nSmallScreen=1\n");
    loadPanelOptions(state, loc);
    const PanelOptions& o = state.panelOptions;
    EXPECT_EQ(o.extend, 1);
    EXPECT_EQ(o.virtuals, 0);
    EXPECT_EQ(o.keyboard, 1);
    EXPECT_EQ(o.enableBtn, 1);
    EXPECT_EQ(o.park, 0);
    EXPECT_EQ(o.smallScreen, 1);
}

TEST_F(DeviceProfileTest, PanelOptionWriterWritesOneOrZeroInPlace) {
    // Only the named keys change; nothing is added, and the file is rewritten with CRLF endings.
    profileWith("[Dialog]\nExtend=0\nPark=1\n");
    writePanelOption(7, loc, "Extend", true);
    writePanelOption(7, loc, "Park", false);
    EXPECT_EQ(readFile(profilePath()), crlf({"[Database]", "DatabaseSize_0=64", "DatabaseSize_1=32",
                                             "[Dialog]", "Extend=1", "Park=0"}));
}

}  // namespace
}  // namespace kora

namespace kora {
namespace {

TEST(DeviceProfileLocations, EnvironmentModeCompletesTheLowerCaseProfile) {
    test::TempDir dir;
    // The profile is sought under KC_ROOT/KC_SYSTEM/config/system and the directory argument leads
    // nowhere, so only the environment's location can work.
    const Locations loc(fixedEnvironment({{"KC_ROOT", dir.path()},
                                          {"KC_SYSTEM", "main"},
                                          {"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        "/nonexistent/");
    const std::string profile = dir.path() + "/main/config/system/dev_042.ini";
    // The file name, section and keys are all lower case and still match the names the loader asks
    // for.
    test::writeFile(profile, "[database]\ndatabasesize_0=10\ndatabasesize_1=10\n");
    DeviceState state;
    state.deviceNumber = 42;
    test::RecordingBoxes boxes;
    test::RecordingSink sink;
    EXPECT_TRUE(loadDeviceProfile(state, loc, boxes, sink).mayStart);
    EXPECT_EQ(state.destCount, 10);
    // profileRead with the upper-case name finds the lower-case file and the Com_8 completion in
    // it.
    EXPECT_EQ(loc.profileRead("DEV_042.INI", "Com_8", "Port", ""), "8");
    // rfind with position 0 checks the file starts with "[database]\r\n": the section keeps its
    // case and gains CRLF.
    EXPECT_EQ(test::readFile(profile).rfind("[database]\r\n", 0), 0u);
}

// At start the temporaries that writes cut short left beside the profile,
// and beside the panel's placement file in the temporary folder, are
// removed; nothing else is.
TEST(DeviceProfileLocations, StaleTemporariesOfProfileAndPlacementFileAreRemoved) {
    test::TempDir dir;
    const Locations loc(
        fixedEnvironment({{"KC_CONFIG_FILE", dir.file("none.ini")}, {"TMPDIR", dir.file("tmp")}}),
        dir.path() + "/");
    test::writeFile(dir.file("DEV_007.INI"), "[Database]\nDatabaseSize_0=4\nDatabaseSize_1=4\n");
    // Stale temporaries: a hidden profile name with a six-character suffix, and the same device's
    // hidden placement name in TMPDIR.
    const std::vector<std::string> stale = {".DEV_007.INI.a1B2c3", "tmp/.dev_007.tmp.Zz9Yy8"};
    // Kept: another device, a name without the dot, a five-character suffix, and another base
    // name.
    const std::vector<std::string> kept = {"tmp/.dev_008.tmp.Zz9Yy8", "tmp/dev_007.tmp",
                                           "tmp/.dev_007.tmp.Zz9Yy", ".DEV_007.DAT.a1B2c3"};
    for (const std::string& name : stale) test::writeFile(dir.file(name), "cut short");
    for (const std::string& name : kept) test::writeFile(dir.file(name), "keep");
    DeviceState state;
    state.deviceNumber = 7;
    test::RecordingBoxes boxes;
    test::RecordingSink sink;
    EXPECT_TRUE(loadDeviceProfile(state, loc, boxes, sink).mayStart);
    for (const std::string& name : stale) EXPECT_FALSE(test::exists(dir.file(name))) << name;
    for (const std::string& name : kept) EXPECT_EQ(readFile(dir.file(name)), "keep") << name;
}

// A profile kept elsewhere and linked into the configuration folder is
// completed through the link, which stays a link.
TEST(DeviceProfileLocations, SymlinkedProfileIsCompletedThroughTheLink) {
    test::TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    test::writeFile(dir.file("shared/dev7.ini"),
                    "[Database]\nDatabaseSize_0=4\nDatabaseSize_1=4\n");
    // A relative link, resolved from the link's own directory.
    std::filesystem::create_symlink("shared/dev7.ini", dir.file("DEV_007.INI"));
    DeviceState state;
    state.deviceNumber = 7;
    test::RecordingBoxes boxes;
    test::RecordingSink sink;
    EXPECT_TRUE(loadDeviceProfile(state, loc, boxes, sink).mayStart);
    // The link survives, so the completed text went into the shared target.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("DEV_007.INI")));
    EXPECT_NE(readFile(dir.file("shared/dev7.ini")).find("[Com_8]\r\nPort=8\r\n"),
              std::string::npos);
}

TEST(DeviceProfileLocations, MissingDirectoryGivesDefaultsWithoutCreatingAnything) {
    test::TempDir dir;
    // KC_SYSTEM names a directory that does not exist.
    const Locations loc(fixedEnvironment({{"KC_ROOT", dir.path()},
                                          {"KC_SYSTEM", "absent"},
                                          {"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        "/nonexistent/");
    DeviceState state;
    state.deviceNumber = 1;
    test::RecordingBoxes boxes;
    test::RecordingSink sink;
    // Both sizes are missing, so start is refused with two boxes; the defaults are still filled
    // in, and nothing is created under the root.
    EXPECT_FALSE(loadDeviceProfile(state, loc, boxes, sink).mayStart);
    EXPECT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(state.settings.saveDelay, 10);
    EXPECT_EQ(state.slots[3].comNumber, 3);
    EXPECT_TRUE(state.workstationAllowed(5));
    EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace kora

namespace kora {
namespace {

// [Web] is read and never completed: without it there is no page and none is
// written; with it, only what the operator wrote is there afterwards.
TEST_F(DeviceProfileTest, WebSectionIsReadButNeverWritten) {
    profileWith("");
    load();
    const std::string completed = readFile(profilePath());
    // Completion writes no [Web], and reading it neither finds nor adds one.
    EXPECT_FALSE(readWebProfile(7, loc).present);
    EXPECT_EQ(readFile(profilePath()), completed);
    EXPECT_EQ(completed.find("[Web]"), std::string::npos);

    // The section is written in lower case, with blanks around "="; it is still found and read.
    profileWith("[web]\nlisten = 0.0.0.0:8080\nKeyFile=/etc/kora/web.key\nOpenView=1\n");
    load();
    const WebProfile web = readWebProfile(7, loc);
    EXPECT_TRUE(web.present) << "section names match in any case";
    EXPECT_EQ(web.listen, "0.0.0.0:8080");
    EXPECT_EQ(web.keyFile, "/etc/kora/web.key");
    EXPECT_TRUE(web.openView);

    // A bare [Web] is present with every value empty or off, and the load writes no key into it.
    profileWith("[Web]\n");
    load();
    const WebProfile bare = readWebProfile(7, loc);
    EXPECT_TRUE(bare.present);
    EXPECT_EQ(bare.listen, "");
    EXPECT_FALSE(bare.openView);
    const std::string text = readFile(profilePath());
    ASSERT_NE(text.find("[Web]"), std::string::npos);
    EXPECT_EQ(text.find("Listen"), std::string::npos) << "no default is written into [Web]";
    EXPECT_EQ(text.find("OpenView"), std::string::npos);
}

}  // namespace
}  // namespace kora
