// Self-heal: each resource the agent owns is read from the host and compared with the
// desired state; what drifted is put back with the smallest change, one log line per repair.
// A resource that keeps changing under the agent (a second agent, an operator who means it)
// is left alone for a while instead of fought over.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/metrics/agent.h"

namespace wgnode::client {


Result<std::optional<std::string>> Agent::repairRoutes(const Permit& permit) {
    if (!desired.routes) return std::optional<std::string>();
    if (!wgClient->device(interfaceName)) return std::optional<std::string>();  // the interface's repair comes first
    auto changes = routes().reconcile(*desired.routes, RouteTrigger::Repair, std::cref(permit));
    if (!changes) return std::unexpected(changes.error());
    std::vector<std::string> done;
    if (!changes->added.empty()) done.push_back("added " + formatList(changes->added));
    if (!changes->removed.empty()) done.push_back("removed " + formatList(changes->removed));
    if (!changes->failures.empty() && done.empty()) return fail(host::joinDone(changes->failures));
    if (done.empty()) return std::optional<std::string>();
    return std::optional(host::joinDone(done));
}

std::array<bool, ResourceCount> Agent::heal(std::array<bool, ResourceCount> dirty, std::array<bool, ResourceCount> changed,
                                           std::chrono::steady_clock::time_point now) {
    std::array<bool, ResourceCount> repaired{};
    if (!desired.interfaceWanted) return repaired;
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
                const LinkState link = interface_.link();
                present = link.present ? 1 : 0;
                up = link.up;
            }
            if (present == 0) continue;
            // Nor can a route go through a link that is down (the kernel took the routes
            // through it along): the interface's repair brings it up, and the routes with it.
            if (resource == Resource::Routes && !up) continue;
        }
        // Nor are peers written onto a device that could not take its port (Interface::unset).
        if (resource == Resource::Peers && interface_.unset()) continue;
        // A repair that failed waits out its back-off, unless the kernel said that something
        // about it changed (the daemon that was missing made its device, say).
        if (guard_.backingOff(resource, now, changed[i])) continue;
        Permit permit(*this, resource, now);
        bool recreated = false;
        Result<std::optional<std::string>> result;
        switch (resource) {
            case Resource::Interface: result = interface_.repair(std::cref(permit), recreated); break;
            case Resource::Address: result = interface_.repairAddress(std::cref(permit)); break;
            case Resource::Peers: result = peers_.repair(std::cref(permit)); break;
            case Resource::Routes: result = repairRoutes(permit); break;
            case Resource::Masquerade: result = masquerade_.repair(std::cref(permit)); break;
            case Resource::Count: break;
        }
        // What a repair changed, or may have changed before it failed, is read anew by the readers.
        if (!result || *result) deviceSnapshot->outdate();
        if (!result) {
            guard_.failed(resource, result.error(), now, settings.healInterval);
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

std::optional<std::chrono::steady_clock::time_point> Agent::nextResume() const { return guard_.nextResume(); }

bool Agent::Permit::operator()() const {
    if (!asked_) {
        asked_ = true;
        granted_ = agent_.guard_.permit(resource_, now_);
    }
    return granted_;
}

}  // namespace wgnode::client
