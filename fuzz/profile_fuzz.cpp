// Device profiles of any content, loaded as at start-up (and completed with
// defaults, as the loader does).
#include <filesystem>

#include "config/device_profile.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fuzz::scratchPath("profile");
    Locations locations(fixedEnvironment({{"KC_ROOT", root}}));
    const std::string path = locations.profilePath(profileFileName(5));
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    fuzz::writeFile(path, data, size);
    DeviceState st;
    st.deviceNumber = 5;
    test::RecordingBoxes boxes;
    test::CapturingDebug debug;
    ProfileLoadResult result = loadDeviceProfile(st, locations, boxes, debug);
    loadPanelOptions(st, locations);
    return 0;
}
