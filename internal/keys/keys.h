// The agent's identity as text: key pairs made with libsodium, and the hex form that key
// texts take on the wire, in files and in the control client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::keys {

// Key text: 32 random bytes (unclamped) as the private key, X25519 base point product as the
// public key, both as 64 lowercase hex digits.
struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
Result<KeyPair> generateKeyPair();

// Key text decoding. hexToBytes: even length ("hex string must have even length"), digits
// 0-9 a-f A-F ("invalid hex character: %c"); the empty text gives no bytes.
Result<std::vector<uint8_t>> hexToBytes(std::string_view hexStr);
Result<uint8_t> hexToByte(unsigned char c);
std::string bytesToHex(const uint8_t* data, size_t size);

// A key from decoded bytes; any count but 32 is an error that states the count found.
Result<wgctrl::Key> keyFromBytes(const std::vector<uint8_t>& bytes);

}  // namespace wgnode::keys
