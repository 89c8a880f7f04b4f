// Self-heal's pass: each dirty resource is read from the host and compared with the desired
// state by its reconciler, in order (the interface before what lives on it), and what
// drifted is put back with the smallest change, one log line per repair. The repair guard
// decides whether a repair may go ahead: a resource that keeps changing under the agent (a
// second agent, an operator who means it) is left alone for a while instead of fought over.
//
// Not locked: its owner calls it under the lock that serialises host changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/flag/settings.h"
#include "internal/host/desired.h"
#include "internal/host/interface.h"
#include "internal/host/kernel_events.h"
#include "internal/host/masquerade.h"
#include "internal/host/peers.h"
#include "internal/host/repair_guard.h"
#include "internal/host/routes.h"
#include "internal/metrics/metrics.h"
#include "internal/status/snapshot.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::host {

class SelfHeal {
public:
    using Clock = std::chrono::steady_clock;

    // The reconcilers it asks, in the order the resources are looked at. `routes` gives the
    // route reconciler with its policy as it is now.
    struct Reconcilers {
        Interface& interface;
        Peers& peers;
        std::function<Routes&()> routes;
        Masquerade& masquerade;
    };

    SelfHeal(std::string interfaceName, wgctrl::Client& wg, DesiredState& desired, const flag::Settings& settings,
             std::shared_ptr<metrics::Metrics> metrics, status::DeviceSnapshotHolder& snapshot, Reconcilers reconcilers);

    // Checks the dirty resources in order and repairs what drifted; gives the ones it
    // repaired. `changed`: the resources the kernel announced a change of since the last look
    // (a failing repair of one is tried again at once, not after its back-off).
    Dirty heal(Dirty dirty, Dirty changed = {}, Clock::time_point now = Clock::now());
    // When the first paused resource may be repaired again.
    std::optional<Clock::time_point> nextResume() const { return guard_.nextResume(); }

private:
    Result<std::optional<std::string>> repairRoutes(const std::function<bool()>& permit);

    const std::string interfaceName_;
    wgctrl::Client& wg_;
    DesiredState& desired_;
    const flag::Settings& settings_;
    status::DeviceSnapshotHolder& snapshot_;
    const Reconcilers reconcilers_;
    RepairGuard guard_;
};

}  // namespace wgnode::host
