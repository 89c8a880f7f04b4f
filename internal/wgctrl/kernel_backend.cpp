// The kernel backend: the generic-netlink family "wireguard", spoken through libmnl.
//
// One netlink socket serves every call. Calls take turns on it (one request and its replies at a
// time); close() may come from another thread while a call waits for the kernel, so every wait
// also watches an eventfd that close() signals, and the socket is only closed once the call has
// let go of it.
#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/wgctrl/backend.h"

namespace wgnode::wgctrl {
namespace {

// The kernel fills dump messages up to 32 KiB; twice that leaves room for any reply.
constexpr size_t kReceiveBufferSize = 64 * 1024;
// Requests stay well below the default socket send buffer and keep each kernel allocation small;
// a large peer list simply takes more messages.
constexpr size_t kMaxRequestSize = 32 * 1024;
constexpr size_t kMinRequestSize = 4096;
// A dump that the kernel marks inconsistent (the device changed while it was read) is read again.
constexpr int kDumpAttempts = 8;

std::string reason(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

Error systemError(std::string_view what, int err) {
    return Error{fmt::format("{}: {}", what, reason(err)), err};
}

// Lets a capturing callable stand behind libmnl's C callbacks.
template <typename F>
int parseAttributes(const nlmsghdr* nlh, unsigned offset, F& f) {
    return mnl_attr_parse(
        nlh, offset, [](const nlattr* a, void* data) { return (*static_cast<F*>(data))(a); }, &f);
}

template <typename F>
int parseNested(const nlattr* nest, F& f) {
    return mnl_attr_parse_nested(
        nest, [](const nlattr* a, void* data) { return (*static_cast<F*>(data))(a); }, &f);
}

bool isKey(const nlattr* a) { return mnl_attr_get_payload_len(a) == WG_KEY_LEN; }

Key getKey(const nlattr* a) {
    Key k;
    std::memcpy(k.data(), mnl_attr_get_payload(a), k.size());
    return k;
}

bool hasType(const nlattr* a, mnl_attr_data_type type) { return mnl_attr_validate(a, type) >= 0; }

// ----- reading replies -------------------------------------------------------------------------

bool parseAllowedIp(const nlattr* nest, netip::Prefix& out) {
    int family = -1;
    int bits = -1;
    const nlattr* addr = nullptr;
    auto onAttr = [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case WGALLOWEDIP_A_FAMILY:
            if (!hasType(a, MNL_TYPE_U16)) return MNL_CB_ERROR;
            family = mnl_attr_get_u16(a);
            break;
        case WGALLOWEDIP_A_IPADDR:
            addr = a;
            break;
        case WGALLOWEDIP_A_CIDR_MASK:
            if (!hasType(a, MNL_TYPE_U8)) return MNL_CB_ERROR;
            bits = mnl_attr_get_u8(a);
            break;
        }
        return MNL_CB_OK;
    };
    if (parseNested(nest, onAttr) < 0 || addr == nullptr) return false;
    const size_t len = mnl_attr_get_payload_len(addr);
    if (family == AF_INET && len == 4 && bits >= 0 && bits <= 32) {
        out.addr.family = netip::Addr::Family::V4;
    } else if (family == AF_INET6 && len == 16 && bits >= 0 && bits <= 128) {
        out.addr.family = netip::Addr::Family::V6;
    } else {
        return false;
    }
    out.addr.bytes = {};
    std::memcpy(out.addr.bytes.data(), mnl_attr_get_payload(addr), len);
    out.bits = bits;
    return true;
}

bool parseEndpoint(const nlattr* a, std::optional<netip::Endpoint>& out) {
    const size_t len = mnl_attr_get_payload_len(a);
    const void* p = mnl_attr_get_payload(a);
    if (len < sizeof(sa_family_t)) return false;
    sa_family_t family;
    std::memcpy(&family, p, sizeof family);
    netip::Endpoint e;
    if (family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, p, sizeof sin);
        e.addr.family = netip::Addr::Family::V4;
        std::memcpy(e.addr.bytes.data(), &sin.sin_addr, 4);
        e.port = ntohs(sin.sin_port);
    } else if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, p, sizeof sin6);
        e.addr.family = netip::Addr::Family::V6;
        std::memcpy(e.addr.bytes.data(), &sin6.sin6_addr, 16);
        e.port = ntohs(sin6.sin6_port);
    } else {
        return false;
    }
    out = e;
    return true;
}

