#include "config/tally_files.h"

#include "common/format.h"
#include "config/atomic_file.h"
#include "config/text.h"

namespace kora {

static constexpr size_t kVirtualOffset = 2 * kMaxDest;

static void putEntry(std::string& bytes, size_t offset, int32_t value) {
    bytes[offset] = static_cast<char>((static_cast<uint32_t>(value) >> 8) & 0xFF);
    bytes[offset + 1] = static_cast<char>(static_cast<uint32_t>(value) & 0xFF);
}

// The unsigned 16-bit entry at offset, or nothing when the bytes end before it.
static std::optional<int32_t> entryAt(const std::string& bytes, size_t offset) {
    if (offset + 2 > bytes.size()) return std::nullopt;
    const auto hi = static_cast<uint8_t>(bytes[offset]);
    const auto lo = static_cast<uint8_t>(bytes[offset + 1]);
    return static_cast<int32_t>(hi << 8 | lo);
}

std::string encodeIndexFile(const DeviceState& state) {
    std::string bytes(kIndexFileSize, '\0');
    for (int d = 1; d <= kMaxDest; ++d) {
        const size_t at = 2 * static_cast<size_t>(d - 1);
        putEntry(bytes, at, state.tally[d]);
        putEntry(bytes, kVirtualOffset + at, state.virtualRoute[d]);
    }
    return bytes;
}

// The virtual route entry of a destination that has none stored.
static int32_t defaultVirtualRoute(const Settings& settings, int d) {
    return d < settings.firstVirtual ? 0 : settings.parkSource;
}

void decodeIndexFile(const std::string& bytes, DeviceState& state) {
    const Settings& settings = state.settings;
    for (int d = 1; d <= kMaxDest; ++d) {
        const size_t at = 2 * static_cast<size_t>(d - 1);
        state.tally[d] = entryAt(bytes, at).value_or(0);
        int32_t route =
            entryAt(bytes, kVirtualOffset + at).value_or(defaultVirtualRoute(settings, d));
        if (route < 1 && d >= settings.firstVirtual) route = settings.parkSource;
        state.virtualRoute[d] = route;
    }
}

std::string encodeLockFile(const DeviceState& state) {
    std::string bytes(kLockFileSize, '\0');
    for (int d = 1; d <= kMaxDest; ++d)
        bytes[static_cast<size_t>(d - 1)] = static_cast<char>(state.lock[d] & 0xFF);
    return bytes;
}

void decodeLockFile(const std::string& bytes, DeviceState& state) {
    for (int d = 1; d <= kMaxDest; ++d) {
        const size_t at = static_cast<size_t>(d - 1);
        state.lock[d] = at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0;
    }
}

std::string TallyFileStore::indexFilePath() const {
    return locations_.dataFilePath(format("DEV_%03d.DAT", state_.deviceNumber));
}

std::string TallyFileStore::lockFilePath() const {
    return locations_.dataFilePath(format("DEV_%03d.LCK", state_.deviceNumber));
}

void TallyFileStore::reportShortFile(const char* what, const std::string& path, size_t size,
                                     size_t expected) {
    if (size >= expected) return;
    log_.debug(
        format("%s file '%s' is only %zu bytes long (%zu expected); missing "
               "entries take their defaults",
               what, path.c_str(), size, expected));
}

void TallyFileStore::loadIndexFile() {
    const std::string path = indexFilePath();
    const auto bytes = readWholeFile(path, kIndexFileSize);
    if (!bytes) {
        decodeIndexFile("", state_);
        saveIndexFile();
        return;
    }
    reportShortFile("Index", path, bytes->size(), kIndexFileSize);
    decodeIndexFile(*bytes, state_);
}

void TallyFileStore::loadLockFile() {
    const std::string path = lockFilePath();
    const auto bytes = readWholeFile(path, kLockFileSize);
    if (!bytes) {
        decodeLockFile("", state_);
        saveLockFile();
        return;
    }
    reportShortFile("Lock", path, bytes->size(), kLockFileSize);
    decodeLockFile(*bytes, state_);
}

void TallyFileStore::saveIndexFile() {
    const std::string path = indexFilePath();
    if (!writeFileAtomically(path, encodeIndexFile(state_)))
        log_.debug(format("Couldn't write index file - '%s'", path.c_str()));
}

void TallyFileStore::saveLockFile() {
    const std::string path = lockFilePath();
    if (!writeFileAtomically(path, encodeLockFile(state_)))
        log_.debug(format("Couldn't write lock file - '%s'", path.c_str()));
}

}  // namespace kora
