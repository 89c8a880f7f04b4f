// The endpoint this node advertises, learnt from STUN servers (WGNODE_STUN_SERVERS): once
// before the first dial, from the WireGuard port while nothing holds it yet; afterwards, while
// WireGuard holds the port, on every change of the host's addresses or default route and
// every WGNODE_STUN_INTERVAL seconds, from the same port through raw sockets. An explicit
// WGNODE_ENDPOINT wins and turns all of this off.
#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/stun/discover.h"
#include "internal/stun/hostwatch.h"

namespace wgnode::client {
namespace {

using Clock = std::chrono::steady_clock;

// Events come in bursts (an address and its routes, DHCP's steps): wait for the burst to end.
constexpr auto kSettle = std::chrono::milliseconds(500);
// Background discoveries may take longer than the one that holds up the start.
constexpr auto kRefreshBudget = std::chrono::milliseconds(8000);
constexpr auto kStartBudget = std::chrono::milliseconds(3000);

Result<stun::Verdict> discover(const std::vector<std::string>& names, uint16_t port, bool mayBind,
                               std::chrono::milliseconds budget) {
    std::vector<stun::Outcome> outcomes(names.size());
    std::vector<netip::Endpoint> servers;
    std::vector<size_t> asked;  // index into names of each server asked
    bool v4 = false, v6 = false;
    for (size_t i = 0; i < names.size(); ++i) {
        auto resolved = netip::resolveUdpEndpoint(names[i]);
        if (!resolved) {
            outcomes[i].error = resolved.error().text;
            continue;
        }
        (resolved->addr.to4().valid() ? v4 : v6) = true;
        servers.push_back(*resolved);
        asked.push_back(i);
    }
    if (!servers.empty()) {
        Result<std::unique_ptr<stun::Transport>> transport = fail("unset");
        if (mayBind) {
            transport = stun::openBoundTransport(port, v4, v6);
            // The interface of an earlier run still holds the port: ask through it as later on.
            if (!transport && transport.error().code == EADDRINUSE) transport = stun::openRawTransport(port, v4, v6);
        } else {
            transport = stun::openRawTransport(port, v4, v6);
        }
        if (!transport) return std::unexpected(transport.error());
        auto answers = stun::query(**transport, servers, stun::Schedule{.budget = budget});
        for (size_t k = 0; k < asked.size(); ++k) outcomes[asked[k]] = std::move(answers[k]);
    }
    return stun::judge(names, outcomes);
}

}  // namespace

std::string Agent::advertisedEndpoint() {
    // While relaying, peers reach this node only through the relayed address.
    if (relay)
        if (auto relayed = relay->advertisedEndpoint()) return *relayed;
    if (!settings.endpoint.empty()) return settings.endpoint;
    std::lock_guard lock(endpointMutex_);
    return discoveredEndpoint_;
}

bool Agent::discoverEndpoint(bool portHeld) {
    if (!discoversEndpoint()) return false;
    auto verdict = discover(settings.stunServers, *settings.listenPort, !portHeld, portHeld ? kRefreshBudget : kStartBudget);

    // Each warning once, until the situation changes: a server that stays silent for days
    // is one line, not one every few minutes.
    auto warnOnce = [this](std::string_view state, const std::string& line) {
        if (stunReported_ == state) return;
        stunReported_ = state;
        log::print(line);
    };
    std::string previous;
    {
        std::lock_guard lock(endpointMutex_);
        previous = discoveredEndpoint_;
    }
    std::string next = previous;
    if (!verdict) {
        warnOnce("failed", "Warning: STUN discovery failed: " + verdict.error().text);
    } else if (verdict->kind == stun::Verdict::Kind::Found) {
        next = verdict->endpoint.toString();
        stunReported_ = "found";
        if (next != previous) log::printf("Discovered endpoint {} via STUN", next);
    } else if (verdict->kind == stun::Verdict::Kind::PerDestination) {
        // No endpoint fits every peer: advertising any would send them to a dead mapping.
        next.clear();
        warnOnce("per-destination", "Warning: STUN servers disagree on this node's public endpoint (" + verdict->detail +
                                        "): this NAT maps per destination, no endpoint is advertised from STUN");
    } else {
        // The last endpoint found stays: servers that are down say nothing about the NAT.
        warnOnce("no-answer", "Warning: No STUN server answered (" + verdict->detail + ")" +
                                  (next.empty() ? ": no endpoint is advertised from STUN" : ": keeping endpoint " + next));
    }
    // WGNODE_RELAY=auto: relay while STUN shows a NAT that maps per destination, or none of
    // its servers answers over UDP; leave the relay once they agree on an endpoint. A failed
    // discovery (no raw socket) tells nothing and changes nothing.
    std::optional<std::string> relayWhy;
    bool relayWanted = false;
    if (relay && relay->mode() == flag::Settings::RelayMode::Auto && verdict) {
        relayWanted = verdict->kind != stun::Verdict::Kind::Found;
        relayWhy = verdict->kind == stun::Verdict::Kind::Found          ? "STUN found endpoint " + next
                   : verdict->kind == stun::Verdict::Kind::PerDestination ? std::string("this NAT maps per destination")
                                                                          : std::string("no STUN server answered over UDP");
    }
    const bool changed = next != previous;
    if (changed) {
        std::lock_guard lock(endpointMutex_);
        discoveredEndpoint_ = next;
    }
    if (relayWhy && steerRelay(relayWanted, *relayWhy)) return true;
    return changed;
}

bool Agent::steerRelay(bool wanted, const std::string& why) {
    if (wanted == relay->relaying()) return false;
    RelayLink::PeerEndpoints endpoints;
    if (wanted) {
        log::printf("Relay: {}: relaying through {}", why, settings.relayServer);
        if (auto r = relay->engage(); !r) {
            log::printf("Warning: Relay: {}", r.error().text);
            return false;
        }
        relay->waitAllocated(Clock::now() + kStartBudget);
        endpoints = relay->relayedEndpoints();
    } else {
        log::printf("Relay: {}: leaving the relay", why);
        endpoints = relay->disengage();
    }
    if (!endpoints.empty()) {
        // Only peers the device has: the settings update, never add.
        wgctrl::Config config;
        for (const auto& [key, endpoint] : endpoints) {
            wgctrl::PeerConfig& peer = config.peers.emplace_back();
            peer.publicKey = key;
            peer.endpoint = endpoint;
            peer.updateOnly = true;
        }
        // Under the host lock, which Stop waits for before it closes the client.
        std::lock_guard host(hostMutex);
        if (!stopSignal.isSet()) {
            if (auto r = wgClient->configure(interfaceName, config); !r)
                log::printf("Warning: Relay: failed to set the peers' endpoints: {}", r.error().text);
            // Self-heal puts back a lost peer with the endpoint of the path now taken.
            if (desired.keepPeers)
                for (const auto& peer : config.peers)
                    if (desired.peers.find(peer.publicKey)) desired.peers.apply(peer);
        }
    }
    return true;
}

bool Agent::discoversEndpoint() const {
    return !settings.stunServers.empty() && settings.endpoint.empty() && settings.listenPort;
}

void Agent::refreshEndpoint() {
    auto watch = stun::HostWatch::open();
    if (!watch) log::printf("Warning: STUN refresh on network changes is off: {}", watch.error().text);
    const auto period = std::chrono::seconds(settings.stunIntervalSeconds);
    auto next = Clock::now() + period;
    while (!stopSignal.isSet()) {
        // Waits of at most a second, so that a stop is seen soon.
        const auto until = std::min(next, Clock::now() + std::chrono::seconds(1));
        bool changed = false;
        if (watch && *watch) {
            auto r = (*watch)->wait(until, interfaceName);
            if (!r) {
                log::printf("Warning: STUN refresh on network changes is off: {}", r.error().text);
                watch->reset();
            } else {
                changed = *r;
            }
        } else if (!stopSignal.waitUntil(until)) {
            return;
        }
        if (stopSignal.isSet()) return;
        if (changed) {
            for (;;) {
                auto more = (*watch)->wait(Clock::now() + kSettle, interfaceName);
                if (!more || !*more) break;
            }
        } else if (Clock::now() < next) {
            continue;
        }
        next = Clock::now() + period;
        if (discoverEndpoint(true)) sendUpdate();
    }
}

}  // namespace wgnode::client

namespace wgnode::client {

Result<void> Agent::startRelay() {
    auto link = RelayLink::open(settings, [this] { sendUpdate(); });
    if (!link) return std::unexpected(link.error());
    relay = std::move(*link);
    if (relay->mode() == flag::Settings::RelayMode::Auto && !discoversEndpoint()) {
        // Nothing tells it what the NAT does: it stays direct.
        log::printf("Warning: Relay: WGNODE_RELAY=auto cannot tell what this NAT does without WGNODE_STUN_SERVERS "
                    "(and with WGNODE_ENDPOINT set there is no need to): not relaying; WGNODE_RELAY=always relays anyway");
    }
    if (relay->mode() != flag::Settings::RelayMode::Always) return {};
    if (auto r = relay->engage(); !r) return wrap("failed to start the relay", r.error());
    // Register carries the endpoint: a little wait for the allocation, as for STUN. One that
    // comes later goes out in an update.
    if (!relay->waitAllocated(Clock::now() + kStartBudget))
        log::printf("Warning: Relay: no allocation yet on {}; register goes without the relayed address",
                    settings.relayServer);
    return {};
}

}  // namespace wgnode::client