bool parsePeer(const nlattr* nest, Peer& peer, bool& hasKey) {
    auto onAttr = [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case WGPEER_A_PUBLIC_KEY:
            if (!isKey(a)) return MNL_CB_ERROR;
            peer.publicKey = getKey(a);
            hasKey = true;
            break;
        case WGPEER_A_PRESHARED_KEY:
            if (!isKey(a)) return MNL_CB_ERROR;
            peer.presharedKey = getKey(a);
            break;
        case WGPEER_A_ENDPOINT:
            if (!parseEndpoint(a, peer.endpoint)) return MNL_CB_ERROR;
            break;
        case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
            if (!hasType(a, MNL_TYPE_U16)) return MNL_CB_ERROR;
            peer.persistentKeepaliveSeconds = mnl_attr_get_u16(a);
            break;
        case WGPEER_A_LAST_HANDSHAKE_TIME: {
            __kernel_timespec ts;
            if (mnl_attr_get_payload_len(a) != sizeof ts) return MNL_CB_ERROR;
            std::memcpy(&ts, mnl_attr_get_payload(a), sizeof ts);
            peer.lastHandshakeSeconds = ts.tv_sec;
            break;
        }
        case WGPEER_A_RX_BYTES:
            if (!hasType(a, MNL_TYPE_U64)) return MNL_CB_ERROR;
            peer.rxBytes = mnl_attr_get_u64(a);
            break;
        case WGPEER_A_TX_BYTES:
            if (!hasType(a, MNL_TYPE_U64)) return MNL_CB_ERROR;
            peer.txBytes = mnl_attr_get_u64(a);
            break;
        case WGPEER_A_ALLOWEDIPS: {
            bool ok = true;
            auto onAllowedIp = [&](const nlattr* ip) {
                netip::Prefix prefix;
                if (!parseAllowedIp(ip, prefix)) {
                    ok = false;
                    return MNL_CB_ERROR;
                }
                peer.allowedIps.push_back(prefix);
                return MNL_CB_OK;
            };
            if (parseNested(a, onAllowedIp) < 0 || !ok) return MNL_CB_ERROR;
            break;
        }
        }
        return MNL_CB_OK;
    };
    return parseNested(nest, onAttr) >= 0;
}

// Adds one message of a device dump to `dev`. The device's own attributes come in the first
// message; peers follow over as many messages as they need, and a peer whose allowed IPs did
// not fit is continued at the start of the next message under the same public key.
bool parseDeviceMessage(const nlmsghdr* nlh, Device& dev) {
    bool ok = true;
    auto onAttr = [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case WGDEVICE_A_IFNAME:
            if (!hasType(a, MNL_TYPE_NUL_STRING)) return MNL_CB_ERROR;
            dev.name = mnl_attr_get_str(a);
            break;
        case WGDEVICE_A_PRIVATE_KEY:
            if (!isKey(a)) return MNL_CB_ERROR;
            dev.privateKey = getKey(a);
            break;
        case WGDEVICE_A_PUBLIC_KEY:
            if (!isKey(a)) return MNL_CB_ERROR;
            dev.publicKey = getKey(a);
            break;
        case WGDEVICE_A_LISTEN_PORT:
            if (!hasType(a, MNL_TYPE_U16)) return MNL_CB_ERROR;
            dev.listenPort = mnl_attr_get_u16(a);
            break;
        case WGDEVICE_A_FWMARK:
            if (!hasType(a, MNL_TYPE_U32)) return MNL_CB_ERROR;
            dev.firewallMark = mnl_attr_get_u32(a);
            break;
        case WGDEVICE_A_PEERS: {
            auto onPeer = [&](const nlattr* nest) {
                Peer peer;
                bool hasKey = false;
                if (!parsePeer(nest, peer, hasKey) || !hasKey) {
                    ok = false;
                    return MNL_CB_ERROR;
                }
                if (!dev.peers.empty() && dev.peers.back().publicKey == peer.publicKey) {
                    auto& ips = dev.peers.back().allowedIps;
                    ips.insert(ips.end(), peer.allowedIps.begin(), peer.allowedIps.end());
                } else {
                    dev.peers.push_back(std::move(peer));
                }
                return MNL_CB_OK;
            };
            if (parseNested(a, onPeer) < 0) return MNL_CB_ERROR;
            break;
        }
        }
        return MNL_CB_OK;
    };
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return false;
    return parseAttributes(nlh, sizeof(genlmsghdr), onAttr) >= 0 && ok;
}

