// The two ways a Binding request leaves from a chosen UDP port: a socket bound to it while
// the port is free, raw sockets while WireGuard holds it.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "internal/stun/discover.h"
#include "internal/stun/message.h"

namespace wgnode::stun {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a file descriptor, with -1 meaning none. A move leaves -1 behind, so each
// descriptor is closed once, and the user-declared moves rule out copies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor and lose it.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The code goes into the Error as well as the text, because openFamilies() decides by it whether a
// family is merely absent.
std::unexpected<Error> sysFail(std::string_view what, int code) {
    return fail(fmt::format("{}: {}", what, std::strerror(code)), code);
}

// A socket address for `e`; IPv4 and IPv4-mapped addresses in the IPv4 form.
socklen_t toSockaddr(const netip::Endpoint& e, sockaddr_storage& ss, uint16_t port) {
    // Zeroing also clears the IPv6 flow label and scope. The port is a parameter of its own
    // because raw sockets need 0 there rather than the endpoint's port.
    std::memset(&ss, 0, sizeof ss);
    if (auto v4 = e.addr.to4(); v4.valid()) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        std::memcpy(&sa->sin_addr, v4.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, e.addr.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

netip::Endpoint fromSockaddr(const sockaddr_storage& ss) {
    netip::Endpoint e;
    if (ss.ss_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
        e.addr.family = netip::Addr::Family::V4;
        std::memcpy(e.addr.bytes.data(), &sa->sin_addr, 4);
        e.port = ntohs(sa->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
        e.addr.family = netip::Addr::Family::V6;
        std::memcpy(e.addr.bytes.data(), &sa->sin6_addr, 16);
        e.port = ntohs(sa->sin6_port);
        // Mapped addresses are folded to plain IPv4, so both transports report a sender in one
        // form.
        if (e.addr.isV4Mapped()) e.addr = e.addr.to4();
    }
    return e;
}

// Picks the socket for a destination. It uses the same to4() test as toSockaddr(), so the address
// form always fits the socket's family.
bool isV4(const netip::Endpoint& e) { return e.addr.to4().valid(); }

// Waits on `fds` until one is readable or `deadline`; the index of a readable one.
Result<std::optional<size_t>> waitReadable(const std::vector<int>& fds, Clock::time_point deadline) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
    for (;;) {
        auto now = Clock::now();
        // Tested before polling: once the deadline has passed the result is nothing, even if a
        // datagram is waiting.
        if (now >= deadline) return std::nullopt;
        // Rounding up keeps the last fraction of a millisecond from turning into a busy loop, and
        // the cap keeps the value within poll's int.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int n = ::poll(polled.data(), polled.size(), int(std::min<long long>(ms, 60000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("poll", errno);
        }
        // Any event counts, not just POLLIN: a pending socket error must reach recvfrom(), which
        // reports and clears it, or poll would return at once again. After a timeout nothing is
        // set and the outer loop checks the deadline.
        for (size_t i = 0; i < polled.size(); ++i)
            if (polled[i].revents) return std::optional<size_t>(i);
    }
}

// The ordinary transport, for a free port. A slot stays empty when its family was not wanted or
// the host lacks it; sends to that family then fail while the other family goes on.
class BoundTransport : public Transport {
public:
    Fd v4, v6;

    Result<void> send(const netip::Endpoint& to, std::span<const uint8_t> payload) override {
        const Fd& fd = isV4(to) ? v4 : v6;
        if (!fd) return fail("no socket for this address family");
        sockaddr_storage ss;
        socklen_t len = toSockaddr(to, ss, to.port);
        if (::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
            return sysFail("send", errno);
        return {};
    }

    Result<std::optional<Datagram>> receive(Clock::time_point deadline) override {
        std::vector<int> fds;
        for (const Fd* fd : {&v4, &v6})
            if (*fd) fds.push_back(fd->get());
        for (;;) {
            auto ready = waitReadable(fds, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::optional<Datagram>();
            // A longer datagram is cut to this size; parseResponse() then refuses it, because its
            // length field no longer matches.
            uint8_t buf[1500];
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            // Non-blocking despite the poll: the kernel may drop a datagram with a bad checksum
            // after reporting it, and a blocking read would then outlast the deadline.
            ssize_t n = ::recvfrom(fds[**ready], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
            if (n < 0) {
                // An ICMP error for an earlier send surfaces here; it ends no transaction.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
                    errno == ENETUNREACH)
                    continue;
                return sysFail("receive", errno);
            }
            return std::optional<Datagram>(Datagram{fromSockaddr(ss), std::vector<uint8_t>(buf, buf + n)});
        }
    }
};

// The address part stays zero, so the socket is bound to the wildcard address of its family.
Result<Fd> boundSocket(int family, uint16_t port) {
    Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) return sysFail("socket", errno);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        len = sizeof *sa;
    } else {
        int one = 1;
        // The IPv4 socket holds IPv4; this one must not claim it as well.
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        len = sizeof *sa;
    }
    // A port held by another socket shows up here as EADDRINUSE.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0)
        return sysFail(fmt::format("bind UDP port {}", port), errno);
    return fd;
}

// --- raw ---------------------------------------------------------------------------------

uint32_t sum16(const uint8_t* data, size_t size, uint32_t sum) {
    // Adds up big-endian 16-bit words without folding the carries, so a sum can be continued over
    // several pieces. Each piece but the last must have an even size, or the words after it would
    // be shifted.
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the upper half of a word: 0xAB adds 0xAB00.
    if (size % 2) sum += uint32_t(data[size - 1] << 8);
    return sum;
}

// The source address the kernel picks toward `to`: a UDP socket's connect chooses it and
// sends nothing.
Result<netip::Addr> sourceToward(const netip::Endpoint& to) {
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss, to.port);
    Fd probe(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!probe) return sysFail("socket", errno);
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) return sysFail("route", errno);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    // The local port found here belongs to the probe and is ignored; only the address is used.
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &localLen) < 0)
        return sysFail("getsockname", errno);
    return fromSockaddr(local).addr;
}

