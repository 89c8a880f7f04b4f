// The WireGuard interface: made to exist, keyed, given the overlay address, then its peers.
#include "internal/client/agent.h"
#include "internal/log/log.h"

namespace wgnode::client {

Result<void> Agent::setupWireGuard(const std::string& networkCIDR, types::JsonValue peers) {
    // Filled in by create() and only read by the key step, so the interface has to be created
    // before it is configured.
    std::optional<wgctrl::Device> current;
    if (auto r = interface_.create(&current); !r) return wrap("failed to create interface", r.error());
    if (auto r = configureInterface(networkCIDR, peers, current); !r)
        return wrap("failed to configure interface", r.error());
    log::printf("WireGuard interface {} configured", interfaceName);
    return {};
}

Result<void> Agent::configureInterface(const std::string& /*networkCIDR: the address always gets /24*/,
                                       types::JsonValue peers, const std::optional<wgctrl::Device>& current) {
    // The key is decoded in full before the first change below, so a malformed one leaves the
    // interface's key, address and peers as they were.
    auto bytes = hexToBytes(privateKey);
    if (!bytes) return wrap("invalid private key", bytes.error());
    auto key = keyFromBytes(*bytes);
    if (!key) return wrap("failed to create key", key.error());
    if (auto r = interface_.key(*key, current); !r) return r;
    if (auto r = interface_.address(ip); !r) return r;

    // Peers come last, once key and address are set; an error here undoes neither. With self-heal,
    // a list identical to the last clean one may return without writing to the device.
    return streamWireGuardPeers(peers);
}

}  // namespace wgnode::client