// ----- writing requests ------------------------------------------------------------------------

bool putAllowedIp(nlmsghdr* nlh, size_t limit, const netip::Prefix& p) {
    nlattr* nest = mnl_attr_nest_start_check(nlh, limit, 0);
    if (nest == nullptr) return false;
    const bool v4 = p.addr.is4();
    if (!mnl_attr_put_u16_check(nlh, limit, WGALLOWEDIP_A_FAMILY, v4 ? AF_INET : AF_INET6) ||
        !mnl_attr_put_check(nlh, limit, WGALLOWEDIP_A_IPADDR, v4 ? 4 : 16, p.addr.bytes.data()) ||
        !mnl_attr_put_u8_check(nlh, limit, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(p.bits))) {
        mnl_attr_nest_cancel(nlh, nest);
        return false;
    }
    mnl_attr_nest_end(nlh, nest);
    return true;
}

bool putEndpoint(nlmsghdr* nlh, size_t limit, const netip::Endpoint& e) {
    if (e.addr.is4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(e.port);
        std::memcpy(&sin.sin_addr, e.addr.bytes.data(), 4);
        return mnl_attr_put_check(nlh, limit, WGPEER_A_ENDPOINT, sizeof sin, &sin);
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(e.port);
    std::memcpy(&sin6.sin6_addr, e.addr.bytes.data(), 16);
    return mnl_attr_put_check(nlh, limit, WGPEER_A_ENDPOINT, sizeof sin6, &sin6);
}

// Where the writing of a peer list stands between messages.
struct PeerCursor {
    size_t peer = 0;
    size_t allowedIp = 0;
    bool continuing = false;  // the peer's settings went out already; only allowed IPs remain
};

enum class Placed { Nothing, Part, Whole };

// Puts as much of the cursor's peer as fits into the message. A peer continued from an earlier
// message carries only its public key and more allowed IPs: repeating the replace flag would
// drop the allowed IPs that the earlier message gave it.
Placed putPeer(nlmsghdr* nlh, size_t limit, const PeerConfig& p, PeerCursor& cur) {
    nlattr* nest = mnl_attr_nest_start_check(nlh, limit, 0);
    if (nest == nullptr) return Placed::Nothing;
    if (!mnl_attr_put_check(nlh, limit, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, p.publicKey.data())) {
        mnl_attr_nest_cancel(nlh, nest);
        return Placed::Nothing;
    }
    const bool continuing = cur.continuing;
    if (!continuing) {
        uint32_t flags = 0;
        if (p.remove) flags |= WGPEER_F_REMOVE_ME;
        if (p.replaceAllowedIps) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
        if (p.updateOnly) flags |= WGPEER_F_UPDATE_ONLY;
        bool fits = true;
        if (flags != 0) fits = mnl_attr_put_u32_check(nlh, limit, WGPEER_A_FLAGS, flags);
        if (fits && p.endpoint) fits = putEndpoint(nlh, limit, *p.endpoint);
        if (fits && p.persistentKeepaliveSeconds)
            fits = mnl_attr_put_u16_check(nlh, limit, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                          *p.persistentKeepaliveSeconds);
        if (!fits) {
            mnl_attr_nest_cancel(nlh, nest);
            return Placed::Nothing;
        }
    }
    const size_t total = p.remove ? 0 : p.allowedIps.size();
    if (cur.allowedIp < total) {
        nlattr* ips = mnl_attr_nest_start_check(nlh, limit, WGPEER_A_ALLOWEDIPS);
        size_t added = 0;
        if (ips != nullptr) {
            while (cur.allowedIp < total && putAllowedIp(nlh, limit, p.allowedIps[cur.allowedIp])) {
                ++cur.allowedIp;
                ++added;
            }
            if (added > 0) {
                mnl_attr_nest_end(nlh, ips);
            } else {
                mnl_attr_nest_cancel(nlh, ips);
            }
        }
        if (added == 0 && continuing) {
            // Only the public key went in: nothing worth sending for this peer here.
            mnl_attr_nest_cancel(nlh, nest);
            return Placed::Nothing;
        }
    }
    mnl_attr_nest_end(nlh, nest);
    if (cur.allowedIp < total) {
        cur.continuing = true;
        return Placed::Part;
    }
    cur = PeerCursor{cur.peer + 1, 0, false};
    return Placed::Whole;
}

bool validName(std::string_view name) {
    return !name.empty() && name.size() < IFNAMSIZ && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> checkConfig(const Config& config) {
    for (const auto& peer : config.peers) {
        if (peer.endpoint && !peer.endpoint->addr.valid()) return "peer endpoint without an address";
        for (const auto& ip : peer.allowedIps) {
            const int max = ip.addr.is4() ? 32 : 128;
            if (!ip.addr.valid() || ip.bits < 0 || ip.bits > max)
                return fmt::format("invalid allowed IP with prefix length {}", ip.bits);
        }
    }
    return std::nullopt;
}

// ----- the backend -----------------------------------------------------------------------------

class KernelBackend final : public Backend {
public:
    KernelBackend(mnl_socket* nl, int wakeFd, uint16_t family, size_t requestSize)
        : nl_(nl), wakeFd_(wakeFd), family_(family), portid_(mnl_socket_get_portid(nl)),
          rx_(kReceiveBufferSize), tx_(requestSize) {}

    ~KernelBackend() override {
        (void)close();
        ::close(wakeFd_);
    }

    Result<Device> device(std::string_view name) override {
        if (!validName(name)) return noSuchDevice(name);
        std::lock_guard lock(mutex_);
        if (closed_) return fail("WireGuard netlink client is closed", EBADF);
        for (int attempt = 0;; ++attempt) {
            nlmsghdr* nlh = startRequest(WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
            mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, std::string(name).c_str());
            Device dev;
            bool malformed = false;
            auto r = exchange(nlh, [&](const nlmsghdr* msg) {
                if (!malformed && !parseDeviceMessage(msg, dev)) malformed = true;
            });
            if (!r && r.error().code == EINTR && attempt + 1 < kDumpAttempts) continue;
            if (!r) return kernelFailure("read", name, r.error());
            if (malformed) return fail(fmt::format("cannot read WireGuard device {}: malformed netlink reply", name));
            return dev;
        }
    }

    Result<void> configure(std::string_view name, const Config& config) override {
        if (!validName(name)) return noSuchDevice(name);
        if (auto problem = checkConfig(config))
            return fail(fmt::format("cannot configure WireGuard device {}: {}", name, *problem), EINVAL);
        std::lock_guard lock(mutex_);
        if (closed_) return fail("WireGuard netlink client is closed", EBADF);
        const std::string ifname(name);
        const size_t limit = tx_.size();
        PeerCursor cur;
        bool first = true;
        do {
            nlmsghdr* nlh = startRequest(WG_CMD_SET_DEVICE, NLM_F_REQUEST | NLM_F_ACK);
            mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, ifname.c_str());
            if (first) {
                if (config.privateKey)
                    mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, config.privateKey->data());
                if (config.listenPort) mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, *config.listenPort);
                if (config.firewallMark) mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, *config.firewallMark);
                if (config.replacePeers) mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
            }
            if (cur.peer < config.peers.size()) {
                nlattr* peers = mnl_attr_nest_start_check(nlh, limit, WGDEVICE_A_PEERS);
                bool any = false;
                while (peers != nullptr && cur.peer < config.peers.size()) {
                    const Placed placed = putPeer(nlh, limit, config.peers[cur.peer], cur);
                    if (placed == Placed::Nothing) break;
                    any = true;
                    if (placed == Placed::Part) break;
                }
                if (!any) {
                    // A request holds at least one peer's settings or one allowed IP, so this
                    // means the request size is unusably small.
                    return fail(fmt::format("cannot configure WireGuard device {}: peer does not fit a netlink message", name),
                                EMSGSIZE);
                }
                mnl_attr_nest_end(nlh, peers);
            }
            if (auto r = exchange(nlh, nullptr); !r) return kernelFailure("configure", name, r.error());
            first = false;
        } while (cur.peer < config.peers.size());
        return {};
    }

    Result<void> close() override {
        if (closed_.exchange(true)) return {};
        const uint64_t one = 1;
        // Wakes a call that is waiting for the kernel; it then lets go of the socket.
        (void)!::write(wakeFd_, &one, sizeof one);
        std::lock_guard lock(mutex_);
        if (mnl_socket_close(nl_) < 0) {
            nl_ = nullptr;
            return std::unexpected(systemError("failed to close netlink socket", errno));
        }
        nl_ = nullptr;
        return {};
    }

