// Peer lists: each usable entry becomes a peer setting, applied additively in one call.
// With pruning on, a list is the whole truth: named peers get exactly the allowed IPs it
// gives them, and the interface's other peers are removed. A "peers" message is read,
// turned into settings and written to the device as one stream, so a big list is never
// held whole, neither as records nor as settings.
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>

#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/types/json.h"

namespace wgnode::client {

namespace {

constexpr int64_t MaxKeepaliveSeconds = 65535;  // WireGuard holds it in 16 bits

// The device as a read before `removals` had it, less the removed peers, for the readers.
// `removals` are in the read's order, as the loops that pick them make them.
void publishWithout(status::DeviceSnapshotHolder& snapshots, wgctrl::Device device,
                    const std::vector<wgctrl::PeerConfig>& removals) {
    size_t next = 0;
    std::erase_if(device.peers, [&](const wgctrl::Peer& peer) {
        if (next == removals.size() || removals[next].publicKey != peer.publicKey) return false;
        ++next;
        return true;
    });
    snapshots.publish(std::move(device));
}

// Hex digit values; 0xff for a byte that is none.
constexpr auto kHexValues = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[size_t(c)] = uint8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[size_t(c)] = uint8_t(c - 'A' + 10);
    return t;
}();

// 64 hex digits straight into the key; anything else is for hexToBytes and keyFromBytes,
// which word the fault.
bool decodeKey(std::string_view text, wgctrl::Key& key) {
    if (text.size() != 2 * key.size()) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t bad = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        const uint8_t hi = kHexValues[s[2 * i]], lo = kHexValues[s[2 * i + 1]];
        bad |= hi | lo;
        key[i] = uint8_t(hi << 4 | lo);
    }
    return (bad & 0xf0) == 0;
}

// The dotted IPv4 form netip::parseAddr accepts (four fields 0..255, no leading zeros),
// read from the front of `s`; the rest of `s` is left in it.
bool takeIPv4(std::string_view& s, netip::Addr& addr) {
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (i == s.size() || s[i] != '.') return false;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') value = value * 10 + unsigned(s[i++] - '0');
        const size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
        addr.bytes[size_t(field)] = uint8_t(value);
    }
    addr.family = netip::Addr::Family::V4;
    s.remove_prefix(i);
    return true;
}

// 1 to `maxDigits` decimal digits, the whole of `s`, at most `max`.
bool decimal(std::string_view s, size_t maxDigits, unsigned max, unsigned& value) {
    if (s.empty() || s.size() > maxDigits) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value <= max;
}

// "a.b.c.d/n" (n of one or two digits) in its network form; other texts, IPv6 and faults
// go to netip::parsePrefix.
bool fastPrefix(std::string_view s, netip::Prefix& prefix) {
    netip::Addr addr;
    unsigned bits;
    if (!takeIPv4(s, addr) || s.empty() || s[0] != '/' || !decimal(s.substr(1), 2, 32, bits)) return false;
    const uint32_t value = uint32_t(addr.bytes[0]) << 24 | uint32_t(addr.bytes[1]) << 16 |
                           uint32_t(addr.bytes[2]) << 8 | addr.bytes[3];
    const uint32_t net = bits == 0 ? 0 : value & (~uint32_t(0) << (32 - bits));
    for (int i = 0; i < 4; ++i) addr.bytes[size_t(i)] = uint8_t(net >> (24 - 8 * i));
    prefix.addr = addr;
    prefix.bits = int(bits);
    return true;
}

// "a.b.c.d:port" with a decimal port; names, IPv6 and faults go to the resolver's path.
bool fastEndpoint(std::string_view s, netip::Endpoint& endpoint) {
    netip::Addr addr;
    unsigned port;
    if (!takeIPv4(s, addr) || s.empty() || s[0] != ':' || !decimal(s.substr(1), 5, 65535, port)) return false;
    endpoint.addr = addr;
    endpoint.port = uint16_t(port);
    return true;
}

