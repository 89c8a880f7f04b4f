// Subnet routes. The agent owns only routes that carry its protocol marker on its own
// interface; it routes the active subnets of other routers through the WireGuard interface,
// reconciling with the kernel's table on every update, removes its own routes that are no
// longer wanted, never touches a route it did not mark, and never routes a prefix that the
// host already routes.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "internal/client/agent.h"
#include "internal/log/log.h"

namespace wgnode::client {

namespace {

const std::string protocolArg = std::to_string(RouteProtocol);

}  // namespace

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
    // Routes an earlier run marked on this interface. Marked routes on other interfaces
    // belong to other agents on the same host and are never touched.
    for (const char* family : {"-4", "-6"}) {
        if (auto r = run("ip", {family, "route", "flush", "table", "main", "proto", protocolArg, "dev", interfaceName}); !r) {
            log::printf("Warning: Failed to flush routes: {}", r.error().text);
            log::printDetail(r.error());
        }
    }
}

std::vector<std::string> Agent::wantedRoutes(const std::vector<types::SubnetRoute>& routes) {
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
            // Where the host's traffic leaves by default is the host's own decision.
            if (prefix->bits == 0) {
                log::printf("Warning: Failed to add route for {}: a default route is left to the host", network);
                continue;
            }
            if (wantedSet.insert(network).second) wanted.push_back(std::move(network));
        }
    }
    return wanted;
}

void Agent::applySubnetRoutes(const std::vector<types::SubnetRoute>& routes) {
    std::vector<std::string> wanted = wantedRoutes(routes);
    desired.routes = wanted;
    // Named again: no longer withdrawn, even if the table cannot be read or the interface is
    // missing now.
    for (const std::string& network : wanted) pendingRouteRemovals_.erase(network);

    if (!wgClient->device(interfaceName)) {
        // Nothing can be routed through a missing interface; these routes follow the next
        // successful interface setup.
        pendingRoutes_ = routes;
        return;
    }
    pendingRoutes_.reset();
    flushStaleRoutes();
    (void)reconcileRoutes(wanted, RouteTrigger::Message);
}

Result<RouteChanges> Agent::reconcileRoutes(const std::vector<std::string>& wanted, RouteTrigger trigger,
                                            const std::function<bool()>& permit) {
    const bool message = trigger == RouteTrigger::Message;
    RouteChanges changes;
    // The table as it is now, not as this process left it: links bounce and take their
    // routes along, operators flush, other agents add routes of their own.
    auto table = options.readRoutes();
    if (!table) {
        if (message) log::printf("Warning: Failed to read routes: {}", table.error().text);
        return wrap("failed to read routes", table.error());
    }
    std::unordered_set<std::string> wantedSet(wanted.begin(), wanted.end());
    std::vector<std::string> ours;                                // marked, on this interface
    std::unordered_map<std::string, const TableRoute*> hostRoutes;  // any other, by destination
    for (const TableRoute& route : *table) {
        std::string destination = route.destination.toString();
        if (route.protocol == RouteProtocol && route.device == interfaceName)
            ours.push_back(std::move(destination));
        else
            hostRoutes.try_emplace(std::move(destination), &route);
    }

    // A wanted prefix that the host routes itself is not ours to route, whatever the metrics
    // say: a host route with a higher metric would otherwise lose to ours without a word.
    auto hostRoute = [&](const std::string& network) -> const TableRoute* {
        auto it = hostRoutes.find(network);
        return it == hostRoutes.end() ? nullptr : it->second;
    };
    // With the hold-down, a route that no list wants any more stays for the delay: a
    // controller that restarts sends lists without the routers that have not registered again
    // yet. What the host routes itself still wins at once.
    const bool holdDown = routeHoldDown();
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::chrono::steady_clock::time_point> withdrawn;
    std::unordered_set<std::string> present;
    for (const std::string& network : ours) {
        const bool isWanted = wantedSet.contains(network);
        if (isWanted && !hostRoute(network)) {
            present.insert(network);
            continue;
        }
        if (holdDown && !isWanted && !hostRoute(network)) {
            auto since = pendingRouteRemovals_.find(network);
            withdrawn.emplace(network, since == pendingRouteRemovals_.end() ? now : since->second);
        }
    }
    if (holdDown) {
        // Routes that went from the table some other way are no longer waited for.
        pendingRouteRemovals_ = withdrawn;
        if (!pendingRouteRemovals_.empty()) wakeWatch();
    }
    for (const std::string& network : ours) {
        if (present.contains(network)) continue;
        if (auto since = withdrawn.find(network); since != withdrawn.end() && now - since->second < settings.pruneDelay)
            continue;
        if (permit && !permit()) return changes;
        if (auto r = run("ip", {"route", "del", network, "dev", interfaceName, "proto", protocolArg}); !r) {
            if (message) {
                log::printf("Warning: Failed to remove route for {}: {}", network, r.error().text);
                log::printDetail(r.error());
            }
            changes.failures.push_back(fmt::format("remove {}: {}", network, r.error().text));
            continue;
        }
        pendingRouteRemovals_.erase(network);
        changes.removed.push_back(network);
    }

    for (const std::string& network : wanted) {
        if (present.contains(network)) continue;
        if (const TableRoute* host = hostRoute(network)) {
            // Said once, when the list came; a repair does not say it again at every check.
            if (message)
                log::printf("Warning: Failed to add route for {}: the host already routes it {}", network, host->describe());
            continue;
        }
        if (permit && !permit()) return changes;
        if (auto r = run("ip", {"route", "add", network, "dev", interfaceName, "proto", protocolArg}); !r) {
            if (message) {
                log::printf("Warning: Failed to add route for {}: {}", network, r.error().text);
                log::printDetail(r.error());
            }
            changes.failures.push_back(fmt::format("add {}: {}", network, r.error().text));
            continue;
        }
        changes.added.push_back(network);
    }
    return changes;
}

