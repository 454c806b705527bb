/*
 * Converts the tally, virtual route and lock tables to and from fixed-size file images, and loads
 * and saves those files for one device. Encoding writes every destination; decoding accepts short
 * images and fills the rest with defaults. TallyFileStore's load removes stale temporaries, reads
 * the file, and reports an unreadable file by log and message box. It remembers that file so save
 * never writes it. Save reports a failing write once, until a later write succeeds. Loading the
 * index file checks the data folder first, and any missing file is decoded from empty bytes and
 * saved at once.
 */
#include "config/tally_files.h"

#include <algorithm>

#include "common/format.h"
#include "config/atomic_file.h"
#include "config/text.h"

namespace kora {

// The route table follows the tally table's kMaxDest two-byte entries, so it starts at byte 8192.
static constexpr size_t kVirtualOffset = 2 * kMaxDest;
static constexpr const char* kFileErrorCaption = "! Error !";

// Keeps the low 16 bits big-endian: -1 is stored as FF FF, which decodes as 65535 and fails
// sourceValid unless sourceCount reaches that.
static void putEntry(std::string& bytes, size_t offset, int32_t value) {
    bytes[offset] = static_cast<char>((static_cast<uint32_t>(value) >> 8) & 0xFF);
    bytes[offset + 1] = static_cast<char>(static_cast<uint32_t>(value) & 0xFF);
}

// The unsigned 16-bit entry at offset, which the bytes hold.
static int32_t entryAt(std::string_view bytes, size_t offset) {
    const auto hi = static_cast<uint8_t>(bytes[offset]);
    const auto lo = static_cast<uint8_t>(bytes[offset + 1]);
    return static_cast<int32_t>(hi << 8 | lo);
}

// How many whole entries of a table at offset the bytes hold.
static int storedEntries(std::string_view bytes, size_t offset) {
    // Guards the unsigned subtraction below, which would wrap when the bytes end before the table.
    if (bytes.size() <= offset) return 0;
    // Example: 9000 bytes with the table at 8192 leave 808 bytes, which is 404 whole entries. A
    // trailing odd byte is dropped, and more than kMaxDest entries are capped.
    return static_cast<int>(std::min<size_t>((bytes.size() - offset) / 2, kMaxDest));
}

std::string encodeIndexFile(const DeviceState& state) {
    std::string bytes(kIndexFileSize, '\0');
    for (int d = 1; d <= kMaxDest; ++d) {
        // Destination d sits at byte 2*(d-1) of each table, so destination 1 starts at byte 0.
        const size_t at = 2 * static_cast<size_t>(d - 1);
        putEntry(bytes, at, state.tally[d]);
        putEntry(bytes, kVirtualOffset + at, state.virtualRoute[d]);
    }
    return bytes;
}

// A stored entry as a source number: -1 (unknown) when it is none.
static int32_t storedSource(const DeviceState& state, int32_t entry, int& unknown) {
    if (state.sourceValid(entry)) return entry;
    ++unknown;
    return -1;
}

// Destinations 1..stored are read from the bytes; the rest take the values
// they have when there is no file.
int decodeIndexFile(std::string_view bytes, DeviceState& state) {
    const Settings& settings = state.settings;
    int unknown = 0;
    const int tallies = storedEntries(bytes, 0);
    for (int d = 1; d <= tallies; ++d)
        state.tally[d] =
            storedSource(state, entryAt(bytes, 2 * static_cast<size_t>(d - 1)), unknown);
    // Tallies the bytes do not reach become 0; entry 0, never used, is left alone.
    std::fill(state.tally.begin() + 1 + tallies, state.tally.end(), 0);

    const int routes = storedEntries(bytes, kVirtualOffset);
    for (int d = 1; d <= routes; ++d) {
        const int32_t entry = entryAt(bytes, kVirtualOffset + 2 * static_cast<size_t>(d - 1));
        const int32_t route = storedSource(state, entry, unknown);
        state.virtualRoute[d] =
            route < 1 && d >= settings.firstVirtual ? settings.parkSource : route;
    }
    // Below FirstVirtual a missing entry is 0, from it on the park source.
    const int firstPark = std::clamp(settings.firstVirtual, routes + 1, kMaxDest + 1);
    std::fill(state.virtualRoute.begin() + 1 + routes, state.virtualRoute.begin() + firstPark, 0);
    std::fill(state.virtualRoute.begin() + firstPark, state.virtualRoute.end(),
              settings.parkSource);
    return unknown;
}

std::string encodeLockFile(const DeviceState& state) {
    std::string bytes(kLockFileSize, '\0');
    for (int d = 1; d <= kMaxDest; ++d)
        bytes[static_cast<size_t>(d - 1)] = static_cast<char>(state.lock[d] & 0xFF);
    return bytes;
}

void decodeLockFile(std::string_view bytes, DeviceState& state) {
    const size_t stored = std::min<size_t>(bytes.size(), kMaxDest);
    // Bytes past kMaxDest are ignored; locks the bytes do not reach are cleared below.
    for (size_t at = 0; at < stored; ++at) state.lock[at + 1] = static_cast<uint8_t>(bytes[at]);
    std::fill(state.lock.begin() + 1 + static_cast<std::ptrdiff_t>(stored), state.lock.end(), 0);
}

std::string TallyFileStore::indexFilePath() const {
    // %03d pads to three digits, so device 7 gives DEV_007.DAT; larger numbers only widen the
    // name.
    return locations_.dataFilePath(format("DEV_%03d.DAT", state_.deviceNumber));
}

std::string TallyFileStore::lockFilePath() const {
    return locations_.dataFilePath(format("DEV_%03d.LCK", state_.deviceNumber));
}

void TallyFileStore::reportShortFile(const char* what, const std::string& path, size_t size,
                                     size_t expected) {
    // The read was capped at the expected size, so only a shorter file is reported.
    if (size >= expected) return;
    log_.debug(
        format("%s file '%s' is only %zu bytes long (%zu expected); missing "
               "entries take their defaults",
               what, path.c_str(), size, expected));
}

std::optional<std::string> TallyFileStore::load(const char* what, const std::string& path,
                                                size_t size, bool& unreadable) {
    if (const int removed = removeStaleTemporaries(path))
        log_.debug(
            format("Removed %d unfinished temporary file(s) of '%s'", removed, path.c_str()));
    FileRead file = readRegularFile(path, size);
    // Only kUnreadable sets the flag; a missing file leaves it false so its defaults can be
    // written.
    unreadable = file.status == FileRead::Status::kUnreadable;
    if (unreadable) {
        log_.system(
            format("%s file '%s' cannot be read (%s): defaults are used and the "
                   "file is not written until the driver is restarted",
                   what, path.c_str(), file.error.c_str()));
        boxes_.show(kFileErrorCaption,
                    format("The %s file '%s' exists but cannot be read (%s). The driver "
                           "runs without what it holds and will not write it until it is "
                           "restarted.",
                           text::lower(what).c_str(), path.c_str(), file.error.c_str()),
                    BoxIcon::kError);
    }
    // Missing or unreadable: the caller falls back to the defaults.
    if (file.status != FileRead::Status::kRead) return std::nullopt;
    reportShortFile(what, path, file.bytes.size(), size);
    return std::move(file.bytes);
}

// A save that fails is reported once, until a save of the file works again.
void TallyFileStore::save(const char* what, const std::string& path, bool unreadable,
                          std::string_view bytes, bool& failing) {
    // Skipping the write keeps whatever the unreadable file holds intact for the rest of the run.
    if (unreadable) {
        log_.debug(
            format("%s file '%s' not written: it could not be read at start", what, path.c_str()));
        return;
    }
    std::string why;
    if (writeFileIfChanged(path, bytes, &why)) {
        // Logged only after a failure, closing the earlier error report.
        if (failing)
            log_.fault(LogLevel::kInfo, format("%s file '%s' written", what, path.c_str()));
        failing = false;
        return;
    }
    if (!failing)
        log_.fault(LogLevel::kError, format("Couldn't write %s file - '%s' (%s)",
                                            text::lower(what).c_str(), path.c_str(), why.c_str()));
    failing = true;
}

// At start: a data folder that is missing or takes no new file is reported
// once for both files, which then report only their first save that works.
void TallyFileStore::checkDataFolder(const std::string& path) {
    const std::string problem = folderProblem(path);
    if (problem.empty()) return;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    log_.fault(LogLevel::kError,
               format("Data folder '%s' is missing or not writable (%s): the index and lock "
                      "files cannot be saved",
                      folder.c_str(), problem.c_str()));
    // Both flags start as failing, so neither file's first failed save is reported again, and its
    // first successful save is logged.
    indexSaveFailing_ = lockSaveFailing_ = true;
}

void TallyFileStore::loadIndexFile() {
    const std::string path = indexFilePath();
    checkDataFolder(path);
    const auto bytes = load("Index", path, kIndexFileSize, indexUnreadable_);
    if (!bytes) {
        // Empty bytes give every default, and saving them creates the file at once.
        decodeIndexFile("", state_);
        saveIndexFile();
        return;
    }
    // The count covers both tables; nothing is logged when every entry held a valid source.
    if (const int unknown = decodeIndexFile(*bytes, state_))
        log_.debug(
            format("Index file '%s': %d entries hold no valid source (0..%d) and "
                   "load as unknown (-1)",
                   path.c_str(), unknown, state_.sourceCount));
}

void TallyFileStore::loadLockFile() {
    const std::string path = lockFilePath();
    const auto bytes = load("Lock", path, kLockFileSize, lockUnreadable_);
    if (!bytes) {
        decodeLockFile("", state_);
        saveLockFile();
        return;
    }
    decodeLockFile(*bytes, state_);
}

void TallyFileStore::saveIndexFile() {
    save("Index", indexFilePath(), indexUnreadable_, encodeIndexFile(state_), indexSaveFailing_);
}

void TallyFileStore::saveLockFile() {
    save("Lock", lockFilePath(), lockUnreadable_, encodeLockFile(state_), lockSaveFailing_);
}

}  // namespace kora
