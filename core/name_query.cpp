/*
 * Asks NEXUS for the name of one of the device's sources or destinations. Three little-endian
 * 16-bit values go into a zeroed 256-byte buffer, the reply is written back into the same buffer,
 * and the buffer is returned as printable text.
 */
#include "core/name_query.h"

#include "common/message_numbers.h"

namespace kora {

namespace {

constexpr uint32_t kNameBufferSize = 256;

void putLe16(char* at, int value) {
    // Truncated to 16 bits. For example, 300 becomes the bytes 0x2C, 0x01.
    const auto v = static_cast<uint16_t>(value);
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>(v >> 8);
}

std::string printable(const char* text, size_t size) {
    std::string out;
    // Stops at the first NUL or at size. Bytes below 0x20 are dropped; bytes from 0x80 up are
    // kept.
    for (size_t i = 0; i < size && text[i] != 0; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x20) out += text[i];
    return out;
}

}  // namespace

std::string queryNexusName(Driver& d, NameKind kind, int number) {
    char buffer[kNameBufferSize] = {};
    putLe16(buffer, d.state.deviceNumber);
    putLe16(buffer + 2, static_cast<int>(kind));
    putLe16(buffer + 4, number);
    d.env.link.sendText(d.state.nexus, kMsgNameQuery, 0, buffer, 1, kNameBufferSize);
    // A query that timed out or found no NEXUS left the buffer as it was.
    if (d.env.link.lastSendOutcome() != SendOutcome::kAnswered) return std::string();
    return printable(buffer, kNameBufferSize);
}

}  // namespace kora
