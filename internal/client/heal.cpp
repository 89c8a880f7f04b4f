// Self-heal: each resource the agent owns is read from the host and compared with the
// desired state; what drifted is put back with the smallest change, one log line per repair.
// A resource that keeps changing under the agent (a second agent, an operator who means it)
// is left alone for a while instead of fought over.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/metrics/agent.h"

namespace wgnode::client {

namespace {

constexpr int kAddressBits = 24;  // the overlay address always gets a /24

int maskBits(const sockaddr* mask) {
    if (!mask) return -1;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    } else {
        return -1;
    }
    int bits = 0;
    for (size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
    return bits;
}

// Whether the interface holds `address` with the overlay's prefix length.
Result<bool> holdsAddress(const std::string& interfaceName, const netip::Addr& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(fmt::format("read addresses: {}", std::strerror(errno)), errno);
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name || interfaceName != a->ifa_name) continue;
        netip::Addr addr;
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            addr.family = netip::Addr::Family::V4;
            std::memcpy(addr.bytes.data(), &in->sin_addr, 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            addr.family = netip::Addr::Family::V6;
            std::memcpy(addr.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        found = addr.to16() == address.to16() && maskBits(a->ifa_netmask) == kAddressBits;
    }
    ::freeifaddrs(list);
    return found;
}

// Whether the main table routes the overlay address's /24 through the interface (true while
// the link is down: it then has no routes to miss, and bringing it up is the interface's repair).
Result<bool> routesOverlay(const std::string& interfaceName, const netip::Addr& address,
                           const std::function<Result<std::vector<TableRoute>>()>& readRoutes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)), errno);
    ifreq request{};
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    const bool running = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) &&
                         (request.ifr_flags & IFF_RUNNING);
    ::close(fd);
    if (!running) return true;
    auto table = host::readWholeTable(readRoutes);
    if (!table) return std::unexpected(table.error());
    // The address is kept in its 16-byte form; the kernel's route has the family's own.
    const netip::Prefix overlay =
        netip::Prefix{address.isV4Mapped() ? address.to4() : address, kAddressBits}.masked();
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    return std::any_of(table->begin(), table->end(), [&](const TableRoute& route) {
        return route.destination == overlay && route.outputIndex == index;
    });
}

}  // namespace

// The key as WireGuard stores it: both implementations clamp a private key when it is set,
// and the agent's keys are made unclamped.
wgctrl::Key clamped(wgctrl::Key key) {
    key[0] &= 248;
    key[31] = uint8_t((key[31] & 127) | 64);
    return key;
}

Result<std::optional<std::string>> Agent::repairInterface(const Permit& permit, bool& recreated) {
    std::vector<std::string> done;
    auto device = wgClient->device(interfaceName);
    if (!device) {
        if (device.error().code != wgctrl::NoSuchDevice) return wrap("failed to read the interface", device.error());
        if (!permit()) return std::optional<std::string>();
        if (auto r = run("ip", {"link", "add", interfaceName, "type", "wireguard"}); !r)
            return wrap("failed to create WireGuard interface", r.error());
        recreated = true;
        done.push_back("created it");
        device = wgClient->device(interfaceName);
        if (!device) return wrap("failed to read the interface", device.error());
    }
    const bool keyed = device->privateKey == clamped(desired.privateKey) &&
                       (!desired.listenPort || device->listenPort == *desired.listenPort);
    const LinkState link = options.readLink(interfaceName);
    const bool up = link.up;
    // A link made again, or a daemon that made its device afresh, has the default MTU.
    const bool sized = !desired.mtu || link.mtu == int(*desired.mtu);
    if (keyed && up && sized) return done.empty() ? std::optional<std::string>() : std::optional(host::joinDone(done));
    if (done.empty() && !permit()) return std::optional<std::string>();
    if (!keyed) {
        wgctrl::Config config;
        config.privateKey = desired.privateKey;
        config.listenPort = desired.listenPort;
        if (auto r = wgClient->configure(interfaceName, config); !r) return wrap("failed to configure device", r.error());
        interfaceUnset.reset();
        // A device that lost its key (a userspace daemon that restarted) lost its peers too.
        recreated = true;
        done.push_back("set its private key and listen port");
    }
    if (!sized) {
        const std::string mtu = std::to_string(*desired.mtu);
        if (auto r = run("ip", {"link", "set", "dev", interfaceName, "mtu", mtu}); !r)
            return wrap("failed to set MTU", r.error());
        done.push_back("set its MTU to " + mtu);
    }
    if (!up) {
        if (auto r = run("ip", {"link", "set", interfaceName, "up"}); !r)
            return wrap("failed to bring interface up", r.error());
        // The routes through it went when it went down.
        recreated = true;
        done.push_back("brought it up");
    }
    return std::optional(host::joinDone(done));
}

