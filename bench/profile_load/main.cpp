// How long the device profile takes to load at start, in a private folder:
//   - a first start: the short demo profile, which the loader completes and
//     writes back (made afresh before every load);
//   - a later start: a complete profile grown to 4 KB with a section of
//     notes, which the loader reads and leaves as it is.
// Prints the median and the slowest of the loads, in milliseconds.
//   bench_profile_load [--loads N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "config/device_profile.h"
#include "config/locations.h"

namespace {

using Clock = std::chrono::steady_clock;

class NoOutput : public kora::DebugSink, public kora::MessageBoxes {
  public:
    void write(std::string_view) override {}
    void show(std::string_view, std::string_view, kora::BoxIcon) override {}
};

// The demo's profile: 16 x 16, one TVHRCP slot.
const char* const kDemoProfile =
    "[VXR]\r\nName=Demo Router\r\nSimulation=0\r\nDebugMode=0\r\nTallyDelay=500\r\n"
    "[Database]\r\nDatabaseSize_0=16\r\nDatabaseSize_1=16\r\n"
    "[Com_1]\r\nPort=1\r\nMinDest=1\r\nMaxDest=16\r\nProtocol=TVHRCP\r\nSpeed=38400\r\n";

double loadOnce(const kora::Locations& where) {
    kora::DeviceState state;
    state.deviceNumber = 5;
    NoOutput out;
    const auto start = Clock::now();
    kora::loadDeviceProfile(state, where, out, out);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.3f ms   slowest %7.3f ms   (%zu loads)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
}

// The completed demo profile with a section of notes (comments and keys
// the driver does not read) added
// until it holds 4096 bytes or more.
std::string grownProfile(const std::string& complete) {
    std::string text = complete + "\r\n[Notes]\r\n";
    for (int i = 1; text.size() < 4096; ++i)
        text += "; station " + std::to_string(i) + " is the gallery desk\r\nDesk_" +
                std::to_string(i) + "=1\r\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int loads = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--loads") == 0) loads = std::atoi(argv[i + 1]);
    char folder[] = "/tmp/bench_profile.XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string dir = folder;
    const kora::Locations where(kora::fixedEnvironment({{"KC_CONFIG_FILE", dir + "/none.ini"}}),
                                dir + "/");
    const std::string profile = where.profilePath(kora::profileFileName(5));

    std::vector<double> first, later;
    for (int i = 0; i < loads; ++i) {
        kora::writeFileAtomically(profile, kDemoProfile);
        first.push_back(loadOnce(where));
    }
    const std::string grown = grownProfile(kora::readWholeFile(profile).value_or(""));
    kora::writeFileAtomically(profile, grown);
    for (int i = 0; i < loads; ++i) later.push_back(loadOnce(where));
    const bool untouched = kora::readWholeFile(profile).value_or("") == grown;

    std::printf("profile load, %zu-byte demo profile and a %zu-byte complete one\n",
                std::strlen(kDemoProfile), grown.size());
    report("first start (completed and written back)", first);
    report("later start, 4 KB (nothing to write)", later);
    if (!untouched) std::printf("the complete profile was rewritten by a load\n");
    std::filesystem::remove_all(dir);
    return untouched ? 0 : 1;
}
