/*
 * Converts between wire::Header and its 40-byte form, with fixed offsets and little-endian fields
 * whatever the host's byte order. decodeHeader() checks magic, kind and payload length, the only
 * validation a received header gets before the bus acts on it.
 */
#include "platform/bus_frame.h"

#include <bit>
#include <cstring>

namespace kora::bus::wire {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'D', 'B', '1'};

// Little-endian fields; on a little-endian machine a plain copy.
template <typename T>
void putLe(uint8_t* out, T value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, sizeof value);
    } else {
        for (std::size_t i = 0; i < sizeof value; ++i)
            out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
T getLe(const uint8_t* in) {
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, in, sizeof value);
    } else {
        uint64_t bits = 0;
        for (std::size_t i = 0; i < sizeof value; ++i)
            bits |= static_cast<uint64_t>(in[i]) << (8 * i);
        value = static_cast<T>(bits);
    }
    return value;
}

}  // namespace

void encodeHeader(const Header& header, uint8_t* out) {
    std::memcpy(out, kMagic, sizeof kMagic);
    out[4] = static_cast<uint8_t>(header.kind);
    // The reserved bytes are always sent as zero, though decoding ignores them.
    out[5] = out[6] = out[7] = 0;
    putLe(out + 8, header.from);
    putLe(out + 12, header.to);
    putLe(out + 16, header.msg);
    putLe(out + 20, header.length);
    putLe(out + 24, header.wParam);
    // lParam goes out as its two's-complement bit pattern, and decodeHeader() casts it back, so -1
    // round-trips through 0xffffffffffffffff.
    putLe(out + 32, static_cast<uint64_t>(header.lParam));
}

HeaderError decodeHeader(const uint8_t* in, Header& header) {
    // A bad magic returns before header is touched.
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return HeaderError::kBadMagic;
    if (in[4] < 1 || in[4] > 3) return HeaderError::kBadKind;
    header.kind = static_cast<Kind>(in[4]);
    header.from = getLe<uint32_t>(in + 8);
    header.to = getLe<uint32_t>(in + 12);
    header.msg = getLe<uint32_t>(in + 16);
    header.length = getLe<uint32_t>(in + 20);
    header.wParam = getLe<uint64_t>(in + 24);
    header.lParam = static_cast<int64_t>(getLe<uint64_t>(in + 32));
    // The length is checked last, so on kTooLarge header already holds every field.
    if (header.length > kMaxPayload) return HeaderError::kTooLarge;
    return HeaderError::kNone;
}

const char* describe(HeaderError error) {
    switch (error) {
        case HeaderError::kNone:
            return "no error";
        case HeaderError::kBadMagic:
            return "bad magic";
        case HeaderError::kBadKind:
            return "bad kind";
        case HeaderError::kTooLarge:
            return "payload too large";
    }
    // Reached only for a value outside the enum.
    return "unknown error";
}

}  // namespace kora::bus::wire
