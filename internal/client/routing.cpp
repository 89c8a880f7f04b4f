// Subnet routes. The agent owns only routes that carry its protocol marker; it routes the
// active subnets of other routers through the WireGuard interface, removes its own routes
// that are no longer wanted, and never touches a route it did not mark.
#include <fmt/format.h>

#include <unordered_set>

#include "internal/client/agent.h"
#include "internal/log/log.h"

namespace wgnode::client {

namespace {

const std::string protocolArg = std::to_string(RouteProtocol);

}  // namespace

Result<void> Agent::setupSubnetRouting() {
    if (!isSubnetRouter || subnets.empty()) return {};

    if (auto r = run("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r)
        log::printf("Warning: Failed to enable IP forwarding: {}", r.error().text);
    bool anyIPv6 = false;
    for (const std::string& text : subnets) {
        auto prefix = netip::parsePrefix(text);
        if (prefix && prefix->addr.is6()) anyIPv6 = true;
    }
    if (anyIPv6) {
        if (auto r = run("sysctl", {"-w", "net.ipv6.conf.all.forwarding=1"}); !r)
            log::printf("Warning: Failed to enable IP forwarding: {}", r.error().text);
    }
    setupMasquerade();
    // The router's own subnets are reached on its LAN, not through the tunnel: no route here.
    log::printf("Subnet routing setup complete for: {}", formatList(subnets));
    return {};
}

Result<void> Agent::updateSubnetRouting() {
    applySubnetRoutes(subnetRoutes);
    return {};
}

void Agent::flushStaleRoutes() {
    if (staleRoutesFlushed_) return;
    staleRoutesFlushed_ = true;
    // Routes an earlier run of the agent marked; nothing else matches the marker.
    for (const char* family : {"-4", "-6"}) {
        if (auto r = run("ip", {family, "route", "flush", "table", "main", "proto", protocolArg}); !r)
            log::printf("Warning: Failed to flush routes: {}", r.error().text);
    }
}

void Agent::forgetInstalledRoutes() { installedRoutes_.clear(); }

void Agent::applySubnetRoutes(const std::vector<types::SubnetRoute>& routes) {
    flushStaleRoutes();

    std::unordered_set<std::string> own;
    for (const std::string& text : subnets) {
        if (auto prefix = netip::parsePrefix(text)) own.insert(prefix->masked().toString());
    }

    // The texts come from the network: only a valid prefix, in its network form, ever
    // reaches the command line, so "default" or "-6" can never act as a keyword or option.
    std::vector<std::string> wanted;
    std::unordered_set<std::string> wantedSet;
    for (const types::SubnetRoute& route : routes) {
        if (!route.Active) continue;
        for (const std::string& text : route.Subnets) {
            auto prefix = netip::parsePrefix(text);
            if (!prefix) {
                log::printf("Warning: Invalid subnet {}: {}", text, prefix.error().text);
                continue;
            }
            std::string network = prefix->masked().toString();
            if (own.contains(network)) continue;
            if (wantedSet.insert(network).second) wanted.push_back(std::move(network));
        }
    }

    if (!wgClient->device(interfaceName)) {
        // Nothing can be routed through a missing interface; these routes follow the next
        // successful interface setup.
        pendingRoutes_ = routes;
        forgetInstalledRoutes();
        return;
    }
    pendingRoutes_.reset();

    for (auto it = installedRoutes_.begin(); it != installedRoutes_.end();) {
        if (wantedSet.contains(*it)) {
            ++it;
            continue;
        }
        if (auto r = run("ip", {"route", "del", *it, "dev", interfaceName, "proto", protocolArg}); !r)
            log::printf("Warning: Failed to remove route for {}: {}", *it, r.error().text);
        it = installedRoutes_.erase(it);
    }

    for (const std::string& network : wanted) {
        if (installedRoutes_.contains(network)) continue;
        // "add", never "replace": a route the host already has for this prefix wins and the
        // clash shows as this warning.
        if (auto r = run("ip", {"route", "add", network, "dev", interfaceName, "proto", protocolArg}); !r) {
            log::printf("Warning: Failed to add route for {}: {}", network, r.error().text);
            continue;
        }
        installedRoutes_.insert(network);
    }
}

void Agent::applyRoutesAfterSetup(const std::vector<types::SubnetRoute>& replyRoutes) {
    if (!replyRoutes.empty()) {
        applySubnetRoutes(replyRoutes);
    } else if (pendingRoutes_) {
        std::vector<types::SubnetRoute> pending = std::move(*pendingRoutes_);
        pendingRoutes_.reset();
        applySubnetRoutes(pending);
    }
}

}  // namespace wgnode::client
