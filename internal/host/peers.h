// The interface's peers: each list's usable entries written as settings, pruning with its
// hold-down, the change-only writes and the memo of the last clean list, and the repair that
// puts the desired peers back. Owns only that bookkeeping; the peers themselves are read from
// the device or kept in the desired state, never remembered here.
//
// Not locked: its owner calls it under the lock that serialises host changes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/flag/settings.h"
#include "internal/host/desired.h"
#include "internal/metrics/metrics.h"
#include "internal/result/result.h"
#include "internal/status/snapshot.h"
#include "internal/types/json.h"
#include "internal/types/types.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::host {

// Where a relayed peer is reached from this host: a socket of the relay's, not the endpoint
// its list gives. The relay's link is one; without a relay there is none.
class PeerPaths {
public:
    virtual ~PeerPaths() = default;
    // The endpoint WireGuard should have for `key` that a list gives `given`; nothing keeps
    // the list's. `givenChanged`, when set, tells whether the list gave another than before.
    virtual std::optional<netip::Endpoint> wireguardEndpoint(const wgctrl::Key& key, const netip::Endpoint& given,
                                                             bool* givenChanged) = 0;
    // A list was applied, whatever the device did with it.
    virtual void listApplied() = 0;
    // The device no longer has the peers that `settings` remove.
    virtual void peersRemoved(const std::vector<wgctrl::PeerConfig>& settings) = 0;
};

class Peers {
public:
    using Clock = std::chrono::steady_clock;

    struct Hooks {
        // The relay while there is one (null otherwise), asked at each list.
        std::function<PeerPaths*()> paths;
        // A removal started to wait: whoever runs the hold-down looks at its deadline again.
        std::function<void()> wake;
        // A list was applied, having started at `started`; `peersNow` is the interface's peer
        // count when the apply knows it.
        std::function<void(Clock::time_point started, std::optional<size_t> peersNow)> applied;
    };

    // `settings` is read at each call: pruning, its delay, and self-heal (which keeps the
    // desired peers and writes only changes).
    Peers(std::string interfaceName, wgctrl::Client& wg, DesiredState& desired, const flag::Settings& settings,
          metrics::Metrics& metrics, status::DeviceSnapshotHolder& snapshot, Hooks hooks);

    // A list taken, not copied: each entry is given up as it turns into a setting.
    Result<void> update(std::vector<types::Peer> peers);
    // The list a "peers" message holds, read while the request goes out.
    Result<void> stream(types::JsonValue payload);
    // Peers from the kept network map: added, never pruned from.
    Result<void> restore(std::vector<types::Peer> peers);

    // Pruning against the device as it is: removes every peer it has that `named` does not
    // hold, once its delay is over. Gives how many peers the interface holds afterwards.
    Result<size_t> removeUnnamed(std::vector<wgctrl::Key> named);
    // The hold-down's expiry: removes the peers whose delay is over; when the next falls due.
    Result<void> removeExpired();
    std::optional<Clock::time_point> nextRemoval() const;

    // Self-heal: puts back the desired peers the device lost or changed, and (with pruning)
    // removes, after the delay, peers no list names. `permit` is asked before the first write.
    // Gives what it did, or nothing when nothing drifted.
    Result<std::optional<std::string>> repair(const std::function<bool()>& permit);

private:
    class Stream;
    Result<void> apply(Stream& settings, const std::function<std::string()>& cutShort);
    Result<void> removeLeftOut(std::vector<wgctrl::Key> leftOut, const std::vector<wgctrl::Key>& named);
    void keepNamed(const std::vector<wgctrl::Key>& named);
    bool wanted(const wgctrl::Key& key) const;
    DesiredPeers* desiredPeers();
    void removed(const std::vector<wgctrl::PeerConfig>& settings);

    const std::string interfaceName_;
    wgctrl::Client& wg_;
    DesiredState& desired_;
    const flag::Settings& settings_;
    metrics::Metrics& metrics_;
    status::DeviceSnapshotHolder& snapshot_;
    const Hooks hooks_;

    std::map<wgctrl::Key, Clock::time_point> pendingRemovals_;  // left out since
    // The last "peers" list that, with self-heal, was applied cleanly (no entry or field
    // refused, nothing removed): the same bytes again, with the desired peers as that list
    // left them, would change nothing, so they are not read a second time.
    struct AppliedList {
        size_t hash = 0, bytes = 0;
        uint64_t peersRevision = 0;
        size_t count = 0;  // its usable entries, for the "Updated" line
    };
    std::optional<AppliedList> lastList_;
};

}  // namespace wgnode::host
