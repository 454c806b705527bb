// Checksums that more than one router protocol uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kora {

// The low 8 bits of the sum of the bytes.
inline uint8_t sum8(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// The two's complement of the 8-bit sum: the bytes and it add up to 0 mod 256.
inline uint8_t negatedSum8(const uint8_t* bytes, size_t count) {
    return static_cast<uint8_t>(256 - sum8(bytes, count));
}

}  // namespace kora
