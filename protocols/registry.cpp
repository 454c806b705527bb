// The one list of the protocols the driver speaks (protocol_list.h), and the
// lookups over such a list.
#include <algorithm>
#include <cctype>

#include "protocols/protocol.h"

namespace kora {

// A protocol whose module is not built yet: no module at all.
std::unique_ptr<ProtocolModule> noModule() {
    return nullptr;
}

#define KORA_PROTOCOL(id, factory, ...) std::unique_ptr<ProtocolModule> factory();
#include "protocols/protocol_list.h"
#undef KORA_PROTOCOL

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

const ProtocolList& builtinProtocols() {
#define KORA_PROTOCOL(id, factory, ...) ProtocolInfo{id, {__VA_ARGS__}, &factory},
    static const ProtocolList list = {
#include "protocols/protocol_list.h"
    };
#undef KORA_PROTOCOL
    return list;
}

uint8_t protocolIdOfText(std::string_view text, const ProtocolList& list) {
    const std::string upperText = upper(text);
    uint8_t id = 0;
    for (const ProtocolInfo& info : list)
        for (const std::string& word : info.words)
            if (upperText.find(word) != std::string::npos) id = info.id;
    return id;
}

ProtocolTraits protocolTraits(uint8_t id, const ProtocolList& list) {
    auto it = std::find_if(list.begin(), list.end(), [id](auto& info) { return info.id == id; });
    if (it == list.end() || !it->make) return {};
    const std::unique_ptr<ProtocolModule> module = it->make();
    return module ? module->traits() : ProtocolTraits{};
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
