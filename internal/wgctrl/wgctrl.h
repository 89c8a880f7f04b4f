// The WireGuard control client: reads and configures WireGuard interfaces by name, through
// the kernel's generic-netlink family "wireguard" when the kernel has it, and through
// userspace implementations' UAPI sockets under /var/run/wireguard, asked in that order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::wgctrl {

using Key = std::array<uint8_t, 32>;

// What one peer should become. Only what is set here changes on the interface: a peer not
// named stays as it is, allowed IPs are added to those the peer has.
struct PeerConfig {
    Key publicKey{};
    std::optional<netip::Endpoint> endpoint;           // none: leave the endpoint as it is
    std::optional<uint16_t> persistentKeepaliveSeconds;  // 0 turns it off; none: leave it
    std::vector<netip::Prefix> allowedIps;             // added; masked network form
    bool replaceAllowedIps = false;
    bool remove = false;
    bool updateOnly = false;
};

struct Config {
    std::optional<Key> privateKey;
    std::optional<uint16_t> listenPort;
    std::optional<uint32_t> firewallMark;
    bool replacePeers = false;
    std::vector<PeerConfig> peers;
};

struct Peer {
    Key publicKey{};
    Key presharedKey{};
    std::optional<netip::Endpoint> endpoint;
    uint16_t persistentKeepaliveSeconds = 0;
    int64_t lastHandshakeSeconds = 0;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    std::vector<netip::Prefix> allowedIps;
};

struct Device {
    std::string name;
    Key privateKey{};
    Key publicKey{};
    uint16_t listenPort = 0;
    uint32_t firewallMark = 0;
    std::vector<Peer> peers;
};

// Peer settings handed out one at a time, so that a request can go out while its list is
// still being made and no whole list is held. next() gives the next setting (valid until the
// following call) or null at the end.
class PeerSource {
public:
    virtual ~PeerSource() = default;
    virtual const PeerConfig* next() = 0;
};

// The error code (Error::code) of "no backend has this device".
inline constexpr int NoSuchDevice = 19;  // ENODEV

class Client {
public:
    virtual ~Client() = default;
    virtual Result<Device> device(std::string_view name) = 0;
    virtual Result<void> configure(std::string_view name, const Config& config) = 0;
    // `config` followed by the peers of `more`, in one request where the backend can. A
    // failure may come after part of `more` was taken; the rest stays untaken. This default
    // takes them all first and makes one Config.
    virtual Result<void> configureFrom(std::string_view name, const Config& config, PeerSource& more);
    // Closes the backends in order, stopping at the first failure. A call in progress on
    // another thread then fails with an error; nothing it uses is freed under it.
    virtual Result<void> close() = 0;
};

// Opens a generic-netlink socket and looks up the "wireguard" family (its absence is not an
// error: only the userspace backend is used then).
Result<std::unique_ptr<Client>> open();

}  // namespace wgnode::wgctrl
