/*
 * Turns arbitrary bytes into a printable form between double quotes. The public function walks the
 * text from the front, one decoded character or one undecodable byte at a time, and either copies
 * the original bytes or writes an escape. A strict decoder tells it how far to advance, and a list
 * of ranges tells it which valid characters must still be escaped.
 */
#include "internal/flag/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace wgnode::flag {
namespace {

// Decodes one UTF-8 sequence at the front of `s`; returns its length and the code point, or
// length 0 when the bytes are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, char32_t& rune) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    // Reads the first byte unchecked, so `s` must not be empty; quote's loop condition ensures
    // that.
    uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((b0 & 0xe0) == 0xc0) {
        len = 2, rune = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, rune = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, rune = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        rune = rune << 6 | (byte(i) & 0x3f);
    }
    // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9 and passes; the overlong C0 80 gives 0, below the
    // two-byte minimum of 0x80, and is refused.
    if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
    return len;
}

// Characters that show nothing or move text around on a terminal.
bool invisible(char32_t r) {
    if (r >= 0x80 && r <= 0xa0) return true;  // C1 controls, no-break space
    switch (r) {
        case 0xad: case 0x61c: case 0x6dd: case 0x70f: case 0x1680: case 0x180e:
        case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
            return true;
        default:
            break;
    }
    // The mask test catches the last two code points of a plane, such as 0xFFFE and 0x1FFFF.
    return (r >= 0x600 && r <= 0x605) || (r >= 0x2000 && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
           (r >= 0x2060 && r <= 0x206f) || (r >= 0xfff9 && r <= 0xfffb) || (r >= 0xe000 && r <= 0xf8ff) ||
           (r >= 0xfdd0 && r <= 0xfdef) || (r & 0xfffe) == 0xfffe || r >= 0xe0000;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        char32_t r = 0;
        size_t n = decodeRune(text, r);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
            // Dropping a single byte lets decoding start again at the next one, so a valid
            // character after a stray byte is kept.
            text.remove_prefix(1);
            continue;
        }
        std::string_view raw = text.substr(0, n);
        text.remove_prefix(n);
        switch (r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (r < 0x20 || r == 0x7f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (invisible(r)) {
            out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                               : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
            out += raw;
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace wgnode::flag
