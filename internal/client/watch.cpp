// The watch: a thread that asks for repairs. It listens to the kernel's rtnetlink events for
// the interface, its addresses and the main table's routes, and checks everything every
// period for what the kernel does not announce (a userspace daemon's peers, the nftables
// table). It also removes pruned peers and withdrawn routes whose hold-down is over. It sleeps
// until the next event or deadline: an idle agent wakes once per period.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/state/map_writer.h"
#include "internal/log/log.h"

namespace wgnode::client {

namespace {

using Clock = std::chrono::steady_clock;
using host::Dirty;

// Kernel events come in bursts (a deleted interface takes its addresses and routes along):
// one look after the burst settles.
constexpr std::chrono::milliseconds kSettle{200};
// A repair is looked at again shortly after, so one that did not hold is seen at once.
constexpr std::chrono::seconds kRecheck{2};

}  // namespace

// Only once no worker holds the agent any more (tests; a running agent ends with the process):
// the watch's descriptors go with it.
Agent::~Agent() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Agent::wantsWatch() const {
    return settings.selfHeal || (settings.prunePeers && settings.pruneDelay.count() > 0) || !settings.stateDir.empty();
}

Result<void> Agent::openWatch() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)), errno);
    if (!settings.selfHeal) return {};
    auto events = host::KernelEvents::open();
    if (!events) return std::unexpected(events.error());
    events_ = std::move(*events);
    metrics->enableSelfHeal();
    return {};
}

void Agent::wakeWatch() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void Agent::watchRoutine() {
    const bool healing = settings.selfHeal;
    const auto period = std::chrono::duration_cast<Clock::duration>(settings.healInterval);
    Clock::time_point nextCheck = Clock::now() + period;
    constexpr Clock::time_point never = Clock::time_point::max();
    Clock::time_point lookAt = never;  // when the dirty resources are looked at
    Dirty dirty{};
    Dirty changed{};  // what the kernel announced since the last look
    // After a failed removal the next try waits a little: the deadline has passed.
    std::optional<Clock::time_point> removalRetry;
    auto removalDue = [&]() -> std::optional<Clock::time_point> {
        auto due = nextPeerRemoval();
        if (auto routes = nextRouteRemoval(); routes && (!due || *routes < *due)) due = routes;
        if (due && removalRetry && *due < *removalRetry) due = removalRetry;
        return due;
    };

    while (!stopSignal.isSet()) {
        Clock::time_point wake = healing ? nextCheck : never;
        wake = std::min(wake, lookAt);
        {
            std::lock_guard lock(hostMutex);
            if (auto due = removalDue()) wake = std::min(wake, *due);
            if (auto due = nextResume()) wake = std::min(wake, *due);
        }
        if (mapWriter)
            if (auto due = mapWriter->dueAt()) wake = std::min(wake, *due);
        const auto now = Clock::now();
        int timeout = 0;
        if (wake > now) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            timeout = int(std::min<int64_t>(ms, INT_MAX));
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {events_.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, events_.fd() >= 0 ? 2 : 1, timeout);
        if (stopSignal.isSet()) return;
        if (ready < 0 && errno != EINTR) {
            log::printf("Warning: Failed to watch the host: {}", std::strerror(errno));
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (ready > 0 && events_.fd() >= 0 && (fds[1].revents & POLLIN)) {
            const Dirty seen = events_.drain(interfaceName);
            if (std::find(seen.begin(), seen.end(), true) != seen.end()) {
                for (size_t i = 0; i < ResourceCount; ++i) {
                    dirty[i] = dirty[i] || seen[i];
                    changed[i] = changed[i] || seen[i];
                }
                lookAt = std::min(lookAt, Clock::now() + kSettle);
            }
        }

        const auto at = Clock::now();
        if (mapWriter) {
            if (auto due = mapWriter->dueAt(); due && at >= *due) {
                if (auto r = mapWriter->flushDue(); !r) log::printf("Warning: Failed to keep the network map: {}", r.error().text);
            }
            // A journal that outgrew the map, or could not be appended to: the map is written
            // whole now, not at the next list (which may be long in coming).
            if (mapWriter->wantsWhole()) {
                std::lock_guard lock(hostMutex);
                if (keptMark_) keepNetworkMap();
            }
        }
        if (healing && at >= nextCheck) {
            dirty.fill(true);
            lookAt = at;
            nextCheck = at + period;
        }
        // From here on the pass may use the WireGuard client: Stop closes it only outside.
        std::lock_guard lock(hostMutex);
        if (stopSignal.isSet()) return;
        if (auto due = removalDue(); due && at >= *due) {
            removalRetry.reset();
            if (auto r = removeExpiredPeers(); !r) {
                log::printf("Failed to update WireGuard peers: {}", r.error().text);
                removalRetry = at + std::chrono::seconds(5);
            }
            // Its failures are logged where they happen.
            if (!removeExpiredRoutes()) removalRetry = at + std::chrono::seconds(5);
        }
        if (!healing) continue;
        if (auto resume = nextResume(); resume && at >= *resume) {
            // Whatever was paused is looked at again as its pause ends.
            dirty.fill(true);
            lookAt = at;
        }
        if (at < lookAt) continue;
        const Dirty repaired = heal(dirty, std::exchange(changed, Dirty{}), at);
        dirty = repaired;
        lookAt = std::find(repaired.begin(), repaired.end(), true) != repaired.end() ? at + kRecheck : never;
    }
}

}  // namespace wgnode::client
