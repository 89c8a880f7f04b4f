// What the agent shows of itself on its opt-in metrics endpoint: a fixed, small set of
// counters and gauges that the workers update without a lock and the listener reads.
// Nothing here grows with the mesh: a list of 50,000 peers is one number.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wgnode::metrics {

// The kinds of received message counted apart; anything else is Other.
enum class MessageType { Register, Peers, SubnetUpdate, Pong, Other, Count };

MessageType messageType(std::string_view type);
std::string_view label(MessageType type);

// Upper bounds (seconds) of the peer-list apply histogram; a list of 50,000 peers takes
// seconds, one peer a few milliseconds.
inline constexpr std::array<double, 12> ApplyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

// The interface's peers by the age of their latest handshake (scrapes only).
struct PeerStates {
    uint64_t up = 0;     // within WireGuard's reject-after time (180 s)
    uint64_t stale = 0;  // older
    uint64_t never = 0;  // none yet
    double ageSeconds = 0;  // how old the read of the device they come from is
};

// The host's view of the interface, read when a scrape or a health check comes.
struct InterfaceState {
    bool present = false;
    bool up = false;
    // Routes through it that carry the agent's marker (scrapes only); none when they could
    // not be read, and the series is then left out.
    std::optional<uint64_t> routes = 0;
};

// Where the interface's configuration last came from: none yet, the kept network map, the
// controller.
enum class ConfigSource : uint8_t { None, Cache, Controller };

// Every figure is a single atomic: writers never wait, and a reader sees each figure whole
// (the figures together are not one snapshot, which Prometheus does not expect).
class Metrics {
public:
    Metrics();

    // A connection was dialled and "register" written.
    void connectionOpened();
    // The controller's registration reply was handled on the current connection.
    void registered();
    // The connection was lost (a read error).
    void disconnected();
    void reconnectFailed();
    void messageReceived(MessageType type);
    // A message that could not be read, or whose handling failed.
    void messageFailed();
    void interfaceSetUp();
    void peerListApplied(std::chrono::nanoseconds took);
    void setPeers(uint64_t peers);
    // A scrape could not read a figure from the host and leaves its series out.
    void scrapeFailed();

    // Self-heal, by resource (interface, address, peers, routes, masquerade). The series are
    // shown only once the agent said it heals.
    static constexpr size_t Resources = 5;
    void enableSelfHeal() { selfHeal_.store(true, std::memory_order_relaxed); }
    void repaired(size_t resource);
    void setConfigSource(ConfigSource source) { configSource_.store(source, std::memory_order_relaxed); }
    ConfigSource configSource() const { return configSource_.load(std::memory_order_relaxed); }
    // Peer settings and removals written to the device (self-heal writes only changes).
    void peersWritten(uint64_t count) { peersWritten_.fetch_add(count, std::memory_order_relaxed); }
    void setPaused(size_t resource, bool paused);
    // The first resource that is paused for changing under the agent, by index; none when
    // every resource holds.
    std::optional<size_t> pausedResource() const;
    uint64_t repairsTotal() const;

    bool connected() const { return connected_.load(std::memory_order_relaxed); }
    bool interfaceWasSetUp() const { return interfaceSetUp_.load(std::memory_order_relaxed); }

    // The exposition text (format 0.0.4) of every series; wgnode_peers_by_state only when
    // `peers` is given (the agent gives all 0 when the interface cannot be read).
    std::string render(std::string_view version, InterfaceState host,
                       std::optional<PeerStates> peers = std::nullopt) const;

private:
    std::atomic<bool> connected_{false};
    std::atomic<bool> interfaceSetUp_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> reconnectFailures_{0};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(MessageType::Count)> messages_{};
    std::atomic<uint64_t> messageErrors_{0};
    std::atomic<int64_t> lastMessageMillis_{0};  // Unix time; 0 before the first message
    std::atomic<uint64_t> peers_{0};
    // Per-bucket (not cumulative) counts; the last is above every bound.
    std::array<std::atomic<uint64_t>, ApplyBuckets.size() + 1> applyBuckets_{};
    std::atomic<uint64_t> applyNanos_{0};
    std::atomic<bool> selfHeal_{false};
    std::atomic<ConfigSource> configSource_{ConfigSource::None};
    std::array<std::atomic<uint64_t>, Resources> repairs_{};
    std::atomic<uint64_t> peersWritten_{0};
    std::array<std::atomic<bool>, Resources> paused_{};
    std::atomic<uint64_t> scrapeErrors_{0};
    double startTime_;  // Unix seconds (process_start_time_seconds), fixed for the process's life
};

// The resource names in the order of the indexes above.
inline constexpr std::array<std::string_view, Metrics::Resources> ResourceLabels{"interface", "address", "peers",
                                                                                 "routes", "masquerade"};

// The agent's version, as the build states it.
std::string_view version();

}  // namespace wgnode::metrics
