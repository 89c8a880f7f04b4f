#include "internal/client/desired.h"

#include <algorithm>

namespace wgnode::client {

const char* resourceName(Resource resource) {
    switch (resource) {
        case Resource::Interface: return "interface";
        case Resource::Address: return "address";
        case Resource::Peers: return "peers";
        case Resource::Routes: return "routes";
        case Resource::Masquerade: return "masquerade";
        case Resource::Count: break;
    }
    return "unknown";
}

bool DesiredPeers::PrefixLess::operator()(const netip::Prefix& a, const netip::Prefix& b) const {
    if (a.addr.family != b.addr.family) return a.addr.family < b.addr.family;
    if (a.addr.bytes != b.addr.bytes) return a.addr.bytes < b.addr.bytes;
    return a.bits < b.bits;
}

size_t DesiredPeers::PrefixHash::operator()(const netip::Prefix& p) const {
    // FNV-1a over what tells prefixes apart; the bytes past the prefix are zero (masked).
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    mix(uint8_t(p.addr.family));
    mix(uint8_t(p.bits));
    const size_t n = p.addr.is4() ? 4 : p.addr.bytes.size();
    for (size_t i = 0; i < n; ++i) mix(p.addr.bytes[i]);
    return size_t(h);
}

const DesiredPeer* DesiredPeers::find(const wgctrl::Key& key) const {
    auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

void DesiredPeers::release(const netip::Prefix& prefix, const wgctrl::Key& holder) {
    auto it = peers_.find(holder);
    if (it == peers_.end()) return;
    auto& ips = it->second.allowedIps;
    ips.erase(std::remove(ips.begin(), ips.end(), prefix), ips.end());
    noteChanged(holder);
}

void DesiredPeers::noteChanged(const wgctrl::Key& key) {
    if (!tracking_ || allChanged_) return;
    changed_.insert(key);
    if (changed_.size() > peers_.size() / 4 + 16) {
        allChanged_ = true;
        changed_.clear();
    }
}

DesiredPeers::Changes DesiredPeers::takeChanges() {
    Changes out{.all = allChanged_, .keys = {}};
    if (!allChanged_) out.keys.assign(changed_.begin(), changed_.end());
    allChanged_ = false;
    changed_.clear();
    return out;
}

DesiredPeers::Change DesiredPeers::apply(const wgctrl::PeerConfig& setting) {
    Change change = applySetting(setting);
    if (change.changed) {
        ++revision_;
        noteChanged(setting.publicKey);
    }
    return change;
}

namespace {

// The same set of prefixes, whatever the order, duplicates in `given` aside.
bool sameSet(const std::vector<netip::Prefix>& held, const std::vector<netip::Prefix>& given) {
    for (const auto& prefix : given)
        if (std::find(held.begin(), held.end(), prefix) == held.end()) return false;
    for (const auto& prefix : held)
        if (std::find(given.begin(), given.end(), prefix) == given.end()) return false;
    return true;
}

}  // namespace

DesiredPeers::Change DesiredPeers::applySetting(const wgctrl::PeerConfig& setting) {
    if (setting.remove) {
        auto it = peers_.find(setting.publicKey);
        if (it == peers_.end()) return {};
        for (const auto& prefix : it->second.allowedIps) owners_.erase(prefix);
        peers_.erase(it);
        return {.changed = true};
    }
    auto [it, added] = peers_.try_emplace(setting.publicKey);
    DesiredPeer& peer = it->second;
    bool changed = added;
    bool endpointChanged = false;

    // A peer's allowed IPs are the prefixes it owns, so the same set again changes no owner.
    // Peers hold one or two prefixes: the quadratic compare is the cheap one.
    if (setting.replaceAllowedIps && !added && setting.allowedIps.size() <= 8 &&
        sameSet(peer.allowedIps, setting.allowedIps)) {
        // nothing moves
    } else if (setting.replaceAllowedIps) {
        std::vector<netip::Prefix> before = std::move(peer.allowedIps);
        peer.allowedIps.clear();
        for (const auto& prefix : before) owners_.erase(prefix);
        for (const auto& prefix : setting.allowedIps) {
            if (std::find(peer.allowedIps.begin(), peer.allowedIps.end(), prefix) != peer.allowedIps.end()) continue;
            auto [owner, fresh] = owners_.try_emplace(prefix, setting.publicKey);
            if (!fresh) {
                release(prefix, owner->second);
                owner->second = setting.publicKey;
            }
            peer.allowedIps.push_back(prefix);
        }
        if (!changed) {
            auto sorted = [](std::vector<netip::Prefix> v) {
                std::sort(v.begin(), v.end(), PrefixLess{});
                return v;
            };
            changed = sorted(before) != sorted(peer.allowedIps);
        }
    } else {
        for (const auto& prefix : setting.allowedIps) {
            // Held already, so owned by this peer: no lookup in the owners (for the few
            // prefixes a peer usually has; a router's long list goes by the owners).
            if (peer.allowedIps.size() <= 8 &&
                std::find(peer.allowedIps.begin(), peer.allowedIps.end(), prefix) != peer.allowedIps.end())
                continue;
            auto [owner, fresh] = owners_.try_emplace(prefix, setting.publicKey);
            if (!fresh) {
                if (owner->second == setting.publicKey) continue;
                release(prefix, owner->second);
                owner->second = setting.publicKey;
            }
            peer.allowedIps.push_back(prefix);
            changed = true;
        }
    }

    if (setting.persistentKeepaliveSeconds && peer.keepalive != setting.persistentKeepaliveSeconds) {
        peer.keepalive = setting.persistentKeepaliveSeconds;
        changed = true;
    }
    if (setting.endpoint && peer.endpoint != setting.endpoint) {
        peer.endpoint = setting.endpoint;
        changed = endpointChanged = true;
    }
    return {.added = added, .changed = changed, .endpointChanged = endpointChanged};
}

std::vector<wgctrl::Key> DesiredPeers::missingFrom(const std::vector<wgctrl::Key>& named) const {
    std::vector<wgctrl::Key> out;
    for (const auto& [key, peer] : peers_)
        if (!std::binary_search(named.begin(), named.end(), key)) out.push_back(key);
    return out;
}

void DesiredPeers::retain(const std::vector<wgctrl::Key>& named) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (std::binary_search(named.begin(), named.end(), it->first)) {
            ++it;
            continue;
        }
        for (const auto& prefix : it->second.allowedIps) owners_.erase(prefix);
        noteChanged(it->first);
        it = peers_.erase(it);
        ++revision_;
    }
}

void DesiredPeers::clear() {
    if (!peers_.empty()) ++revision_;
    if (tracking_ && !peers_.empty()) {
        allChanged_ = true;
        changed_.clear();
    }
    peers_.clear();
    owners_.clear();
}

}  // namespace wgnode::client
