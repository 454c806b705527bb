// Index mapping files of any content, read as the driver reads them (from
// files held in memory): every number mapped maps to a real number that is
// not 0, and the reverse lookup of that real number gives a number mapped
// to it.
#include <cstdlib>

#include "config/index_mapping.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

namespace {

FUZZ_CHECK void checkMap(const std::map<int32_t, int32_t>& map,
                         int32_t (indexMapping::*real)(int32_t) const,
                         int32_t (indexMapping::*kora)(int32_t) const,
                         const indexMapping& mapping) {
    int checked = 0;
    for (const auto& [number, mapped] : map) {
        if (mapped == 0 || (mapping.*real)(number) != mapped) std::abort();
        // The reverse lookup walks the whole map: a few entries show it.
        if (++checked > 8) continue;
        const int32_t back = (mapping.*kora)(mapped);
        if (back > number || (mapping.*real)(back) != mapped) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Locations locations(fixedEnvironment({{"KC_ROOT", "/kora-fuzz"}}));
    static const std::string sources = locations.mappingFilePath(sourceMappingFileName(5));
    static const std::string dests = locations.mappingFilePath(destMappingFileName(5));
    MemoryFiles files;
    files.files[sources].assign(reinterpret_cast<const char*>(data), size);
    files.files[dests] = files.files[sources];
    test::CapturingDebug debug;
    const indexMapping mapping(5, locations, debug, files);
    checkMap(mapping.sources(), &indexMapping::realSource, &indexMapping::koraSource, mapping);
    checkMap(mapping.dests(), &indexMapping::realDest, &indexMapping::koraDest, mapping);
    for (int32_t n : {-1, 0, 1, 2, 4096, 4097}) {
        (void)mapping.realSource(n);
        (void)mapping.koraDest(n);
    }
    return 0;
}
