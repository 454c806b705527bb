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
// The keys word picks the reader: ownKeys takes the address of readNameOptions, and noKeys gives
// nullptr, so a ProtocolInfo's reader is null exactly for noKeys lines.
#define KORA_OPTIONS_READER_ownKeys(name) &read##name##Options
#define KORA_OPTIONS_READER_noKeys(name) nullptr

// First pass over the list: declares each factory and, for ownKeys lines, each reader, so that the
// second pass can take their addresses.
#define KORA_PROTOCOL(id, name, traits, keys, ...) \
    std::unique_ptr<ProtocolModule> make##name();  \
    KORA_OPTIONS_DECLARED_##keys(name)
#include "protocols/protocol_list.h"
#undef KORA_PROTOCOL

const ProtocolList& builtinProtocols() {
// Second pass: each line becomes one ProtocolInfo built from its id constant, its words, traits,
// factory and reader, in the header's order, inside a list built on the first call.
#define KORA_PROTOCOL(id, name, traits, keys, ...) \
    ProtocolInfo{k##name, {__VA_ARGS__}, traits, &make##name, KORA_OPTIONS_READER_##keys(name)},
    static const ProtocolList list = {
#include "protocols/protocol_list.h"
    };
#undef KORA_PROTOCOL
    return list;
}

// Every word of every protocol is searched for inside the upper-cased text, and the last match in
// list order wins, with 0 when none match; for example "ntpeq" contains both "NTP" (id 1) and
// "NTPEQ" (id 6) and gives 6.
uint8_t protocolIdOfText(std::string_view text, const ProtocolList& list) {
    const std::string upperText = asciiUpper(text);
    uint8_t id = 0;
    for (const ProtocolInfo& info : list)
        for (const std::string& word : info.words)
            if (upperText.find(word) != std::string::npos) id = info.id;
    return id;
}

namespace {

// The slot's whole range, when an option leaves the poll no room.
BeyondWire optionBeyondWire(const PortSlot& slot, const WireReach& reach,
                            const ProtocolOptions& options) {
    BeyondWire out{slot.minDest, slot.maxDest, ""};
    if (reach.optionKey != nullptr) {
        // An absent key reads as optionLow and so passes the range check.
        const int32_t value = options.number(reach.optionKey, reach.optionLow);
        if (value < reach.optionLow || value > reach.optionHigh) {
            out.why = format("%s %d is outside %d..%d", reach.optionKey, value, reach.optionLow,
                             reach.optionHigh);
            return out;
        }
    }
    // The default "x" makes an absent key count as set; only a key that is present but empty
    // fails.
    if (reach.neededText != nullptr && options.text(reach.neededText, "x").empty()) {
        out.why = format("%s is empty", reach.neededText);
        return out;
    }
    // No option blocks the poll, so the caller goes on to the span and highest limits.
    return {};
}

}  // namespace

ProtocolTraits protocolTraits(uint8_t id, const ProtocolList& list) {
    auto it = std::find_if(list.begin(), list.end(), [id](auto& info) { return info.id == id; });
    return it == list.end() ? ProtocolTraits{} : it->traits;
}

BeyondWire destinationsBeyondWire(const PortSlot& slot, const WireReach& reach,
                                  const ProtocolOptions& options) {
    // A slot with no usable range has nothing beyond the wire.
    if (slot.minDest <= 0 || slot.maxDest < slot.minDest) return {};
    if (BeyondWire whole = optionBeyondWire(slot, reach, options); !whole.none()) return whole;
    int32_t last = slot.maxDest;
    std::string why;
    // The 64-bit sum keeps MinDest + span from overflowing; with MinDest 100, MaxDest 300 and span
    // 128, last becomes 227 and 228..300 are beyond.
    if (reach.span > 0 && int64_t{slot.minDest} + reach.span - 1 < last) {
        last = slot.minDest + reach.span - 1;
        why = format("the wire counts %d destinations from MinDest %d", reach.span, slot.minDest);
    }
    // highest is an absolute destination number and is checked after span, so the smaller limit
    // wins and its reason replaces the span's.
    if (reach.highest > 0 && reach.highest < last) {
        last = reach.highest;
        why = format("the wire names destinations up to %d", reach.highest);
    }
    if (last >= slot.maxDest) return {};
    // max keeps first at or above MinDest when highest lies below the slot: highest 9 with MinDest
    // 20 reports the whole slot from 20.
    return {std::max(last + 1, slot.minDest), slot.maxDest, why};
}

// Gives empty text when every destination can be polled; otherwise n is shown as Com_n and word in
// parentheses.
std::string beyondWireText(int n, std::string_view word, const PortSlot& slot,
                           const WireReach& reach, const ProtocolOptions& options) {
    const BeyondWire beyond = destinationsBeyondWire(slot, reach, options);
    if (beyond.none()) return "";
    const std::string which = beyond.first == beyond.last
                                  ? format("destination %d", beyond.first)
                                  : format("destinations %d to %d", beyond.first, beyond.last);
    return format("Com_%d (%.*s) cannot poll %s: %s; their tallies stay unknown", n,
                  static_cast<int>(word.size()), word.data(), which.c_str(), beyond.why.c_str());
}

std::vector<int> ProtocolContext::slotsUsing(uint8_t id) const {
    std::vector<int> out;
    // Slots count from 1 to kPortSlots, so index 0 of device().slots is never looked at.
    for (int s = 1; s <= kPortSlots; ++s) {
        const PortSlot& ps = device().slots[static_cast<size_t>(s)];
        if (ps.inUse && ps.protocolId == id) out.push_back(s);
    }
    return out;
}

}  // namespace kora
