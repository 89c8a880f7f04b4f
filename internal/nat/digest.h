// The digests TURN's long-term credential needs: MD5 for the key (MD5(user:realm:password)),
// HMAC-SHA1 for MESSAGE-INTEGRITY and CRC-32 for FINGERPRINT. Our own, small and one-pass,
// because the only other provider on the host is libcrypto, which the agent maps only for a
// wss:// or turns:// dial (some 1.7 MB resident for good); a relay over UDP or TCP should not
// cost that. None of them runs on the packet path: only on control messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace wgnode::nat {

std::array<uint8_t, 16> md5(std::span<const uint8_t> data);
std::array<uint8_t, 16> md5(std::string_view data);

// RFC 2104 over the SHA-1 of internal/websocket.
std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);

// The CRC-32 of ISO 3309 / ITU-T V.42 (zlib's crc32).
uint32_t crc32(std::span<const uint8_t> data);

}  // namespace wgnode::nat
