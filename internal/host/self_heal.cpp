#include "internal/host/self_heal.h"

#include "internal/log/log.h"

namespace wgnode::host {

SelfHeal::SelfHeal(std::string interfaceName, wgctrl::Client& wg, DesiredState& desired, const flag::Settings& settings,
                   std::shared_ptr<metrics::Metrics> metrics, status::DeviceSnapshotHolder& snapshot,
                   Reconcilers reconcilers)
    : interfaceName_(std::move(interfaceName)),
      wg_(wg),
      desired_(desired),
      settings_(settings),
      snapshot_(snapshot),
      reconcilers_(std::move(reconcilers)),
      guard_(interfaceName_, std::move(metrics)) {}

Result<std::optional<std::string>> SelfHeal::repairRoutes(const std::function<bool()>& permit) {
    if (!desired_.routes) return std::optional<std::string>();
    if (!wg_.device(interfaceName_)) return std::optional<std::string>();  // the interface's repair comes first
    auto changes = reconcilers_.routes().reconcile(*desired_.routes, RouteTrigger::Repair, permit);
    if (!changes) return std::unexpected(changes.error());
    std::vector<std::string> done;
    if (!changes->added.empty()) done.push_back("added " + log::formatList(changes->added));
    if (!changes->removed.empty()) done.push_back("removed " + log::formatList(changes->removed));
    if (!changes->failures.empty() && done.empty()) return fail(joinDone(changes->failures));
    if (done.empty()) return std::optional<std::string>();
    return std::optional(joinDone(done));
}

Dirty SelfHeal::heal(Dirty dirty, Dirty changed, Clock::time_point now) {
    Dirty repaired{};
    if (!desired_.interfaceWanted) return repaired;
    // The interface as the kernel has it, read once it matters: present (0 or 1, -1 unread), up.
    int present = -1;
    bool up = false;
    for (size_t i = 0; i < ResourceCount; ++i) {
        if (!dirty[i]) continue;
        const auto resource = Resource(i);
        if (guard_.paused(resource, now)) continue;
        // What lives on the interface waits for the interface's own repair: without it
        // there is nothing to put an address, a peer or a route on.
        if (resource != Resource::Interface) {
            if (present < 0) {
                const LinkState link = reconcilers_.interface.link();
                present = link.present ? 1 : 0;
                up = link.up;
            }
            if (present == 0) continue;
            // Nor can a route go through a link that is down (the kernel took the routes
            // through it along): the interface's repair brings it up, and the routes with it.
            if (resource == Resource::Routes && !up) continue;
        }
        // Nor are peers written onto a device that could not take its port (Interface::unset).
        if (resource == Resource::Peers && reconcilers_.interface.unset()) continue;
        // A repair that failed waits out its back-off, unless the kernel said that something
        // about it changed (the daemon that was missing made its device, say).
        if (guard_.backingOff(resource, now, changed[i])) continue;
        // Asked just before the repair's first change of the host, at most once.
        bool asked = false, granted = false;
        auto permit = [&] {
            if (!asked) {
                asked = true;
                granted = guard_.permit(resource, now);
            }
            return granted;
        };
        bool recreated = false;
        Result<std::optional<std::string>> result;
        switch (resource) {
            case Resource::Interface: result = reconcilers_.interface.repair(permit, recreated); break;
            case Resource::Address: result = reconcilers_.interface.repairAddress(permit); break;
            case Resource::Peers: result = reconcilers_.peers.repair(permit); break;
            case Resource::Routes: result = repairRoutes(permit); break;
            case Resource::Masquerade: result = reconcilers_.masquerade.repair(permit); break;
            case Resource::Count: break;
        }
        // What a repair changed, or may have changed before it failed, is read anew by the readers.
        if (!result || *result) snapshot_.outdate();
        if (!result) {
            guard_.failed(resource, result.error(), now, settings_.healInterval);
            // A link it made before failing is there now: the next look goes on from it.
            if (recreated) present = -1;
            continue;
        }
        guard_.succeeded(resource, *result, now);
        repaired[i] = result->has_value();
        // Whatever lived on the interface went with it.
        if (recreated) {
            present = -1;
            for (size_t j = i + 1; j < ResourceCount; ++j) dirty[j] = true;
        }
    }
    return repaired;
}

}  // namespace wgnode::host
