// The page's files (HTML, CSS, JavaScript), compiled into the program from
// web/assets: nothing is fetched from elsewhere.
#pragma once

#include <string_view>

namespace kora::web {

struct WebAsset {
    std::string_view path;  // "/", "/app.js", "/style.css"
    std::string_view contentType;
    std::string_view body;
};

// The asset served at path; nullptr when there is none.
const WebAsset* findAsset(std::string_view path);

}  // namespace kora::web
