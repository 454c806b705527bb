// [Web] Listen values and handle files of any content: an address taken is
// written back as text that reads as the same address, and a window handle
// read is written as the text that reads as it.
#include <cstdlib>
#include <string>

#include "platform/bus_files.h"
#include "web/web_settings.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto address = web::parseListen(text, 5)) {
        const auto again = web::parseListen(web::listenText(*address), 5);
        if (!again || again->host != address->host || again->port != address->port) std::abort();
    }
    if (const auto window = bus::parseHwnd(text)) {
        if (bus::parseHwnd(bus::formatHwnd(*window)) != window) std::abort();
    }
    return 0;
}
