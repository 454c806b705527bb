/*
 * Tests the bus frame header: encoding checked byte by byte against its little-endian layout and
 * decoded back field by field; decoding rejecting a bad magic, an unknown kind or a too-large
 * length; and decoding accepting the largest payload and a non-zero reserved byte.
 */
#include "platform/bus_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace kora::bus::wire {
namespace {

TEST(BusFrame, HeaderBytesFollowTheLittleEndianLayout) {
    Header header;
    header.kind = Kind::kReply;
    header.from = 0x11223344;
    header.to = 0x55667788;
    header.msg = 2193;  // 0x891
    header.length = 256;
    header.wParam = 0x0102030405060708ULL;
    header.lParam = -2;
    uint8_t bytes[kHeaderSize];
    encodeHeader(header, bytes);
    // Forty bytes with every multi-byte field least significant first: message 2193 becomes 0x91
    // 0x08, and lParam -2 becomes 0xfe followed by seven 0xff.
    const std::vector<uint8_t> expected = {
        'K',  'D',  'B',  '1',  3,    0,    0,    0,     // magic, kind, zero
        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,  // from, to
        0x91, 0x08, 0,    0,    0x00, 0x01, 0,    0,     // message, length
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // wParam
        0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // lParam
    };
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kHeaderSize), expected);

    Header decoded;
    ASSERT_EQ(decodeHeader(bytes, decoded), HeaderError::kNone);
    EXPECT_EQ(decoded.kind, Kind::kReply);
    EXPECT_EQ(decoded.from, header.from);
    EXPECT_EQ(decoded.to, header.to);
    EXPECT_EQ(decoded.msg, header.msg);
    EXPECT_EQ(decoded.length, header.length);
    EXPECT_EQ(decoded.wParam, header.wParam);
    EXPECT_EQ(decoded.lParam, header.lParam);
}

TEST(BusFrame, DecodeRejectsWhatNoPeerMaySend) {
    struct Case {
        const char* name;
        int offset;
        uint8_t value;
        HeaderError expected;
    };
    // Offsets follow the layout above: byte 3 ends the magic, byte 4 is the kind, and bytes 22 and
    // 23 are the upper half of the length at bytes 20 to 23, so length 1 with byte 22 set to 1
    // reads 0x00010001.
    const Case cases[] = {
        {"bad magic", 3, '2', HeaderError::kBadMagic},
        {"kind 0", 4, 0, HeaderError::kBadKind},
        {"kind 4", 4, 4, HeaderError::kBadKind},
        {"length 65537", 22, 1, HeaderError::kTooLarge},  // 0x00010001
        {"length 2^31", 23, 0x80, HeaderError::kTooLarge},
    };
    for (const Case& c : cases) {
        Header header;
        // Length 1 is valid on its own, so only the altered byte can make decoding fail.
        header.length = 1;
        uint8_t bytes[kHeaderSize];
        encodeHeader(header, bytes);
        bytes[c.offset] = c.value;
        Header decoded;
        EXPECT_EQ(decodeHeader(bytes, decoded), c.expected) << c.name;
    }
}

TEST(BusFrame, LargestPayloadAndReservedBytesAreAccepted) {
    Header header;
    header.kind = Kind::kPost;
    header.length = kMaxPayload;
    uint8_t bytes[kHeaderSize];
    encodeHeader(header, bytes);
    // Byte 5 follows the kind and is set non-zero here; decoding must still succeed.
    bytes[5] = 0x7f;  // reserved, left for later use
    Header decoded;
    EXPECT_EQ(decodeHeader(bytes, decoded), HeaderError::kNone);
    // Shows that kMaxPayload is 65536 and is accepted.
    EXPECT_EQ(decoded.length, 65536u);
    EXPECT_EQ(decoded.kind, Kind::kPost);
}

}  // namespace
}  // namespace kora::bus::wire
