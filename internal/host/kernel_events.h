// The kernel's rtnetlink events that may touch what the agent owns on the host: its
// interface, that interface's addresses, and the main routing table. They only mark
// resources to be looked at; what changed is read from the host by the repairs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/host/desired.h"
#include "internal/result/result.h"

struct mnl_socket;

namespace wgnode::host {

using Dirty = std::array<bool, ResourceCount>;

// The filter: marks in `dirty` the resources that the rtnetlink messages in `data` (as one
// read gives them) may have changed. `index` is the interface's index now (0 when it does not
// exist): a link that went, or came back under another index, takes everything that lived on
// it; a change of the link itself is the interface's; an address that went from it is the
// address's; any change of the main routing table is the routes'.
void markEvents(const void* data, size_t size, std::string_view interfaceName, unsigned index, Dirty& dirty);

// A non-blocking subscription to the link, address and route groups.
class KernelEvents {
public:
    static Result<KernelEvents> open();
    KernelEvents() = default;
    KernelEvents(KernelEvents&& other) noexcept;
    KernelEvents& operator=(KernelEvents&& other) noexcept;
    ~KernelEvents();

    int fd() const { return fd_; }
    // Reads every message waiting and marks what it may have changed on `interfaceName`; a
    // socket that overflowed lost events, so everything is marked.
    Dirty drain(const std::string& interfaceName);

private:
    struct mnl_socket* socket_ = nullptr;
    int fd_ = -1;
    std::vector<char> buffer_;
};

}  // namespace wgnode::host
