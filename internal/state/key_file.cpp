// The key file and the machine ID beside it.
#include "internal/state/key_file.h"

#include <sodium.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "internal/keys/keys.h"

namespace wgnode::state {
namespace {

using keys::bytesToHex;
using keys::hexToBytes;

// A machine ID as kept: the text without surrounding white space; none when empty.
std::optional<std::string> machineIDText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The key text in a key file's content: 64 hex digits, then at most one newline. Given back
// in lowercase, the form the agent sends.
Result<std::string> keyFromFile(std::string_view content) {
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    auto bytes = hexToBytes(content);
    if (!bytes || bytes->size() != crypto_scalarmult_curve25519_SCALARBYTES)
        return fail("does not hold a key (want 64 hexadecimal digits and a newline)");
    std::string text = bytesToHex(bytes->data(), bytes->size());
    sodium_memzero(bytes->data(), bytes->size());
    return text;
}

Result<std::string> publicKeyOf(const std::string& privateKey) {
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    auto secret = hexToBytes(privateKey);
    if (!secret || secret->size() != crypto_scalarmult_curve25519_SCALARBYTES) return fail("not a key");
    std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> pub{};
    const int rc = crypto_scalarmult_curve25519_base(pub.data(), secret->data());
    sodium_memzero(secret->data(), secret->size());
    if (rc != 0) return fail("X25519 base point multiplication failed");
    return bytesToHex(pub.data(), pub.size());
}

}  // namespace

Result<KeptKey> loadOrCreateKey(const std::string& dir, const std::string& machineIDPath) {
    if (auto r = prepareStateDir(dir); !r) return std::unexpected(r.error());

    // Hosts without a machine ID (some containers) keep their key without the clone check.
    std::optional<std::string> hostID;
    if (auto read = readFile(machineIDPath, 4096, Trust::Any); read && *read) hostID = machineIDText(**read);

    const std::string keyPath = joinPath(dir, PrivateKeyFile);
    const std::string idPath = joinPath(dir, MachineIDFile);
    auto named = [](const std::string& path, const Error& e) { return fail(path + ": " + e.text, e.code); };

    KeptKey kept;
    auto existing = readFile(keyPath, 4096, Trust::Secret);
    if (!existing) return named(keyPath, existing.error());
    if (*existing) {
        auto key = keyFromFile(**existing);
        sodium_memzero((*existing)->data(), (*existing)->size());
        if (!key) return named(keyPath, key.error());

        auto keptID = readFile(idPath, 4096, Trust::Own);
        if (!keptID) return named(idPath, keptID.error());
        const std::optional<std::string> madeOn = *keptID ? machineIDText(**keptID) : std::nullopt;
        if (hostID && madeOn && *hostID != *madeOn) {
            sodium_memzero(key->data(), key->size());
            kept.warning = fmt::format(
                "the key in {} was made on another machine (its {} is not this host's {}); making a new key, "
                "so that a cloned host never shares another's identity",
                dir, MachineIDFile, machineIDPath);
        } else {
            auto pub = publicKeyOf(*key);
            if (!pub) return named(keyPath, pub.error());
            kept.privateKey = std::move(*key);
            kept.publicKey = std::move(*pub);
            // A key from before the machine was known (or a host that had none) is adopted.
            if (hostID && !madeOn) {
                if (auto w = writeFileAtomically(idPath, *hostID + "\n"); !w) return std::unexpected(w.error());
            }
            return kept;
        }
    }

    auto pair = keys::generateKeyPair();
    if (!pair) return std::unexpected(pair.error());
    // The key before the machine ID: a crash in between leaves the new key without an ID (the
    // next start adopts it) or under the old machine's (the next start replaces it once more),
    // never a cloned key under this machine's ID.
    std::string text = pair->privateKey + "\n";
    auto written = writeFileAtomically(keyPath, text);
    sodium_memzero(text.data(), text.size());
    if (!written) return std::unexpected(written.error());
    if (hostID) {
        if (auto w = writeFileAtomically(idPath, *hostID + "\n"); !w) return std::unexpected(w.error());
    } else {
        ::unlink(idPath.c_str());
    }
    // A map kept for an earlier key can never be used again.
    ::unlink(joinPath(dir, NetworkJournalFile).c_str());
    ::unlink(joinPath(dir, NetworkMapFile).c_str());
    kept.privateKey = std::move(pair->privateKey);
    kept.publicKey = std::move(pair->publicKey);
    kept.created = true;
    return kept;
}

}  // namespace wgnode::state
