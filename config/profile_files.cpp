/*
 * Supplies the two ProfileFiles implementations. One disk-backed object forwards each call to the
 * atomic file helpers. The in-memory version keeps a path-to-bytes map and counts only the writes
 * that change a held file.
 */
#include "config/profile_files.h"

namespace kora {

namespace {

class DiskFiles : public ProfileFiles {
  public:
    FileRead read(const std::string& path, size_t maxBytes) override {
        return readRegularFile(path, maxBytes);
    }
    bool write(const std::string& path, std::string_view bytes) override {
        return writeFileIfChanged(path, bytes);
    }
    void removeStale(const std::string& path) override { removeStaleTemporaries(path); }
};

}  // namespace

ProfileFiles& diskFiles() {
    // A function-local static, so every caller shares one object, built on the first call.
    static DiskFiles disk;
    return disk;
}

FileRead MemoryFiles::read(const std::string& path, size_t maxBytes) {
    FileRead file;
    const auto found = files.find(path);
    if (found == files.end()) return file;
    file.status = FileRead::Status::kRead;
    // substr clamps the length, so a maxBytes of size_t(-1) returns the whole held text.
    file.bytes = found->second.substr(0, maxBytes);
    return file;
}

bool MemoryFiles::write(const std::string& path, std::string_view bytes) {
    std::string& held = files[path];
    if (held != bytes) {
        held = bytes;
        ++writes;
    }
    return true;
}

}  // namespace kora
