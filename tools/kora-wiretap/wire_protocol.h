// One router protocol read from the wire, written from its formats alone:
// it shares nothing with the driver's modules, so that a fault of one shows
// against the other. Each protocol lives in its own file and has one line in
// protocol_list.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tools/kora-wiretap/message.h"

namespace wiretap {

// The profile's settings that change what the bytes mean.
struct Settings {
    int minDest = 1;                   // MinDest of the port slot: wire offset 0
    int levels = 1;                    // TVHRCP_Levels
    std::string quartzLevels = "VAB";  // QuartzLevels
    int address = -1;                  // AdrienneAddress / SonyAddress; -1: the default
    bool networkAudio = false;         // NetworkRouterType AUDIO (else VIDEO)
    int networkLevel = 0;              // NetworkRouterLvl
    int leitchLevel = 1;               // LeitchLevel
};

// Where the next message ends in the bytes that wait to be read.
struct Cut {
    enum class Kind {
        kFrame,     // a message of `length` bytes
        kNoise,     // `length` bytes that belong to no message
        kCutShort,  // `length` bytes of a message that another one broke into
        kSkip,      // `length` bytes of a line end, not shown
        kMore,      // the message goes on in bytes not yet seen
    };
    Kind kind;
    std::size_t length = 0;
};

using ByteSpan = std::span<const std::uint8_t>;

class WireProtocol {
  public:
    virtual ~WireProtocol() = default;

    // Finds the next message at the front of `pending` (never empty).
    virtual Cut cut(Direction direction, ByteSpan pending) = 0;

    // Fills kind, fields, checksum and note of a message from its bytes.
    // Also called with the front of a message that never ended, so it must
    // read any bytes at all.
    virtual void decode(Direction direction, ByteSpan frame, Message& message) = 0;
};

struct ProtocolInfo {
    std::string_view word;  // the profile word
    std::unique_ptr<WireProtocol> (*make)(const Settings& settings);
};

// The sixteen protocols; a word is found whatever its case (NTP is TVHRCP).
std::span<const ProtocolInfo> protocols();
const ProtocolInfo* findProtocol(std::string_view word);

#define WIRETAP_PROTOCOL(word, factory) \
    std::unique_ptr<WireProtocol> factory(const Settings& settings);
#include "tools/kora-wiretap/protocol_list.h"
#undef WIRETAP_PROTOCOL

}  // namespace wiretap