sock_filter stmt(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
// `jt` and `jf` count the instructions to skip after this one, so 0 means the next instruction.
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return sock_filter{code, jt, jf, k}; }

// Passes a UDP datagram to `port` whose payload starts as a STUN Binding response does; for
// IPv4 the data starts at the IP header, for IPv6 at the UDP header (`ipv4`).
std::vector<sock_filter> responseFilter(uint16_t port, bool ipv4) {
    // The jump distances are counted by hand and aim at the last two instructions: drop, then
    // accept. Inserting or removing an instruction means recounting each jump that crosses it. A
    // load past the end of the packet also drops it, so short packets need no test.
    std::vector<sock_filter> f;
    if (ipv4) {
        f.push_back(stmt(BPF_LD | BPF_H | BPF_ABS, 6));                // flags and fragment offset
        // The mask leaves out the flag bits, so the first fragment, with offset 0, still passes.
        // Skipping 8 instructions from here lands on the drop.
        f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 8, 0));   // a later fragment: drop
        // Four times the low half of the first byte: 0x45 gives 20. The loads below are relative
        // to X, so IP options do not disturb them.
        f.push_back(stmt(BPF_LDX | BPF_B | BPF_MSH, 0));               // X = IP header length
    } else {
        // With X at 0 the same loads serve IPv6, whose data begins at the UDP header.
        f.push_back(stmt(BPF_LDX | BPF_IMM, 0));
    }
    f.push_back(stmt(BPF_LD | BPF_H | BPF_IND, 2));                   // UDP destination port
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 5));
    // 8 bytes of UDP header, then 4 bytes of STUN type and length.
    f.push_back(stmt(BPF_LD | BPF_W | BPF_IND, 8 + 4));               // magic cookie
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, MagicCookie, 0, 3));
    f.push_back(stmt(BPF_LD | BPF_H | BPF_IND, 8));                   // message type
    // A success skips two instructions to the accept; an error response skips one from the next
    // line.
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0101, 2, 0));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0111, 1, 0));
    f.push_back(stmt(BPF_RET | BPF_K, 0));
    // The value is the number of bytes to keep, here enough for a whole datagram; the 0 above
    // keeps none.
    f.push_back(stmt(BPF_RET | BPF_K, 0xffff));
    return f;
}

// The transport for a port that another socket holds: it writes the UDP header itself and strips
// it again on receipt, so query() sees the same payloads and senders as with a bound socket.
class RawTransport : public Transport {
public:
    // In host byte order; must be set before the first send, since it becomes the source port.
    uint16_t port = 0;
    Fd v4, v6;

    Result<void> send(const netip::Endpoint& to, std::span<const uint8_t> payload) override {
        const bool four = isV4(to);
        const Fd& fd = four ? v4 : v6;
        if (!fd) return fail("no raw socket for this address family");
        // Asked on each send, so a retransmission follows a route that has changed. The checksum
        // covers the source address, hence it must be known before the kernel writes the IP
        // header.
        auto source = sourceToward(to);
        if (!source) return std::unexpected(source.error());

        // 8 bytes of UDP header before the payload: a 20-byte request makes 28. The checksum bytes
        // start at 0 and must stay so until the sum is taken.
        std::vector<uint8_t> datagram(8 + payload.size());
        const size_t udpLen = datagram.size();
        datagram[0] = uint8_t(port >> 8), datagram[1] = uint8_t(port);
        datagram[2] = uint8_t(to.port >> 8), datagram[3] = uint8_t(to.port);
        datagram[4] = uint8_t(udpLen >> 8), datagram[5] = uint8_t(udpLen);
        std::copy(payload.begin(), payload.end(), datagram.begin() + 8);

        // The checksum over the pseudo-header: the kernel fills in the IP header, not this.
        netip::Addr src = four ? source->to4() : *source;
        netip::Addr dst = four ? to.addr.to4() : to.addr;
        const size_t addrLen = four ? 4 : 16;
        uint32_t sum = sum16(src.bytes.data(), addrLen, 0);
        sum = sum16(dst.bytes.data(), addrLen, sum);
        // Protocol and length enter as plain numbers, which gives the same sum as adding the
        // pseudo-header's words one by one.
        sum += IPPROTO_UDP;
        sum += uint32_t(udpLen);
        sum = sum16(datagram.data(), datagram.size(), sum);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        // After folding, a sum of 0x1A2B3 has become 0xA2B3 + 1 = 0xA2B4, and its complement
        // 0x5D4B is the checksum.
        uint16_t check = uint16_t(~sum);
        // A 0 in this field would mean that no checksum was computed, which IPv6 does not normally
        // accept; 0xffff is the same value in ones' complement.
        if (check == 0) check = 0xffff;
        datagram[6] = uint8_t(check >> 8), datagram[7] = uint8_t(check);

        sockaddr_storage ss;
        // The destination port already stands in the UDP header. In a raw socket's address the
        // field is no UDP port, and IPv6 rejects one that does not fit the protocol.
        socklen_t len = toSockaddr(to, ss, 0);
        if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
            return sysFail("send", errno);
        return {};
    }

