#include "web/web_assets.h"

#include <cstddef>

namespace kora::web {

// In the source made from web/assets at build time.
extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

const WebAsset* findAsset(std::string_view path) {
    if (path == "/index.html") path = "/";
    for (size_t i = 0; i < kWebAssetCount; ++i)
        if (kWebAssets[i].path == path) return &kWebAssets[i];
    return nullptr;
}

}  // namespace kora::web
