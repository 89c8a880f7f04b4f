// The agent's engine behind Client: every field the workers share and every operation they
// run. Client is the thin public handle; the workers hold the Agent by shared ownership so
// that nothing they use is freed under them after Stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/client.h"
#include "internal/host/command.h"
#include "internal/host/desired.h"
#include "internal/host/kernel_events.h"
#include "internal/client/relay_link.h"
#include "internal/host/masquerade.h"
#include "internal/host/peers.h"
#include "internal/host/repair_guard.h"
#include "internal/host/self_heal.h"
#include "internal/host/routes.h"
#include "internal/client/status_source.h"
#include "internal/keys/keys.h"
#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/server.h"
#include "internal/netip/netip.h"
#include "internal/result/result.h"
#include "internal/status/snapshot.h"
#include "internal/types/types.h"
#include "internal/websocket/websocket.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::state {
class MapWriter;
struct NetworkMap;
}  // namespace wgnode::state

namespace wgnode::client {

using host::DesiredPeer;
using host::DesiredPeers;
using host::DesiredState;
using host::PeerTable;
using host::Resource;
using host::ResourceCount;
using host::removalOf;
using host::resourceName;
using host::RouteChanges;
using host::RouteProtocol;
using host::RouteTrigger;


using host::masqueradeRuleset;

// A one-shot event: set once, never reset, seen by every waiter.
class StopSignal {
public:
    void set();
    bool isSet() const;
    // Waits until `deadline` or the signal; true when the deadline came first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    bool set_ = false;
};

using host::clamped;

class Agent {
public:
    Agent(std::string controllerAddr, std::string nodeName, std::string interfaceName,
          std::string privateKey, std::string publicKey, std::unique_ptr<wgctrl::Client> wgClient,
          Options options);
    ~Agent();

    // Connection (connection.cpp).
    Result<void> connect();
    Result<void> registerNode(const std::shared_ptr<websocket::Conn>& conn);
    void handleMessages();
    void stop();
    std::shared_ptr<websocket::Conn> currentConn();
    // Makes `conn` current without dialling; for tests that bring their own connection.
    void setConn(std::shared_ptr<websocket::Conn> conn);
    std::string currentNodeID();
    // From the receive worker, before a handler's host work: the current connection answers
    // control frames until the next read.
    void answerControlFramesMeanwhile();

    // Dispatch and handlers (dispatch.cpp).
    void handleMessage(std::string_view message);
    void handleRegisterResponse(types::JsonValue payload);
    void handlePeersUpdate(types::JsonValue payload);
    void handleSubnetUpdate(types::JsonValue payload);

    // Status worker (update.cpp).
    void updateRoutine();
    void sendUpdate();

    // Interface bring-up (interface.cpp).
    // Peer lists are taken, not copied: a big one is given up peer by peer as it turns into
    // settings, so the two are not held whole at once.
    Result<void> setupWireGuard(const std::string& networkCIDR, types::JsonValue peers);
    Result<void> configureInterface(const std::string& networkCIDR, types::JsonValue peers,
                                    const std::optional<wgctrl::Device>& current = std::nullopt);
    // Peers: the reconciler's, under the host lock (host/peers.h).
    Result<void> updateWireGuardPeers(std::vector<types::Peer> peers) { return peers_.update(std::move(peers)); }
    Result<void> streamWireGuardPeers(types::JsonValue payload) { return peers_.stream(payload); }

    // Subnet routes (routing.cpp).
    Result<void> setupSubnetRouting();
    Result<void> updateSubnetRouting();
    // Makes the marked routes through the interface match `routes`; what updateSubnetRouting
    // and a registration reply's non-empty list both run.
    void applySubnetRoutes(const std::vector<types::SubnetRoute>& routes);
    // After a successful interface setup: the reply's list when it has one (even one of
    // inactive entries only), else routes that waited for the interface.
    void applyRoutesAfterSetup(const std::optional<std::vector<types::SubnetRoute>>& replyRoutes);
    // Pruning's hold-down for routes: removes the withdrawn routes whose delay is over (a
    // failure is logged as at a list, and given so that the watch tries again); the time the
    // next one falls due.
    Result<void> removeExpiredRoutes();
    std::optional<std::chrono::steady_clock::time_point> nextRouteRemoval();

    // Opt-in metrics (observe.cpp). Starts the listener when WGNODE_METRICS_ADDR is set.
    Result<void> startMetrics();
    // A peer list applied successfully, having started at `started`; `peersNow` is the
    // interface's peer count when the apply already read it (pruning).
    void notePeersApplied(std::chrono::steady_clock::time_point started, std::optional<size_t> peersNow);
    // What the readers (metrics, `wgnode status`) read the device with when the snapshot is
    // too old: a control client of the calling thread's own, for one read.
    status::DeviceSnapshotHolder::Read readerRead() const;

    // Opt-in endpoint discovery with STUN (discovery.cpp). discoverEndpoint asks the servers
    // once (through raw sockets when WireGuard holds the port) and tells whether the endpoint
    // changed; refreshEndpoint is the loop of its own thread.
    bool discoversEndpoint() const;
    bool discoverEndpoint(bool portHeld);
    void refreshEndpoint();
    // The "endpoint" that register and update carry: WGNODE_ENDPOINT, else what STUN found.
    std::string advertisedEndpoint();
    // The relay (relay_link.h), at start: reads its password and, with WGNODE_RELAY=always,
    // allocates, waiting a little for the address so that register carries it.
    Result<void> startRelay();
    // WGNODE_RELAY=auto, after a discovery: starts or ends relaying as `wanted` says, moving
    // every peer's endpoint on the device and in the desired state; true when it did.
    bool steerRelay(bool wanted, const std::string& why);
    // `wgnode status` (status_source.cpp): the guard and the listener; the answer to one request.
    Result<void> serveStatus(const flag::Settings& given, bool router, const std::vector<std::string>& advertised);
    std::string statusAnswer(bool json, int64_t clockSkew);

