// The host's main routing table as the kernel holds it, read through rtnetlink: what the
// subnet routes are reconciled against on every update, so that a route lost to a link
// bounce or removed by hand comes back, and a route the host already has is never displaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::host {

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

// A dump that the kernel marks as interrupted (the table changed while it was read; EINTR)
// is made again, up to this many times, before it counts as a failure.
inline constexpr int InterruptedDumpRetries = 3;

// Runs `dump` until it gives a whole table, retrying an interrupted one as above; any other
// failure is given at once.
Result<std::vector<TableRoute>> readWholeTable(const std::function<Result<std::vector<TableRoute>>()>& dump);

}  // namespace wgnode::host
