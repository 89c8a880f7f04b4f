// The WireGuard interface: made to exist, keyed, given the overlay address, then its peers.
#include "internal/client/agent.h"
#include "internal/log/log.h"

namespace wgnode::client {

Result<void> Agent::setupWireGuard(const std::string& networkCIDR, types::JsonValue peers) {
    std::optional<wgctrl::Device> current;
    if (auto r = createInterface(&current); !r) return wrap("failed to create interface", r.error());
    if (auto r = configureInterface(networkCIDR, peers, current); !r)
        return wrap("failed to configure interface", r.error());
    log::printf("WireGuard interface {} configured", interfaceName);
    return {};
}

Result<void> Agent::createInterface(std::optional<wgctrl::Device>* found) {
    // Why a read failed does not matter: the interface is then made (or found) by `ip`.
    if (auto device = wgClient->device(interfaceName)) {
        log::printf("Interface {} already exists", interfaceName);
        if (found) *found = std::move(*device);
        return {};
    }
    if (auto r = run("ip", {"link", "add", interfaceName, "type", "wireguard"}); !r)
        return wrap("failed to create WireGuard interface", r.error());
    if (auto r = run("ip", {"link", "set", interfaceName, "up"}); !r)
        return wrap("failed to bring interface up", r.error());
    return {};
}

Result<void> Agent::keyInterface(const wgctrl::Key& key, const std::optional<wgctrl::Device>& current) {
    // Every registration sets the key and port again, and wireguard-go closes and reopens its
    // sockets on any listen port written, the same or not: a packet that arrives meanwhile is
    // lost. What the device already holds is left alone.
    wgctrl::Config keyOnly;
    if (!current || clamped(current->privateKey) != clamped(key)) keyOnly.privateKey = key;
    // With the key, not after it: a port in use fails the setup before any peer is added.
    if (settings.listenPort && (!current || current->listenPort != *settings.listenPort))
        keyOnly.listenPort = settings.listenPort;
    if (keyOnly.privateKey || keyOnly.listenPort) {
        if (auto r = wgClient->configure(interfaceName, keyOnly); !r) {
            auto failed = wrap("failed to configure device", r.error());
            if (settings.listenPort) interfaceUnset = failed.error().text;
            return failed;
        }
    }
    interfaceUnset.reset();
    deviceSnapshot->outdate();  // its key and port, for the readers
    if (settings.mtu) {
        if (auto r = run("ip", {"link", "set", "dev", interfaceName, "mtu", std::to_string(*settings.mtu)}); !r)
            return wrap("failed to set MTU", r.error());
    }
    return {};
}

Result<void> Agent::configureInterface(const std::string& /*networkCIDR: the address always gets /24*/,
                                       types::JsonValue peers, const std::optional<wgctrl::Device>& current) {
    auto bytes = hexToBytes(privateKey);
    if (!bytes) return wrap("invalid private key", bytes.error());
    auto key = keyFromBytes(*bytes);
    if (!key) return wrap("failed to create key", key.error());
    if (auto r = keyInterface(*key, current); !r) return r;

    // "replace" so that the address the interface already holds (every reconnection) is not
    // a failure and the reply's peers still get applied.
    if (auto r = run("ip", {"addr", "replace", ip.toString() + "/24", "dev", interfaceName}); !r)
        return wrap("failed to add IP address", r.error());

    return streamWireGuardPeers(peers);
}

}  // namespace wgnode::client