    // Pruning's hold-down: removes the peers whose delay is over; the time the next one falls due.
    Result<void> removeExpiredPeers() { return peers_.removeExpired(); }
    std::optional<std::chrono::steady_clock::time_point> nextPeerRemoval() const { return peers_.nextRemoval(); }

    // Self-heal's pass (host/self_heal.h), with hostMutex held.
    host::Dirty heal(host::Dirty dirty, host::Dirty changed = {},
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        return selfHeal_.heal(dirty, changed, now);
    }
    std::optional<std::chrono::steady_clock::time_point> nextResume() const { return selfHeal_.nextResume(); }

    // The watch (watch.cpp): kernel events, the periodic check and pruning's hold-down, on a
    // thread of its own; only started with self-heal or a pruning delay.
    bool wantsWatch() const;
    Result<void> openWatch();
    void watchRoutine();
    // Makes the watch look at its deadlines again (a new one may be sooner).
    void wakeWatch();

    // The state directory (kept_map.cpp): with WGNODE_STATE_DIR, applies the kept network map
    // at start (true when one was applied) and keeps the map after every successful apply.
    bool openStateDir();
    Result<void> applyNetworkMap(const state::NetworkMap& map);
    void keepNetworkMap();
    std::unique_ptr<state::MapWriter> mapWriter;

    // Fixed configuration.
    const std::string controllerAddr;
    const std::string nodeName;
    const std::string interfaceName;
    const std::string privateKey;
    const std::string publicKey;
    const Options options;

    // Set by the main thread before the workers start.
    bool isSubnetRouter = false;
    std::vector<std::string> subnets;
    flag::Settings settings;
    // With WGNODE_RELAY_SERVER: the relay, asked for the endpoint to advertise and for each
    // relayed peer's WireGuard endpoint. Set before the workers start, stopped at stop.
    std::unique_ptr<RelayLink> relay;

    // Receive worker only.
    netip::Addr ip;  // the 16-byte form; invalid (prints "<nil>") when the reply's text did not parse
    std::vector<types::SubnetRoute> subnetRoutes;  // the active routes of the last list

    std::unique_ptr<wgctrl::Client> wgClient;
    StopSignal stopSignal;

    // One change of the host at a time: the receive worker's handlers and the watch's
    // repairs. Guards `desired` and the repair and pruning bookkeeping below.
    std::mutex hostMutex;
    DesiredState desired;
    // Counters the workers update; read by the metrics listener, which only exists when set.
    const std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
    std::unique_ptr<metrics::Server> metricsServer;
    // The device as the readers show it: published by the workers where they read it anyway,
    // outdated where they change it without reading it back.
    const std::shared_ptr<status::DeviceSnapshotHolder> deviceSnapshot =
        std::make_shared<status::DeviceSnapshotHolder>();
    // What the workers record for `wgnode status`; its listener only exists when set.
    StatusSource statusSource;
    std::unique_ptr<metrics::Server> statusServer;

private:
    Result<void> run(std::string_view program, std::vector<std::string> args);
    // The route reconciler, with the policy the settings give now (tests change them between
    // lists; the workers never do).
    host::Routes& routes();

    // The connection lock: guards conn and nodeID only, held for a copy or a store.
    std::mutex connMutex_;
    std::shared_ptr<websocket::Conn> conn_;
    std::string nodeID_;

    // Under hostMutex.
    host::Routes routes_;
    host::Interface interface_;
    host::Peers peers_;
    host::Masquerade masquerade_;
    host::SelfHeal selfHeal_;

    std::string keptNodeID_;  // the kept map's node ID, until the controller gives one
    // What the last map offered to the writer was made of: an apply that changed none of it
    // (a controller re-sending its list) makes no copy of a big mesh's peers.
    struct KeptMark {
        uint64_t peersRevision = 0;
        struct Head {
            std::string nodeID, address, network;
            std::vector<types::SubnetRoute> subnetRoutes;
            friend bool operator==(const Head&, const Head&) = default;
        } head;
        friend bool operator==(const KeptMark&, const KeptMark&) = default;
    };
    KeptMark keptMarkNow();
    std::optional<KeptMark> keptMark_;

    // How long Stop waits for a handler or repair in progress before it leaves the client
    // open to the end of the process. Waited for by polling try_lock on the host lock: a
    // timed wait goes through pthread_mutex_clocklock, which ThreadSanitizer does not see.
    static constexpr std::chrono::seconds kStopWait{1};

    // The watch's descriptors: kernel events (self-heal only) and its wake-up.
    int wakeFd_ = -1;
    host::KernelEvents events_;

    // The endpoint STUN found: written by discovery, read by whoever sends register or update.
    std::mutex endpointMutex_;
    std::string discoveredEndpoint_;
    std::string stunReported_;  // discovery only: the last situation a warning was logged for
};

using host::markEvents;

// The key helpers, under the names the agent's code and tests have always used.
using keys::KeyPair;
using keys::generateKeyPair;
using keys::hexToBytes;
using keys::hexToByte;
using keys::bytesToHex;
using keys::keyFromBytes;

using log::formatList;

}  // namespace wgnode::client
