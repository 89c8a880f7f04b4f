// Changes of this host's addresses and default routes, as rtnetlink announces them: each can
// move the host behind another NAT mapping, so the public endpoint is learnt again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/result/result.h"

struct mnl_socket;

namespace wgnode::stun {

class HostWatch {
public:
    // Subscribes to IPv4 and IPv6 address and route changes.
    static Result<std::unique_ptr<HostWatch>> open();
    ~HostWatch();

    // Waits until `deadline` for a change of a global address on any interface but `ignored`
    // (the WireGuard interface, whose overlay address says nothing about the path out), or for a
    // default route of the main table coming or going. True when one came.
    Result<bool> wait(std::chrono::steady_clock::time_point deadline, const std::string& ignored);

private:
    explicit HostWatch(mnl_socket* socket) : socket_(socket) {}
    mnl_socket* socket_;
};

}  // namespace wgnode::stun
