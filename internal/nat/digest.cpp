// RFC 1321 MD5, RFC 2104 HMAC and the reflected CRC-32, each in its plainest form.
#include "internal/nat/digest.h"

#include <bit>
#include <cstring>
#include <string>

#include "internal/websocket/sha1.h"

namespace wgnode::nat {
namespace {

// One constant per step, in step order: md5Block indexes this with i directly, so reordering an
// entry changes every digest.
constexpr std::array<uint32_t, 64> kMd5Sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four rotations per round of sixteen steps, reused in turn; step 21 reads entry (21 / 16) * 4 +
// 21 % 4 = 5, a rotation by 9.
constexpr std::array<int, 16> kMd5Shifts = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

void md5Block(std::array<uint32_t, 4>& h, const uint8_t* block) {
    // Assembled byte by byte, low byte first, so neither the host's byte order nor the block's
    // alignment matters: 01 02 03 04 becomes 0x04030201.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // From here on each round visits all sixteen words in another order; step 17 takes
            // word (5 * 17 + 1) % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Computed before the variables move along, because a is overwritten next. The sums rely
        // on uint32_t wrapping modulo 2^32.
        const uint32_t rotated = std::rotl(a + f + kMd5Sines[i] + m[g], kMd5Shifts[(i / 16) * 4 + i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding to the incoming state, not replacing it, chains each block to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

constexpr std::array<uint32_t, 256> crcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Bits leave at the low end, hence the reflected polynomial. For i = 128, seven shifts
        // bring c to 1 and the eighth yields 0xedb88320.
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = crcTable();

}  // namespace

std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    std::array<uint32_t, 4> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const size_t whole = data.size() / 64 * 64;
    for (size_t at = 0; at < whole; at += 64) md5Block(h, data.data() + at);

    // The tail, the 0x80 marker, zeros and the bit length (little-endian): one or two blocks.
    uint8_t tail[128] = {};
    const size_t rest = data.size() - whole;
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (rest) std::memcpy(tail, data.data() + whole, rest);
    tail[rest] = 0x80;
    // The marker and the length need nine bytes: a rest of 55 just fills one block, 56 spills into
    // a second.
    const size_t tailSize = rest < 56 ? 64 : 128;
    // Widened before multiplying, so a 32-bit size_t cannot overflow here.
    const uint64_t bits = uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = uint8_t(bits >> (8 * i));
    for (size_t at = 0; at < tailSize; at += 64) md5Block(h, tail + at);

    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(h[i] >> (8 * k));
    return out;
}

std::array<uint8_t, 16> md5(std::string_view data) {
    return md5(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    constexpr size_t kBlock = 64;
    // Zeroed because a shorter key is padded with zeros. A 64-byte key is used as it is; one of 65
    // bytes is replaced by its 20-byte hash.
    uint8_t block[kBlock] = {};
    if (key.size() > kBlock) {
        auto hashed = websocket::sha1(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        std::memcpy(block, hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    std::string inner(kBlock + data.size(), '\0');
    for (size_t i = 0; i < kBlock; ++i) inner[i] = char(block[i] ^ 0x36);
    if (!data.empty()) std::memcpy(inner.data() + kBlock, data.data(), data.size());
    const auto innerHash = websocket::sha1(inner);

    std::string outer(kBlock + innerHash.size(), '\0');
    for (size_t i = 0; i < kBlock; ++i) outer[i] = char(block[i] ^ 0x5c);
    std::memcpy(outer.data() + kBlock, innerHash.data(), innerHash.size());
    // The key's pad is a secret's copy: it does not outlive the call.
    volatile uint8_t* wipe = block;
    // Done only once both pads are built from block; volatile keeps the compiler from dropping
    // stores nobody reads.
    for (size_t i = 0; i < kBlock; ++i) wipe[i] = 0;
    auto result = websocket::sha1(outer);
    // The first 64 bytes of each string give the key back by one XOR, so they are cleared too,
    // after the last hash has read them.
    std::fill(inner.begin(), inner.begin() + kBlock, '\0');
    std::fill(outer.begin(), outer.begin() + kBlock, '\0');
    return result;
}

uint32_t crc32(std::span<const uint8_t> data) {
    // Starting from all ones makes leading zero bytes count; with the final inversion, empty input
    // gives 0.
    uint32_t c = 0xffffffff;
    for (uint8_t b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffff;
}

}  // namespace wgnode::nat
