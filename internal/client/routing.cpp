// Subnet routing as the session asks for it: forwarding and masquerade for a router, and
// each list's routes handed to the route reconciler (internal/host/routes.h) once the
// interface is there to route through.
#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/log/log.h"

namespace wgnode::client {

Result<void> Agent::setupSubnetRouting() {
    if (!isSubnetRouter || subnets.empty()) return {};

    if (auto r = run("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r) {
        log::printf("Warning: Failed to enable IP forwarding: {}", r.error().text);
        log::printDetail(r.error());
    }
    bool anyIPv6 = false;
    for (const std::string& text : subnets) {
        auto prefix = netip::parsePrefix(text);
        if (prefix && prefix->addr.is6()) anyIPv6 = true;
    }
    if (anyIPv6) {
        if (auto r = run("sysctl", {"-w", "net.ipv6.conf.all.forwarding=1"}); !r) {
            log::printf("Warning: Failed to enable IP forwarding: {}", r.error().text);
            log::printDetail(r.error());
        }
    }
    if (settings.masquerade) masquerade_.setUp(subnets, settings.selfHeal);
    // The router's own subnets are reached on its LAN, not through the tunnel: no route here.
    log::printf("Subnet routing setup complete for: {}", formatList(subnets));
    return {};
}

Result<void> Agent::updateSubnetRouting() {
    applySubnetRoutes(subnetRoutes);
    return {};
}

host::Routes& Agent::routes() {
    routes_.configure(subnets, settings.prunePeers && settings.pruneDelay.count() > 0, settings.pruneDelay);
    return routes_;
}

void Agent::applySubnetRoutes(const std::vector<types::SubnetRoute>& list) {
    std::vector<std::string> wanted = routes().wanted(list);
    desired.routes = wanted;
    if (!wgClient->device(interfaceName)) {
        // Nothing can be routed through a missing interface; these routes follow the next
        // successful interface setup.
        routes_.waitForInterface(list);
        return;
    }
    (void)routes_.takeWaiting();
    routes_.flushStale();
    (void)routes_.reconcile(wanted, RouteTrigger::Message);
}

Result<void> Agent::removeExpiredRoutes() {
    static const std::vector<std::string> none;
    return routes().removeExpired(desired.routes ? *desired.routes : none);
}

std::optional<std::chrono::steady_clock::time_point> Agent::nextRouteRemoval() { return routes().nextRemoval(); }

void Agent::applyRoutesAfterSetup(const std::optional<std::vector<types::SubnetRoute>>& replyRoutes) {
    if (replyRoutes) {
        applySubnetRoutes(*replyRoutes);
    } else if (auto waiting = routes_.takeWaiting()) {
        applySubnetRoutes(*waiting);
    }
}

}  // namespace wgnode::client