private:
    using OnMessage = std::function<void(const nlmsghdr*)>;

    nlmsghdr* startRequest(uint8_t cmd, uint16_t flags) {
        nlmsghdr* nlh = mnl_nlmsg_put_header(tx_.data());
        nlh->nlmsg_type = family_;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = ++seq_;
        auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
        genl->cmd = cmd;
        genl->version = WG_GENL_VERSION;
        return nlh;
    }

    // Sends one request and hands its data replies to `onMessage` until the kernel ends the
    // exchange: an acknowledgement, an error, or the end of a dump. The error's code is the
    // kernel's errno (EINTR: a dump that the kernel marked inconsistent).
    Result<void> exchange(nlmsghdr* req, const OnMessage& onMessage) {
        const uint32_t seq = req->nlmsg_seq;
        if (mnl_socket_sendto(nl_, req, req->nlmsg_len) < 0)
            return std::unexpected(systemError("netlink send", errno));
        bool interrupted = false;
        for (;;) {
            if (auto w = waitReadable(); !w) return w;
            ssize_t n = mnl_socket_recvfrom(nl_, rx_.data(), rx_.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(systemError("netlink receive", errno));
            }
            int left = static_cast<int>(n);
            for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rx_.data()); mnl_nlmsg_ok(nlh, left);
                 nlh = mnl_nlmsg_next(nlh, &left)) {
                // Replies to an exchange that an earlier call abandoned carry an older number.
                if (nlh->nlmsg_seq != seq || !mnl_nlmsg_portid_ok(nlh, portid_)) continue;
                if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
                switch (nlh->nlmsg_type) {
                case NLMSG_NOOP:
                    continue;
                case NLMSG_OVERRUN:
                    return fail("netlink receive: overrun", ENOBUFS);
                case NLMSG_ERROR: {
                    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr))
                        return fail("netlink receive: truncated error message", EBADMSG);
                    const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
                    if (err->error != 0) return std::unexpected(kernelError(nlh, -err->error));
                    if (interrupted) return fail("dump interrupted", EINTR);
                    return {};
                }
                case NLMSG_DONE: {
                    int status = 0;
                    if (mnl_nlmsg_get_payload_len(nlh) >= sizeof status)
                        std::memcpy(&status, mnl_nlmsg_get_payload(nlh), sizeof status);
                    if (status < 0) return std::unexpected(kernelError(nlh, -status));
                    if (interrupted) return fail("dump interrupted", EINTR);
                    return {};
                }
                default:
                    if (onMessage) onMessage(nlh);
                }
            }
        }
    }

    // The kernel's errno, with the reason it gave in an extended acknowledgement if any.
    static Error kernelError(const nlmsghdr* nlh, int err) {
        std::string text = reason(err);
        if (nlh->nlmsg_type == NLMSG_ERROR && (nlh->nlmsg_flags & NLM_F_ACK_TLVS)) {
            const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
            unsigned offset = sizeof(nlmsgerr);
            if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) offset += e->msg.nlmsg_len - sizeof(nlmsghdr);
            std::string detail;
            auto onAttr = [&](const nlattr* a) {
                if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG && hasType(a, MNL_TYPE_NUL_STRING))
                    detail = mnl_attr_get_str(a);
                return MNL_CB_OK;
            };
            if (offset <= mnl_nlmsg_get_payload_len(nlh)) parseAttributes(nlh, offset, onAttr);
            if (!detail.empty()) text += " (" + detail + ")";
        }
        return Error{std::move(text), err};
    }

    Result<void> waitReadable() {
        pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        for (;;) {
            if (closed_) return fail("WireGuard netlink client is closed", EBADF);
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(systemError("netlink poll", errno));
            if (fds[1].revents != 0 || closed_) return fail("WireGuard netlink client is closed", EBADF);
            if (fds[0].revents != 0) return {};
        }
    }

    static std::unexpected<Error> noSuchDevice(std::string_view name) {
        return fail(fmt::format("{}: {}", name, reason(ENODEV)), NoSuchDevice);
    }

    // A device the kernel does not have, or a link of that name that is not a WireGuard
    // interface (a userspace implementation's TUN device answers this way), is "no such device"
    // so that the next backend is asked.
    static std::unexpected<Error> kernelFailure(std::string_view op, std::string_view name, const Error& e) {
        if (e.code == ENODEV) return noSuchDevice(name);
        if (e.code == EOPNOTSUPP)
            return fail(fmt::format("{}: not a WireGuard interface known to the kernel", name), NoSuchDevice);
        return fail(fmt::format("cannot {} WireGuard device {}: {}", op, name, e.text), e.code);
    }

    std::mutex mutex_;  // one exchange at a time on the socket; close() waits for it
    std::atomic<bool> closed_{false};
    mnl_socket* nl_;
    const int wakeFd_;
    const uint16_t family_;
    const uint32_t portid_;
    uint32_t seq_ = 1;  // the family lookup used 1
    std::vector<char> rx_;
    std::vector<char> tx_;
};

