// The host's main routing table as the kernel holds it, read through rtnetlink: what the
// subnet routes are reconciled against on every update, so that a route lost to a link
// bounce or removed by hand comes back, and a route the host already has is never displaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::client {

struct TableRoute {
    netip::Prefix destination;  // in network form, as the kernel stores it
    int protocol = 0;           // rtm_protocol: 2 kernel, 3 boot, 4 static, 87 ours, ...
    int type = 0;               // rtm_type: RTN_UNICAST, RTN_BLACKHOLE, ...
    unsigned outputIndex = 0;   // the first next hop's device; 0 when there is none
    std::string device;         // its name, empty when unknown

    // How a warning names the route: "via dev eth0", or "a blackhole route" for a route
    // that leaves by no device.
    std::string describe() const;
};

// Every IPv4 and IPv6 route of the main table (table 254).
Result<std::vector<TableRoute>> readMainRoutes();

}  // namespace wgnode::client
