// Opt-in settings beyond the command line: WGNODE_* variables read once from the
// environment, after the options. Unset (or empty), each leaves the agent as it is without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgnode::flag {

struct Settings {
    std::optional<uint16_t> listenPort;  // WGNODE_LISTEN_PORT: 1..65535
    std::string endpoint;                // WGNODE_ENDPOINT: host:port, checked for form only
    bool prunePeers = false;             // WGNODE_PRUNE_PEERS
    bool masquerade = false;             // WGNODE_MASQUERADE
    std::string metricsAddr;             // WGNODE_METRICS_ADDR: host:port
    bool selfHeal = false;               // WGNODE_SELF_HEAL: watch the host and repair what drifts
    // WGNODE_HEAL_INTERVAL: self-heal's check of what the kernel does not announce.
    std::chrono::seconds healInterval{30};
    // WGNODE_PRUNE_DELAY: how long a peer must stay out of the lists before pruning removes it.
    std::chrono::seconds pruneDelay{60};
    // WGNODE_RECONNECT_JITTER: the most a reconnection wait adds, at random, to its fixed
    // 5 s, so that agents that lost the controller together do not dial it together.
    std::chrono::seconds reconnectJitter{0};
    std::string stateDir;                // WGNODE_STATE_DIR: an absolute path; empty keeps nothing
    std::vector<std::string> stunServers;  // WGNODE_STUN_SERVERS: host:port list; needs listenPort
    std::optional<uint16_t> mtu;         // WGNODE_MTU: 1280..9000
    unsigned stunIntervalSeconds = 300;  // WGNODE_STUN_INTERVAL: 1..86400
    bool status = false;                 // WGNODE_STATUS: the socket `wgnode status` asks
    bool closeOnStop = false;            // WGNODE_CLOSE_ON_STOP: a close frame 1001 at stop
    // WGNODE_TEST_STATUS_CLOCK_SKEW: seconds added to the clock that ages handshakes in the
    // status answer, so tests see a peer go stale without waiting minutes. Tests only.
    int64_t testStatusClockSkew = 0;

    // The relay through a TURN server (WGNODE_RELAY_*). Unset server: no relay, nothing started.
    enum class RelayMode { Never, Auto, Always };
    std::string relayServer;      // WGNODE_RELAY_SERVER as given: turn:host:port[?transport=udp|tcp], turns:host:port
    std::string relayHostPort;    // its host:port (3478 when it names no port, 5349 for turns:)
    bool relayTcp = false;        // ?transport=tcp, and turns:
    bool relayTls = false;        // turns:
    std::string relayUser;        // WGNODE_RELAY_USER
    std::string relayPasswordFile;  // WGNODE_RELAY_PASSWORD_FILE: an absolute path, read at start
    RelayMode relay = RelayMode::Never;  // WGNODE_RELAY; auto when a server is set
};

std::string_view relayModeName(Settings::RelayMode mode);

// The environment as the process sees it; tests pass a table instead.
using Lookup = std::function<const char*(const char* name)>;

// Fills `settings` from the environment. A malformed value gives the one-line message that
// main prints before exiting with status 2, naming the variable and the value:
// `invalid value "70000" for WGNODE_LISTEN_PORT: port out of range (1-65535)`.
std::optional<std::string> readSettings(Settings& settings, const Lookup& lookup);

// Every WGNODE_* variable the agent knows: the settings readSettings reads (asked of it, so
// a setting added there is known here at once) and the unit's option variables.
std::vector<std::string> knownVariables();

// One warning for each WGNODE_* name in `environment` (NAME=value entries, as environ holds
// them) that the agent does not know, naming the known variable nearest to it.
std::vector<std::string> unknownVariableWarnings(const std::vector<std::string_view>& environment);

// The settings that differ from their defaults, as (variable, value) in the order above,
// each value written as the environment would give it.
std::vector<std::pair<std::string, std::string>> inForce(const Settings& settings);

}  // namespace wgnode::flag
