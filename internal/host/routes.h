// Subnet routes: the marked routes through the WireGuard interface, reconciled against the
// kernel's main table as it is at each look, and pruning's hold-down for the ones a list
// withdraws. Owns only its bookkeeping (what waits for the interface, what was withdrawn
// when); what is installed is read from the kernel each time, never remembered.
//
// Not locked: its owner calls it under the lock that serialises host changes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/host/command.h"
#include "internal/host/route_table.h"
#include "internal/result/result.h"
#include "internal/types/types.h"

namespace wgnode::host {

// The routing-protocol number that marks every route the agent installs (`proto 87`). The
// agent deletes or flushes only routes carrying it. 87 is unassigned: the kernel interprets
// only 0..4 and /etc/iproute2/rt_protos and <linux/rtnetlink.h> name none at 87.
inline constexpr int RouteProtocol = 87;

// What a route reconciliation changed; failures are described, not logged.
struct RouteChanges {
    std::vector<std::string> added, removed, failures;
};

// Why routes are reconciled: a message (the list's log lines) or a repair (quiet but for the
// repair's own line).
enum class RouteTrigger { Message, Repair };

class Routes {
public:
    using Clock = std::chrono::steady_clock;
    using ReadTable = std::function<Result<std::vector<TableRoute>>()>;

    // `wake` is called when a withdrawn route starts to wait: whoever runs the expiry looks
    // at its deadline again.
    Routes(std::string interfaceName, std::shared_ptr<CommandRunner> runner, ReadTable readTable,
           std::function<void()> wake);

    // This router's own subnets (reached on its LAN, never routed through the tunnel) and
    // pruning's hold-down (a delay of 0: withdrawn routes go at once). Set before the first list.
    void configure(const std::vector<std::string>& ownSubnets, bool holdDown, std::chrono::seconds delay);

    // The prefixes a list asks to route here, in their network form, each fault of the list
    // logged. A prefix named here ends its hold-down, whatever happens to the list next.
    std::vector<std::string> wanted(const std::vector<types::SubnetRoute>& routes);

    // A list that came while the interface was missing waits for its next setup.
    void waitForInterface(std::vector<types::SubnetRoute> routes) { pending_ = std::move(routes); }
    std::optional<std::vector<types::SubnetRoute>> takeWaiting() { return std::exchange(pending_, std::nullopt); }

    // Once per run, before the first change: removes the routes an earlier run marked on this
    // interface. Marked routes on other interfaces belong to other agents and stay.
    void flushStale();

    // Makes the marked routes on the interface exactly `wanted`, less what the host routes
    // itself, against the kernel's table as it is now. `permit`, when given, is asked before
    // the first change and stops the reconciliation when it says no.
    Result<RouteChanges> reconcile(const std::vector<std::string>& wanted, RouteTrigger trigger,
                                   const std::function<bool()>& permit = {});

    // The hold-down's expiry: removes the withdrawn routes whose delay is over and that
    // `wanted` (the desired routes now) does not hold; a failure is logged as at a list, and
    // given so that the caller tries again.
    Result<void> removeExpired(const std::vector<std::string>& wanted);
    std::optional<Clock::time_point> nextRemoval() const;

private:
    Result<void> remove(const std::string& network);

    const std::string interfaceName_;
    const std::shared_ptr<CommandRunner> runner_;
    const ReadTable readTable_;
    const std::function<void()> wake_;
    std::vector<std::string> ownSubnets_;  // in network form
    bool holdDown_ = false;
    std::chrono::seconds delay_{0};

    bool staleFlushed_ = false;
    std::optional<std::vector<types::SubnetRoute>> pending_;  // waiting for the interface
    // Marked routes that a list withdrew while the hold-down is on, by prefix: withdrawn since.
    std::map<std::string, Clock::time_point> withdrawn_;
};

}  // namespace wgnode::host
