// The protocol ids a port slot's Protocol key selects (0: none).
#pragma once

#include <cstdint>

namespace kora {

enum ProtocolId : uint8_t {
    kNoProtocol = 0,
    kTvhrcp = 1,
    kProbel = 2,
    kSimple = 3,
    kCox = 4,
    kVistek = 5,
    kNtpeq = 6,
    kSimosRouter = 7,
    kSimosGpi = 8,
    kBtsAscii = 9,
    kQuartz = 10,
    kBtsEsSwitch = 11,
    kNetwork = 12,
    kLeitch = 13,
    kAdrienne = 14,
    kPesa = 15,
    kSony = 16,
};

}  // namespace kora