Result<std::optional<std::string>> Agent::repairAddress(const Permit& permit) {
    if (!desired.address.valid()) return std::optional<std::string>();
    auto held = holdsAddress(interfaceName, desired.address);
    if (!held) return std::unexpected(held.error());
    const std::string text = desired.address.toString() + "/24";
    if (*held) {
        auto routed = routesOverlay(interfaceName, desired.address, options.readRoutes);
        if (!routed) return std::unexpected(routed.error());
        if (*routed || !permit()) return std::optional<std::string>();
        // The address stayed but the kernel's route for it went (the interface's routes were
        // flushed): the overlay is unreachable all the same. Only the address added anew
        // makes the kernel route it again.
        // A removal that fails finds the address gone already (flushed meanwhile): adding it
        // is all that is left to do either way.
        (void)run("ip", {"addr", "del", text, "dev", interfaceName});
        if (auto r = run("ip", {"addr", "replace", text, "dev", interfaceName}); !r)
            return wrap("failed to add IP address", r.error());
        return std::optional("put back the route of " + text);
    }
    if (!permit()) return std::optional<std::string>();
    if (auto r = run("ip", {"addr", "replace", text, "dev", interfaceName}); !r)
        return wrap("failed to add IP address", r.error());
    return std::optional("put back " + text);
}


Result<std::optional<std::string>> Agent::repairRoutes(const Permit& permit) {
    if (!desired.routes) return std::optional<std::string>();
    if (!wgClient->device(interfaceName)) return std::optional<std::string>();  // the interface's repair comes first
    auto changes = routes().reconcile(*desired.routes, RouteTrigger::Repair, std::cref(permit));
    if (!changes) return std::unexpected(changes.error());
    std::vector<std::string> done;
    if (!changes->added.empty()) done.push_back("added " + formatList(changes->added));
    if (!changes->removed.empty()) done.push_back("removed " + formatList(changes->removed));
    if (!changes->failures.empty() && done.empty()) return fail(host::joinDone(changes->failures));
    if (done.empty()) return std::optional<std::string>();
    return std::optional(host::joinDone(done));
}

std::array<bool, ResourceCount> Agent::heal(std::array<bool, ResourceCount> dirty, std::array<bool, ResourceCount> changed,
                                           std::chrono::steady_clock::time_point now) {
    std::array<bool, ResourceCount> repaired{};
    if (!desired.interfaceWanted) return repaired;
    // The interface as the kernel has it, read once it matters: present (0 or 1, -1 unread), up.
    int present = -1;
    bool up = false;
    for (size_t i = 0; i < ResourceCount; ++i) {
        if (!dirty[i]) continue;
        const auto resource = Resource(i);
        if (guard_.paused(resource, now)) continue;
        // What lives on the interface waits for the interface's own repair: without it
        // there is nothing to put an address, a peer or a route on.
        if (resource != Resource::Interface) {
            if (present < 0) {
                const LinkState link = options.readLink(interfaceName);
                present = link.present ? 1 : 0;
                up = link.up;
            }
            if (present == 0) continue;
            // Nor can a route go through a link that is down (the kernel took the routes
            // through it along): the interface's repair brings it up, and the routes with it.
            if (resource == Resource::Routes && !up) continue;
        }
        // Nor are peers written onto a device that could not take its port (see interfaceUnset).
        if (resource == Resource::Peers && interfaceUnset) continue;
        // A repair that failed waits out its back-off, unless the kernel said that something
        // about it changed (the daemon that was missing made its device, say).
        if (guard_.backingOff(resource, now, changed[i])) continue;
        Permit permit(*this, resource, now);
        bool recreated = false;
        Result<std::optional<std::string>> result;
        switch (resource) {
            case Resource::Interface: result = repairInterface(permit, recreated); break;
            case Resource::Address: result = repairAddress(permit); break;
            case Resource::Peers: result = peers_.repair(std::cref(permit)); break;
            case Resource::Routes: result = repairRoutes(permit); break;
            case Resource::Masquerade: result = masquerade_.repair(std::cref(permit)); break;
            case Resource::Count: break;
        }
        // What a repair changed, or may have changed before it failed, is read anew by the readers.
        if (!result || *result) deviceSnapshot->outdate();
        if (!result) {
            guard_.failed(resource, result.error(), now, settings.healInterval);
            // A link it made before failing is there now: the next look goes on from it.
            if (recreated) present = -1;
            continue;
        }
        guard_.succeeded(resource, *result, now);
        repaired[i] = result->has_value();
        // Whatever lived on the interface went with it.
        if (recreated) {
            present = -1;
            for (size_t j = i + 1; j < ResourceCount; ++j) dirty[j] = true;
        }
    }
    return repaired;
}

std::optional<std::chrono::steady_clock::time_point> Agent::nextResume() const { return guard_.nextResume(); }

bool Agent::Permit::operator()() const {
    if (!asked_) {
        asked_ = true;
        granted_ = agent_.guard_.permit(resource_, now_);
    }
    return granted_;
}

}  // namespace wgnode::client
