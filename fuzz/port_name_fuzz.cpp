// [Ports] names of any content, read as the serial library reads them: a
// name it takes is a device path or a TCP endpoint with a port in range that
// reads back the same when written again, and the name as a debug line shows
// it carries no control character.
#include <cstdlib>
#include <string>

#include "serial/port_name.h"

using namespace kora::serial;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (const auto target = parsePortName(name, &why)) {
        if (target->kind() == "tcp" && (target->port == 0 || target->host.empty())) std::abort();
        if (target->kind() == "terminal" && (target->path.empty() || target->path.front() != '/'))
            std::abort();
        // The name as the library writes it reads back to the same place.
        const auto again = parsePortName(target->name());
        if (!again || again->transport != target->transport || again->path != target->path ||
            again->host != target->host || again->port != target->port)
            std::abort();
    } else if (why.empty()) {
        std::abort();  // a refused name always says why
    }
    for (const char c : printablePortName(name))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    return 0;
}