// The setting for one entry, or false when the entry is left out; faulty fields are logged
// as they are met.
bool toSetting(const types::Peer& peer, wgctrl::PeerConfig& setting, bool& byName) {
    setting.replaceAllowedIps = false;
    setting.endpoint.reset();
    setting.persistentKeepaliveSeconds.reset();
    setting.allowedIps.clear();
    if (!decodeKey(peer.PublicKey, setting.publicKey)) {
        auto bytes = hexToBytes(peer.PublicKey);
        if (!bytes) {
            log::printf("Invalid peer public key: {}", bytes.error().text);
            return false;
        }
        auto key = keyFromBytes(*bytes);
        if (!key) {
            log::printf("Failed to create peer key: {}", key.error().text);
            return false;
        }
        setting.publicKey = *key;
    }

    for (const std::string& text : peer.AllowedIPs) {
        netip::Prefix& prefix = setting.allowedIps.emplace_back();
        if (fastPrefix(text, prefix)) continue;
        auto parsed = netip::parsePrefix(text);
        if (!parsed) {
            setting.allowedIps.pop_back();
            log::printf("Invalid allowed IP: {}", parsed.error().text);
            continue;
        }
        prefix = parsed->masked();
    }

    if (!peer.Endpoint.empty()) {
        netip::Endpoint endpoint;
        if (fastEndpoint(peer.Endpoint, endpoint)) {
            setting.endpoint = endpoint;
        } else if (auto resolved = netip::resolveUdpEndpoint(peer.Endpoint)) {
            setting.endpoint = *resolved;
            if (peer.Endpoint.front() != '[') byName = true;
        } else {
            log::printf("Invalid endpoint: {}", resolved.error().text);
        }
    }

    // An interval WireGuard cannot hold is left out like any other faulty field: the
    // peer goes on without it and keeps the interval it had (a new peer has none).
    if (peer.KeepAlive >= 0 && peer.KeepAlive <= MaxKeepaliveSeconds)
        setting.persistentKeepaliveSeconds = static_cast<uint16_t>(peer.KeepAlive);
    else
        log::printf("Invalid keepalive: {} seconds is outside 0 to {}", peer.KeepAlive, MaxKeepaliveSeconds);
    return true;
}

// Entries turned into settings as the control client takes them. One setting is reused
// for every entry, so its list of allowed IPs keeps its memory. With pruning, a key's
// allowed IPs are replaced at its first entry and added to at any later one: the list is
// the whole truth, so a key named twice keeps the union of its entries.
class Settings final : public wgctrl::PeerSource {
public:
    // `desired`: where the settings are also kept, when the agent keeps the whole set. With
    // `onlyChanges`, a setting that would change nothing on the device is not handed out.
    // `relay`, while the agent relays: gives relayed peers their loopback endpoint, which is
    // what the device and the desired state hold for them.
    Settings(std::function<const types::Peer*()> entries, bool prune, DesiredPeers* desired, bool onlyChanges,
             RelayLink* relay = nullptr)
        : entries_(std::move(entries)), prune_(prune), desired_(desired), onlyChanges_(onlyChanges && desired),
          relay_(relay) {}

    const wgctrl::PeerConfig* next() override {
        if (primed_) {
            primed_ = false;
            return first_;
        }
        while (const types::Peer* peer = entries_()) {
            if (!toSetting(*peer, setting_, byName_)) continue;
            // The device and the desired state hold a relayed peer's loopback socket, which a new
            // endpoint from its list leaves as it is; the kept map holds the list's.
            bool givenChanged = false;
            if (relay_ && setting_.endpoint) {
                if (auto loopback = relay_->wireguardEndpoint(setting_.publicKey, *setting_.endpoint, &givenChanged))
                    setting_.endpoint = *loopback;
                else
                    givenChanged = false;
            }
            if (prune_ && seen_.insert(setting_.publicKey).second) {
                setting_.replaceAllowedIps = true;
                named_.push_back(setting_.publicKey);
            }
            ++count_;
            if (desired_) {
                const auto change = desired_->apply(setting_);
                if (givenChanged && !change.changed) desired_->touch(setting_.publicKey);
                if (onlyChanges_) {
                    if (!change.changed) continue;
                    // The controller's endpoint is a hint: set when it is new, never set back
                    // over one that WireGuard moved because the peer roamed.
                    if (!change.added && !change.endpointChanged) setting_.endpoint.reset();
                }
            }
            ++written_;
            return &setting_;
        }
        return nullptr;
    }