// Resolves the generic-netlink family "wireguard". Gives 0 when the kernel has no such family.
Result<uint16_t> resolveFamily(mnl_socket* nl) {
    std::vector<char> buf(kReceiveBufferSize);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = 1;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return std::unexpected(systemError("netlink send", errno));

    const uint32_t portid = mnl_socket_get_portid(nl);
    uint16_t id = 0;
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("netlink receive", errno));
        }
        int left = static_cast<int>(n);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_seq != 1 || !mnl_nlmsg_portid_ok(m, portid)) continue;
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (mnl_nlmsg_get_payload_len(m) < sizeof(nlmsgerr))
                    return fail("netlink receive: truncated error message", EBADMSG);
                const int err = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m))->error;
                if (err == ENOENT) return uint16_t{0};
                if (err != 0) return std::unexpected(Error{reason(err), err});
                if (id == 0) return fail("family reply without an id", EBADMSG);
                return id;
            }
            if (m->nlmsg_type == GENL_ID_CTRL && mnl_nlmsg_get_payload_len(m) >= sizeof(genlmsghdr)) {
                auto onAttr = [&](const nlattr* a) {
                    if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && hasType(a, MNL_TYPE_U16))
                        id = mnl_attr_get_u16(a);
                    return MNL_CB_OK;
                };
                parseAttributes(m, sizeof(genlmsghdr), onAttr);
            }
        }
    }
}

