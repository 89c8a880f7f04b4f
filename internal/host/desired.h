// What the agent wants the host to hold: one plain value that the handlers change and the
// reconcilers compare with the host. The host's real state is always read, never assumed
// from here; this is only the goal.
#pragma once

#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string>
#include <vector>

#include "internal/netip/netip.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::host {

struct DesiredPeer {
    std::vector<netip::Prefix> allowedIps;  // masked, each held by this peer alone
    std::optional<uint16_t> keepalive;      // none: the controller never gave a usable one
    // The controller's last endpoint for the peer. A hint, never enforced: WireGuard moves a
    // peer's endpoint when the peer roams, and that is right.
    std::optional<netip::Endpoint> endpoint;
};

// Peers by public key, in one array, found through an open-addressed index of their
// positions. A big mesh's list looks up every peer: in a table of separately allocated
// nodes each lookup was three cache misses (bucket, node before, node), here it is two (the
// index's slot, the entry), and iterating is a walk along one array. Erasing moves the last
// entry into the gap, so entries are in no particular order.
class PeerTable {
public:
    using Entry = std::pair<wgctrl::Key, DesiredPeer>;

    // Public keys are uniformly random: their first bytes are already a good hash.
    struct KeyHash {
        size_t operator()(const wgctrl::Key& key) const {
            uint64_t h;
            std::memcpy(&h, key.data(), sizeof h);
            return size_t(h);
        }
    };

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    // Valid until the next tryEmplace, erase or clear.
    DesiredPeer* find(const wgctrl::Key& key);
    const DesiredPeer* find(const wgctrl::Key& key) const;
    // The peer with `key`, made empty when there was none (then `true`).
    std::pair<DesiredPeer*, bool> tryEmplace(const wgctrl::Key& key);
    // False when there was no such peer.
    bool erase(const wgctrl::Key& key);
    // Erases every peer for which `drop(key, peer)` holds, calling it once per peer.
    template <typename Drop>
    void eraseIf(Drop drop) {
        for (size_t i = 0; i < entries_.size();) {
            if (drop(entries_[i].first, entries_[i].second)) eraseAt(i);
            else ++i;
        }
    }
    void clear();

private:
    // A slot holds the entry's position + 1 in its low half (0: empty) and the upper half of
    // the key's hash in its high half, so that most other keys are passed over without
    // reading their entries.
    static uint64_t hashOf(const wgctrl::Key& key) { return KeyHash{}(key); }
    static uint64_t tagOf(uint64_t hashOrSlot) { return hashOrSlot & ~uint64_t(0xffffffff); }
    static size_t positionOf(uint64_t slot) { return size_t(slot & 0xffffffff) - 1; }
    static uint64_t slotFor(uint64_t hash, size_t position) { return tagOf(hash) | uint64_t(position + 1); }
    size_t slotOf(const wgctrl::Key& key) const;  // the key's slot, or the empty one it would take
    void eraseAt(size_t position);
    void grow();

    std::vector<Entry> entries_;
    std::vector<uint64_t> slots_;  // a power of two, at most half full
};

// The peers as WireGuard holds them after the settings applied so far: an allowed IP
// belongs to one peer at a time, so giving it to another moves it, as the device does.
class DesiredPeers {
public:
    struct Change {
        bool added = false;            // a peer not held before
        bool changed = false;          // the device would change (added counts)
        bool endpointChanged = false;  // the controller's endpoint for it is another one
    };
    // Applies one setting the way the device applies it. The device would change for a new
    // peer, allowed IPs it does not hold (or, replacing, a different set), another keepalive,
    // or another endpoint hint.
    Change apply(const wgctrl::PeerConfig& setting);
    // The keys held that `named` (sorted) does not hold.
    std::vector<wgctrl::Key> missingFrom(const std::vector<wgctrl::Key>& named) const;
    size_t size() const { return peers_.size(); }
    // Keeps only the peers whose keys are in `named` (sorted).
    void retain(const std::vector<wgctrl::Key>& named);
    // What the device holds for the peer is the same but a copy of the peers would not be (a
    // relayed peer's endpoint from its list, which the kept map holds): nothing for a peer
    // not held.
    void touch(const wgctrl::Key& key);
    void clear();

    using KeyHash = PeerTable::KeyHash;
    using Map = PeerTable;
    // In no particular order: a caller that shows or writes them sorts.
    const Map& peers() const { return peers_; }
    const DesiredPeer* find(const wgctrl::Key& key) const;
    // Goes up whenever the peers change, so that a copy of them (the kept map) is made only
    // when there is something new in it.
    uint64_t revision() const { return revision_; }

    // Which peers changed (added, changed, removed) since the last takeChanges(), kept once
    // trackChanges() was called: the kept map writes only those. Past a quarter of the peers
    // only `all` is kept, since a map written whole is then the cheaper write.
    struct Changes {
        bool all = false;
        std::vector<wgctrl::Key> keys;  // when not `all`; in no particular order
    };
    void trackChanges() { tracking_ = true; }
    Changes takeChanges();

    struct PrefixLess {
        bool operator()(const netip::Prefix& a, const netip::Prefix& b) const;
    };

private:
    struct PrefixHash {
        size_t operator()(const netip::Prefix& p) const;
    };
    Change applySetting(const wgctrl::PeerConfig& setting);
    void release(const netip::Prefix& prefix, const wgctrl::Key& holder);
    void noteChanged(const wgctrl::Key& key);

    // Hashed, not ordered: a list of 10,000 unchanged peers is 10,000 lookups, and a tree
    // walk of that depth was most of what an unchanged list cost.
    PeerTable peers_;
    std::unordered_map<netip::Prefix, wgctrl::Key, PrefixHash> owners_;
    uint64_t revision_ = 0;

    bool tracking_ = false;
    bool allChanged_ = false;
    std::unordered_set<wgctrl::Key, KeyHash> changed_;
};

// The setting that removes the peer with `key`.
inline wgctrl::PeerConfig removalOf(const wgctrl::Key& key) {
    wgctrl::PeerConfig removal;
    removal.publicKey = key;
    removal.remove = true;
    return removal;
}

// Host resources that are repaired on their own, in the order a repair runs them.
enum class Resource { Interface, Address, Peers, Routes, Masquerade, Count };
inline constexpr size_t ResourceCount = static_cast<size_t>(Resource::Count);
const char* resourceName(Resource resource);

struct DesiredState {
    // Set once a registration reply asked for the interface: before it nothing is wanted.
    bool interfaceWanted = false;
    wgctrl::Key privateKey{};
    std::optional<uint16_t> listenPort;
    std::optional<uint16_t> mtu;  // WGNODE_MTU: set with the key, and put back with it
    netip::Addr address;  // the overlay address (its /24); invalid when the reply's did not parse
    std::string network;  // the overlay network as the registration reply gave it

    // Held only when something needs the whole set later (self-heal): a big mesh's list is
    // otherwise never kept.
    bool keepPeers = false;
    DesiredPeers peers;
    // Pruning: a whole list was applied, so `peers` is all the interface should hold.
    bool peersExclusive = false;

    // The prefixes routed through the interface, in network form, after the filters (own
    // subnets, defaults, invalid texts); none before the first list.
    std::optional<std::vector<std::string>> routes;

};

}  // namespace wgnode::host
