/*
 * Builds the table of known protocols from protocol_list.h and finds an entry by its word, with
 * case ignored and NTP taken as TVHRCP.
 */
#include "tools/kora-wiretap/wire_protocol.h"

#include <array>
#include <cctype>

namespace wiretap {

namespace {

// Each list entry becomes a ProtocolInfo of word and factory; the macro is undefined right after
// the table.
#define WIRETAP_PROTOCOL(word, factory) ProtocolInfo{word, &factory},
constexpr std::array kProtocols{
#include "tools/kora-wiretap/protocol_list.h"
};
#undef WIRETAP_PROTOCOL

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::span<const ProtocolInfo> protocols() {
    return kProtocols;
}

const ProtocolInfo* findProtocol(std::string_view word) {
    // For example "ntp" matches here and is then looked up as TVHRCP.
    if (sameWord(word, "NTP")) word = "TVHRCP";  // the profile's other word for it
    for (const ProtocolInfo& info : kProtocols) {
        if (sameWord(info.word, word)) return &info;
    }
    return nullptr;
}

}  // namespace wiretap
