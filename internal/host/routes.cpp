// The agent owns only routes that carry its protocol marker on its own interface; it routes
// the active subnets of other routers through the WireGuard interface, reconciling with the
// kernel's table on every update, removes its own routes that are no longer wanted, never
// touches a route it did not mark, and never routes a prefix that the host already routes.
#include "internal/host/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/log/log.h"
#include "internal/netip/netip.h"

namespace wgnode::host {

namespace {

const std::string protocolArg = std::to_string(RouteProtocol);

}  // namespace

Routes::Routes(std::string interfaceName, std::shared_ptr<CommandRunner> runner, ReadTable readTable,
               std::function<void()> wake)
    : interfaceName_(std::move(interfaceName)),
      runner_(std::move(runner)),
      readTable_(std::move(readTable)),
      wake_(std::move(wake)) {}

void Routes::configure(const std::vector<std::string>& ownSubnets, bool holdDown, std::chrono::seconds delay) {
    ownSubnets_.clear();
    for (const std::string& text : ownSubnets)
        if (auto prefix = netip::parsePrefix(text)) ownSubnets_.push_back(prefix->masked().toString());
    holdDown_ = holdDown;
    delay_ = delay;
}

std::vector<std::string> Routes::wanted(const std::vector<types::SubnetRoute>& routes) {
    const std::unordered_set<std::string> own(ownSubnets_.begin(), ownSubnets_.end());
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
    // Named again: no longer withdrawn, even if the table cannot be read or the interface is
    // missing now.
    for (const std::string& network : wanted) withdrawn_.erase(network);
    return wanted;
}

void Routes::flushStale() {
    if (staleFlushed_) return;
    staleFlushed_ = true;
    for (const char* family : {"-4", "-6"}) {
        if (auto r = runner_->run("ip", {family, "route", "flush", "table", "main", "proto", protocolArg, "dev", interfaceName_});
            !r) {
            log::printf("Warning: Failed to flush routes: {}", r.error().text);
            log::printDetail(r.error());
        }
    }
}

Result<void> Routes::remove(const std::string& network) {
    return runner_->run("ip", {"route", "del", network, "dev", interfaceName_, "proto", protocolArg});
}

Result<RouteChanges> Routes::reconcile(const std::vector<std::string>& wanted, RouteTrigger trigger,
                                       const std::function<bool()>& permit) {
    const bool message = trigger == RouteTrigger::Message;
    RouteChanges changes;
    // The table as it is now, not as this process left it: links bounce and take their
    // routes along, operators flush, other agents add routes of their own.
    auto table = readTable_();
    if (!table) {
        if (message) log::printf("Warning: Failed to read routes: {}", table.error().text);
        return wrap("failed to read routes", table.error());
    }
    std::unordered_set<std::string> wantedSet(wanted.begin(), wanted.end());
    std::vector<std::string> ours;                                // marked, on this interface
    std::unordered_map<std::string, const TableRoute*> hostRoutes;  // any other, by destination
    for (const TableRoute& route : *table) {
        std::string destination = route.destination.toString();
        if (route.protocol == RouteProtocol && route.device == interfaceName_)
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
    const auto now = Clock::now();
    std::map<std::string, Clock::time_point> withdrawn;
    std::unordered_set<std::string> present;
    for (const std::string& network : ours) {
        const bool isWanted = wantedSet.contains(network);
        if (isWanted && !hostRoute(network)) {
            present.insert(network);
            continue;
        }
        if (holdDown_ && !isWanted && !hostRoute(network)) {
            auto since = withdrawn_.find(network);
            withdrawn.emplace(network, since == withdrawn_.end() ? now : since->second);
        }
    }
    if (holdDown_) {
        // Routes that went from the table some other way are no longer waited for.
        withdrawn_ = withdrawn;
        if (!withdrawn_.empty() && wake_) wake_();
    }
    for (const std::string& network : ours) {
        if (present.contains(network)) continue;
        if (auto since = withdrawn.find(network); since != withdrawn.end() && now - since->second < delay_) continue;
        if (permit && !permit()) return changes;
        if (auto r = remove(network); !r) {
            if (message) {
                log::printf("Warning: Failed to remove route for {}: {}", network, r.error().text);
                log::printDetail(r.error());
            }
            changes.failures.push_back(fmt::format("remove {}: {}", network, r.error().text));
            continue;
        }
        withdrawn_.erase(network);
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
        if (auto r = runner_->run("ip", {"route", "add", network, "dev", interfaceName_, "proto", protocolArg}); !r) {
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

Result<void> Routes::removeExpired(const std::vector<std::string>& wanted) {
    const auto now = Clock::now();
    auto due = nextRemoval();
    if (!due || now < *due) return {};
    auto table = readTable_();
    if (!table) {
        log::printf("Warning: Failed to read routes: {}", table.error().text);
        return wrap("failed to read routes", table.error());
    }
    std::unordered_set<std::string> ours;
    for (const TableRoute& route : *table)
        if (route.protocol == RouteProtocol && route.device == interfaceName_) ours.insert(route.destination.toString());
    std::vector<std::string> failures;
    for (auto it = withdrawn_.begin(); it != withdrawn_.end();) {
        const std::string& network = it->first;
        // Gone already, or wanted again: nothing to wait for.
        if (!ours.contains(network) || std::find(wanted.begin(), wanted.end(), network) != wanted.end()) {
            it = withdrawn_.erase(it);
            continue;
        }
        if (now - it->second < delay_) {
            ++it;
            continue;
        }
        // Said as a list that withdrew it at once would say it.
        if (auto r = remove(network); !r) {
            log::printf("Warning: Failed to remove route for {}: {}", network, r.error().text);
            failures.push_back(fmt::format("remove {}: {}", network, r.error().text));
            ++it;
            continue;
        }
        it = withdrawn_.erase(it);
    }
    if (!failures.empty()) return fail(failures.front());
    return {};
}

std::optional<Routes::Clock::time_point> Routes::nextRemoval() const {
    std::optional<Clock::time_point> next;
    for (const auto& [network, since] : withdrawn_) {
        const auto due = since + delay_;
        if (!next || due < *next) next = due;
    }
    return next;
}

}  // namespace wgnode::host