bool Agent::routeHoldDown() const { return settings.prunePeers && settings.pruneDelay.count() > 0; }

Result<void> Agent::removeExpiredRoutes() {
    const auto now = std::chrono::steady_clock::now();
    auto due = nextRouteRemoval();
    if (!due || now < *due) return {};
    auto table = options.readRoutes();
    if (!table) {
        log::printf("Warning: Failed to read routes: {}", table.error().text);
        return wrap("failed to read routes", table.error());
    }
    std::unordered_set<std::string> ours;
    for (const TableRoute& route : *table)
        if (route.protocol == RouteProtocol && route.device == interfaceName) ours.insert(route.destination.toString());
    const std::vector<std::string> none;
    const std::vector<std::string>& wanted = desired.routes ? *desired.routes : none;
    std::vector<std::string> failures;
    for (auto it = pendingRouteRemovals_.begin(); it != pendingRouteRemovals_.end();) {
        const std::string& network = it->first;
        // Gone already, or wanted again: nothing to wait for.
        if (!ours.contains(network) || std::find(wanted.begin(), wanted.end(), network) != wanted.end()) {
            it = pendingRouteRemovals_.erase(it);
            continue;
        }
        if (now - it->second < settings.pruneDelay) {
            ++it;
            continue;
        }
        // Said as a list that withdrew it at once would say it.
        if (auto r = run("ip", {"route", "del", network, "dev", interfaceName, "proto", protocolArg}); !r) {
            log::printf("Warning: Failed to remove route for {}: {}", network, r.error().text);
            failures.push_back(fmt::format("remove {}: {}", network, r.error().text));
            ++it;
            continue;
        }
        it = pendingRouteRemovals_.erase(it);
    }
    if (!failures.empty()) return fail(failures.front());
    return {};
}

std::optional<std::chrono::steady_clock::time_point> Agent::nextRouteRemoval() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [network, since] : pendingRouteRemovals_) {
        const auto due = since + settings.pruneDelay;
        if (!next || due < *next) next = due;
    }
    return next;
}

void Agent::applyRoutesAfterSetup(const std::optional<std::vector<types::SubnetRoute>>& replyRoutes) {
    if (replyRoutes) {
        applySubnetRoutes(*replyRoutes);
    } else if (pendingRoutes_) {
        std::vector<types::SubnetRoute> pending = std::move(*pendingRoutes_);
        pendingRoutes_.reset();
        applySubnetRoutes(pending);
    }
}

}  // namespace wgnode::client
