// Peer lists: each usable entry becomes a peer setting, applied additively in one call.
// With pruning on, a list is the whole truth: named peers get exactly the allowed IPs it
// gives them, and the interface's other peers are removed.
#include <algorithm>

#include "internal/client/agent.h"
#include "internal/log/log.h"

namespace wgnode::client {

namespace {

constexpr int64_t MaxKeepaliveSeconds = 65535;  // WireGuard holds it in 16 bits

}  // namespace

Result<void> Agent::updateWireGuardPeers(std::vector<types::Peer> peers) {
    const auto started = std::chrono::steady_clock::now();
    wgctrl::Config config;
    config.peers.reserve(peers.size());
    std::vector<wgctrl::Key> named;  // pruning only: every key the list names validly
    for (types::Peer& entry : peers) {
        // The record goes with this turn of the loop: its strings go back to the allocator,
        // where the settings that follow reuse them.
        const types::Peer peer = std::move(entry);
        auto bytes = hexToBytes(peer.PublicKey);
        if (!bytes) {
            log::printf("Invalid peer public key: {}", bytes.error().text);
            continue;
        }
        auto key = keyFromBytes(*bytes);
        if (!key) {
            log::printf("Failed to create peer key: {}", key.error().text);
            continue;
        }

        wgctrl::PeerConfig setting;
        setting.publicKey = *key;
        if (settings.prunePeers) {
            setting.replaceAllowedIps = true;
            named.push_back(*key);
        }
        setting.allowedIps.reserve(peer.AllowedIPs.size());
        for (const std::string& text : peer.AllowedIPs) {
            auto prefix = netip::parsePrefix(text);
            if (!prefix) {
                log::printf("Invalid allowed IP: {}", prefix.error().text);
                continue;
            }
            setting.allowedIps.push_back(prefix->masked());
        }

        if (!peer.Endpoint.empty()) {
            auto endpoint = netip::resolveUdpEndpoint(peer.Endpoint);
            if (endpoint)
                setting.endpoint = *endpoint;
            else
                log::printf("Invalid endpoint: {}", endpoint.error().text);
        }

        // An interval WireGuard cannot hold is left out like any other faulty field: the
        // peer goes on without it and keeps the interval it had (a new peer has none).
        if (peer.KeepAlive >= 0 && peer.KeepAlive <= MaxKeepaliveSeconds)
            setting.persistentKeepaliveSeconds = static_cast<uint16_t>(peer.KeepAlive);
        else
            log::printf("Invalid keepalive: {} seconds is outside 0 to {}", peer.KeepAlive, MaxKeepaliveSeconds);

        config.peers.push_back(std::move(setting));
    }

    if (auto r = wgClient->configure(interfaceName, config); !r) return wrap("failed to update peers", r.error());
    log::printf("Updated {} peers", config.peers.size());
    Result<void> pruned = settings.prunePeers ? removeUnnamedPeers(std::move(named)) : Result<void>{};
    notePeersApplied(started);
    return pruned;
}

Result<void> Agent::removeUnnamedPeers(std::vector<wgctrl::Key> named) {
    std::sort(named.begin(), named.end());
    // The interface as it is now, not as this process last left it: a peer that someone
    // else added, or that an earlier run of the agent left behind, is pruned as well.
    auto device = wgClient->device(interfaceName);
    if (!device) return wrap("failed to remove peers", device.error());
    wgctrl::Config config;
    for (const wgctrl::Peer& peer : device->peers) {
        if (std::binary_search(named.begin(), named.end(), peer.publicKey)) continue;
        wgctrl::PeerConfig removal;
        removal.publicKey = peer.publicKey;
        removal.remove = true;
        config.peers.push_back(std::move(removal));
    }
    if (config.peers.empty()) return {};
    if (auto r = wgClient->configure(interfaceName, config); !r) return wrap("failed to remove peers", r.error());
    log::printf("Removed {} peers", config.peers.size());
    return {};
}

}  // namespace wgnode::client
