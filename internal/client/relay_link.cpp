#include "internal/client/relay_link.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/state/files.h"
#include "internal/status/report.h"

namespace wgnode::client {
namespace {

// A password file is a line; anything larger is no password file.
constexpr size_t kPasswordLimit = 4096;

const char* stateName(nat::Allocation::State state) {
    switch (state) {
        case nat::Allocation::State::Idle: return "idle";
        case nat::Allocation::State::Allocating: return "allocating";
        case nat::Allocation::State::Allocated: return "allocated";
        case nat::Allocation::State::Waiting: return "waiting";
        case nat::Allocation::State::Released: return "released";
    }
    return "idle";
}

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

}  // namespace

Result<std::unique_ptr<RelayLink>> RelayLink::open(const flag::Settings& settings,
                                                   std::function<void()> endpointChanged) {
    std::unique_ptr<RelayLink> link(new RelayLink());
    link->mode_ = settings.relay;
    link->serverName_ = settings.relayServer;
    link->hostPort_ = settings.relayHostPort;
    link->tcp_ = settings.relayTcp;
    if (settings.relayTls) link->tlsHost_ = std::string(netip::splitHostPort(settings.relayHostPort)->host);
    link->wireguardPort_ = settings.listenPort.value_or(0);
    link->endpointChanged_ = std::move(endpointChanged);

    // The same rule as the kept key's: a file someone else could have written or can read
    // is refused, not used.
    const std::string& path = settings.relayPasswordFile;
    auto content = state::readFile(path, kPasswordLimit, state::Trust::Secret);
    if (!content) return fail(fmt::format("failed to read the relay password file {}: {}", path, content.error().text));
    if (!*content) return fail(fmt::format("failed to read the relay password file {}: no such file", path));
    std::string password = std::move(**content);
    // One line: an editor's final newline is no part of the password.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    if (password.empty()) return fail(fmt::format("failed to read the relay password file {}: the file is empty", path));
    link->credentials_ = {settings.relayUser, std::move(password)};

    link->thread_ = std::thread([l = link.get()] { l->watch(); });
    return link;
}

RelayLink::~RelayLink() {
    stop();
    wipe(credentials_.password);
}

void RelayLink::signal() {
    {
        std::lock_guard lock(signalMutex_);
        signalled_ = true;
    }
    signalCond_.notify_all();
}

Result<void> RelayLink::engage() {
    std::lock_guard lock(mutex_);
    if (relay_) return {};
    // A discovery that ends after the stop starts nothing the stop would not release.
    if (stopped_) return fail("relay: the agent is stopping");
    // Looked up at each engagement, not once: a relay that moved is found again.
    auto server = netip::resolveUdpEndpoint(hostPort_);
    if (!server) return fail(fmt::format("relay server {}: {}", serverName_, server.error().text));
    nat::RelayConfig config{.serverName = serverName_,
                            .server = *server,
                            .credentials = credentials_,
                            .wireguardPort = wireguardPort_,
                            .tcp = tcp_,
                            .tlsHost = tlsHost_,
                            .timing = {},
                            .onChange = [this] { signal(); }};
    auto relay = nat::Relay::start(std::move(config));
    if (!relay) return fail(fmt::format("relay server {}: {}", serverName_, relay.error().text));
    relay_ = std::move(*relay);
    peersChanged_ = true;
    return {};
}

bool RelayLink::relaying() const {
    std::lock_guard lock(mutex_);
    return relay_ != nullptr;
}

RelayLink::PeerEndpoints RelayLink::relayedEndpoints() {
    PeerEndpoints out;
    std::lock_guard lock(mutex_);
    if (!relay_) return out;
    std::vector<nat::RelayPeer> peers;
    for (const auto& [name, known] : peers_) peers.push_back({name, known.advertised});
    auto loopbacks = relay_->setPeers(peers);
    if (!loopbacks) {
        log::printf("Relay: failed to set the relayed peers: {}", loopbacks.error().text);
        return out;
    }
    peersChanged_ = false;
    size_t i = 0;
    for (const auto& [name, known] : peers_) out.emplace_back(known.key, (*loopbacks)[i++]);
    return out;
}

RelayLink::PeerEndpoints RelayLink::disengage() {
    std::unique_ptr<nat::Relay> relay;
    PeerEndpoints out;
    {
        std::lock_guard lock(mutex_);
        if (!relay_) return out;
        const nat::RelaySnapshot s = relay_->snapshot();
        bytesInBefore_ += s.bytesIn;
        bytesOutBefore_ += s.bytesOut;
        for (size_t i = 0; i < nat::kDropReasons; ++i) droppedBefore_[i] += s.dropped[i];
        relay = std::move(relay_);
        advertised_.clear();
        allocatedSince_ = 0;
        for (const auto& [name, known] : peers_) out.emplace_back(known.key, known.advertised);
    }
    relay.reset();  // the release, outside the lock: status and the lists go on meanwhile
    return out;
}

bool RelayLink::waitAllocated(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!relay_) return false;
            if (!advertised_.empty()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RelayLink::stop() {
    {
        std::lock_guard lock(signalMutex_);
        stopping_ = true;
    }
    signalCond_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::unique_ptr<nat::Relay> relay;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        relay = std::move(relay_);
    }
    // Releases the allocation, waiting at most a second for the server.
    relay.reset();
}

std::optional<std::string> RelayLink::advertisedEndpoint() const {
    std::lock_guard lock(mutex_);
    if (!relay_) return std::nullopt;
    return advertised_;
}

std::optional<netip::Endpoint> RelayLink::wireguardEndpoint(const wgctrl::Key& key, const netip::Endpoint& advertised,
                                                            bool* givenChanged) {
    const netip::Addr v4 = advertised.addr.to4();
    // Only an IPv4 allocation here; and a loopback endpoint is a relayed peer of an earlier
    // run (a kept map), not a peer's address.
    if (!v4.valid() || v4.bytes[0] == 127) return std::nullopt;
    const std::string name = status::base64Key(key);
    const netip::Endpoint given{v4, advertised.port};
    std::lock_guard lock(mutex_);
    // Known while not relaying too: a relay that starts later reroutes every peer at once,
    // and one that ends puts their endpoints back.
    auto [it, added] = peers_.try_emplace(name, Known{key, given});
    const bool changed = added || it->second.advertised != given;
    if (changed) {
        it->second.advertised = given;
        peersChanged_ = true;
    }
    if (givenChanged) *givenChanged = changed;
    if (!relay_) return std::nullopt;
    auto loopback = relay_->reserve(name);
    if (!loopback) {
        log::printf("Relay: peer {} is reached directly: {}", name, loopback.error().text);
        return std::nullopt;
    }
    return *loopback;
}

void RelayLink::listApplied() {
    std::lock_guard lock(mutex_);
    if (!relay_ || !peersChanged_) return;
    peersChanged_ = false;
    (void)sendPeers();
}

bool RelayLink::sendPeers() {
    std::vector<nat::RelayPeer> peers;
    peers.reserve(peers_.size());
    for (const auto& [name, known] : peers_) peers.push_back({name, known.advertised});
    if (auto r = relay_->setPeers(peers); !r) {
        log::printf("Relay: failed to set the relayed peers: {}", r.error().text);
        return false;
    }
    return true;
}

std::optional<netip::Endpoint> RelayLink::givenEndpoint(const wgctrl::Key& key) const {
    std::lock_guard lock(mutex_);
    // Not only while relaying: the desired state holds loopback endpoints until the relay's
    // end puts the given ones back, and the map written at the agent's stop comes after it.
    auto it = peers_.find(status::base64Key(key));
    if (it == peers_.end()) return std::nullopt;
    return it->second.advertised;
}

void RelayLink::peersRemoved(const std::vector<wgctrl::PeerConfig>& settings) {
    std::lock_guard lock(mutex_);
    size_t gone = 0;
    for (const auto& setting : settings)
        if (setting.remove) gone += peers_.erase(status::base64Key(setting.publicKey));
    if (gone == 0 || !relay_) return;
    if (sendPeers()) peersChanged_ = false;
}

RelayView RelayLink::view() const {
    RelayView v;
    v.server = serverName_;
    v.mode = std::string(flag::relayModeName(mode_));
    std::lock_guard lock(mutex_);
    v.bytesIn = bytesInBefore_;
    v.bytesOut = bytesOutBefore_;
    v.dropped = droppedBefore_;
    if (!relay_) return v;
    const nat::RelaySnapshot s = relay_->snapshot();
    v.relaying = true;
    v.state = stateName(s.state);
    v.relayed = advertised_;
    v.allocatedSince = advertised_.empty() ? 0 : allocatedSince_;
    v.lastFault = s.lastFault;
    v.bytesIn += s.bytesIn;
    v.bytesOut += s.bytesOut;
    for (size_t i = 0; i < nat::kDropReasons; ++i) v.dropped[i] += s.dropped[i];
    for (const auto& peer : s.peers) v.loopbacks.push_back(peer.loopback);
    return v;
}

std::string RelayLink::metricsText() const {
    const RelayView v = view();
    std::string out;
    auto it = [&out] { return std::back_inserter(out); };
    fmt::format_to(it(), "# HELP wgnode_relay_allocated 1 while the relay holds an allocation on its server.\n"
                         "# TYPE wgnode_relay_allocated gauge\nwgnode_relay_allocated {}\n",
                   v.state == "allocated" ? 1 : 0);
    fmt::format_to(it(), "# HELP wgnode_relay_bytes_total WireGuard bytes through the relay, in (from it) and out (to it).\n"
                         "# TYPE wgnode_relay_bytes_total counter\n"
                         "wgnode_relay_bytes_total{{direction=\"in\"}} {}\nwgnode_relay_bytes_total{{direction=\"out\"}} {}\n",
                   v.bytesIn, v.bytesOut);
    out += "# HELP wgnode_relay_packets_dropped_total Packets the relay dropped, by reason.\n"
           "# TYPE wgnode_relay_packets_dropped_total counter\n";
    for (size_t i = 0; i < nat::kDropReasons; ++i)
        fmt::format_to(it(), "wgnode_relay_packets_dropped_total{{reason=\"{}\"}} {}\n",
                       nat::dropReasonName(nat::DropReason(i)), v.dropped[i]);
    return out;
}

void RelayLink::watch() {
    for (;;) {
        {
            std::unique_lock lock(signalMutex_);
            signalCond_.wait(lock, [this] { return signalled_ || stopping_; });
            if (stopping_) return;
            signalled_ = false;
        }
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            if (!relay_) continue;
            const auto relayed = relay_->snapshot().relayed;
            // An allocation lost keeps the last address advertised until a new one comes:
            // advertising nothing in between would only send the peers to a guess.
            if (relayed && relayed->toString() != advertised_) {
                advertised_ = relayed->toString();
                allocatedSince_ = std::time(nullptr);
                changed = true;
            }
        }
        if (changed && endpointChanged_) endpointChanged_();
    }
}

}  // namespace wgnode::client
