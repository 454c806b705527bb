// The index file "DEV_%03d.DAT" (tally table, then virtual route table, 4096
// big-endian 16-bit entries each: 16384 bytes) and the lock file "DEV_%03d.LCK"
// (4096 lock bytes), in the data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/debug_log.h"
#include "config/locations.h"
#include "core/device.h"
#include "core/links.h"

namespace kora {

constexpr size_t kIndexFileSize = 4 * kMaxDest;
constexpr size_t kLockFileSize = kMaxDest;

// The file images, kept apart from the file handling so that their layout can
// be checked on its own.
std::string encodeIndexFile(const DeviceState& state);
// Fills the tally and virtual route tables from bytes, which may be short: an
// entry the bytes do not reach takes the value it has when there is no file.
// A stored entry that is no valid source (as FF FF, the -1 of an unknown
// tally) loads as -1; the result is the number of such entries.
int decodeIndexFile(std::string_view bytes, DeviceState& state);
std::string encodeLockFile(const DeviceState& state);
void decodeLockFile(std::string_view bytes, DeviceState& state);

class TallyFileStore : public TallyFiles {
  public:
    TallyFileStore(DeviceState& state, const Locations& locations, DebugSink& debug,
                   MessageBoxes& boxes)
        : state_(state), locations_(locations), log_(debug, state.settings), boxes_(boxes) {}

    // At start-up, index file first; temporaries that a save cut short left
    // beside the file are removed first, and a data folder that is missing or
    // takes no new file is reported. A missing file gives the defaults,
    // which are written at once. A file that exists but cannot be read (or is
    // no regular file) is reported, the defaults are used, and the file is
    // never written in this run: what it holds is not ours to destroy.
    void loadIndexFile();
    void loadLockFile();

    // A failed save is reported (whatever DebugMode says) once, until a save
    // of the file works again; the tables stay as they are and the next save
    // tries again.
    void saveIndexFile() override;
    void saveLockFile() override;

    std::string indexFilePath() const;
    std::string lockFilePath() const;

  private:
    void reportShortFile(const char* what, const std::string& path, size_t size, size_t expected);
    // Reads one of the two files; nothing (after reporting why) unless it was read.
    std::optional<std::string> load(const char* what, const std::string& path, size_t size,
                                    bool& unreadable);
    void save(const char* what, const std::string& path, bool unreadable, std::string_view bytes,
              bool& failing);
    void checkDataFolder(const std::string& path);

    DeviceState& state_;
    const Locations& locations_;
    DebugLog log_;
    MessageBoxes& boxes_;
    bool indexUnreadable_ = false;
    bool lockUnreadable_ = false;
    bool indexSaveFailing_ = false;
    bool lockSaveFailing_ = false;
};

}  // namespace kora