    // Reads ahead to the first setting to hand out: false when there is none.
    bool prime() {
        first_ = next();
        primed_ = true;
        return first_ != nullptr;
    }

    // The entries the client did not take (it failed) are still read, so that every fault
    // of the list is logged whatever the device did.
    void finish() {
        while (next()) {
        }
    }

    size_t count() const { return count_; }
    size_t written() const { return written_; }
    // Whether an endpoint was given as a DNS name (and looked up).
    bool byName() const { return byName_; }
    bool prune() const { return prune_; }
    bool onlyChanges() const { return onlyChanges_; }
    // Pruning only: every key the list names validly, once, sorted.
    std::vector<wgctrl::Key> takeNamed() {
        std::sort(named_.begin(), named_.end());
        return std::move(named_);
    }

private:
    std::function<const types::Peer*()> entries_;
    const bool prune_;
    DesiredPeers* desired_;
    const bool onlyChanges_;
    RelayLink* relay_;
    wgctrl::PeerConfig setting_;
    const wgctrl::PeerConfig* first_ = nullptr;
    bool primed_ = false;
    std::vector<wgctrl::Key> named_;
    std::unordered_set<wgctrl::Key, DesiredPeers::KeyHash> seen_;  // the keys of named_
    size_t count_ = 0;
    size_t written_ = 0;
    bool byName_ = false;
};

// `cutShort` tells, once the list has been read, why it ended before its end (empty when it
// did not). The peers of such a list that were written stay, as valid entries; but the list
// is not the whole truth, so nothing is pruned and the update is a failure.
Result<void> apply(Agent& agent, Settings& settings, const std::function<std::string()>& cutShort) {
    const auto started = std::chrono::steady_clock::now();
    // Comparing with what the agent wants, not with the device: an unchanged list makes no
    // call at all. What drifted on the device is self-heal's to find.
    const bool call = !settings.onlyChanges() || settings.prime();
    auto r = call ? agent.wgClient->configureFrom(agent.interfaceName, wgctrl::Config{}, settings) : Result<void>{};
    // The readers' snapshot no longer holds; pruning below may read the device and publish it.
    if (call) agent.deviceSnapshot->outdate();
    settings.finish();
    // The relayed peers the list named get their permissions, whatever the device did.
    if (agent.relay) agent.relay->listApplied();
    if (settings.onlyChanges()) agent.metrics->peersWritten(settings.written());
    std::vector<wgctrl::Key> named = settings.prune() ? settings.takeNamed() : std::vector<wgctrl::Key>{};
    // A peer that the latest list names is wanted, even when the list broke off after it or
    // the write failed: its hold-down ends here, before any of the returns below.
    agent.keepNamedPeers(named);
    if (!r) return wrap("failed to update peers", r.error());
    if (std::string why = cutShort(); !why.empty()) return wrap("failed to update peers", Error{std::move(why)});
    log::printf("Updated {} peers", settings.count());
    if (!settings.prune()) {
        agent.notePeersApplied(started, settings.onlyChanges() ? std::optional(agent.desired.peers.size()) : std::nullopt);
        return {};
    }
    if (settings.onlyChanges()) {
        auto leftOut = agent.desired.peers.missingFrom(named);
        agent.desired.peers.retain(named);
        agent.desired.peersExclusive = true;
        if (auto removed = agent.removeLeftOut(std::move(leftOut), named); !removed) return removed;
        agent.notePeersApplied(started, agent.desired.peers.size());
        return {};
    }
    if (agent.desired.keepPeers) {
        agent.desired.peers.retain(named);
        agent.desired.peersExclusive = true;
    }
    auto left = agent.removeUnnamedPeers(std::move(named));
    if (!left) return std::unexpected(left.error());
    agent.notePeersApplied(started, *left);
    return {};
}

}  // namespace

