/*
 * Tests Locations, which decides where profile, data, temporary and source-mapping files live from
 * an environment lookup, a system directory and optionally a package state directory. The mode is
 * fixed at construction. A set KC_ROOT, even an empty one, gives environment mode, with paths
 * built from KC_ROOT, KC_SYSTEM and lower-cased names. Otherwise a machine-wide file named by
 * KC_CONFIG_FILE with a non-empty [Config] ConfigPath gives config-file mode, and failing both,
 * the system directory is used. Later tests show that directories and the machine file are read
 * again on each call, and cover absolute profile names, the process environment and [Ports] names.
 */
#include "config/locations.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/config/test_support.h"

namespace kora {
namespace {

using test::TempDir;
using test::writeFile;

constexpr const char* kSys = "/sysdir/";  // stands in for /etc/kora/; never touched

// One environment and machine-file setup, with the mode Locations must pick and the path each of
// the five lookups must return.
struct LocationCase {
    const char* name;
    std::map<std::string, std::string> env;  // KC_CONFIG_FILE is added by the test
    const char* machineFile;                 // nullptr: no machine-wide file
    LocationMode mode;
    const char* profile;  // configFilePath("DEV_007.INI")
    const char* nexus;    // configFilePath("NEXUS.INI")
    const char* data;     // dataFilePath("DEV_007.DAT")
    const char* temp;     // tempFilePath("dev_007.tmp")
    const char* mapping;  // mappingFilePath("DEV_007.sourceMapping")
};
// Prints only the case name, so gtest failure output names the case.
void PrintTo(const LocationCase& c, std::ostream* os) {
    *os << c.name;
}

class LocationModes : public ::testing::TestWithParam<LocationCase> {};

// KC_CONFIG_FILE always points into the fresh directory, so the machine-wide file is either the
// one the case writes or absent; the case's map, with that variable added, is passed through
// fixedEnvironment.
TEST_P(LocationModes, ResolveEveryKindOfFile) {
    const LocationCase& c = GetParam();
    TempDir dir;
    auto env = c.env;
    env["KC_CONFIG_FILE"] = dir.file("kora_config.ini");
    if (c.machineFile) writeFile(dir.file("kora_config.ini"), c.machineFile);
    const Locations loc(fixedEnvironment(env), kSys);

    EXPECT_EQ(loc.mode(), c.mode);
    EXPECT_EQ(loc.configFilePath("DEV_007.INI"), c.profile);
    EXPECT_EQ(loc.configFilePath("NEXUS.INI"), c.nexus);
    EXPECT_EQ(loc.dataFilePath("DEV_007.DAT"), c.data);
    EXPECT_EQ(loc.tempFilePath("dev_007.tmp"), c.temp);
    EXPECT_EQ(loc.mappingFilePath("DEV_007.sourceMapping"), c.mapping);
}

// Machine-wide file shared by several cases: in config-file mode profiles, data and mapping files
// go under /e/cfg and temporaries under /e/tmp.
const char* kMachine = "[Config]\r\nConfigPath=/e/cfg\r\nTempPath=/e/tmp\r\n";

INSTANTIATE_TEST_SUITE_P(
    Modes, LocationModes,
    ::testing::Values(LocationCase{"Environment",
                                   {{"KC_ROOT", "/r"}, {"KC_SYSTEM", "sys1"}},
                                   kMachine,
                                   LocationMode::kEnvironment,
                                   "/r/sys1/config/system/dev_007.ini",
                                   "/r/sys1/config/system/kora_system.ini",
                                   "/r/sys1/data/dev_007.dat",
                                   "/r/sys1/temp/dev_007.tmp",
                                   "/r/sys1/config/system/dev_007.sourcemapping"},
                      LocationCase{"EmptyRootStillEnvironment",
                                   {{"KC_ROOT", ""}, {"KC_SYSTEM", "sys1"}},
                                   kMachine,
                                   LocationMode::kEnvironment,
                                   "/sys1/config/system/dev_007.ini",
                                   "/sys1/config/system/kora_system.ini",
                                   "/sys1/data/dev_007.dat",
                                   "/sys1/temp/dev_007.tmp",
                                   "/e/cfg/DEV_007.sourceMapping"},
                      LocationCase{"RootWithoutSystemPart",
                                   {{"KC_ROOT", "/r"}},
                                   nullptr,
                                   LocationMode::kEnvironment,
                                   "/r/config/system/dev_007.ini",
                                   "/r/config/system/kora_system.ini",
                                   "/r/data/dev_007.dat",
                                   "/r/temp/dev_007.tmp",
                                   "/r/config/system/dev_007.sourcemapping"},
                      LocationCase{"ConfigFile",
                                   {},
                                   kMachine,
                                   LocationMode::kConfigFile,
                                   "/e/cfg/DEV_007.INI",
                                   "/e/cfg/NEXUS.INI",
                                   "/e/cfg/DEV_007.DAT",
                                   "/e/tmp/dev_007.tmp",
                                   "/e/cfg/DEV_007.sourceMapping"},
                      LocationCase{"ConfigFileWithoutTempPath",
                                   {},
                                   "[config]\nconfigpath=/e/cfg\n",
                                   LocationMode::kConfigFile,
                                   "/e/cfg/DEV_007.INI",
                                   "/e/cfg/NEXUS.INI",
                                   "/e/cfg/DEV_007.DAT",
                                   "/dev_007.tmp",
                                   "/e/cfg/DEV_007.sourceMapping"},
                      LocationCase{"SystemDirectory",
                                   {{"TMPDIR", "/t"}},
                                   nullptr,
                                   LocationMode::kSystemDirectory,
                                   "/sysdir/DEV_007.INI",
                                   "/sysdir/NEXUS.INI",
                                   "/sysdir/DEV_007.DAT",
                                   "/t/dev_007.tmp",
                                   "/sysdir/DEV_007.sourceMapping"},
                      LocationCase{"SystemDirectoryUnderTheServiceManager",
                                   {{"TMPDIR", "/t"}, {"STATE_DIRECTORY", "/var/lib/vxr:/x"}},
                                   nullptr,
                                   LocationMode::kSystemDirectory,
                                   "/sysdir/DEV_007.INI",
                                   "/sysdir/NEXUS.INI",
                                   "/var/lib/vxr/DEV_007.DAT",
                                   "/var/lib/vxr/dev_007.tmp",
                                   "/sysdir/DEV_007.sourceMapping"},
                      LocationCase{"StateDirectoryLeavesTheOtherModesAlone",
                                   {{"STATE_DIRECTORY", "/var/lib/vxr"}},
                                   kMachine,
                                   LocationMode::kConfigFile,
                                   "/e/cfg/DEV_007.INI",
                                   "/e/cfg/NEXUS.INI",
                                   "/e/cfg/DEV_007.DAT",
                                   "/e/tmp/dev_007.tmp",
                                   "/e/cfg/DEV_007.sourceMapping"},
                      LocationCase{"EmptyConfigPathMeansSystemDirectory",
                                   {},
                                   "[Config]\nConfigPath=\nTempPath=/e/tmp\n",
                                   LocationMode::kSystemDirectory,
                                   "/sysdir/DEV_007.INI",
                                   "/sysdir/NEXUS.INI",
                                   "/sysdir/DEV_007.DAT",
                                   "/tmp/dev_007.tmp",
                                   "/sysdir/DEV_007.sourceMapping"}),
    [](const auto& p) { return std::string(p.param.name); });

// An environment the test can change after the locations are made.
struct MutableEnv {
    // vars is shared, so every lookup made from this struct sees the test's later edits to the one
    // map.
    std::shared_ptr<std::map<std::string, std::string>> vars =
        std::make_shared<std::map<std::string, std::string>>();
    // Each lookup holds its own copy of the pointer and stays valid however long it is kept; a
    // missing name gives nullopt, while an empty value is still returned as a value.
    EnvLookup lookup() const {
        return [v = vars](const std::string& name) -> std::optional<std::string> {
            const auto it = v->find(name);
            if (it == v->end()) return std::nullopt;
            return it->second;
        };
    }
};

// The package's state directory serves the system-directory mode when the
// service manager names none; $STATE_DIRECTORY wins; KC_ROOT ignores both.
TEST(Locations, StateDirectoryOfThePackage) {
    TempDir dir;
    const std::string none = dir.file("none.ini");
    // The third argument is the package's state directory. KC_CONFIG_FILE names a file never
    // written, so system-directory mode applies: data and temporaries go under /var/lib/vxr and
    // profiles stay in the system directory.
    const Locations byHand(fixedEnvironment({{"KC_CONFIG_FILE", none}}), kSys, "/var/lib/vxr");
    EXPECT_EQ(byHand.dataFilePath("DEV_007.LCK"), "/var/lib/vxr/DEV_007.LCK");
    EXPECT_EQ(byHand.tempFilePath("dev_007.tmp"), "/var/lib/vxr/dev_007.tmp");
    EXPECT_EQ(byHand.configFilePath("DEV_007.INI"), "/sysdir/DEV_007.INI");
    // A set STATE_DIRECTORY takes the place of the package directory for data files.
    const Locations unit(
        fixedEnvironment({{"KC_CONFIG_FILE", none}, {"STATE_DIRECTORY", "/srv/state"}}), kSys,
        "/var/lib/vxr/");
    EXPECT_EQ(unit.dataFilePath("DEV_007.DAT"), "/srv/state/DEV_007.DAT");
    // KC_ROOT selects environment mode, where neither state directory plays a part.
    const Locations rooted(fixedEnvironment({{"KC_CONFIG_FILE", none}, {"KC_ROOT", "/r"}}), kSys,
                           "/var/lib/vxr/");
    EXPECT_EQ(rooted.dataFilePath("DEV_007.DAT"), "/r/data/dev_007.dat");
}

// The mode comes from KC_ROOT at construction. After KC_ROOT is removed and a machine file
// appears, the mode is still environment. The next path then uses the current, now missing root
// and the new KC_SYSTEM, giving /b/config/system/x.ini.
TEST(Locations, ModeIsDecidedOnceButDirectoriesAreReadOnEveryCall) {
    TempDir dir;
    MutableEnv env;
    (*env.vars)["KC_CONFIG_FILE"] = dir.file("kora_config.ini");
    (*env.vars)["KC_ROOT"] = "/r";
    (*env.vars)["KC_SYSTEM"] = "a";
    const Locations loc(env.lookup(), kSys);
    EXPECT_EQ(loc.configFilePath("X.INI"), "/r/a/config/system/x.ini");

    env.vars->erase("KC_ROOT");
    (*env.vars)["KC_SYSTEM"] = "b";
    writeFile(dir.file("kora_config.ini"), kMachine);
    EXPECT_EQ(loc.mode(), LocationMode::kEnvironment);
    EXPECT_EQ(loc.configFilePath("X.INI"), "/b/config/system/x.ini");
}

// In config-file mode each call reads the machine file again, so a rewritten ConfigPath or
// TempPath takes effect on the very next lookup.
TEST(Locations, ConfigFileModeRereadsTheMachineFile) {
    TempDir dir;
    writeFile(dir.file("kora_config.ini"), kMachine);
    const Locations loc(fixedEnvironment({{"KC_CONFIG_FILE", dir.file("kora_config.ini")}}), kSys);
    EXPECT_EQ(loc.configFilePath("DEV_001.INI"), "/e/cfg/DEV_001.INI");
    writeFile(dir.file("kora_config.ini"), "[Config]\nConfigPath=/moved\nTempPath=/t2\n");
    EXPECT_EQ(loc.configFilePath("DEV_001.INI"), "/moved/DEV_001.INI");
    EXPECT_EQ(loc.tempFilePath("dev_001.tmp"), "/t2/dev_001.tmp");
    // Emptied: the mode stays, the root becomes just the separator.
    writeFile(dir.file("kora_config.ini"), "");
    EXPECT_EQ(loc.mode(), LocationMode::kConfigFile);
    EXPECT_EQ(loc.configFilePath("DEV_001.INI"), "/DEV_001.INI");
}

// profilePath returns an absolute argument as given and resolves a bare name through the mode,
// lower-cased here. profileRead and profileWrite resolve the same way, so "OTHER.ini" and
// "Other.INI" reach one file, while the absolute path of the same name reaches another.
TEST(Locations, AbsoluteProfileArgumentIsUsedUnchanged) {
    TempDir dir;
    const Locations loc(fixedEnvironment({{"KC_ROOT", dir.path()},
                                          {"KC_SYSTEM", "s"},
                                          {"KC_CONFIG_FILE", dir.file("none.ini")}}),
                        kSys);
    const std::string other = dir.file("Other.INI");
    EXPECT_EQ(loc.profilePath(other), other);
    EXPECT_EQ(loc.profilePath("Other.INI"), dir.path() + "/s/config/system/other.ini");

    // The resolved folder has to exist before profileWrite can create a file in it.
    std::filesystem::create_directories(dir.path() + "/s/config/system");
    EXPECT_TRUE(loc.profileWrite(other, "S", "k", "abs"));
    EXPECT_TRUE(loc.profileWrite("Other.INI", "S", "k", "resolved"));
    EXPECT_EQ(loc.profileRead(other, "S", "k", ""), "abs");
    EXPECT_EQ(loc.profileRead("OTHER.ini", "S", "k", ""), "resolved");
}

// The returned lookup reads the process environment when called, not when made, so after unsetenv
// the same lookup gives nullopt.
TEST(Locations, ProcessEnvironmentSeesRealVariables) {
    ::setenv("KORA_CONFIG_TEST_VAR", "x1", 1);
    const EnvLookup env = processEnvironment();
    EXPECT_EQ(env("KORA_CONFIG_TEST_VAR"), "x1");
    ::unsetenv("KORA_CONFIG_TEST_VAR");
    EXPECT_FALSE(env("KORA_CONFIG_TEST_VAR").has_value());
}

// [Ports] of the machine-wide file names COM ports; the serial library checks
// the values, so any text comes back as written and only a missing or empty
// key gives nothing.
TEST(Locations, PortNamesComeFromThePortsSection) {
    TempDir dir;
    writeFile(dir.file("kora_config.ini"),
              "[Config]\nConfigPath=/e/cfg\n[Ports]\nCOM3=/dev/serial/by-id/usb-x\n"
              "COM4=tcp:[::1]:4001\nCOM5=\nCOM12=not a port\n");
    // portName(n) reads COMn from [Ports]: COM5 is empty and COM6 absent, so both give nullopt,
    // and with no machine file at all every port gives nullopt.
    const Locations loc(fixedEnvironment({{"KC_CONFIG_FILE", dir.file("kora_config.ini")}}), kSys);
    EXPECT_EQ(loc.portName(3), "/dev/serial/by-id/usb-x");
    EXPECT_EQ(loc.portName(4), "tcp:[::1]:4001");
    EXPECT_EQ(loc.portName(5), std::nullopt);
    EXPECT_EQ(loc.portName(6), std::nullopt);
    EXPECT_EQ(loc.portName(12), "not a port");
    const Locations none(fixedEnvironment({{"KC_CONFIG_FILE", dir.file("none.ini")}}), kSys);
    EXPECT_EQ(none.portName(3), std::nullopt);
}

}  // namespace
}  // namespace kora
