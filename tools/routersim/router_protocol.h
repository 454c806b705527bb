// The router's side of a wire protocol: bytes from the driver go in, the
// router's answers come out, and what the router saw is told to an observer.
// Each protocol lives in its own file and has one line in protocol_list.h.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "tools/routersim/crosspoints.h"

namespace routersim {

using Bytes = std::vector<std::uint8_t>;

// Level letter passed with events of protocols that have no levels.
inline constexpr char kNoLevel = '\0';

// What the router noticed on its line, in its own terms (1-based numbers).
class RouterEvents {
  public:
    virtual ~RouterEvents() = default;
    virtual void routed(int dest, int source, char level) = 0;
    virtual void polled(int dest, char level) = 0;
    virtual void rejected(std::string_view why, std::span<const std::uint8_t> frame) = 0;
};

class RouterProtocol {
  public:
    virtual ~RouterProtocol() = default;

    // Bytes from the driver in (any split), the router's answers out.
    virtual Bytes receive(std::span<const std::uint8_t> bytes) = 0;

    // What the router sends by itself after a crosspoint of `dest` changed
    // through another panel; `level` is 0-based, -1 for every level. Empty
    // when this router only shows such changes on the next poll.
    virtual Bytes changeReport(int dest, int level) = 0;

    // Changes made elsewhere are announced as replies to a poll would be,
    // where the protocol has a form of its own for them (TVHRCP: ".A"
    // instead of ".U").
    virtual void pushAsReplies() {}

    // One unsolicited tally message with the current state of `dest`.
    virtual Bytes tallyMessage(int dest) = 0;

    // A frame that looks like this protocol but that a receiver must reject.
    virtual Bytes malformedFrame(std::mt19937& rng) = 0;
};

struct ProtocolInfo {
    std::string_view name;
    int maxDests;
    int maxSources;
    int maxLevels;
    std::unique_ptr<RouterProtocol> (*make)(CrosspointTable& table, RouterEvents& events);
};

std::span<const ProtocolInfo> protocols();
const ProtocolInfo* findProtocol(std::string_view name);

// Constructors of the protocol files.
#define ROUTERSIM_PROTOCOL(name, dests, sources, levels, factory) \
    std::unique_ptr<RouterProtocol> factory(CrosspointTable& table, RouterEvents& events);
#include "tools/routersim/protocol_list.h"
#undef ROUTERSIM_PROTOCOL

}  // namespace routersim