Result<void> Agent::updateWireGuardPeers(std::vector<types::Peer> peers) {
    size_t i = 0;
    types::Peer current;
    Settings peerSettings([&]() -> const types::Peer* {
        if (i == peers.size()) return nullptr;
        // The entry before goes with this step: its strings go back to the allocator,
        // where the entries that follow reuse them.
        current = std::move(peers[i++]);
        return &current;
    }, settings.prunePeers, desiredPeers(), settings.selfHeal, relay.get());
    return apply(*this, peerSettings, [] { return std::string(); });
}

Result<void> Agent::restoreWireGuardPeers(std::vector<types::Peer> peers) {
    size_t i = 0;
    Settings peerSettings([&]() -> const types::Peer* { return i == peers.size() ? nullptr : &peers[i++]; }, false,
                          desiredPeers(), false, relay.get());
    return apply(*this, peerSettings, [] { return std::string(); });
}

Result<void> Agent::streamWireGuardPeers(types::JsonValue payload) {
    // Controllers re-send their whole list on every change elsewhere: with self-heal the
    // list is compared with the desired peers anyway, and the same bytes as the last clean
    // list, onto desired peers that nothing changed since, come out as no change at all.
    std::optional<AppliedList> thisList;
    if (settings.selfHeal && desired.keepPeers) {
        const std::string_view text = payload.text();
        thisList = AppliedList{.hash = std::hash<std::string_view>{}(text), .bytes = text.size()};
        if (lastList_ && lastList_->hash == thisList->hash && lastList_->bytes == thisList->bytes &&
            lastList_->peersRevision == desired.peers.revision() && pendingRemovals_.empty()) {
            const auto started = std::chrono::steady_clock::now();
            metrics->peersWritten(0);
            log::printf("Updated {} peers", lastList_->count);
            notePeersApplied(started, desired.peers.size());
            return {};
        }
    }
    lastList_.reset();

    types::PeerReader reader(payload);
    // Only a list is the whole truth: null, an absent list or a value of another type prune
    // nothing, while an empty list removes every peer.
    Settings peerSettings([&] { return reader.next(); }, settings.prunePeers && reader.isList(), desiredPeers(),
                          settings.selfHeal, relay.get());
    const uint64_t recordsBefore = log::records();
    auto r = apply(*this, peerSettings, [&] { return reader.failure(); });
    // Clean: its one record is the "Updated" line (another thread's record only loses the
    // shortcut once).
    // A list that names an endpoint by its DNS name is read again when it comes again: the
    // name is looked up anew each time, as without self-heal, and an address that moved is
    // written (the name's address changes; the list's bytes do not).
    if (r && thisList && log::records() == recordsBefore + 1 && pendingRemovals_.empty() && !peerSettings.byName()) {
        thisList->peersRevision = desired.peers.revision();
        thisList->count = peerSettings.count();
        lastList_ = thisList;
    }
    return r;
}

DesiredPeers* Agent::desiredPeers() { return desired.keepPeers ? &desired.peers : nullptr; }

Result<size_t> Agent::removeUnnamedPeers(std::vector<wgctrl::Key> named) {
    std::sort(named.begin(), named.end());
    // The interface as it is now, not as this process last left it: a peer that someone
    // else added, or that an earlier run of the agent left behind, is pruned as well.
    auto device = wgClient->device(interfaceName);
    if (!device) return wrap("failed to remove peers", device.error());
    // A list names the peers it keeps; one it leaves out is held back for the delay first, so
    // a short list from a controller that is still filling up after a restart drops nothing.
    const auto now = std::chrono::steady_clock::now();
    std::map<wgctrl::Key, std::chrono::steady_clock::time_point> stillPending;
    wgctrl::Config config;
    for (const wgctrl::Peer& peer : device->peers) {
        if (std::binary_search(named.begin(), named.end(), peer.publicKey)) continue;
        auto since = pendingRemovals_.find(peer.publicKey);
        const auto leftOut = since == pendingRemovals_.end() ? now : since->second;
        if (now - leftOut < settings.pruneDelay) {
            stillPending.emplace(peer.publicKey, leftOut);
            continue;
        }
        config.peers.push_back(removalOf(peer.publicKey));
    }
    pendingRemovals_ = std::move(stillPending);
    if (!pendingRemovals_.empty()) wakeWatch();
    const size_t left = device->peers.size() - config.peers.size();
    if (config.peers.empty()) {
        deviceSnapshot->publish(std::move(*device));
        return left;
    }
    if (auto r = wgClient->configure(interfaceName, config); !r) return wrap("failed to remove peers", r.error());
    if (relay) relay->peersRemoved(config.peers);
    log::printf("Removed {} peers", config.peers.size());
    publishWithout(*deviceSnapshot, std::move(*device), config.peers);
    return left;
}

