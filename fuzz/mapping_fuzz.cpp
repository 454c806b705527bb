// Index mapping files of any content, read as the driver reads them.
#include <filesystem>

#include "config/index_mapping.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fuzz::scratchPath("mapping");
    Locations locations(fixedEnvironment({{"KC_ROOT", root}}));
    const std::string sources = locations.mappingFilePath(sourceMappingFileName(5));
    const std::string dests = locations.mappingFilePath(destMappingFileName(5));
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(sources).parent_path(), ignored);
    fuzz::writeFile(sources, data, size);
    fuzz::writeFile(dests, data, size);
    test::CapturingDebug debug;
    indexMapping mapping(5, locations, debug);
    for (int32_t n : {-1, 0, 1, 2, 4096, 4097}) {
        (void)mapping.realSource(n);
        (void)mapping.koraDest(n);
    }
    return 0;
}
