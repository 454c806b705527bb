// Shared pieces of the configuration tests: a scratch directory, recording
// debug and message-box sinks, and locations that never leave the scratch
// directory.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/locations.h"
#include "core/links.h"

namespace kora::test {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kora_config_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names of the directory's entries, to find stray temporary files.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        return names;
    }

  private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

class RecordingSink : public DebugSink {
  public:
    void write(std::string_view line) override { lines.emplace_back(line); }
    // Fault lines land in `lines` too, and with their level in `faults`.
    void fault(LogLevel level, std::string_view line) override {
        lines.emplace_back(line);
        faults.emplace_back(level, std::string(line));
    }
    // The fault lines at `level` that start with prefix.
    int faultsStartingWith(LogLevel level, const std::string& prefix) const {
        int n = 0;
        for (const auto& [l, line] : faults) n += l == level && line.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::pair<LogLevel, std::string>> faults;
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    int countStartingWith(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> lines;
};

struct Box {
    std::string caption;
    std::string text;
    BoxIcon icon;
};

class RecordingBoxes : public MessageBoxes {
  public:
    void show(std::string_view caption, std::string_view text, BoxIcon icon) override {
        boxes.push_back({std::string(caption), std::string(text), icon});
    }
    std::vector<Box> boxes;
};

// Location mode 1 with the scratch directory standing in for the system
// directory, and a machine-wide file that does not exist.
inline Locations scratchLocations(const TempDir& dir) {
    return Locations(fixedEnvironment({{"KC_CONFIG_FILE", dir.file("no_kora_config.ini")}}),
                     dir.path() + "/");
}

}  // namespace kora::test