void Agent::keepNamedPeers(const std::vector<wgctrl::Key>& named) {
    if (pendingRemovals_.empty() || named.empty()) return;
    for (auto it = pendingRemovals_.begin(); it != pendingRemovals_.end();) {
        if (std::binary_search(named.begin(), named.end(), it->first))
            it = pendingRemovals_.erase(it);
        else
            ++it;
    }
}

bool Agent::wantedPeer(const wgctrl::Key& key) const {
    return desired.keepPeers && desired.peers.find(key) != nullptr;
}

Result<void> Agent::removeLeftOut(std::vector<wgctrl::Key> leftOut, const std::vector<wgctrl::Key>& named) {
    // Known from the desired state alone: the device is not read on the message path. A peer
    // that someone else added is the periodic check's to find.
    const auto now = std::chrono::steady_clock::now();
    keepNamedPeers(named);
    for (const auto& key : leftOut) pendingRemovals_.try_emplace(key, now);
    wgctrl::Config config;
    for (auto it = pendingRemovals_.begin(); it != pendingRemovals_.end();) {
        if (wantedPeer(it->first)) {
            it = pendingRemovals_.erase(it);
            continue;
        }
        if (now - it->second < settings.pruneDelay) {
            ++it;
            continue;
        }
        config.peers.push_back(removalOf(it->first));
        it = pendingRemovals_.erase(it);
    }
    if (!pendingRemovals_.empty()) wakeWatch();
    if (config.peers.empty()) return {};
    deviceSnapshot->outdate();
    if (auto r = wgClient->configure(interfaceName, config); !r) return wrap("failed to remove peers", r.error());
    if (relay) relay->peersRemoved(config.peers);
    metrics->peersWritten(config.peers.size());
    log::printf("Removed {} peers", config.peers.size());
    return {};
}

Result<void> Agent::removeExpiredPeers() {
    if (pendingRemovals_.empty()) return {};
    auto device = wgClient->device(interfaceName);
    if (!device) return wrap("failed to remove peers", device.error());
    const auto now = std::chrono::steady_clock::now();
    std::map<wgctrl::Key, std::chrono::steady_clock::time_point> stillPending;
    wgctrl::Config config;
    for (const wgctrl::Peer& peer : device->peers) {
        auto since = pendingRemovals_.find(peer.publicKey);
        // A peer that the agent wants again is no longer waited for, whatever brought it back.
        if (since == pendingRemovals_.end() || wantedPeer(peer.publicKey)) continue;
        if (now - since->second < settings.pruneDelay) {
            stillPending.insert(*since);
            continue;
        }
        config.peers.push_back(removalOf(peer.publicKey));
    }
    // A peer that went from the interface some other way is no longer waited for.
    pendingRemovals_ = std::move(stillPending);
    if (config.peers.empty()) {
        deviceSnapshot->publish(std::move(*device));
        return {};
    }
    if (auto r = wgClient->configure(interfaceName, config); !r) {
        deviceSnapshot->outdate();
        return wrap("failed to remove peers", r.error());
    }
    if (relay) relay->peersRemoved(config.peers);
    log::printf("Removed {} peers", config.peers.size());
    if (metricsServer) metrics->setPeers(device->peers.size() - config.peers.size());
    publishWithout(*deviceSnapshot, std::move(*device), config.peers);
    return {};
}

std::optional<std::chrono::steady_clock::time_point> Agent::nextPeerRemoval() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [key, since] : pendingRemovals_) {
        const auto due = since + settings.pruneDelay;
        if (!next || due < *next) next = due;
    }
    return next;
}

}  // namespace wgnode::client
