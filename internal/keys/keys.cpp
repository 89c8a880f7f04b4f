// The agent's key pair, made once per process.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "internal/keys/keys.h"

namespace wgnode::keys {

Result<KeyPair> generateKeyPair() {
    if (sodium_init() < 0) return fail("libsodium could not be initialised");

    // X25519 clamps the scalar itself, so the random bytes are the private key unchanged.
    std::array<uint8_t, crypto_scalarmult_curve25519_SCALARBYTES> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> pub{};
    if (crypto_scalarmult_curve25519_base(pub.data(), secret.data()) != 0) {
        sodium_memzero(secret.data(), secret.size());
        return fail("X25519 base point multiplication failed");
    }
    KeyPair pair{bytesToHex(secret.data(), secret.size()), bytesToHex(pub.data(), pub.size())};
    sodium_memzero(secret.data(), secret.size());
    return pair;
}

Result<wgctrl::Key> keyFromBytes(const std::vector<uint8_t>& bytes) {
    wgctrl::Key key{};
    if (bytes.size() != key.size())
        return fail(fmt::format("wrong key length: got {} bytes, want {}", bytes.size(), key.size()));
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

}  // namespace wgnode::keys
