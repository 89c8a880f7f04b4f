#include "internal/host/route_table.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace wgnode::host {
namespace {

// Large enough for any message of a dump: the kernel fills at most 32 kB per read.
constexpr size_t DumpBufferSize = 32768;

struct SocketCloser {
    void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};

Error systemError(std::string_view what, int err) {
    return Error{fmt::format("read routes: {}: {}", what, std::strerror(err)), err};
}

const char* typeName(int type) {
    switch (type) {
        case RTN_BLACKHOLE: return "blackhole";
        case RTN_UNREACHABLE: return "unreachable";
        case RTN_PROHIBIT: return "prohibit";
        case RTN_THROW: return "throw";
        case RTN_LOCAL: return "local";
        case RTN_NAT: return "nat";
        default: return "unicast";
    }
}

int collectAttribute(const nlattr* attr, void* data) {
    const int type = mnl_attr_get_type(attr);
    if (type >= 0 && type <= RTA_MAX) static_cast<const nlattr**>(data)[type] = attr;
    return MNL_CB_OK;
}

struct Collector {
    std::vector<TableRoute>* out;
};

int onRoute(const nlmsghdr* nlh, void* data) {
    auto* into = static_cast<Collector*>(data)->out;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return MNL_CB_OK;
    if (rtm->rtm_flags & RTM_F_CLONED) return MNL_CB_OK;

    uint32_t table = rtm->rtm_table;
    TableRoute route;
    route.protocol = rtm->rtm_protocol;
    route.type = rtm->rtm_type;
    const bool v4 = rtm->rtm_family == AF_INET;
    route.destination.addr.family = v4 ? netip::Addr::Family::V4 : netip::Addr::Family::V6;
    route.destination.bits = rtm->rtm_dst_len;
    const size_t addrSize = v4 ? 4 : 16;

    const nlattr* attrs[RTA_MAX + 1] = {};
    mnl_attr_parse(nlh, sizeof(rtmsg), collectAttribute, attrs);
    if (const nlattr* a = attrs[RTA_TABLE]; a && mnl_attr_validate(a, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(a);
    if (const nlattr* a = attrs[RTA_DST]; a && mnl_attr_get_payload_len(a) == addrSize)
        std::memcpy(route.destination.addr.bytes.data(), mnl_attr_get_payload(a), addrSize);
    if (const nlattr* a = attrs[RTA_OIF]; a && mnl_attr_validate(a, MNL_TYPE_U32) >= 0)
        route.outputIndex = mnl_attr_get_u32(a);
    // A route over several next hops names the first one's device.
    if (const nlattr* a = attrs[RTA_MULTIPATH]; a && route.outputIndex == 0 && mnl_attr_get_payload_len(a) >= sizeof(rtnexthop))
        route.outputIndex = static_cast<unsigned>(static_cast<const rtnexthop*>(mnl_attr_get_payload(a))->rtnh_ifindex);
    if (table != RT_TABLE_MAIN) return MNL_CB_OK;
    if (route.outputIndex != 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(route.outputIndex, name)) route.device = name;
    }
    into->push_back(std::move(route));
    return MNL_CB_OK;
}

}  // namespace

std::string TableRoute::describe() const {
    if (type != RTN_UNICAST || (outputIndex == 0 && device.empty())) return fmt::format("a {} route", typeName(type));
    if (device.empty()) return fmt::format("via dev #{}", outputIndex);
    return "via dev " + device;
}

namespace {

// One dump of `family`'s main table into `routes`. The kernel is asked for the main table
// alone (RTA_TABLE) where it checks dump requests strictly (4.20 on); an older one ignores
// the filter and sends every table, which onRoute sorts out. A dump that a change of the
// table interrupted fails with EINTR.
Result<void> dumpFamily(mnl_socket* nl, uint8_t family, uint32_t seq, char* buffer, std::vector<TableRoute>& routes) {
    alignas(nlmsghdr) char request[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg)) + MNL_ATTR_HDRLEN + MNL_ALIGN(4)] = {};
    nlmsghdr* nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = family;
    rtm->rtm_table = RT_TABLE_MAIN;
    mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return std::unexpected(systemError("netlink send", errno));

    Collector collector{&routes};
    const uint32_t portid = mnl_socket_get_portid(nl);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl, buffer, DumpBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal, not the dump
            return std::unexpected(systemError("netlink receive", errno));
        }
        // libmnl reports a part marked NLM_F_DUMP_INTR as EINTR.
        int rc = mnl_cb_run(buffer, static_cast<size_t>(n), seq, portid, onRoute, &collector);
        if (rc == MNL_CB_STOP) return {};
        if (rc < 0) return std::unexpected(systemError("netlink dump", errno));
    }
}

Result<std::vector<TableRoute>> dumpMainTable(char* buffer) {
    std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl) return std::unexpected(systemError("netlink socket", errno));
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(systemError("netlink bind", errno));
    const int on = 1;
    (void)setsockopt(mnl_socket_get_fd(nl.get()), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);

    // One dump per family rather than one of every family: a strict check in another
    // family's handler (MPLS takes no table) would fail the whole dump.
    std::vector<TableRoute> routes;
    const uint32_t seq = static_cast<uint32_t>(time(nullptr));
    if (auto r = dumpFamily(nl.get(), AF_INET, seq, buffer, routes); !r) return std::unexpected(r.error());
    if (auto r = dumpFamily(nl.get(), AF_INET6, seq + 1, buffer, routes); !r) return std::unexpected(r.error());
    return routes;
}

}  // namespace

Result<std::vector<TableRoute>> readWholeTable(const std::function<Result<std::vector<TableRoute>>()>& dump) {
    for (int retries = 0;; ++retries) {
        auto routes = dump();
        if (routes || routes.error().code != EINTR || retries == InterruptedDumpRetries) return routes;
    }
}

Result<std::vector<TableRoute>> readMainRoutes() {
    // Written before it is read: no need to clear 32 kB for every dump.
    auto buffer = std::make_unique_for_overwrite<char[]>(DumpBufferSize);
    return readWholeTable([&] { return dumpMainTable(buffer.get()); });
}

}  // namespace wgnode::host
