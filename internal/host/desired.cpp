/*
 * Holds the peers an interface should have and merges each WireGuard setting into that picture,
 * reporting what it altered. Peers live in an open-addressing hash table: a dense list of entries,
 * plus slots that pair a hash tag with a position in that list. Beside it, owners_ maps each
 * allowed prefix to the one peer whose list holds it, so giving a prefix to one peer takes it from
 * another, as WireGuard itself does. Every path that edits a peer's list must keep owners_ in
 * step. Changes raise revision_ and, while tracking is on, collect keys until takeChanges() hands
 * them over and starts afresh.
 */
#include "internal/host/desired.h"

#include <algorithm>
#include <utility>

namespace wgnode::host {

const char* resourceName(Resource resource) {
    switch (resource) {
        case Resource::Interface: return "interface";
        case Resource::Address: return "address";
        case Resource::Peers: return "peers";
        case Resource::Routes: return "routes";
        case Resource::Masquerade: return "masquerade";
        // Count is not a resource; it shares "unknown" with values outside the enum.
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

// Gives the slot that holds the key, or the empty slot where its probe run ends, which is where an
// insert belongs. The table must have slots, since the mask wraps at size 0, and at least one must
// be empty, or a search for an absent key would never end.
size_t PeerTable::slotOf(const wgctrl::Key& key) const {
    const uint64_t h = hashOf(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if (slot == 0) return i;
        // The tag rules out most other keys without touching entries_; equal tags can still
        // collide, so the full key decides.
        if (tagOf(slot) == tagOf(h) && entries_[positionOf(slot)].first == key) return i;
    }
}

const DesiredPeer* PeerTable::find(const wgctrl::Key& key) const {
    if (entries_.empty()) return nullptr;
    const uint64_t slot = slots_[slotOf(key)];
    return slot == 0 ? nullptr : &entries_[positionOf(slot)].second;
}

DesiredPeer* PeerTable::find(const wgctrl::Key& key) {
    return const_cast<DesiredPeer*>(std::as_const(*this).find(key));
}

// The pointer is good only until the next insert or erase, as either may move entries.
std::pair<DesiredPeer*, bool> PeerTable::tryEmplace(const wgctrl::Key& key) {
    // Grows before probing, so at most half the slots are ever filled here: 16 slots take 8
    // entries, and the ninth makes it 32. This also gives an empty table its first slots.
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const size_t i = slotOf(key);
    if (slots_[i] != 0) return {&entries_[positionOf(slots_[i])].second, false};
    entries_.emplace_back(key, DesiredPeer{});
    slots_[i] = slotFor(hashOf(key), entries_.size() - 1);
    return {&entries_.back().second, true};
}

bool PeerTable::erase(const wgctrl::Key& key) {
    if (entries_.empty()) return false;
    const uint64_t slot = slots_[slotOf(key)];
    if (slot == 0) return false;
    eraseAt(positionOf(slot));
    return true;
}

void PeerTable::eraseAt(size_t position) {
    const size_t mask = slots_.size() - 1;
    // The last entry moves into the gap; its slot follows it.
    const size_t last = entries_.size() - 1;
    // Both slots must be looked up before any entry moves, because slotOf() compares keys through
    // entries_.
    size_t hole = slotOf(entries_[position].first);
    if (position != last) {
        uint64_t& moved = slots_[slotOf(entries_[last].first)];
        // The old slot stands in for the hash, which works because the tag is all that is needed
        // from it.
        moved = slotFor(moved, position);
        entries_[position] = std::move(entries_[last]);
    }
    entries_.pop_back();
    // Linear probing without tombstones: every later slot of the run that could have sat in
    // the hole moves back into it.
    slots_[hole] = 0;
    for (size_t i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
        // An entry moved to a slot before its home would be unreachable. With 16 slots, hole 14
        // and i 1, a home of 15 stays put, while a home of 14 moves into the hole.
        const size_t home = size_t(hashOf(entries_[positionOf(slots_[i])].first)) & mask;
        // Moves back when its home is not in (hole, i], counting around the end.
        const bool between = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (between) continue;
        slots_[hole] = slots_[i];
        slots_[i] = 0;
        hole = i;
    }
}

void PeerTable::grow() {
    // Doubling from 16 keeps the size a power of two, which the masks rely on.
    std::vector<uint64_t> slots(std::max<size_t>(16, slots_.size() * 2), 0);
    const size_t mask = slots.size() - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
        const uint64_t h = hashOf(entries_[e].first);
        size_t i = size_t(h) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = slotFor(h, e);
    }
    slots_ = std::move(slots);
}

void PeerTable::clear() {
    entries_.clear();
    slots_.clear();
}

const DesiredPeer* DesiredPeers::find(const wgctrl::Key& key) const { return peers_.find(key); }

// Edits only the holder's list; the caller then rewrites the prefix's entry in owners_.
void DesiredPeers::release(const netip::Prefix& prefix, const wgctrl::Key& holder) {
    DesiredPeer* peer = peers_.find(holder);
    if (!peer) return;
    auto& ips = peer->allowedIps;
    ips.erase(std::remove(ips.begin(), ips.end(), prefix), ips.end());
    noteChanged(holder);
}

// Marks a known peer as changed though its settings stay the same; an unknown key is ignored.
void DesiredPeers::touch(const wgctrl::Key& key) {
    if (!find(key)) return;
    ++revision_;
    noteChanged(key);
}

void DesiredPeers::noteChanged(const wgctrl::Key& key) {
    if (!tracking_ || allChanged_) return;
    changed_.insert(key);
    // Past this size single keys are dropped for one "everything" mark. With 1000 peers, 266 keys
    // are kept and the 267th tips it over.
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
        // A removed peer's key is noted as well, although find() no longer gives it.
        noteChanged(setting.publicKey);
    }
    return change;
}

namespace {

// The same set of prefixes, whatever the order, duplicates in `given` aside.
bool sameSet(const std::vector<netip::Prefix>& held, const std::vector<netip::Prefix>& given) {
    for (const auto& prefix : given)
        if (std::find(held.begin(), held.end(), prefix) == held.end()) return false;
    // Both directions are needed: given {A, A} against held {A, B} passes the first loop and fails
    // here on B.
    for (const auto& prefix : held)
        if (std::find(given.begin(), given.end(), prefix) == given.end()) return false;
    return true;
}

}  // namespace

DesiredPeers::Change DesiredPeers::applySetting(const wgctrl::PeerConfig& setting) {
    if (setting.remove) {
        const DesiredPeer* gone = peers_.find(setting.publicKey);
        if (!gone) return {};
        // The prefixes go first, as `gone` points into the table that the erase changes.
        for (const auto& prefix : gone->allowedIps) owners_.erase(prefix);
        peers_.erase(setting.publicKey);
        return {.changed = true};
    }
    auto [found, added] = peers_.tryEmplace(setting.publicKey);
    // This reference stays valid to the end, since nothing below inserts into or erases from
    // peers_.
    DesiredPeer& peer = *found;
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
        // With its own prefixes disowned, any owner met below is a different peer.
        for (const auto& prefix : before) owners_.erase(prefix);
        for (const auto& prefix : setting.allowedIps) {
            if (std::find(peer.allowedIps.begin(), peer.allowedIps.end(), prefix) != peer.allowedIps.end()) continue;
            auto [owner, fresh] = owners_.try_emplace(prefix, setting.publicKey);
            if (!fresh) {
                // Must come before the reassignment, while owner->second still names the former
                // holder.
                release(prefix, owner->second);
                owner->second = setting.publicKey;
            }
            peer.allowedIps.push_back(prefix);
        }
        // Sorted copies are compared, so a long list that only arrives in another order is no
        // change.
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
                // Reached when the peer already holds more than eight prefixes and the scan above
                // was skipped.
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

// `named` must be sorted, as the binary search depends on it; the same holds for retain().
std::vector<wgctrl::Key> DesiredPeers::missingFrom(const std::vector<wgctrl::Key>& named) const {
    std::vector<wgctrl::Key> out;
    for (const auto& [key, peer] : peers_)
        if (!std::binary_search(named.begin(), named.end(), key)) out.push_back(key);
    return out;
}

void DesiredPeers::retain(const std::vector<wgctrl::Key>& named) {
    peers_.eraseIf([&](const wgctrl::Key& key, const DesiredPeer& peer) {
        if (std::binary_search(named.begin(), named.end(), key)) return false;
        // Frees the prefixes of a dropped peer, so that a later setting does not find an owner
        // that is gone.
        for (const auto& prefix : peer.allowedIps) owners_.erase(prefix);
        noteChanged(key);
        ++revision_;
        return true;
    });
}

void DesiredPeers::clear() {
    // Clearing an empty set is no change, so the revision stays.
    if (!peers_.empty()) ++revision_;
    if (tracking_ && !peers_.empty()) {
        allChanged_ = true;
        changed_.clear();
    }
    peers_.clear();
    owners_.clear();
}

}  // namespace wgnode::host
