/*
 * Checks ProfileAccessList: it reads Access from [Security] of the device's profile into
 * state.access, one entry per workstation from 0 to kMaxWorkstation, and writes ALL back when the
 * key is missing. Each case writes a profile into a scratch directory, reloads the list, and
 * compares the workstations allowed and the Access text left in the profile. Reloading clears the
 * table before filling it, and with debugMode set the text is logged.
 */
#include "config/access_list.h"

#include <gtest/gtest.h>

#include <set>

#include "config/device_profile.h"
#include "tests/config/test_support.h"

namespace kora {
namespace {

using test::TempDir;
using test::writeFile;

using Allowed = std::set<int>;
// Every workstation from 0 to kMaxWorkstation inclusive: the set expected for ALL, for a missing
// key and for any list containing "allow".
const Allowed kEveryone = [] {
    Allowed all;
    for (int w = 0; w <= kMaxWorkstation; ++w) all.insert(w);
    return all;
}();

// Turns the access table into the set of workstations with a nonzero entry, so a case compares as
// one set.
Allowed allowedIn(const DeviceState& state) {
    Allowed allowed;
    for (int w = 0; w <= kMaxWorkstation; ++w)
        if (state.access[static_cast<size_t>(w)] != 0) allowed.insert(w);
    return allowed;
}

struct AccessCase {
    const char* text;  // nullptr: no Access key
    Allowed allowed;
    // The Access text the profile holds after the reload; it differs from text only when the key
    // was missing.
    const char* afterwards;
};
void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << (c.text ? c.text : "<no Access key>");
}

class AccessTexts : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTexts, AllowExactlyTheListedWorkstations) {
    const AccessCase& c = GetParam();
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    // Without a text the profile holds only an empty [VXR] section, so the Access key is absent.
    writeFile(dir.file("DEV_003.INI"),
              c.text ? std::string("[Security]\nAccess=") + c.text + "\n" : "[VXR]\n");
    DeviceState state;
    state.deviceNumber = 3;
    test::RecordingSink sink;
    ProfileAccessList list(state, loc, sink);
    list.reloadAccessList();
    EXPECT_EQ(allowedIn(state), c.allowed) << (c.text ? c.text : "<none>");
    EXPECT_EQ(loc.profileRead("DEV_003.INI", "Security", "Access", "<missing>"), c.afterwards);
}

// Worked: "1,5-7,12" allows 1, 5, 6, 7 and 12, and 0 is allowed in every case; "7-5" allows
// nothing more; numbers beyond the table such as 1000 are dropped, while "995-2000000000" keeps
// 995 to 999; "8, 9x" reads leading digits, and "-3-2" allows 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Texts, AccessTexts,
    ::testing::Values(AccessCase{nullptr, kEveryone, "ALL"}, AccessCase{"ALL", kEveryone, "ALL"},
                      AccessCase{"all", kEveryone, "all"}, AccessCase{"ALLOW", kEveryone, "ALLOW"},
                      AccessCase{"1,2,allow", kEveryone, "1,2,allow"},
                      AccessCase{"1,5-7,12", {0, 1, 5, 6, 7, 12}, "1,5-7,12"},
                      AccessCase{"7-5", {0}, "7-5"}, AccessCase{"0,1000,1200", {0}, "0,1000,1200"},
                      AccessCase{"3,,4,", {0, 3, 4}, "3,,4,"}, AccessCase{",999", {0, 999}, ",999"},
                      AccessCase{"8, 9x", {0, 8, 9}, "8, 9x"}, AccessCase{"abc,-4", {0}, "abc,-4"},
                      AccessCase{"995-2000000000", {0, 995, 996, 997, 998, 999}, "995-2000000000"},
                      AccessCase{"-3-2", {0, 1, 2}, "-3-2"},
                      // Ranges from which two numbers cannot be read are ignored.
                      AccessCase{"5 - 7,1", {0, 1}, "5 - 7,1"}, AccessCase{"5-,2", {0, 2}, "5-,2"},
                      AccessCase{"-,x-y", {0}, "-,x-y"}));

TEST(AccessList, ReloadRebuildsTheTableFromScratch) {
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    writeFile(dir.file("DEV_003.INI"), "[Security]\nAccess=1-4\n");
    DeviceState state;
    state.deviceNumber = 3;
    test::RecordingSink sink;
    ProfileAccessList list(state, loc, sink);
    list.reloadAccessList();
    EXPECT_EQ(allowedIn(state), (Allowed{0, 1, 2, 3, 4}));

    writeFile(dir.file("DEV_003.INI"), "[Security]\nAccess=4,9\n");
    // The second reload runs through the AccessListLoader base; the 1 to 3 from the first are
    // gone, so no entry survives a reload.
    AccessListLoader& loader = list;
    loader.reloadAccessList();
    EXPECT_EQ(allowedIn(state), (Allowed{0, 4, 9}));
}

TEST(AccessList, TextIsLoggedUpperCasedWhenDebugging) {
    TempDir dir;
    const Locations loc = test::scratchLocations(dir);
    writeFile(dir.file("DEV_003.INI"), "[Security]\nAccess=all\n");
    DeviceState state;
    state.deviceNumber = 3;
    state.settings.debugMode = 1;
    test::RecordingSink sink;
    ProfileAccessList(state, loc, sink).reloadAccessList();
    // With debugMode set, the Access text is logged once, upper-cased, behind "<VX>-".
    EXPECT_EQ(sink.lines, std::vector<std::string>{"<VX>-ALL"});
}

}  // namespace
}  // namespace kora
