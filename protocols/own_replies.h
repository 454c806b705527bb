// Shared by the protocols that read their router's answers themselves,
// right after each command, instead of being notified of them.
#pragma once

#include "protocols/protocol.h"

namespace kora {

// Discards the bytes waiting on the slot's line: an answer that came too late
// for its command, or noise, must not be taken for the next command's answer.
// Bounded, so that a router that never stops sending cannot hold the driver.
inline void discardWaiting(ProtocolContext& ctx, int slot) {
    constexpr int kMostDiscarded = 4096;
    for (int i = 0; i < kMostDiscarded && ctx.readByte(slot, 0) >= 0; ++i) {
    }
}

}  // namespace kora
