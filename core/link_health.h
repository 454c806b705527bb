// Whether the driver's peers answer: NEXUS, the external driver and the
// external client. Kept with the device state; the peer watch changes it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/hwnd.h"

namespace kora {

enum class NexusLinkState : uint8_t {
    kAnswering,
    kNotAnswering,  // a send to it timed out; its window is still there
    kLost,          // its window is gone; the driver looks for NEXUS again
};

// A peer window whose send timed out: nothing synchronous goes to it until it
// answers a probe or sends the driver something.
struct SilentPeer {
    Hwnd window = 0;
    uint64_t nextProbeMs = 0;
    uint32_t delayMs = 0;
    uint64_t probe = 0;  // the probe waiting for its reply; 0 for none
    uint64_t probeSentMs = 0;
};

struct LinkHealth {
    NexusLinkState nexus = NexusLinkState::kAnswering;
    Hwnd lostNexus = 0;  // the window that went away, skipped while NEXUS is lost
    uint64_t nextSearchMs = 0;
    uint32_t searchDelayMs = 0;
    Hwnd depotTried = 0;  // the last window the handle file named that was tried
    uint64_t nextLivenessCheckMs = 0;
    std::vector<SilentPeer> silent;
    std::vector<Hwnd> refreshDue;  // answer again: every destination goes to them
    // Commands NEXUS passed to the external client that it did not take
    // because it did not answer, in the outage going on.
    uint32_t skippedClientCommands = 0;
};

}  // namespace kora
