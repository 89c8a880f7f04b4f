// Peer lists: each usable entry becomes a peer setting, applied additively in one call.
// With pruning on, a list is the whole truth: named peers get exactly the allowed IPs it
// gives them, and the interface's other peers are removed. A "peers" message is read,
// turned into settings and written to the device as one stream, so a big list is never
// held whole, neither as records nor as settings.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>

#include "internal/host/peers.h"
#include "internal/host/peer_setting.h"
#include "internal/host/repair_guard.h"
#include "internal/log/log.h"

namespace wgnode::host {

namespace {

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

}  // namespace

// Entries turned into settings as the control client takes them. One setting is reused
// for every entry, so its list of allowed IPs keeps its memory. With pruning, a key's
// allowed IPs are replaced at its first entry and added to at any later one: the list is
// the whole truth, so a key named twice keeps the union of its entries.
class Peers::Stream final : public wgctrl::PeerSource {
public:
    // `desired`: where the settings are also kept, when the agent keeps the whole set. With
    // `onlyChanges`, a setting that would change nothing on the device is not handed out.
    // `relay`, while the agent relays: gives relayed peers their loopback endpoint, which is
    // what the device and the desired state hold for them.
    Stream(std::function<const types::Peer*()> entries, bool prune, DesiredPeers* desired, bool onlyChanges,
           PeerPaths* relay)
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
    PeerPaths* relay_;
    wgctrl::PeerConfig setting_;
    const wgctrl::PeerConfig* first_ = nullptr;
    bool primed_ = false;
    std::vector<wgctrl::Key> named_;
    std::unordered_set<wgctrl::Key, DesiredPeers::KeyHash> seen_;  // the keys of named_
    size_t count_ = 0;
    size_t written_ = 0;
    bool byName_ = false;
};

Peers::Peers(std::string interfaceName, wgctrl::Client& wg, DesiredState& desired, const flag::Settings& settings,
             metrics::Metrics& metrics, status::DeviceSnapshotHolder& snapshot, Hooks hooks)
    : interfaceName_(std::move(interfaceName)),
      wg_(wg),
      desired_(desired),
      settings_(settings),
      metrics_(metrics),
      snapshot_(snapshot),
      hooks_(std::move(hooks)) {}

// `cutShort` tells, once the list has been read, why it ended before its end (empty when it
// did not). The peers of such a list that were written stay, as valid entries; but the list
// is not the whole truth, so nothing is pruned and the update is a failure.
Result<void> Peers::apply(Stream& settings, const std::function<std::string()>& cutShort) {
    const auto started = Clock::now();
    // Comparing with what the agent wants, not with the device: an unchanged list makes no
    // call at all. What drifted on the device is self-heal's to find.
    const bool call = !settings.onlyChanges() || settings.prime();
    auto r = call ? wg_.configureFrom(interfaceName_, wgctrl::Config{}, settings) : Result<void>{};
    // The readers' snapshot no longer holds; pruning below may read the device and publish it.
    if (call) snapshot_.outdate();
    settings.finish();
    // The relayed peers the list named get their permissions, whatever the device did.
    if (PeerPaths* paths = hooks_.paths()) paths->listApplied();
    if (settings.onlyChanges()) metrics_.peersWritten(settings.written());
    std::vector<wgctrl::Key> named = settings.prune() ? settings.takeNamed() : std::vector<wgctrl::Key>{};
    // A peer that the latest list names is wanted, even when the list broke off after it or
    // the write failed: its hold-down ends here, before any of the returns below.
    keepNamed(named);
    if (!r) return wrap("failed to update peers", r.error());
    if (std::string why = cutShort(); !why.empty()) return wrap("failed to update peers", Error{std::move(why)});
    log::printf("Updated {} peers", settings.count());
    if (!settings.prune()) {
        hooks_.applied(started, settings.onlyChanges() ? std::optional(desired_.peers.size()) : std::nullopt);
        return {};
    }
    if (settings.onlyChanges()) {
        auto leftOut = desired_.peers.missingFrom(named);
        desired_.peers.retain(named);
        desired_.peersExclusive = true;
        if (auto removed = removeLeftOut(std::move(leftOut), named); !removed) return removed;
        hooks_.applied(started, desired_.peers.size());
        return {};
    }
    if (desired_.keepPeers) {
        desired_.peers.retain(named);
        desired_.peersExclusive = true;
    }
    auto left = removeUnnamed(std::move(named));
    if (!left) return std::unexpected(left.error());
    hooks_.applied(started, *left);
    return {};
}

Result<void> Peers::update(std::vector<types::Peer> peers) {
    size_t i = 0;
    types::Peer current;
    Stream stream([&]() -> const types::Peer* {
        if (i == peers.size()) return nullptr;
        // The entry before goes with this step: its strings go back to the allocator,
        // where the entries that follow reuse them.
        current = std::move(peers[i++]);
        return &current;
    }, settings_.prunePeers, desiredPeers(), settings_.selfHeal, hooks_.paths());
    return apply(stream, [] { return std::string(); });
}

Result<void> Peers::restore(std::vector<types::Peer> peers) {
    size_t i = 0;
    Stream stream([&]() -> const types::Peer* { return i == peers.size() ? nullptr : &peers[i++]; }, false,
                  desiredPeers(), false, hooks_.paths());
    return apply(stream, [] { return std::string(); });
}

Result<void> Peers::stream(types::JsonValue payload) {
    // Controllers re-send their whole list on every change elsewhere: with self-heal the
    // list is compared with the desired peers anyway, and the same bytes as the last clean
    // list, onto desired peers that nothing changed since, come out as no change at all.
    std::optional<AppliedList> thisList;
    if (settings_.selfHeal && desired_.keepPeers) {
        const std::string_view text = payload.text();
        thisList = AppliedList{.hash = std::hash<std::string_view>{}(text), .bytes = text.size()};
        if (lastList_ && lastList_->hash == thisList->hash && lastList_->bytes == thisList->bytes &&
            lastList_->peersRevision == desired_.peers.revision() && pendingRemovals_.empty()) {
            const auto started = Clock::now();
            metrics_.peersWritten(0);
            log::printf("Updated {} peers", lastList_->count);
            hooks_.applied(started, desired_.peers.size());
            return {};
        }
    }
    lastList_.reset();

    types::PeerReader reader(payload);
    // Only a list is the whole truth: null, an absent list or a value of another type prune
    // nothing, while an empty list removes every peer.
    Stream stream([&] { return reader.next(); }, settings_.prunePeers && reader.isList(), desiredPeers(),
                  settings_.selfHeal, hooks_.paths());
    const uint64_t recordsBefore = log::records();
    auto r = apply(stream, [&] { return reader.failure(); });
    // Clean: its one record is the "Updated" line (another thread's record only loses the
    // shortcut once).
    // A list that names an endpoint by its DNS name is read again when it comes again: the
    // name is looked up anew each time, as without self-heal, and an address that moved is
    // written (the name's address changes; the list's bytes do not).
    if (r && thisList && log::records() == recordsBefore + 1 && pendingRemovals_.empty() && !stream.byName()) {
        thisList->peersRevision = desired_.peers.revision();
        thisList->count = stream.count();
        lastList_ = thisList;
    }
    return r;
}

DesiredPeers* Peers::desiredPeers() { return desired_.keepPeers ? &desired_.peers : nullptr; }

void Peers::removed(const std::vector<wgctrl::PeerConfig>& settings) {
    if (PeerPaths* paths = hooks_.paths()) paths->peersRemoved(settings);
}

Result<size_t> Peers::removeUnnamed(std::vector<wgctrl::Key> named) {
    std::sort(named.begin(), named.end());
    // The interface as it is now, not as this process last left it: a peer that someone
    // else added, or that an earlier run of the agent left behind, is pruned as well.
    auto device = wg_.device(interfaceName_);
    if (!device) return wrap("failed to remove peers", device.error());
    // A list names the peers it keeps; one it leaves out is held back for the delay first, so
    // a short list from a controller that is still filling up after a restart drops nothing.
    const auto now = Clock::now();
    std::map<wgctrl::Key, Clock::time_point> stillPending;
    wgctrl::Config config;
    for (const wgctrl::Peer& peer : device->peers) {
        if (std::binary_search(named.begin(), named.end(), peer.publicKey)) continue;
        auto since = pendingRemovals_.find(peer.publicKey);
        const auto leftOut = since == pendingRemovals_.end() ? now : since->second;
        if (now - leftOut < settings_.pruneDelay) {
            stillPending.emplace(peer.publicKey, leftOut);
            continue;
        }
        config.peers.push_back(removalOf(peer.publicKey));
    }
    pendingRemovals_ = std::move(stillPending);
    if (!pendingRemovals_.empty()) hooks_.wake();
    const size_t left = device->peers.size() - config.peers.size();
    if (config.peers.empty()) {
        snapshot_.publish(std::move(*device));
        return left;
    }
    if (auto r = wg_.configure(interfaceName_, config); !r) return wrap("failed to remove peers", r.error());
    removed(config.peers);
    log::printf("Removed {} peers", config.peers.size());
    publishWithout(snapshot_, std::move(*device), config.peers);
    return left;
}

void Peers::keepNamed(const std::vector<wgctrl::Key>& named) {
    if (pendingRemovals_.empty() || named.empty()) return;
    for (auto it = pendingRemovals_.begin(); it != pendingRemovals_.end();) {
        if (std::binary_search(named.begin(), named.end(), it->first))
            it = pendingRemovals_.erase(it);
        else
            ++it;
    }
}

// Whether the desired state holds the peer: such a peer is never removed by a hold-down.
bool Peers::wanted(const wgctrl::Key& key) const { return desired_.keepPeers && desired_.peers.find(key) != nullptr; }

// Pruning with self-heal: the peers a list left out are known from the desired state, so the
// device is not read on the message path. A peer that someone else added is the periodic
// check's to find.
Result<void> Peers::removeLeftOut(std::vector<wgctrl::Key> leftOut, const std::vector<wgctrl::Key>& named) {
    const auto now = Clock::now();
    keepNamed(named);
    for (const auto& key : leftOut) pendingRemovals_.try_emplace(key, now);
    wgctrl::Config config;
    for (auto it = pendingRemovals_.begin(); it != pendingRemovals_.end();) {
        if (wanted(it->first)) {
            it = pendingRemovals_.erase(it);
            continue;
        }
        if (now - it->second < settings_.pruneDelay) {
            ++it;
            continue;
        }
        config.peers.push_back(removalOf(it->first));
        it = pendingRemovals_.erase(it);
    }
    if (!pendingRemovals_.empty()) hooks_.wake();
    if (config.peers.empty()) return {};
    snapshot_.outdate();
    if (auto r = wg_.configure(interfaceName_, config); !r) return wrap("failed to remove peers", r.error());
    removed(config.peers);
    metrics_.peersWritten(config.peers.size());
    log::printf("Removed {} peers", config.peers.size());
    return {};
}

Result<void> Peers::removeExpired() {
    if (pendingRemovals_.empty()) return {};
    auto device = wg_.device(interfaceName_);
    if (!device) return wrap("failed to remove peers", device.error());
    const auto now = Clock::now();
    std::map<wgctrl::Key, Clock::time_point> stillPending;
    wgctrl::Config config;
    for (const wgctrl::Peer& peer : device->peers) {
        auto since = pendingRemovals_.find(peer.publicKey);
        // A peer that the agent wants again is no longer waited for, whatever brought it back.
        if (since == pendingRemovals_.end() || wanted(peer.publicKey)) continue;
        if (now - since->second < settings_.pruneDelay) {
            stillPending.insert(*since);
            continue;
        }
        config.peers.push_back(removalOf(peer.publicKey));
    }
    // A peer that went from the interface some other way is no longer waited for.
    pendingRemovals_ = std::move(stillPending);
    if (config.peers.empty()) {
        snapshot_.publish(std::move(*device));
        return {};
    }
    if (auto r = wg_.configure(interfaceName_, config); !r) {
        snapshot_.outdate();
        return wrap("failed to remove peers", r.error());
    }
    removed(config.peers);
    log::printf("Removed {} peers", config.peers.size());
    metrics_.setPeers(device->peers.size() - config.peers.size());
    publishWithout(snapshot_, std::move(*device), config.peers);
    return {};
}

std::optional<Peers::Clock::time_point> Peers::nextRemoval() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, since] : pendingRemovals_) {
        const auto due = since + settings_.pruneDelay;
        if (!next || due < *next) next = due;
    }
    return next;
}

