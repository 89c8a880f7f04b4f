// The agent's side of the relay through a TURN server (WGNODE_RELAY_SERVER): one component
// with its own thread and state, asked two things by the rest of the agent — the endpoint
// to advertise, and the endpoint WireGuard should have for a peer. While it relays, every
// peer with an IPv4 endpoint is reached through the allocation: WireGuard talks to a
// loopback socket per peer (nat::Relay), and the node advertises the relayed address.
//
// Nothing of it exists unless a relay server is configured.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/flag/settings.h"
#include "internal/host/peers.h"
#include "internal/nat/relay.h"
#include "internal/netip/netip.h"
#include "internal/result/result.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::client {

// What `wgnode status` and the metrics show of the relay.
struct RelayView {
    std::string server;                 // as configured
    std::string mode;                   // auto, always
    bool relaying = false;              // peers go through the relay
    std::string state;                  // idle, allocating, allocated, waiting, released
    std::string relayed;                // the relayed address; empty while there is none
    int64_t allocatedSince = 0;         // Unix seconds the relayed address was first held; 0: none
    std::string lastFault;              // empty until the first one
    uint64_t bytesIn = 0, bytesOut = 0;
    std::array<uint64_t, nat::kDropReasons> dropped{};
    std::vector<netip::Endpoint> loopbacks;  // WireGuard's endpoints of the relayed peers
};

class RelayLink final : public host::PeerPaths {
public:
    // Reads the password file (owned by the agent's user, closed to group and others) and
    // resolves the server; starts nothing. `endpointChanged` is called on the link's own
    // thread, without any of its locks, whenever the endpoint to advertise changes.
    // Errors: "failed to read the relay password file %s: %v", "relay server %s: %v".
    static Result<std::unique_ptr<RelayLink>> open(const flag::Settings& settings,
                                                   std::function<void()> endpointChanged);
    ~RelayLink();
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    flag::Settings::RelayMode mode() const { return mode_; }

    // Starts allocating; from here on peers are relayed. Nothing when already relaying.
    Result<void> engage();
    bool relaying() const;
    // Each peer whose endpoint a list gave (IPv4), with the loopback endpoint WireGuard
    // should have for it now: what an agent that starts relaying writes to the device.
    using PeerEndpoints = std::vector<std::pair<wgctrl::Key, netip::Endpoint>>;
    PeerEndpoints relayedEndpoints();
    // Stops relaying: the allocation is released (a Refresh with lifetime 0, at most a second
    // waited for) and the loopback sockets closed. Gives each peer's endpoint as its list
    // gave it, to be put back on the device.
    PeerEndpoints disengage();
    // Waits until an address is allocated or `deadline`; true when one is.
    bool waitAllocated(std::chrono::steady_clock::time_point deadline) const;
    // Releases the allocation (Refresh with lifetime 0) and ends the link's thread.
    void stop();

    // The endpoint this node advertises while it relays ("" while the allocation is on its
    // way); nothing when it does not relay.
    std::optional<std::string> advertisedEndpoint() const;
    // The endpoint WireGuard should have for the peer `key` that a list gives `advertised`:
    // its loopback socket while relaying; nothing (keep the list's) otherwise, and for a peer
    // that cannot be relayed (IPv6, loopback). `givenChanged`, when set, tells whether the list
    // gave a relayed peer another endpoint than before.
    std::optional<netip::Endpoint> wireguardEndpoint(const wgctrl::Key& key, const netip::Endpoint& advertised,
                                                     bool* givenChanged = nullptr) override;
    // A list was applied: the peers it named get their permissions and channels.
    void listApplied() override;
    // The endpoint a list gave the peer `key` (nothing for a peer the relay does not know),
    // for what outlives this process: a relayed peer's loopback socket dies with it.
    std::optional<netip::Endpoint> givenEndpoint(const wgctrl::Key& key) const;
    // The device no longer has the peers that `settings` remove: their loopback sockets close
    // and their permissions and channels are no longer refreshed on the server.
    void peersRemoved(const std::vector<wgctrl::PeerConfig>& settings) override;

    RelayView view() const;
    // wgnode_relay_allocated, wgnode_relay_bytes_total{direction} and
    // wgnode_relay_packets_dropped_total{reason}, in the exposition format.
    std::string metricsText() const;

private:
    RelayLink() = default;
    void watch();
    void signal();
    // Gives the relay every known peer with its given endpoint, under mutex_; false (logged)
    // when it refused them.
    bool sendPeers();

    flag::Settings::RelayMode mode_ = flag::Settings::RelayMode::Never;
    std::string serverName_;
    std::string hostPort_;
    bool tcp_ = false;
    std::string tlsHost_;  // turns: the name the certificate is verified for
    uint16_t wireguardPort_ = 0;
    nat::Credentials credentials_;
    std::function<void()> endpointChanged_;

    mutable std::mutex mutex_;
    std::unique_ptr<nat::Relay> relay_;  // while relaying
    struct Known {
        wgctrl::Key key;
        netip::Endpoint advertised;  // the endpoint its list gave
    };
    std::map<std::string, Known> peers_;  // by base64 key: every peer a list gave an IPv4 endpoint
    // What relays that ended carried, so that the counters only grow.
    uint64_t bytesInBefore_ = 0, bytesOutBefore_ = 0;
    std::array<uint64_t, nat::kDropReasons> droppedBefore_{};
    bool peersChanged_ = false;
    bool stopped_ = false;
    std::string advertised_;       // the relayed address last seen
    int64_t allocatedSince_ = 0;

    // The relay's thread tells the link's that its state changed.
    std::mutex signalMutex_;
    std::condition_variable signalCond_;
    bool signalled_ = false, stopping_ = false;
    std::thread thread_;
};

}  // namespace wgnode::client
