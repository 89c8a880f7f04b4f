// One way of reaching WireGuard interfaces. The control client asks its backends in order;
// a backend that does not know a device answers with an Error whose code is NoSuchDevice.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::wgctrl {

class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<Device> device(std::string_view name) = 0;
    virtual Result<void> configure(std::string_view name, const Config& config) = 0;
    // `config` followed by the peers of `more`. A backend answers NoSuchDevice only before it
    // has taken anything from `more`, so that the next backend still gets the whole list.
    // This default asks with `config` alone first, then sends the taken peers in one call.
    virtual Result<void> configureFrom(std::string_view name, const Config& config, PeerSource& more);
    virtual Result<void> close() = 0;
};

// The kernel's generic-netlink family "wireguard". Opens the socket and resolves the family:
// a socket that cannot be opened, or a lookup that fails other than by the family's absence,
// is an error; an absent family gives a null backend (not an error).
Result<std::unique_ptr<Backend>> openKernelBackend();

// Userspace implementations' UAPI sockets, "<socketDir>/<name>.sock". Needs no setup.
std::unique_ptr<Backend> makeUserspaceBackend(std::string socketDir = "/var/run/wireguard");

// The control client over the given backends, asked in this order (null entries are
// skipped). open() builds it from the kernel and userspace backends.
std::unique_ptr<Client> makeClient(std::vector<std::unique_ptr<Backend>> backends);

}  // namespace wgnode::wgctrl
