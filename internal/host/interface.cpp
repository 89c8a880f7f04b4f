// The WireGuard interface: made to exist, keyed, sized and up, with the overlay address; and
// self-heal's repairs of each, one log line per repair, smallest change first.
#include "internal/host/interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "internal/host/repair_guard.h"
#include "internal/log/log.h"

namespace wgnode::host {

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

LinkState readLinkState(const std::string& name) {
    LinkState state;
    ifreq request{};
    if (name.empty() || name.size() >= sizeof request.ifr_name) return state;
    name.copy(request.ifr_name, name.size());
    // Any socket reaches the device ioctls; a datagram socket is the cheapest to make.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return state;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        state.present = true;
        state.up = (request.ifr_flags & IFF_UP) != 0;
        if (::ioctl(fd, SIOCGIFMTU, &request) == 0) state.mtu = request.ifr_mtu;
    }
    ::close(fd);
    return state;
}

// The key as WireGuard stores it: both implementations clamp a private key when it is set,
// and the agent's keys are made unclamped.
wgctrl::Key clamped(wgctrl::Key key) {
    key[0] &= 248;
    key[31] = uint8_t((key[31] & 127) | 64);
    return key;
}

Interface::Interface(std::string name, wgctrl::Client& wg, std::shared_ptr<CommandRunner> runner, DesiredState& desired,
                     const flag::Settings& settings, status::DeviceSnapshotHolder& snapshot, ReadLink readLink,
                     ReadTable readTable)
    : name_(std::move(name)),
      wg_(wg),
      runner_(std::move(runner)),
      desired_(desired),
      settings_(settings),
      snapshot_(snapshot),
      readLink_(std::move(readLink)),
      readTable_(std::move(readTable)) {}

Result<void> Interface::create(std::optional<wgctrl::Device>* found) {
    // Why a read failed does not matter: the interface is then made (or found) by `ip`.
    if (auto device = wg_.device(name_)) {
        log::printf("Interface {} already exists", name_);
        if (found) *found = std::move(*device);
        return {};
    }
    if (auto r = run({"link", "add", name_, "type", "wireguard"}); !r)
        return wrap("failed to create WireGuard interface", r.error());
    if (auto r = run({"link", "set", name_, "up"}); !r)
        return wrap("failed to bring interface up", r.error());
    return {};
}

Result<void> Interface::key(const wgctrl::Key& key, const std::optional<wgctrl::Device>& current) {
    // Every registration sets the key and port again, and wireguard-go closes and reopens its
    // sockets on any listen port written, the same or not: a packet that arrives meanwhile is
    // lost. What the device already holds is left alone.
    wgctrl::Config keyOnly;
    if (!current || clamped(current->privateKey) != clamped(key)) keyOnly.privateKey = key;
    // With the key, not after it: a port in use fails the setup before any peer is added.
    if (settings_.listenPort && (!current || current->listenPort != *settings_.listenPort))
        keyOnly.listenPort = settings_.listenPort;
    if (keyOnly.privateKey || keyOnly.listenPort) {
        if (auto r = wg_.configure(name_, keyOnly); !r) {
            auto failed = wrap("failed to configure device", r.error());
            if (settings_.listenPort) unset_ = failed.error().text;
            return failed;
        }
    }
    unset_.reset();
    snapshot_.outdate();  // its key and port, for the readers
    if (settings_.mtu) {
        if (auto r = run({"link", "set", "dev", name_, "mtu", std::to_string(*settings_.mtu)}); !r)
            return wrap("failed to set MTU", r.error());
    }
    return {};
}

Result<void> Interface::address(const netip::Addr& address) {
    // "replace" so that the address the interface already holds (every reconnection) is not
    // a failure and the reply's peers still get applied.
    if (auto r = run({"addr", "replace", address.toString() + "/24", "dev", name_}); !r)
        return wrap("failed to add IP address", r.error());
    return {};
}

Result<std::optional<std::string>> Interface::repair(const std::function<bool()>& permit, bool& recreated) {
    std::vector<std::string> done;
    auto device = wg_.device(name_);
    if (!device) {
        if (device.error().code != wgctrl::NoSuchDevice) return wrap("failed to read the interface", device.error());
        if (!permit()) return std::optional<std::string>();
        if (auto r = run({"link", "add", name_, "type", "wireguard"}); !r)
            return wrap("failed to create WireGuard interface", r.error());
        recreated = true;
        done.push_back("created it");
        device = wg_.device(name_);
        if (!device) return wrap("failed to read the interface", device.error());
    }
    const bool keyed = device->privateKey == clamped(desired_.privateKey) &&
                       (!desired_.listenPort || device->listenPort == *desired_.listenPort);
    const LinkState link = readLink_(name_);
    const bool up = link.up;
    // A link made again, or a daemon that made its device afresh, has the default MTU.
    const bool sized = !desired_.mtu || link.mtu == int(*desired_.mtu);
    if (keyed && up && sized) return done.empty() ? std::optional<std::string>() : std::optional(joinDone(done));
    if (done.empty() && !permit()) return std::optional<std::string>();
    if (!keyed) {
        wgctrl::Config config;
        config.privateKey = desired_.privateKey;
        config.listenPort = desired_.listenPort;
        if (auto r = wg_.configure(name_, config); !r) return wrap("failed to configure device", r.error());
        unset_.reset();
        // A device that lost its key (a userspace daemon that restarted) lost its peers too.
        recreated = true;
        done.push_back("set its private key and listen port");
    }
    if (!sized) {
        const std::string mtu = std::to_string(*desired_.mtu);
        if (auto r = run({"link", "set", "dev", name_, "mtu", mtu}); !r)
            return wrap("failed to set MTU", r.error());
        done.push_back("set its MTU to " + mtu);
    }
    if (!up) {
        if (auto r = run({"link", "set", name_, "up"}); !r)
            return wrap("failed to bring interface up", r.error());
        // The routes through it went when it went down.
        recreated = true;
        done.push_back("brought it up");
    }
    return std::optional(joinDone(done));
}

Result<std::optional<std::string>> Interface::repairAddress(const std::function<bool()>& permit) {
    if (!desired_.address.valid()) return std::optional<std::string>();
    auto held = holdsAddress(name_, desired_.address);
    if (!held) return std::unexpected(held.error());
    const std::string text = desired_.address.toString() + "/24";
    if (*held) {
        auto routed = routesOverlay(name_, desired_.address, readTable_);
        if (!routed) return std::unexpected(routed.error());
        if (*routed || !permit()) return std::optional<std::string>();
        // The address stayed but the kernel's route for it went (the interface's routes were
        // flushed): the overlay is unreachable all the same. Only the address added anew
        // makes the kernel route it again.
        // A removal that fails finds the address gone already (flushed meanwhile): adding it
        // is all that is left to do either way.
        (void)run({"addr", "del", text, "dev", name_});
        if (auto r = run({"addr", "replace", text, "dev", name_}); !r)
            return wrap("failed to add IP address", r.error());
        return std::optional("put back the route of " + text);
    }
    if (!permit()) return std::optional<std::string>();
    if (auto r = run({"addr", "replace", text, "dev", name_}); !r)
        return wrap("failed to add IP address", r.error());
    return std::optional("put back " + text);
}

}  // namespace wgnode::host
