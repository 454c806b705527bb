// Index and lock files of any content and length (up to a whole index file
// and beyond), decoded into a device of any size: every entry the bytes hold
// loads as the source it stores, or as unknown (-1) when it is none, and the
// unknown ones are counted; a virtual route from FirstVirtual on that is 0 or
// unknown is the park source. A whole file read and written back reads the
// same.
#include <algorithm>
#include <cstdlib>

#include "config/tally_files.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

namespace {

constexpr size_t kVirtualOffset = 2 * kMaxDest;

int32_t entryAt(std::string_view bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]);
}

// Destinations 1..n whose entry at offset the bytes hold.
int held(std::string_view bytes, size_t offset) {
    return bytes.size() <= offset
               ? 0
               : static_cast<int>(std::min<size_t>((bytes.size() - offset) / 2, kMaxDest));
}

// The stored entries as loaded; the number that are no valid source.
FUZZ_CHECK int checkStoredEntries(std::string_view bytes, const DeviceState& st) {
    const Settings& s = st.settings;
    int invalid = 0;
    for (int d = 1; d <= held(bytes, 0); ++d) {
        const int32_t entry = entryAt(bytes, 2 * static_cast<size_t>(d - 1));
        invalid += !st.sourceValid(entry);
        if (st.tally[d] != (st.sourceValid(entry) ? entry : -1)) std::abort();
    }
    for (int d = 1; d <= held(bytes, kVirtualOffset); ++d) {
        const int32_t entry = entryAt(bytes, kVirtualOffset + 2 * static_cast<size_t>(d - 1));
        invalid += !st.sourceValid(entry);
        int32_t route = st.sourceValid(entry) ? entry : -1;
        if (route < 1 && d >= s.firstVirtual) route = s.parkSource;
        if (st.virtualRoute[d] != route) std::abort();
    }
    return invalid;
}

FUZZ_CHECK void checkLocks(std::string_view bytes, const DeviceState& st) {
    for (size_t at = 0; at < bytes.size() && at < kMaxDest; ++at)
        if (st.lock[at + 1] != static_cast<uint8_t>(bytes[at])) std::abort();
}

// The tables written as files and read back are the same.
FUZZ_CHECK void checkRoundTrip(const DeviceState& st) {
    static DeviceState again;
    again.sourceCount = st.sourceCount;
    again.settings = st.settings;
    decodeIndexFile(encodeIndexFile(st), again);
    decodeLockFile(encodeLockFile(st), again);
    if (again.tally != st.tally || again.virtualRoute != st.virtualRoute || again.lock != st.lock)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every entry 1..4096 is decoded afresh, so one state serves every input.
    static DeviceState st;
    fuzz::Input in(data, size);
    st.sourceCount = 1 + in.byte() * 16;
    st.destCount = 1 + in.byte() * 16;
    st.settings.firstVirtual = in.byte() & 1 ? st.destCount / 2 + 1 : 0;
    st.settings.parkSource = st.sourceCount;
    const std::string_view bytes(reinterpret_cast<const char*>(in.data()), in.size());

    if (decodeIndexFile(bytes, st) != checkStoredEntries(bytes, st)) std::abort();
    decodeLockFile(bytes, st);
    checkLocks(bytes, st);
    if (bytes.size() >= kIndexFileSize) checkRoundTrip(st);
    return 0;
}
