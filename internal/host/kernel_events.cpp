/*
 * Turns the kernel's rtnetlink notifications into a set of flags telling which host resources may
 * need another look. The socket subscribes to link, address and route groups when opened; a drain
 * reads what has queued up and passes each datagram to markEvents, whose callback sorts the
 * messages by type. Flags are only ever set during a drain, so marks from many messages add up in
 * one result. A mark says that something changed, not what the host now holds.
 */
#include "internal/host/kernel_events.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <utility>
#include <fmt/format.h>

namespace wgnode::host {

namespace {

void mark(Dirty& dirty, Resource resource) { dirty[size_t(resource)] = true; }

// Lives for one markEvents call; `dirty` refers to the caller's flags, so marks from earlier
// datagrams are kept.
struct EventScan {
    std::string_view interfaceName;
    unsigned index;  // the interface's index now; 0 when it does not exist
    Dirty& dirty;
};

// Leaves `data` untouched when the name is absent or malformed, so the caller's null stays. The
// string found points into the message itself.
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
            // The length counts the netlink header too: 16 + 16 = 32 bytes here. A shorter message
            // is skipped before its payload is read.
            if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) break;
            const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
            const char* name = nullptr;
            mnl_attr_parse(nlh, sizeof(ifinfomsg), linkAttribute, &name);
            // Either match is enough: the name finds a link whose index is no longer the current
            // one, the index finds ours when the message carries another name.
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
            // The header's table field has 8 bits, so a table such as 1000 is only given by
            // RTA_TABLE, which overwrites this value when present.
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
    // The zeros turn off the sequence and port checks: notifications answer no request of ours.
    mnl_cb_run(data, size, 0, 0, onEvent, &scan);
}

Result<KernelEvents> KernelEvents::open() {
    KernelEvents events;
    events.socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!events.socket_) return fail(fmt::format("netlink socket: {}", std::strerror(errno)), errno);
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(events.socket_, groups, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        // Returning destroys `events`, which closes the socket.
        return fail(fmt::format("netlink bind: {}", std::strerror(err)), err);
    }
    events.fd_ = mnl_socket_get_fd(events.socket_);
    events.buffer_.resize(MNL_SOCKET_BUFFER_SIZE);
    return events;
}

// The source is left with a null socket, so its destructor closes nothing and draining it reports
// nothing.
KernelEvents::KernelEvents(KernelEvents&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

KernelEvents& KernelEvents::operator=(KernelEvents&& other) noexcept {
    if (this != &other) {
        if (socket_) mnl_socket_close(socket_);
        socket_ = std::exchange(other.socket_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

KernelEvents::~KernelEvents() {
    if (socket_) mnl_socket_close(socket_);
}

Dirty KernelEvents::drain(const std::string& interfaceName) {
    Dirty seen{};
    if (!socket_) return seen;
    // Looked up once per drain, so queued messages are compared with the present index, not the
    // one at the time they were sent.
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    for (;;) {
        // The socket does not block: an empty queue gives an error other than ENOBUFS, which ends
        // the loop.
        const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
        if (n < 0) {
            // Events were lost while the socket was full: anything may have changed.
            if (errno == ENOBUFS) seen.fill(true);
            else break;
            continue;
        }
        markEvents(buffer_.data(), size_t(n), interfaceName, index, seen);
    }
    return seen;
}

}  // namespace wgnode::host
