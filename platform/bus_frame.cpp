#include "platform/bus_frame.h"

namespace kora::bus::wire {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'D', 'B', '1'};

void putLe(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLe(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

void encodeHeader(const Header& header, uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = kMagic[i];
    out[4] = static_cast<uint8_t>(header.kind);
    out[5] = out[6] = out[7] = 0;
    putLe(out + 8, header.from, 4);
    putLe(out + 12, header.to, 4);
    putLe(out + 16, header.msg, 4);
    putLe(out + 20, header.length, 4);
    putLe(out + 24, header.wParam, 8);
    putLe(out + 32, static_cast<uint64_t>(header.lParam), 8);
}

HeaderError decodeHeader(const uint8_t* in, Header& header) {
    for (int i = 0; i < 4; ++i)
        if (in[i] != kMagic[i]) return HeaderError::kBadMagic;
    if (in[4] < 1 || in[4] > 3) return HeaderError::kBadKind;
    header.kind = static_cast<Kind>(in[4]);
    header.from = static_cast<uint32_t>(getLe(in + 8, 4));
    header.to = static_cast<uint32_t>(getLe(in + 12, 4));
    header.msg = static_cast<uint32_t>(getLe(in + 16, 4));
    header.length = static_cast<uint32_t>(getLe(in + 20, 4));
    header.wParam = getLe(in + 24, 8);
    header.lParam = static_cast<int64_t>(getLe(in + 32, 8));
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
    return "unknown error";
}

}  // namespace kora::bus::wire
