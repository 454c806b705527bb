/*
 * Turns 8-bit text into valid UTF-8. Each well-formed UTF-8 sequence is copied whole, and every
 * other byte is taken as Latin-1 and written as its two-byte form, so n input bytes give between n
 * and 2n output bytes.
 */
#include "common/utf8_text.h"

namespace kora {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none.
size_t wellFormedLength(std::string_view text, size_t i) {
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    // The range of the second byte, narrowed by the lead byte to refuse overlong forms (E0, F0),
    // surrogates (ED) and code points past U+10FFFF (F4). C0, C1 and F5 to FF never lead a
    // sequence.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string utf8Text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : wellFormedLength(text, i);
        // For example, a lone 0xE9 followed by ASCII fails the check and becomes 0xC3 0xA9.
        if (length == 0) {  // a Latin-1 byte: two bytes of UTF-8
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace kora
