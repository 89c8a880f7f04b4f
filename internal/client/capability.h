// What the agent may change on this host, asked of the kernel rather than guessed from the
// user ID: root in a container, or under a unit's CapabilityBoundingSet, may lack it.
#pragma once

#include <optional>

namespace wgnode::client {

// Whether CAP_NET_ADMIN is in this process's effective set; no answer when the kernel gives
// none.
std::optional<bool> hasNetAdmin();

}  // namespace wgnode::client
