// Device profiles of any content, loaded as at start-up (and completed with
// defaults, as the loader does) from files held in memory: the profile, and
// the mapping files IndexMapping=1 prepares. What the loader keeps stays
// within the tables, and a second start over what the first one wrote reads
// the same settings and writes nothing more.
#include <cstdlib>

#include "config/device_profile.h"
#include "fuzz/fuzz_support.h"
#include "protocols/protocol_ids.h"

using namespace kora;

namespace {

struct Start {
    DeviceState state;
    ProfileLoadResult result;
};

void load(Start& start, const Locations& locations, MemoryFiles& files) {
    start.state.deviceNumber = 5;
    test::RecordingBoxes boxes;
    test::CapturingDebug debug;
    start.result = loadDeviceProfile(start.state, locations, boxes, debug, files);
    loadPanelOptions(start.state, locations, files);
}

void checkWithinTables(const DeviceState& st) {
    if (st.sourceCount > kMaxDest || st.destCount > kMaxDest || st.deviceName.size() > 81)
        std::abort();
    for (int s = 1; s <= kPortSlots; ++s)
        if (st.slots[static_cast<size_t>(s)].protocolId >= kProtocolIdLimit) std::abort();
}

// A key the first start completes may read differently the second time
// (Simulation, and IndexMapping when missing); these may not.
bool sameSettings(const DeviceState& a, const DeviceState& b) {
    const Settings &x = a.settings, &y = b.settings;
    return a.sourceCount == b.sourceCount && a.destCount == b.destCount &&
           a.deviceName == b.deviceName && a.servedDestCount == b.servedDestCount &&
           a.access == b.access && (x.indexMapping == 1) == (y.indexMapping == 1) &&
           x.firstVirtual == y.firstVirtual && x.parkSource == y.parkSource &&
           x.tallyDelay == y.tallyDelay && x.revertiveMode == y.revertiveMode &&
           x.driverMode == y.driverMode && x.goRxOnlyOnComFail == y.goRxOnlyOnComFail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Locations locations(fixedEnvironment({{"KC_ROOT", "/kora-fuzz"}}));
    static const std::string path = locations.profilePath(profileFileName(5));
    MemoryFiles files;
    files.files[path].assign(reinterpret_cast<const char*>(data), size);
    Start first;
    load(first, locations, files);
    checkWithinTables(first.state);

    const MemoryFiles written = files;
    files.writes = 0;
    Start second;
    load(second, locations, files);
    if (files.writes != 0 || files.files != written.files) std::abort();
    if (!sameSettings(first.state, second.state)) std::abort();
    const bool mapped = first.result.mapping != nullptr;
    if (mapped != (second.result.mapping != nullptr)) std::abort();
    if (mapped && (first.result.mapping->sources() != second.result.mapping->sources() ||
                   first.result.mapping->dests() != second.result.mapping->dests()))
        std::abort();
    return 0;
}
