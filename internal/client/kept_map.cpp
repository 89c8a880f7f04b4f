// The last network map, kept in the state directory: offered after every successful apply,
// and applied at start so that a node that reboots while the controller is away brings its
// tunnels back before it has anyone to ask.
#include <fmt/format.h>

#include <ctime>

#include "internal/client/agent.h"
#include "internal/state/map_writer.h"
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

void appendDecimal(std::string& out, unsigned v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// The text Addr::toString gives, without a formatting call for the common IPv4 case: the map
// of a big mesh holds two addresses per peer.
void appendAddr(std::string& out, const netip::Addr& addr) {
    if (!addr.is4()) {
        out.append(addr.toString());
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if (i) out.push_back('.');
        appendDecimal(out, addr.bytes[size_t(i)]);
    }
}

// The endpoint the map keeps for a peer: a relayed peer's is the one its list gave, not the
// loopback socket of this process's relay, which belongs to nobody once the process ends.
std::optional<netip::Endpoint> keptEndpoint(const wgctrl::Key& key, const DesiredPeer& want, const RelayLink* relay) {
    if (!relay || !want.endpoint) return want.endpoint;
    if (const netip::Addr v4 = want.endpoint->addr.to4(); v4.valid() && v4.bytes[0] == 127)
        if (auto given = relay->givenEndpoint(key)) return given;
    return want.endpoint;
}

// One peer as a member of the map's "peers" list, in the protocol's record form, written
// straight from the desired state: keys in hex, addresses as text, nothing that needs escaping.
void appendPeerRecord(std::string& out, const wgctrl::Key& key, const DesiredPeer& want, const RelayLink* relay) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append(R"({"public_key":")");
    for (uint8_t b : key) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    out.append(R"(","allowed_ips":[)");
    for (size_t i = 0; i < want.allowedIps.size(); ++i) {
        const netip::Prefix& prefix = want.allowedIps[i];
        out.append(i ? ",\"" : "\"");
        if (prefix.addr.is4()) {
            appendAddr(out, prefix.addr);
            out.push_back('/');
            appendDecimal(out, unsigned(prefix.bits));
        } else {
            out.append(prefix.toString());
        }
        out.push_back('"');
    }
    out.push_back(']');
    if (const auto endpoint = keptEndpoint(key, want, relay)) {
        out.append(R"(,"endpoint":")");
        if (endpoint->addr.is4()) {
            appendAddr(out, endpoint->addr);
            out.push_back(':');
            appendDecimal(out, endpoint->port);
        } else {
            out.append(endpoint->toString());
        }
        out.push_back('"');
    }
    if (want.keepalive.value_or(0) != 0) {
        out.append(R"(,"keep_alive":)");
        appendDecimal(out, *want.keepalive);
    }
    out.append(R"(,"is_subnet_router":false})");
}

// All the peers, as the members of the map's "peers" list.
std::string renderPeers(const DesiredPeers& peers, const RelayLink* relay) {
    std::string out;
    // About 200 bytes a peer with one or two addresses; room for the map's head besides, which
    // goes in front of them in this same buffer.
    out.reserve(peers.size() * 224 + 4096);
    bool first = true;
    for (const auto& [key, want] : peers.peers()) {
        if (!first) out.push_back(',');
        first = false;
        appendPeerRecord(out, key, want, relay);
    }
    return out;
}

// The peers that changed, each as its record or, when gone, an empty text.
state::PeerChanges renderChanges(const DesiredPeers& peers, const std::vector<wgctrl::Key>& keys,
                                 const RelayLink* relay) {
    state::PeerChanges out;
    out.reserve(keys.size());
    for (const auto& key : keys) {
        std::string record;
        if (const DesiredPeer* want = peers.find(key)) appendPeerRecord(record, key, *want, relay);
        out.emplace(bytesToHex(key.data(), key.size()), std::move(record));
    }
    return out;
}

}  // namespace


bool Agent::openStateDir() {
    if (settings.stateDir.empty()) return false;
    mapWriter = std::make_unique<state::MapWriter>(settings.stateDir);
    desired.peers.trackChanges();
    auto kept = state::readNetworkMap(settings.stateDir, publicKey, interfaceName);
    if (!kept) {
        log::printf("Warning: Ignoring the kept network map: {}", kept.error().text);
        return false;
    }
    if (!*kept) return false;
    std::lock_guard lock(hostMutex);
    if (auto r = applyNetworkMap(**kept); !r) {
        log::printf("Warning: Failed to apply the kept network map: {}", r.error().text);
        log::printDetail(r.error());
        return false;
    }
    // What the files hold is what was just applied: the next changes go to their journal.
    mapWriter->goOnFrom(**kept);
    (void)desired.peers.takeChanges();
    keptMark_ = keptMarkNow();
    return true;
}

Result<void> Agent::applyNetworkMap(const state::NetworkMap& map) {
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
    std::optional<wgctrl::Device> current;
    if (auto r = interface_.create(&current); !r) return wrap("failed to create interface", r.error());
    if (auto r = interface_.key(desired.privateKey, current); !r) return r;
    if (ip.valid()) {
        if (auto r = run("ip", {"addr", "replace", ip.toString() + "/24", "dev", interfaceName}); !r)
            return wrap("failed to add IP address", r.error());
    }
    // Never pruned from: only a list from the controller is the whole truth.
    if (auto r = peers_.restore(map.peers); !r) return r;
    metrics->interfaceSetUp();
    metrics->setConfigSource(metrics::ConfigSource::Cache);
    statusSource.fromKeptMap(map.nodeID, ip.valid() ? ip.toString() : std::string());
    applySubnetRoutes(subnetRoutes);
    if (isSubnetRouter) (void)setupSubnetRouting();
    return {};
}

Agent::KeptMark Agent::keptMarkNow() {
    KeptMark mark{.peersRevision = desired.peers.revision(),
                  .head = {.nodeID = currentNodeID(),
                           .address = ip.valid() ? ip.toString() : std::string(),
                           .network = desired.network,
                           .subnetRoutes = subnetRoutes}};
    if (mark.head.nodeID.empty()) mark.head.nodeID = keptNodeID_;
    return mark;
}

void Agent::keepNetworkMap() {
    if (!mapWriter) return;
    KeptMark mark = keptMarkNow();
    const bool whole = mapWriter->wantsWhole();
    if (keptMark_ == mark && !whole) return;
    const DesiredPeers::Changes changes = desired.peers.takeChanges();
    const bool sameHead = keptMark_ && keptMark_->head == mark.head;
    Result<bool> r;
    if (sameHead && !whole && !changes.all) {
        // A few peers of a big mesh: a journal line, not the whole map again.
        r = mapWriter->offerChanges(renderChanges(desired.peers, changes.keys, relay.get()));
    } else {
        state::NetworkMap map;
        map.publicKey = publicKey;
        map.interfaceName = interfaceName;
        map.nodeID = mark.head.nodeID;
        map.address = mark.head.address;
        map.network = mark.head.network;
        map.subnetRoutes = mark.head.subnetRoutes;
        // In the desired state's own order: the same peers may come out in another order after
        // other changes, which only costs a write that the mark above already lets through.
        map.peersJson = renderPeers(desired.peers, relay.get());
        r = mapWriter->offer(std::move(map));
    }
    keptMark_ = std::move(mark);
    if (!r) log::printf("Warning: Failed to keep the network map: {}", r.error().text);
    // A map held back inside the second is written by the watch when its time comes.
    wakeWatch();
}

}  // namespace wgnode::client