namespace {

bool sameSet(std::vector<netip::Prefix> a, std::vector<netip::Prefix> b) {
    if (a.size() != b.size()) return false;
    auto less = [](const netip::Prefix& x, const netip::Prefix& y) {
        if (x.addr.family != y.addr.family) return x.addr.family < y.addr.family;
        if (x.addr.bytes != y.addr.bytes) return x.addr.bytes < y.addr.bytes;
        return x.bits < y.bits;
    };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return a == b;
}

}  // namespace

Result<std::optional<std::string>> Peers::repair(const std::function<bool()>& permit) {
    if (!desired_.keepPeers) return std::optional<std::string>();
    auto device = wg_.device(interfaceName_);
    if (!device) return wrap("failed to read peers", device.error());

    std::map<wgctrl::Key, const wgctrl::Peer*> held;
    for (const wgctrl::Peer& peer : device->peers) held.emplace(peer.publicKey, &peer);

    wgctrl::Config config;
    size_t added = 0, reset = 0;
    for (const auto& [key, want] : desired_.peers.peers()) {
        auto it = held.find(key);
        wgctrl::PeerConfig setting;
        setting.publicKey = key;
        if (it == held.end()) {
            // A peer put back gets the controller's endpoint; one that is there keeps the
            // endpoint WireGuard has for it, which may have roamed.
            setting.endpoint = want.endpoint;
            setting.persistentKeepaliveSeconds = want.keepalive;
            setting.allowedIps = want.allowedIps;
            setting.replaceAllowedIps = true;
            ++added;
        } else {
            const wgctrl::Peer& peer = *it->second;
            const bool ips = !sameSet(peer.allowedIps, want.allowedIps);
            const bool keepalive = want.keepalive && peer.persistentKeepaliveSeconds != *want.keepalive;
            if (!ips && !keepalive) continue;
            setting.updateOnly = true;
            if (ips) {
                setting.allowedIps = want.allowedIps;
                setting.replaceAllowedIps = true;
            }
            if (keepalive) setting.persistentKeepaliveSeconds = want.keepalive;
            ++reset;
        }
        config.peers.push_back(std::move(setting));
    }

    // With pruning the last list is the whole truth: a peer it does not name, added by hand
    // or by another agent, goes the way a peer left out of a list goes, after the delay.
    size_t removedCount = 0;
    if (settings_.prunePeers && desired_.peersExclusive) {
        const auto now = Clock::now();
        for (const wgctrl::Peer& peer : device->peers) {
            if (desired_.peers.find(peer.publicKey)) continue;
            auto [since, fresh] = pendingRemovals_.try_emplace(peer.publicKey, now);
            if (now - since->second < settings_.pruneDelay) continue;
            config.peers.push_back(removalOf(peer.publicKey));
            ++removedCount;
        }
        if (!pendingRemovals_.empty()) hooks_.wake();
    }

    // The read is the periodic check's anyway: the readers take it (a repair below outdates it).
    snapshot_.publish(std::move(*device));
    if (config.peers.empty() || !permit()) return std::optional<std::string>();
    if (auto r = wg_.configure(interfaceName_, config); !r) return wrap("failed to configure peers", r.error());
    if (removedCount) removed(config.peers);
    // Only a removal that was made stops the wait; one that was not keeps its time.
    for (const auto& setting : config.peers)
        if (setting.remove) pendingRemovals_.erase(setting.publicKey);
    std::vector<std::string> done;
    if (added) done.push_back(fmt::format("put back {} peers", added));
    if (reset) done.push_back(fmt::format("set back the allowed IPs or keepalive of {} peers", reset));
    if (removedCount) done.push_back(fmt::format("removed {} peers that no list names", removedCount));
    return std::optional(joinDone(done));
}

}  // namespace wgnode::host