    Result<std::optional<Datagram>> receive(Clock::time_point deadline) override {
        std::vector<int> fds;
        // Runs parallel to `fds`, so the index of the ready socket also tells whether an IP header
        // precedes the data.
        std::vector<bool> four;
        if (v4) fds.push_back(v4.get()), four.push_back(true);
        if (v6) fds.push_back(v6.get()), four.push_back(false);
        for (;;) {
            auto ready = waitReadable(fds, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::optional<Datagram>();
            uint8_t buf[2048];
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ssize_t n = ::recvfrom(fds[**ready], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return sysFail("receive", errno);
            }
            size_t at = 0;
            if (four[**ready]) {
                if (n < 20) continue;
                // The header length is given in 4-byte units: 5 means 20 bytes, and anything less
                // is malformed.
                at = size_t(buf[0] & 0x0f) * 4;
                if (at < 20) continue;
            }
            if (size_t(n) < at + 8) continue;
            const size_t udpLen = size_t(buf[at + 4] << 8 | buf[at + 5]);
            // The UDP header's own length bounds the payload: bytes beyond it are left out, and a
            // datagram that was cut short is skipped.
            if (udpLen < 8 || at + udpLen > size_t(n)) continue;
            Datagram d;
            d.from = fromSockaddr(ss);
            // A raw socket's address carries no UDP source port. Without this line the sender
            // would never equal the server in query() and each answer would be ignored.
            d.from.port = uint16_t(buf[at] << 8 | buf[at + 1]);
            d.data.assign(buf + at + 8, buf + at + udpLen);
            return std::optional<Datagram>(std::move(d));
        }
    }
};

Result<Fd> rawSocket(int family, uint16_t port) {
    Fd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) return sysFail("raw socket", errno);
    auto filter = responseFilter(port, family == AF_INET);
    // The kernel copies the program while attaching it, so the vector need only live until then.
    sock_fprog program{.len = uint16_t(filter.size()), .filter = filter.data()};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0)
        return sysFail("attach filter", errno);
    // Whatever UDP arrived before the filter was in place is not ours to read.
    uint8_t scratch[64];
    // Draining comes after the filter is attached; the other way round, datagrams arriving in
    // between would stay queued. Each read discards a whole datagram however small the buffer, and
    // the loop ends with the error an empty queue gives.
    while (::recv(fd.get(), scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
    return fd;
}

// The socket of each family wanted. A family the host lacks (IPv6 switched off) is left out
// while the other one works: its servers then fail to send, the others still answer.
template <typename T, typename Open>
Result<std::unique_ptr<Transport>> openFamilies(std::unique_ptr<T> t, bool v4, bool v6, Open open) {
    std::optional<Error> missing;
    for (auto [wanted, family, slot] : {std::tuple{v4, AF_INET, &t->v4}, std::tuple{v6, AF_INET6, &t->v6}}) {
        if (!wanted) continue;
        auto fd = open(family);
        // Any other failure, such as a port in use, gives up the whole transport; a socket already
        // opened is closed along with `t`.
        if (!fd && fd.error().code != EAFNOSUPPORT) return std::unexpected(fd.error());
        if (!fd) missing = fd.error();
        else *slot = std::move(*fd);
    }
    // One working family is enough. With neither family wanted nothing is missing, and the result
    // is a transport without sockets.
    if (!t->v4 && !t->v6 && missing) return std::unexpected(*missing);
    return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace

Result<std::unique_ptr<Transport>> openBoundTransport(uint16_t port, bool v4, bool v6) {
    return openFamilies(std::make_unique<BoundTransport>(), v4, v6, [port](int family) { return boundSocket(family, port); });
}

Result<std::unique_ptr<Transport>> openRawTransport(uint16_t port, bool v4, bool v6) {
    auto t = std::make_unique<RawTransport>();
    // Set before the move below, after which only the Transport interface is left to the caller.
    t->port = port;
    return openFamilies(std::move(t), v4, v6, [port](int family) { return rawSocket(family, port); });
}

}  // namespace wgnode::stun
