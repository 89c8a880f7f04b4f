// The watch: a thread that asks for repairs. It listens to the kernel's rtnetlink events for
// the interface, its addresses and the main table's routes, and checks everything every
// period for what the kernel does not announce (a userspace daemon's peers, the nftables
// table). It also removes pruned peers and withdrawn routes whose hold-down is over. It sleeps
// until the next event or deadline: an idle agent wakes once per period.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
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
using Dirty = std::array<bool, ResourceCount>;

// Kernel events come in bursts (a deleted interface takes its addresses and routes along):
// one look after the burst settles.
constexpr std::chrono::milliseconds kSettle{200};
// A repair is looked at again shortly after, so one that did not hold is seen at once.
constexpr std::chrono::seconds kRecheck{2};

void mark(Dirty& dirty, Resource resource) { dirty[size_t(resource)] = true; }

struct EventScan {
    std::string_view interfaceName;
    unsigned index;  // the interface's index now; 0 when it does not exist
    Dirty& dirty;
};

int linkAttribute(const nlattr* attr, void* data) {
    if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
        *static_cast<const char**>(data) = mnl_attr_get_str(attr);
    return MNL_CB_OK;
}

struct RouteAttributes {
    uint32_t table = 0;
};

int routeAttribute(const nlattr* attr, void* data) {
    if (mnl_attr_get_type(attr) == RTA_TABLE && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
        static_cast<RouteAttributes*>(data)->table = mnl_attr_get_u32(attr);
    return MNL_CB_OK;
}

int onEvent(const nlmsghdr* nlh, void* data) {
    auto& scan = *static_cast<EventScan*>(data);
    switch (nlh->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) break;
            const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
            const char* name = nullptr;
            mnl_attr_parse(nlh, sizeof(ifinfomsg), linkAttribute, &name);
            const bool ours = (name && scan.interfaceName == name) ||
                              (scan.index != 0 && unsigned(info->ifi_index) == scan.index);
            if (!ours) break;
            // A link that went or came back lost everything that lived on it.
            if (nlh->nlmsg_type == RTM_DELLINK || unsigned(info->ifi_index) != scan.index)
                scan.dirty.fill(true);
            else
                mark(scan.dirty, Resource::Interface);
            break;
        }
        case RTM_DELADDR: {
            if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) break;
            const auto* addr = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
            if (scan.index != 0 && addr->ifa_index == scan.index) mark(scan.dirty, Resource::Address);
            break;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) break;
            const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
            RouteAttributes attrs;
            attrs.table = route->rtm_table;
            mnl_attr_parse(nlh, sizeof(rtmsg), routeAttribute, &attrs);
            // Any change of the main table: one of ours that went, or a host route that now
            // covers a prefix the agent routes (the host's route wins).
            if (attrs.table == RT_TABLE_MAIN) mark(scan.dirty, Resource::Routes);
            // The kernel's route for the overlay address can go while the address stays.
            if (attrs.table == RT_TABLE_MAIN && nlh->nlmsg_type == RTM_DELROUTE) mark(scan.dirty, Resource::Address);
            break;
        }
        default:
            break;
    }
    return MNL_CB_OK;
}

}  // namespace

void markEvents(const void* data, size_t size, std::string_view interfaceName, unsigned index, Dirty& dirty) {
    EventScan scan{interfaceName, index, dirty};
    mnl_cb_run(data, size, 0, 0, onEvent, &scan);
}

// Only once no worker holds the agent any more (tests; a running agent ends with the process):
// the watch's descriptors go with it.
Agent::~Agent() {
    if (events_) mnl_socket_close(events_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Agent::wantsWatch() const {
    return settings.selfHeal || (settings.prunePeers && settings.pruneDelay.count() > 0) || !settings.stateDir.empty();
}

Result<void> Agent::openWatch() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)), errno);
    if (!settings.selfHeal) return {};
    events_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!events_) return fail(fmt::format("netlink socket: {}", std::strerror(errno)), errno);
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(events_, groups, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        mnl_socket_close(events_);
        events_ = nullptr;
        return fail(fmt::format("netlink bind: {}", std::strerror(err)), err);
    }
    eventsFd_ = mnl_socket_get_fd(events_);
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
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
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
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {eventsFd_, POLLIN, 0}};
        const int ready = ::poll(fds, eventsFd_ >= 0 ? 2 : 1, timeout);
        if (stopSignal.isSet()) return;
        if (ready < 0 && errno != EINTR) {
            log::printf("Warning: Failed to watch the host: {}", std::strerror(errno));
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (ready > 0 && eventsFd_ >= 0 && (fds[1].revents & POLLIN)) {
            Dirty seen{};
            const unsigned index = ::if_nametoindex(interfaceName.c_str());
            for (;;) {
                const ssize_t n = mnl_socket_recvfrom(events_, buffer.data(), buffer.size());
                if (n < 0) {
                    // Events were lost while the socket was full: anything may have changed.
                    if (errno == ENOBUFS) seen.fill(true);
                    else break;
                    continue;
                }
                markEvents(buffer.data(), size_t(n), interfaceName, index, seen);
            }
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
