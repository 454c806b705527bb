// The desktop bus frame: a 40-byte little-endian header and up to 64 KiB of payload.
//
//   0  4  magic "KDB1"          20 4  payload length n (<= 65536)
//   4  1  kind (1 send, 2 post, 3 reply)   24 8  wParam (unsigned)
//   5  3  zero                  32 8  lParam (signed); in a reply: the result
//   8  4  from window           40 n  payload
//  12  4  to window
//  16  4  message number
//
// Pure encoding and decoding, no I/O: shared by the bus and by anything that
// speaks the bus from outside (tests, tools).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kora::bus::wire {

inline constexpr std::size_t kHeaderSize = 40;
inline constexpr uint32_t kMaxPayload = 65536;

enum class Kind : uint8_t { kSend = 1, kPost = 2, kReply = 3 };

struct Header {
    Kind kind = Kind::kSend;
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t msg = 0;
    uint32_t length = 0;  // payload bytes that follow the header
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

enum class HeaderError { kNone, kBadMagic, kBadKind, kTooLarge };

// Writes the 40 header bytes to out.
void encodeHeader(const Header& header, uint8_t* out);

// Reads 40 header bytes. The reserved bytes 5..7 are not checked, so that a
// later revision may use them.
HeaderError decodeHeader(const uint8_t* in, Header& header);

const char* describe(HeaderError error);

}  // namespace kora::bus::wire
