// The agent's side of the opt-in metrics endpoint: the listener's start and what a peer
// list's application leaves to be seen.
#include "internal/client/agent.h"
#include "internal/metrics/agent.h"

namespace wgnode::client {

Result<void> Agent::startMetrics() {
    if (settings.metricsAddr.empty()) return {};
    auto server = metrics::Server::start(settings.metricsAddr, metrics::agentEndpoints(metrics, interfaceName));
    if (!server) return wrap("failed to start metrics listener", server.error());
    metricsServer = std::move(*server);
    return {};
}

void Agent::notePeersApplied(std::chrono::steady_clock::time_point started) {
    metrics->peerListApplied(std::chrono::steady_clock::now() - started);
    // The list may have added to peers the interface already had: the count is the
    // interface's own. Reading it costs a dump of the device, so only when it is shown.
    if (!metricsServer) return;
    if (auto device = wgClient->device(interfaceName)) metrics->setPeers(device->peers.size());
}

}  // namespace wgnode::client
