// The last network map, kept in the state directory: offered after every successful apply,
// and applied at start so that a node that reboots while the controller is away brings its
// tunnels back before it has anyone to ask.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "internal/client/agent.h"
#include "internal/client/state_dir.h"
#include "internal/log/log.h"

namespace wgnode::client {

namespace {

// "3m5s", "2h0m", "4d1h": how old a map is, to the unit that matters.
std::string age(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
    if (seconds < 86400) return fmt::format("{}h{}m", seconds / 3600, seconds % 3600 / 60);
    return fmt::format("{}d{}h", seconds / 86400, seconds % 86400 / 3600);
}

types::Peer toPeer(const wgctrl::Key& key, const DesiredPeer& want) {
    types::Peer peer;
    peer.PublicKey = bytesToHex(key.data(), key.size());
    for (const auto& prefix : want.allowedIps) peer.AllowedIPs.push_back(prefix.toString());
    if (want.endpoint) peer.Endpoint = want.endpoint->toString();
    peer.KeepAlive = want.keepalive.value_or(0);
    return peer;
}

}  // namespace

// Here, where the map writer is a complete type.
Agent::~Agent() = default;

bool Agent::openStateDir() {
    if (settings.stateDir.empty()) return false;
    mapWriter = std::make_unique<MapWriter>(settings.stateDir);
    auto kept = readNetworkMap(settings.stateDir, publicKey, interfaceName);
    if (!kept) {
        log::printf("Warning: Ignoring the kept network map: {}", kept.error().text);
        return false;
    }
    if (!*kept) return false;
    std::lock_guard lock(hostMutex);
    if (auto r = applyNetworkMap(**kept); !r) {
        log::printf("Warning: Failed to apply the kept network map: {}", r.error().text);
        return false;
    }
    return true;
}

Result<void> Agent::applyNetworkMap(const NetworkMap& map) {
    const size_t peers = map.peers.size();
    auto parsed = netip::parseAddr(map.address);
    ip = parsed ? parsed->to16() : netip::Addr{};
    desired.interfaceWanted = true;
    desired.address = ip;
    desired.network = map.network;
    subnetRoutes.clear();
    for (const auto& route : map.subnetRoutes)
        if (route.Active) subnetRoutes.push_back(route);
    keptNodeID_ = map.nodeID;

    log::printf("Applying the kept network map from {} ago: {} peers", age(int64_t(::time(nullptr)) - map.writtenUnix),
                peers);
    if (auto r = createInterface(); !r) return wrap("failed to create interface", r.error());
    wgctrl::Config keyOnly;
    keyOnly.privateKey = desired.privateKey;
    keyOnly.listenPort = settings.listenPort;
    if (auto r = wgClient->configure(interfaceName, keyOnly); !r) return wrap("failed to configure device", r.error());
    if (ip.valid()) {
        if (auto r = run("ip", {"addr", "replace", ip.toString() + "/24", "dev", interfaceName}); !r)
            return wrap("failed to add IP address", r.error());
    }
    // Never pruned from: only a list from the controller is the whole truth.
    if (auto r = restoreWireGuardPeers(map.peers); !r) return r;
    metrics->interfaceSetUp();
    metrics->setConfigSource(metrics::ConfigSource::Cache);
    applySubnetRoutes(subnetRoutes);
    if (isSubnetRouter) (void)setupSubnetRouting();
    return {};
}

void Agent::keepNetworkMap() {
    if (!mapWriter) return;
    KeptMark mark{.peersRevision = desired.peers.revision(),
                  .nodeID = currentNodeID(),
                  .address = ip.valid() ? ip.toString() : std::string(),
                  .network = desired.network,
                  .subnetRoutes = subnetRoutes};
    if (mark.nodeID.empty()) mark.nodeID = keptNodeID_;
    if (keptMark_ == mark) return;

    NetworkMap map;
    map.publicKey = publicKey;
    map.interfaceName = interfaceName;
    map.nodeID = mark.nodeID;
    map.address = mark.address;
    map.network = mark.network;
    map.subnetRoutes = mark.subnetRoutes;
    // By key, so that the same peers always make the same file.
    std::vector<const std::pair<const wgctrl::Key, DesiredPeer>*> peers;
    peers.reserve(desired.peers.size());
    for (const auto& entry : desired.peers.peers()) peers.push_back(&entry);
    std::sort(peers.begin(), peers.end(), [](auto* a, auto* b) { return a->first < b->first; });
    map.peers.reserve(peers.size());
    for (const auto* entry : peers) map.peers.push_back(toPeer(entry->first, entry->second));
    keptMark_ = std::move(mark);
    if (auto r = mapWriter->offer(std::move(map)); !r)
        log::printf("Warning: Failed to keep the network map: {}", r.error().text);
    // A map held back inside the second is written by the watch when its time comes.
    wakeWatch();
}

}  // namespace wgnode::client
