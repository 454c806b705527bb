// Translation between the router's own port numbers and the numbers the
// control system uses, kept in two mapping files beside the device profile.
// The control-system number is the key, the router's real number the value.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config/locations.h"
#include "config/profile_files.h"
#include "core/links.h"

namespace kora {

// Mapping file names; both the preparation and the loading use these.
std::string sourceMappingFileName(int32_t device);
std::string destMappingFileName(int32_t device);

// Reads one section of a simple INI file into key text -> value text: header
// lines must match "[section]" exactly, nothing is trimmed, the first of a key
// wins. A file that cannot be opened leaves the map unchanged.
void readMappingSection(const std::string& path, const std::string& section,
                        std::map<std::string, std::string>& out);

// Creates each mapping file that is missing, mapping 1..count to themselves.
// An existing file is not changed.
void prepareIndexMappingFiles(int32_t device, int32_t sourceCount, int32_t destCount,
                              const Locations& locations, DebugSink& debug,
                              ProfileFiles& files = diskFiles());

class indexMapping {
  public:
    indexMapping(int32_t device, const Locations& locations, DebugSink& debug,
                 ProfileFiles& files = diskFiles());
    virtual ~indexMapping() = default;

    // Exact lookups; -1 when the number is not mapped (never the number itself).
    int32_t realSource(int32_t koraSource) const { return lookup(sources_, koraSource); }
    int32_t realDest(int32_t koraDest) const { return lookup(dests_, koraDest); }

    // Reverse lookups: the smallest control-system number mapped to the real
    // number; -1 when none is.
    int32_t koraSource(int32_t realSource) const { return reverse(sources_, realSource); }
    int32_t koraDest(int32_t realDest) const { return reverse(dests_, realDest); }

    const std::map<int32_t, int32_t>& sources() const { return sources_; }
    const std::map<int32_t, int32_t>& dests() const { return dests_; }

  private:
    static int32_t lookup(const std::map<int32_t, int32_t>& map, int32_t key);
    static int32_t reverse(const std::map<int32_t, int32_t>& map, int32_t value);
    static std::map<int32_t, int32_t> loadMap(ProfileFiles& files, const std::string& path);

    std::map<int32_t, int32_t> sources_;
    std::map<int32_t, int32_t> dests_;
};

}  // namespace kora
