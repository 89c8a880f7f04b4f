// Key text decoding and key building on arbitrary text. What must hold:
// - hexToBytes accepts exactly the even-length texts of hex digits (either case), and the
//   bytes it gives print back (bytesToHex) as the text in lower case;
// - otherwise its error is "hex string must have even length" for an odd length, else
//   "invalid hex character: <c>" naming the first byte that is not a digit;
// - keyFromBytes builds a key from exactly 32 bytes, holding them unchanged, and for any
//   other count says "wrong key length: got <n> bytes, want 32".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/check.h"
#include "internal/client/agent.h"

using namespace wgnode::client;

namespace {

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = hexToBytes(text);

    size_t firstBad = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isHex(static_cast<unsigned char>(text[i]))) {
            firstBad = i;
            break;
        }
    }
    if (text.size() % 2 != 0) {
        check(!bytes && bytes.error().text == "hex string must have even length");
        return 0;
    }
    if (firstBad != text.size()) {
        check(!bytes);
        auto shown = hexToByte(static_cast<unsigned char>(text[firstBad]));
        check(!shown && bytes.error().text == shown.error().text);
        check(bytes.error().text.starts_with("invalid hex character: "));
        // The character shown is the byte as one code point, in UTF-8.
        const std::string_view c = std::string_view(bytes.error().text).substr(23);
        const auto b = static_cast<unsigned char>(text[firstBad]);
        check(b < 0x80 ? c == std::string(1, char(b)) : c.size() == 2 && ((uint8_t(c[0]) & 0x1f) << 6 | (uint8_t(c[1]) & 0x3f)) == b);
        return 0;
    }
    check(bytes.has_value() && bytes->size() == text.size() / 2);
    std::string expected(text);
    for (char& ch : expected) ch = lower(ch);
    check(bytesToHex(bytes->data(), bytes->size()) == expected);

    auto key = keyFromBytes(*bytes);
    if (bytes->size() == 32) {
        check(key.has_value() && std::equal(key->begin(), key->end(), bytes->begin()));
    } else {
        check(!key && key.error().text == fmt::format("wrong key length: got {} bytes, want 32", bytes->size()));
    }
    return 0;
}
