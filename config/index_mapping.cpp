#include "config/index_mapping.h"

#include <algorithm>
#include <string_view>

#include "common/decimal.h"
#include "common/format.h"
#include "config/atomic_file.h"
#include "config/text.h"

namespace kora {

static constexpr const char* kSection = "IndexMapping";

std::string sourceMappingFileName(int32_t device) {
    return format("DEV_%03d.sourceMapping", device);
}

std::string destMappingFileName(int32_t device) {
    return format("DEV_%03d.destMapping", device);
}

// Calls take(key, value) for every key line of the section. The file is cut
// the way a line reader with a 1024-byte buffer cuts it: a piece ends after
// LF or after 1023 bytes, whichever comes first.
template <typename Take>
static void forEachEntry(std::string_view bytes, const std::string& section, Take take) {
    constexpr size_t kMaxPiece = 1023;
    const std::string header = "[" + section + "]";
    bool inside = false;
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t lf = bytes.find('\n', pos);
        const size_t end =
            std::min(lf == std::string_view::npos ? bytes.size() : lf + 1, pos + kMaxPiece);
        const std::string_view piece = bytes.substr(pos, end - pos);
        pos = end;
        const std::string_view line = piece.substr(0, piece.find_first_of("\r\n"));
        if (piece.front() == '[') {
            inside = line == header;
            continue;
        }
        const auto eq = line.find('=');
        if (inside && eq != std::string_view::npos) take(line.substr(0, eq), line.substr(eq + 1));
    }
}

void readMappingSection(const std::string& path, const std::string& section,
                        std::map<std::string, std::string>& out) {
    const auto bytes = readWholeFile(path);
    if (!bytes) return;
    forEachEntry(*bytes, section,
                 [&out](std::string_view key, std::string_view value) { out.emplace(key, value); });
}

// The bytes that profile writes of the header and entries 1..count would leave
// in a new file, built at once so that the file is written only once.
static std::string defaultMappingText(int32_t count, DebugSink* trace) {
    if (trace) trace->write("INDEXMAPPING: writing default");
    std::string bytes = "[" + std::string(kSection) + "]\r\n<kora>=<real>\r\n";
    for (int32_t i = 1; i <= count; ++i) {
        const std::string number = format("%04d", i);
        bytes.append(number).append("=").append(number).append("\r\n");
        if (trace) trace->write("INDEXMAPPING: writing entry");
    }
    return bytes;
}

// Only a missing file is created: one that exists but cannot be read, or is
// no regular file, is left alone (and maps nothing).
static bool missing(ProfileFiles& files, const std::string& path) {
    files.removeStale(path);
    return files.read(path, 0).status == FileRead::Status::kMissing;
}

void prepareIndexMappingFiles(int32_t device, int32_t sourceCount, int32_t destCount,
                              const Locations& locations, DebugSink& debug, ProfileFiles& files) {
    const std::string sourcePath = locations.configFilePath(sourceMappingFileName(device));
    if (missing(files, sourcePath))
        files.write(sourcePath, defaultMappingText(sourceCount, nullptr));
    const std::string destPath = locations.configFilePath(destMappingFileName(device));
    if (missing(files, destPath)) files.write(destPath, defaultMappingText(destCount, &debug));
}

std::map<int32_t, int32_t> indexMapping::loadMap(ProfileFiles& files, const std::string& path) {
    const FileRead file = files.read(path);
    if (file.status != FileRead::Status::kRead) return {};
    // The first of a key's text counts; then the keys in text order. The
    // files list their keys in order, so each is tried after the one before.
    std::map<std::string_view, std::string_view> texts;
    auto next = texts.end();
    forEachEntry(file.bytes, kSection, [&](std::string_view key, std::string_view value) {
        next = std::next(texts.emplace_hint(next, key, value));
    });
    std::map<int32_t, int32_t> map;
    for (const auto& [key, value] : texts) {
        const int32_t real = leadingDecimal(value);
        if (real != 0) map.emplace_hint(map.end(), leadingDecimal(key), real);
    }
    return map;
}

indexMapping::indexMapping(int32_t device, const Locations& locations, DebugSink& debug,
                           ProfileFiles& files)
    : sources_(loadMap(files, locations.mappingFilePath(sourceMappingFileName(device)))),
      dests_(loadMap(files, locations.mappingFilePath(destMappingFileName(device)))) {
    debug.write("Sources not mapped return -1");
}

int32_t indexMapping::lookup(const std::map<int32_t, int32_t>& map, int32_t key) {
    const auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

int32_t indexMapping::reverse(const std::map<int32_t, int32_t>& map, int32_t value) {
    for (const auto& [key, real] : map)
        if (real == value) return key;
    return -1;
}

}  // namespace kora
