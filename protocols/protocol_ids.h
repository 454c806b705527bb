// The protocol ids a port slot's Protocol key selects (0: none), one per line
// of protocol_list.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kora {

enum ProtocolId : uint8_t {
    kNoProtocol = 0,
#define KORA_PROTOCOL(id, name, ...) k##name = id,
#include "protocols/protocol_list.h"
#undef KORA_PROTOCOL
};

// One past the largest listed id: a table indexed by protocol id has this
// many entries.
inline constexpr size_t kProtocolIdLimit = [] {
    constexpr std::array ids{
#define KORA_PROTOCOL(id, ...) id,
#include "protocols/protocol_list.h"
#undef KORA_PROTOCOL
    };
    return static_cast<size_t>(*std::max_element(ids.begin(), ids.end())) + 1;
}();

}  // namespace kora
