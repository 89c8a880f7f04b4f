// UTF-8 decoding with the controller's conventions: a sequence that is not valid UTF-8
// (stray continuation byte, overlong form, encoded surrogate, beyond U+10FFFF, cut short)
// counts as one bad byte, so each such byte stands for one U+FFFD and decoding resumes at
// the next byte. Internal to internal/types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wgnode::types::utf8 {

inline constexpr char32_t replacementChar = 0xFFFD;

struct Rune {
    char32_t value;
    std::size_t size;  // bytes consumed; 1 for a bad byte
};

// Decodes the rune at p[0] (n >= 1 bytes available). Bad input gives {U+FFFD, 1}.
inline Rune decode(const unsigned char* p, std::size_t n) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1};
    constexpr Rune bad{replacementChar, 1};
    // Lead byte: the length and the range allowed for the second byte, which is what rules
    // out overlong forms, surrogates and values past U+10FFFF.
    std::size_t size;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return bad;
    }
    if (n < size) {
        // Cut short, but still only one bad byte: the rest are judged on their own.
        return bad;
    }
    if (p[1] < lo || p[1] > hi) return bad;
    for (std::size_t i = 2; i < size; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return bad;
    }
    switch (size) {
        case 2: return {char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
        case 3: return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
        default:
            return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                        (p[3] & 0x3F),
                    4};
    }
}

inline void append(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(char(r));
    } else if (r < 0x800) {
        const char b[2] = {char(0xC0 | (r >> 6)), char(0x80 | (r & 0x3F))};
        out.append(b, 2);
    } else if (r < 0x10000) {
        const char b[3] = {char(0xE0 | (r >> 12)), char(0x80 | ((r >> 6) & 0x3F)), char(0x80 | (r & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {char(0xF0 | (r >> 18)), char(0x80 | ((r >> 12) & 0x3F)), char(0x80 | ((r >> 6) & 0x3F)),
                           char(0x80 | (r & 0x3F))};
        out.append(b, 4);
    }
}

}  // namespace wgnode::types::utf8
