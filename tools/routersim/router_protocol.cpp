/*
 * Builds a constant table of ProtocolInfo, one row per line of the protocol list, and finds a
 * protocol by exact name with a linear scan; the first match wins and an unknown name gives
 * nullptr.
 */
#include "tools/routersim/router_protocol.h"

#include <array>

namespace routersim {

namespace {

// One row per line of protocol_list.h.
#define ROUTERSIM_PROTOCOL(name, dests, sources, levels, factory) \
    ProtocolInfo{name, dests, sources, levels, &factory},
constexpr std::array kProtocols{
#include "tools/routersim/protocol_list.h"
};
#undef ROUTERSIM_PROTOCOL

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
