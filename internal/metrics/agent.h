// What the agent's endpoints show: its counters, and the state of its interface as the host
// has it at the moment of the request (the peers' handshakes: as last read, see countPeers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/metrics/metrics.h"
#include "internal/metrics/server.h"

namespace wgnode::metrics {

// The interface named `name` as the kernel has it now: absent, present, up.
InterfaceState readInterface(std::string_view name);

// Healthy once the interface was set up at least once and is present and up on the host
// now. Whether the controller is reachable does not enter: tunnels that are up keep working
// while the agent reconnects.
Health health(const Metrics& metrics, std::string_view interfaceName, InterfaceState host);

// The endpoints of an agent whose interface is `interfaceName`; `countRoutes` reads the
// agent's routes through it from the kernel, on the listener's thread, for each scrape, and
// gives nothing when it cannot (the scrape then counts an error and leaves the series out).
// `countPeers`, when given, counts the peers by their handshakes on the same thread, from a
// read of the device that may be a few seconds old (it says how old). `more`, when given,
// adds series of a part that has its own (the relay's), in the exposition format.
Endpoints agentEndpoints(std::shared_ptr<Metrics> metrics, std::string interfaceName,
                         std::function<std::optional<uint64_t>()> countRoutes,
                         std::function<PeerStates()> countPeers = {}, std::function<std::string()> more = {});

}  // namespace wgnode::metrics
