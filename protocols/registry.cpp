// The one list of the protocols the driver speaks (protocol_list.h), and the
// lookups over such a list.
#include <algorithm>

#include "common/ascii.h"
#include "protocols/protocol.h"

namespace kora {

// A protocol with keys of its own names its reader; one without, none.
#define KORA_OPTIONS_DECLARED_ownKeys(name) \
    void read##name##Options(ProfileSection&, ProtocolOptions&);
#define KORA_OPTIONS_DECLARED_noKeys(name)
#define KORA_OPTIONS_READER_ownKeys(name) &read##name##Options
#define KORA_OPTIONS_READER_noKeys(name) nullptr

#define KORA_PROTOCOL(id, name, traits, keys, ...) \
    std::unique_ptr<ProtocolModule> make##name();  \
    KORA_OPTIONS_DECLARED_##keys(name)
#include "protocols/protocol_list.h"
#undef KORA_PROTOCOL

const ProtocolList& builtinProtocols() {
#define KORA_PROTOCOL(id, name, traits, keys, ...) \
    ProtocolInfo{k##name, {__VA_ARGS__}, traits, &make##name, KORA_OPTIONS_READER_##keys(name)},
    static const ProtocolList list = {
#include "protocols/protocol_list.h"
    };
#undef KORA_PROTOCOL
    return list;
}

uint8_t protocolIdOfText(std::string_view text, const ProtocolList& list) {
    const std::string upperText = asciiUpper(text);
    uint8_t id = 0;
    for (const ProtocolInfo& info : list)
        for (const std::string& word : info.words)
            if (upperText.find(word) != std::string::npos) id = info.id;
    return id;
}

ProtocolTraits protocolTraits(uint8_t id, const ProtocolList& list) {
    auto it = std::find_if(list.begin(), list.end(), [id](auto& info) { return info.id == id; });
    return it == list.end() ? ProtocolTraits{} : it->traits;
}

std::vector<int> ProtocolContext::slotsUsing(uint8_t id) const {
    std::vector<int> out;
    for (int s = 1; s <= kPortSlots; ++s) {
        const PortSlot& ps = device().slots[static_cast<size_t>(s)];
        if (ps.inUse && ps.protocolId == id) out.push_back(s);
    }
    return out;
}

}  // namespace kora
