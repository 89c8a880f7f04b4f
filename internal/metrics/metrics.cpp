/*
 * Holds the agent's running figures in independent atomics and turns them into Prometheus
 * exposition text. The update methods each touch one or two atomics and return; `render` loads
 * them one after another and appends each family to a single string. Figures about the host and
 * the peers' states are not stored here but passed to `render` by its caller. Message types and
 * resources are both counted in arrays whose index also picks the label, so the label tables and
 * the indexes must stay in step.
 */
#include "internal/metrics/metrics.h"

#include "internal/metrics/process.h"

#include <fmt/format.h>

#include <iterator>

#ifndef AGENT_VERSION
// Used when the build does not define the macro; the text ends up in whatever shows `version()`.
#define AGENT_VERSION "unknown"
#endif

namespace wgnode::metrics {

namespace {

// Relaxed order is enough because no figure announces that other data is ready: each stands alone,
// and only its own atomicity matters.
constexpr auto relaxed = std::memory_order_relaxed;

// In the order of MessageType, since the enum value is the index. Too many entries would not
// compile, but too few would leave empty labels at the end, so a new type needs its label added at
// the same position.
constexpr std::array<std::string_view, static_cast<size_t>(MessageType::Count)> labels{
    "register", "peers", "subnet_update", "pong", "other"};

// Comes once per family, before its samples. The help text is written unescaped, so it must hold
// no line break or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// For families with a single unlabelled value. Those with labels or fractions call `header` once
// and write their own sample lines.
void series(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            uint64_t value) {
    header(out, name, type, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

MessageType messageType(std::string_view type) {
    // Stops before the last label: of the five, only indexes 0 to 3 are compared. Received text
    // reading "other" therefore gets Other through the fallback, like any unknown type.
    for (size_t i = 0; i + 1 < labels.size(); ++i)
        if (type == labels[i]) return static_cast<MessageType>(i);
    return MessageType::Other;
}

// `at` throws std::out_of_range for Count, which is a size and not a type.
std::string_view label(MessageType type) { return labels.at(static_cast<size_t>(type)); }

std::string_view version() { return AGENT_VERSION; }

// The start time is found once here, so `render` only prints it and scrapes agree on it.
Metrics::Metrics() : startTime_(processStartTime()) {}

void Metrics::connectionOpened() { connections_.fetch_add(1, relaxed); }

// Set here and not in `connectionOpened`, so a connection that is dialled but still unregistered
// does not turn `connected()` true.
void Metrics::registered() { connected_.store(true, relaxed); }

void Metrics::disconnected() { connected_.store(false, relaxed); }

void Metrics::reconnectFailed() { reconnectFailures_.fetch_add(1, relaxed); }

void Metrics::messageReceived(MessageType type) {
    messages_.at(static_cast<size_t>(type)).fetch_add(1, relaxed);
    // The wall clock, not a steady one, because the figure is shown as Unix time.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    lastMessageMillis_.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), relaxed);
}

void Metrics::messageFailed() { messageErrors_.fetch_add(1, relaxed); }

void Metrics::interfaceSetUp() { interfaceSetUp_.store(true, relaxed); }

void Metrics::peerListApplied(std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound that is not below the duration; bounds are inclusive, as "le" demands.
    // 0.005 s stays in bucket 0, 0.03 s passes three bounds and lands in bucket 3 (up to 0.05),
    // and 40 s passes all twelve and lands in bucket 12, the extra one at the end of the array.
    size_t bucket = 0;
    while (bucket < ApplyBuckets.size() && seconds > ApplyBuckets[bucket]) ++bucket;
    applyBuckets_[bucket].fetch_add(1, relaxed);
    // A negative duration adds nothing, since the cast to unsigned would turn it into a huge
    // number and ruin the sum. It is still counted, in bucket 0.
    applyNanos_.fetch_add(static_cast<uint64_t>(took.count() > 0 ? took.count() : 0), relaxed);
}

void Metrics::setPeers(uint64_t peers) { peers_.store(peers, relaxed); }

void Metrics::scrapeFailed() { scrapeErrors_.fetch_add(1, relaxed); }

// Builds the text from top to bottom, one family at a time. Optional families are left out with
// their headers, so a reader sees them as absent and not as zero.
std::string Metrics::render(std::string_view version, InterfaceState host, std::optional<PeerStates> peers) const {
    std::string out;
    out.reserve(4096);
    auto it = [&] { return std::back_inserter(out); };

    header(out, "wgnode_build_info", "gauge", "The agent's version; always 1.");
    // Doubled braces are fmt's way to write one literal brace. The version goes in unescaped, so a
    // quote or backslash in it would break the label.
    fmt::format_to(it(), "wgnode_build_info{{version=\"{}\"}} 1\n", version);
    series(out, "wgnode_connected", "gauge",
           "1 while a controller connection is up and registered, else 0.", connected_.load(relaxed) ? 1 : 0);
    series(out, "wgnode_connections_total", "counter",
           "Controller connections made (dialled and registration sent).", connections_.load(relaxed));
    series(out, "wgnode_reconnect_failures_total", "counter", "Reconnection attempts that failed.",
           reconnectFailures_.load(relaxed));

    header(out, "wgnode_messages_received_total", "counter", "Messages received from the controller, by type.");
    for (size_t i = 0; i < labels.size(); ++i)
        fmt::format_to(it(), "wgnode_messages_received_total{{type=\"{}\"}} {}\n", labels[i],
                       messages_[i].load(relaxed));
    series(out, "wgnode_message_errors_total", "counter",
           "Messages that could not be read, or whose interface setup or peer update failed.",
           messageErrors_.load(relaxed));

    header(out, "wgnode_last_message_timestamp_seconds", "gauge",
           "Unix time of the last message from the controller; 0 before the first.");
    // Loaded once, so that the seconds and the milliseconds printed below belong to the same
    // message. The padding to three digits matters: 1700000000042 must become 1700000000.042, not
    // 1700000000.42.
    const int64_t millis = lastMessageMillis_.load(relaxed);
    fmt::format_to(it(), "wgnode_last_message_timestamp_seconds {}.{:03}\n", millis / 1000, millis % 1000);

    series(out, "wgnode_peers", "gauge", "Peers on the interface after the last peer list was applied.",
           peers_.load(relaxed));

    header(out, "wgnode_peer_list_apply_seconds", "histogram",
           "Time to turn a peer list into settings and apply it to the interface.");
    // Buckets are stored singly, so an update touches just one, and summed here because the format
    // wants each bucket to include the smaller ones. Stored counts 2, 0, 1 are printed as 2, 2, 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < ApplyBuckets.size(); ++i) {
        cumulative += applyBuckets_[i].load(relaxed);
        fmt::format_to(it(), "wgnode_peer_list_apply_seconds_bucket{{le=\"{}\"}} {}\n", ApplyBuckets[i], cumulative);
    }
    // The count is the buckets' total, so it always equals the +Inf bucket.
    cumulative += applyBuckets_.back().load(relaxed);
    fmt::format_to(it(), "wgnode_peer_list_apply_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
    // Kept as whole nanoseconds so that it can be added to atomically; 1500000000 is printed as
    // 1.5. It is a separate atomic from the buckets, so a scrape in the middle of an update can
    // show a count without its time.
    fmt::format_to(it(), "wgnode_peer_list_apply_seconds_sum {}\n",
                   static_cast<double>(applyNanos_.load(relaxed)) / 1e9);
    fmt::format_to(it(), "wgnode_peer_list_apply_seconds_count {}\n", cumulative);

    // A figure that could not be read is left out rather than shown as 0, which would read
    // as a fact; the scrape error below says that it is missing.
    if (host.routes)
        series(out, "wgnode_routes_installed", "gauge",
               "Routes through the interface that carry the agent's marker, as the kernel has them.", *host.routes);
    series(out, "wgnode_interface_up", "gauge", "1 while the WireGuard interface exists on the host and is up.",
           host.present && host.up ? 1 : 0);

    // One load serves the condition and both samples, so exactly one of the two lines says 1 even
    // if the source changes meanwhile.
    if (const auto source = configSource_.load(relaxed); source != ConfigSource::None) {
        header(out, "wgnode_config_source", "gauge",
               "Where the interface's configuration came from: the controller, or the kept network map.");
        fmt::format_to(it(), "wgnode_config_source{{source=\"controller\"}} {}\n", source == ConfigSource::Controller ? 1 : 0);
        fmt::format_to(it(), "wgnode_config_source{{source=\"cache\"}} {}\n", source == ConfigSource::Cache ? 1 : 0);
    }
    if (selfHeal_.load(relaxed)) {
        header(out, "wgnode_repairs_total", "counter", "Repairs of host state that drifted from what the agent wants.");
        // ResourceLabels shares its indexes with `repairs_` and `paused_`; reordering one without
        // the others would put figures under the wrong name.
        for (size_t i = 0; i < Resources; ++i)
            fmt::format_to(it(), "wgnode_repairs_total{{resource=\"{}\"}} {}\n", ResourceLabels[i],
                           repairs_[i].load(relaxed));
        series(out, "wgnode_peers_written_total", "counter",
               "Peers written to the device by the lists (each list writes only what it changes).",
               peersWritten_.load(relaxed));
        header(out, "wgnode_repairs_paused", "gauge",
               "1 while repairs of a resource are paused because it keeps changing under the agent.");
        for (size_t i = 0; i < Resources; ++i)
            fmt::format_to(it(), "wgnode_repairs_paused{{resource=\"{}\"}} {}\n", ResourceLabels[i],
                           paused_[i].load(relaxed) ? 1 : 0);
    }
    series(out, "wgnode_scrape_errors_total", "counter",
           "Scrapes that could not read a figure from the host and left its series out.",
           scrapeErrors_.load(relaxed));
    // Prometheus's own name, so dashboards and restart alerts that know it work unchanged.
    header(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    fmt::format_to(it(), "process_start_time_seconds {:.2f}\n", startTime_);
    if (peers) {
        header(out, "wgnode_peers_by_state", "gauge",
               "Peers on the interface by their latest handshake: up (within 180 s), stale (older), never.");
        for (auto [state, count] : {std::pair{"up", peers->up}, std::pair{"stale", peers->stale},
                                    std::pair{"never", peers->never}})
            fmt::format_to(it(), "wgnode_peers_by_state{{state=\"{}\"}} {}\n", state, count);
        header(out, "wgnode_peers_by_state_age_seconds", "gauge",
               "Age of the read of the interface that wgnode_peers_by_state counts (at most a few seconds).");
        // The age is printed next to the counts because they may come from an earlier read of the
        // device than this scrape.
        fmt::format_to(it(), "wgnode_peers_by_state_age_seconds {:.3f}\n", peers->ageSeconds);
    }
    return out;
}

void Metrics::repaired(size_t resource) {
    // An index out of range is ignored, whereas `messageReceived` throws for one.
    if (resource < Resources) repairs_[resource].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::setPaused(size_t resource, bool paused) {
    if (resource < Resources) paused_[resource].store(paused, std::memory_order_relaxed);
}

// Adds up separate loads, so a repair counted during the loop may or may not be included.
uint64_t Metrics::repairsTotal() const {
    uint64_t total = 0;
    for (const auto& r : repairs_) total += r.load(std::memory_order_relaxed);
    return total;
}

// The lowest index wins: with address (1) and routes (3) both paused, the result is 1 until
// address is released.
std::optional<size_t> Metrics::pausedResource() const {
    for (size_t i = 0; i < Resources; ++i)
        if (paused_[i].load(std::memory_order_relaxed)) return i;
    return std::nullopt;
}

}  // namespace wgnode::metrics
