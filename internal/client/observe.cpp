// The agent's side of the opt-in metrics endpoint: the listener's start and what a peer
// list's application leaves to be seen.
#include <algorithm>
#include <ctime>

#include "internal/client/agent.h"
#include "internal/host/route_table.h"
#include "internal/metrics/agent.h"
#include "internal/status/report.h"

namespace wgnode::client {

Result<void> Agent::startMetrics() {
    if (settings.metricsAddr.empty()) return {};
    // Runs on the listener's thread: it reads the kernel's table, nothing of the workers'.
    auto countRoutes = [name = interfaceName, read = options.readRoutes]() -> std::optional<uint64_t> {
        auto routes = read();
        if (!routes) return std::nullopt;
        return std::ranges::count_if(*routes, [&](const TableRoute& r) {
            return r.protocol == RouteProtocol && r.device == name;
        });
    };
    // Also on the listener's thread: the device as last read, read again only when that is
    // too old (with a control client of this thread's own).
    auto countPeers = [snapshots = deviceSnapshot, read = readerRead()]() -> metrics::PeerStates {
        const auto snapshot = snapshots->current(read);
        const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - snapshot->readAt).count();
        if (!snapshot->device) return {.ageSeconds = age};
        const status::StateCounts counts = status::countStates(snapshot->device->peers, std::time(nullptr));
        return {.up = counts[static_cast<size_t>(status::PeerState::Up)],
                .stale = counts[static_cast<size_t>(status::PeerState::Stale)],
                .never = counts[static_cast<size_t>(status::PeerState::Never)],
                .ageSeconds = age};
    };
    std::function<std::string()> more;
    if (relay) more = [link = relay.get()] { return link->metricsText(); };
    auto server = metrics::Server::start(settings.metricsAddr,
                                         metrics::agentEndpoints(metrics, interfaceName, countRoutes, countPeers, more));
    if (!server) return wrap("failed to start metrics listener", server.error());
    metricsServer = std::move(*server);
    return {};
}

void Agent::notePeersApplied(std::chrono::steady_clock::time_point started, std::optional<size_t> peersNow) {
    metrics->peerListApplied(std::chrono::steady_clock::now() - started);
    // The list may have added to peers the interface already had: the count is the
    // interface's own. Pruning has just read it; otherwise reading it costs a dump of the
    // device, so only when it is shown.
    if (peersNow) {
        metrics->setPeers(*peersNow);
        return;
    }
    if (!metricsServer) return;
    if (auto device = wgClient->device(interfaceName)) {
        metrics->setPeers(device->peers.size());
        deviceSnapshot->publish(std::move(*device));
    }
}

status::DeviceSnapshotHolder::Read Agent::readerRead() const {
    return [name = interfaceName, open = options.openWireGuard]() -> Result<wgctrl::Device> {
        auto control = open ? open() : wgctrl::open();
        if (!control) return std::unexpected(control.error());
        auto device = (*control)->device(name);
        (void)(*control)->close();
        return device;
    };
}

}  // namespace wgnode::client
