/*
 * Builds the callbacks that answer the agent's metrics and health requests. Both ask the kernel
 * for the interface's flags anew on each call, so no link state is kept between requests. The
 * metrics text adds route and peer counts from the supplied functions; health weighs the flags
 * against what the shared counters recorded.
 */
#include "internal/metrics/agent.h"

#include <errno.h>
#include <fmt/format.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wgnode::metrics {

InterfaceState readInterface(std::string_view name) {
    InterfaceState state;
    ifreq request{};
    // Leaves a byte for the terminating NUL, which copy does not write and the zeroed request
    // supplies: in a 16-byte field 15 characters fit, 16 do not.
    if (name.empty() || name.size() >= sizeof request.ifr_name) return state;
    name.copy(request.ifr_name, name.size());
    // Any socket reaches the device ioctls; a datagram socket is the cheapest to make.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return state;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        state.present = true;
        state.up = (request.ifr_flags & IFF_UP) != 0;
    }
    ::close(fd);
    return state;
}

Health health(const Metrics& metrics, std::string_view interfaceName, InterfaceState host) {
    // The first failing check names the reason, so absence is tested before down.
    if (!metrics.interfaceWasSetUp()) return {false, fmt::format("interface {} not set up yet", interfaceName)};
    if (!host.present) return {false, fmt::format("interface {} does not exist", interfaceName)};
    if (!host.up) return {false, fmt::format("interface {} is down", interfaceName)};
    if (auto paused = metrics.pausedResource())
        return {false, fmt::format("{} keeps changing under the agent; repairs paused", ResourceLabels[*paused])};
    return {true, {}};
}

Endpoints agentEndpoints(std::shared_ptr<Metrics> metrics, std::string interfaceName,
                         std::function<std::optional<uint64_t>()> countRoutes, std::function<PeerStates()> countPeers,
                         std::function<std::string()> more) {
    Endpoints endpoints;
    // Captured by value, since the callbacks outlive this call.
    endpoints.metrics = [metrics, interfaceName, countRoutes, countPeers, more] {
        InterfaceState host = readInterface(interfaceName);
        if (host.present && countRoutes) {
            host.routes = countRoutes();
            if (!host.routes) metrics->scrapeFailed();
        }
        std::optional<PeerStates> peers;
        // An absent interface gives empty counts without a device read; no value at all means no
        // counter was supplied.
        if (countPeers) peers = host.present ? countPeers() : PeerStates{};
        std::string text = metrics->render(version(), host, peers);
        if (more) text += more();
        return text;
    };
    endpoints.health = [metrics, interfaceName] {
        return health(*metrics, interfaceName, readInterface(interfaceName));
    };
    return endpoints;
}

}  // namespace wgnode::metrics
