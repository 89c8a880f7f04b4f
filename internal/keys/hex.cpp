// Key text: two hex digits per byte, high half first.
#include "internal/keys/keys.h"

namespace wgnode::keys {

Result<uint8_t> hexToByte(unsigned char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    // The byte is shown as the character of that code point (Latin-1 for 0x80..0xFF), in
    // UTF-8, so a stray lead byte of a multi-byte character still prints as one character.
    std::string shown;
    if (c < 0x80) {
        shown.push_back(static_cast<char>(c));
    } else {
        shown.push_back(static_cast<char>(0xC0 | (c >> 6)));
        shown.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return fail("invalid hex character: " + shown);
}

Result<std::vector<uint8_t>> hexToBytes(std::string_view hexStr) {
    if (hexStr.size() % 2 != 0) return fail("hex string must have even length");
    std::vector<uint8_t> out(hexStr.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        auto high = hexToByte(static_cast<unsigned char>(hexStr[2 * i]));
        if (!high) return std::unexpected(high.error());
        auto low = hexToByte(static_cast<unsigned char>(hexStr[2 * i + 1]));
        if (!low) return std::unexpected(low.error());
        out[i] = static_cast<uint8_t>(*high << 4 | *low);
    }
    return out;
}

std::string bytesToHex(const uint8_t* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

}  // namespace wgnode::keys