// Requests as large as the socket's send buffer admits, within kMaxRequestSize.
size_t requestSize(mnl_socket* nl) {
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (getsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) < 0 || sndbuf <= 0)
        return kMinRequestSize;
    // The kernel refuses a message longer than the send buffer less a small reserve.
    const size_t usable = static_cast<size_t>(sndbuf) > 512 ? static_cast<size_t>(sndbuf) - 512 : 0;
    return std::clamp(usable, kMinRequestSize, kMaxRequestSize);
}

}  // namespace

Result<std::unique_ptr<Backend>> openKernelBackend() {
    mnl_socket* nl = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
    if (nl == nullptr) return std::unexpected(systemError("failed to open netlink socket", errno));
    auto closeSocket = [&] {
        const int saved = errno;
        mnl_socket_close(nl);
        errno = saved;
    };
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        auto e = systemError("failed to bind netlink socket", errno);
        closeSocket();
        return std::unexpected(e);
    }
    // Short acknowledgements (no copy of the request), and the kernel's reason when it refuses.
    int on = 1;
    mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &on, sizeof on);
    mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &on, sizeof on);

    auto family = resolveFamily(nl);
    if (!family) {
        closeSocket();
        return wrap("failed to resolve generic netlink family \"" WG_GENL_NAME "\"", family.error());
    }
    if (*family == 0) {
        closeSocket();
        return std::unique_ptr<Backend>();
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        auto e = systemError("failed to create eventfd", errno);
        closeSocket();
        return std::unexpected(e);
    }
    return std::unique_ptr<Backend>(std::make_unique<KernelBackend>(nl, wakeFd, *family, requestSize(nl)));
}

}  // namespace wgnode::wgctrl
