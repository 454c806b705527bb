#include "tools/routersim/router_protocol.h"

#include <array>

namespace routersim {

namespace {

// One row per protocol; the numbering limits are those of the wire format.
// TVHRCP names levels 'A'..'Z'; PROBEL carries 10-bit offsets and no level.
constexpr std::array kProtocols{
    ProtocolInfo{"tvhrcp", 4096, 4096, 26, &makeTvhrcp},
    ProtocolInfo{"probel", 1024, 1024, 1, &makeProbel},
};

}  // namespace

std::span<const ProtocolInfo> protocols() {
    return kProtocols;
}

const ProtocolInfo* findProtocol(std::string_view name) {
    for (const ProtocolInfo& info : kProtocols) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

}  // namespace routersim
