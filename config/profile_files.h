// The files a profile load reads and writes, by full path: the profile, the
// index mapping files and the places their temporaries are left. The driver
// keeps them on disk; MemoryFiles holds them in memory, for checks that must
// leave nothing behind.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/atomic_file.h"

namespace kora {

class ProfileFiles {
  public:
    virtual ~ProfileFiles() = default;
    // The file's bytes (at most maxBytes of them), or why there are none.
    virtual FileRead read(const std::string& path, size_t maxBytes = static_cast<size_t>(-1)) = 0;
    // Replaces the file, unless it already holds exactly bytes; false when
    // it could not be replaced.
    virtual bool write(const std::string& path, std::string_view bytes) = 0;
    // Removes what writes of path cut short left behind.
    virtual void removeStale(const std::string& path) = 0;
};

// The files on disk, read and written crash-safely (atomic_file.h).
ProfileFiles& diskFiles();

// Files held by path; a path not held is missing. Nothing is ever unreadable
// and nothing is left over from a write.
class MemoryFiles : public ProfileFiles {
  public:
    FileRead read(const std::string& path, size_t maxBytes) override;
    bool write(const std::string& path, std::string_view bytes) override;
    void removeStale(const std::string&) override {}

    std::map<std::string, std::string> files;
    int writes = 0;  // writes that changed a file
};

}  // namespace kora
