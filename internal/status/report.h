// What `wgnode status` shows: the agent's own state as it recorded it, the interface and its
// peers as the last read of the device had them (a few seconds old at most; see snapshot.h),
// and the two ways of printing both (a terminal table and one JSON object whose keys are a
// stable format).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/wgctrl/wgctrl.h"

namespace wgnode::status {

// WireGuard rejects a session's keys 180 s after its handshake (REJECT-AFTER-TIME): a peer
// whose latest handshake is older has no working session, whatever its endpoint says.
inline constexpr int64_t RejectAfterSeconds = 180;

// In the order the output lists them: the worst first.
enum class PeerState { Never, Stale, Up };

std::string_view name(PeerState state);

// `handshake` and `now` in Unix seconds; a handshake of 0 means none has happened.
PeerState classify(int64_t handshake, int64_t now);

// How many peers are in each state, indexed by PeerState.
using StateCounts = std::array<uint64_t, 3>;
StateCounts countStates(const std::vector<wgctrl::Peer>& peers, int64_t now);

// Worst first: never, stale, up; within a state the oldest handshake first, then by key,
// so that two requests a second apart list the peers alike.
void sortWorstFirst(std::vector<wgctrl::Peer>& peers, int64_t now);

// Filled by the self-heal work; the output shows it only when present.
struct SelfHeal {
    uint64_t repairs = 0;
    bool paused = false;
    std::string pausedReason;
};

// The relay, when one is configured; the output shows it (and each peer's path) only then.
struct RelayStatus {
    std::string server;  // as configured
    std::string mode;    // auto, always
    bool relaying = false;
    std::string state;    // the allocation's; empty while not relaying
    std::string relayed;  // the relayed address advertised; empty while there is none
    int64_t allocatedSince = 0;  // Unix seconds; 0: no allocation
    std::string lastFault;
    // WireGuard's endpoints of the relayed peers: a peer whose endpoint is one of them goes
    // through the relay, any other directly.
    std::vector<netip::Endpoint> loopbacks;
};

// The agent as it recorded itself. Times are Unix seconds; empty texts mean "not known yet".
struct AgentState {
    std::string version;
    std::string interfaceName;
    std::string controller;  // the WebSocket URL the agent dials
    wgctrl::Key publicKey{};  // JSON: hex, as the controller knows it; terminal: base64
    bool connected = false;
    int64_t connectionSince = 0;  // when `connected` last changed (the start before any dial)
    std::string nodeID;
    std::string address;          // the overlay address as printed in the log
    std::string endpoint;         // the endpoint the agent advertises
    // "controller" once a registration reply was applied, "cache" while the kept network map
    // applied at start is all the agent has.
    std::string configSource = "none";
    std::vector<std::string> subnets;   // advertised, in subnet-router mode
    std::vector<std::pair<std::string, std::string>> settings;  // WGNODE_* in force, as given
    std::string lastMessageType;
    int64_t lastMessageTime = 0;  // 0: nothing received yet
    std::optional<SelfHeal> selfHeal;
    std::optional<RelayStatus> relay;
};

// "relayed" or "direct": the path of a peer whose WireGuard endpoint is `endpoint`.
std::string_view peerPath(const RelayStatus& relay, const std::optional<netip::Endpoint>& endpoint);

// One answer's worth: the agent, and the device as last read.
struct Report {
    AgentState agent;
    std::optional<wgctrl::Device> device;  // none when it could not be read
    std::string deviceError;               // why, when it could not
    int64_t deviceAsOf = 0;                // when the device was read (Unix seconds); 0: not said
    int64_t now = 0;
};

// Peers are sorted in place (worst first) before printing.
std::string renderJson(Report report);
std::string renderText(Report report);

// Small pieces of the output, exposed for tests.
std::string age(int64_t seconds);          // "1m5s ago"; "0s ago" for a time in the future
std::string rfc3339(int64_t unixSeconds);  // "2026-12-17T16:05:09Z"
std::string base64Key(const wgctrl::Key& key);
std::string hexKey(const wgctrl::Key& key);
std::string bytes(uint64_t n);  // "0 B", "1.50 KiB", as `wg show` prints transfer

// Text from outside (the controller's node ID and message types, an interface name) as a
// terminal may show it: unchanged when it holds only printing characters, else quoted with
// every control escaped, so no escape sequence reaches the operator's terminal.
std::string printable(std::string_view text);

}  // namespace wgnode::status
