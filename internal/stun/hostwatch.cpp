/*
 * Listens on a routing netlink socket and reports when the host's addresses or default routes
 * change. open() subscribes the socket to the multicast groups; wait() polls it and passes each
 * batch of messages to onMessage(), which raises a flag in a Scan that wait() then reads. The
 * subscription outlives a single wait(), so changes that arrive between two calls are queued for
 * the next one.
 */
#include "internal/stun/hostwatch.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace wgnode::stun {
namespace {

// Carried through the callback's void pointer. `relevant` is only ever raised, so one matching
// message in a batch is enough.
struct Scan {
    unsigned ignoredIndex = 0;
    bool relevant = false;
};

int onMessage(const nlmsghdr* nlh, void* data) {
    auto* scan = static_cast<Scan*>(data);
    switch (nlh->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
            // Loopback and link-local addresses never face a NAT.
            if (ifa->ifa_index != scan->ignoredIndex && ifa->ifa_scope != RT_SCOPE_HOST && ifa->ifa_scope != RT_SCOPE_LINK)
                scan->relevant = true;
            break;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
            // This header field has only 8 bits; a larger table number comes in the RTA_TABLE
            // attribute, which therefore overrides it below.
            unsigned table = rtm->rtm_table;
            const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
            for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(*rtm)));
                 mnl_attr_ok(attr, int(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
                if (mnl_attr_get_type(attr) == RTA_TABLE && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
                    table = mnl_attr_get_u32(attr);
            }
            if (rtm->rtm_dst_len == 0 && table == RT_TABLE_MAIN && rtm->rtm_type == RTN_UNICAST) scan->relevant = true;
            break;
        }
        default:
            break;
    }
    return MNL_CB_OK;
}

}  // namespace

Result<std::unique_ptr<HostWatch>> HostWatch::open() {
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!socket) return fail(fmt::format("netlink socket: {}", std::strerror(errno)), errno);
    const unsigned groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0) {
        // Saved first, because closing the socket may overwrite errno.
        int code = errno;
        mnl_socket_close(socket);
        return fail(fmt::format("netlink bind: {}", std::strerror(code)), code);
    }
    // The HostWatch owns the socket from here on and closes it in its destructor.
    return std::unique_ptr<HostWatch>(new HostWatch(socket));
}

HostWatch::~HostWatch() { mnl_socket_close(socket_); }

Result<bool> HostWatch::wait(std::chrono::steady_clock::time_point deadline, const std::string& ignored) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    Scan scan;
    // Looked up anew on each call. An interface that does not exist gives 0, which no real
    // interface has, so then none is ignored.
    scan.ignoredIndex = ::if_nametoindex(ignored.c_str());
    pollfd p{.fd = mnl_socket_get_fd(socket_), .events = POLLIN, .revents = 0};
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Rounded up: 0.4 ms left must poll for 1 ms, not spin with a timeout of 0. Longer waits
        // go in rounds of at most 60 s.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int n = ::poll(&p, 1, int(std::min<long long>(ms, 60000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("poll: {}", std::strerror(errno)), errno);
        }
        if (n == 0) continue;
        ssize_t got = mnl_socket_recvfrom(socket_, buf.data(), buf.size());
        if (got < 0) {
            // Events were lost to a full buffer: something changed, so look again.
            if (errno == ENOBUFS) return true;
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(fmt::format("netlink receive: {}", std::strerror(errno)), errno);
        }
        // The zeros switch off libmnl's sequence and port checks: notifications answer no request
        // of ours.
        mnl_cb_run(buf.data(), size_t(got), 0, 0, onMessage, &scan);
        if (scan.relevant) return true;
    }
}

}  // namespace wgnode::stun
