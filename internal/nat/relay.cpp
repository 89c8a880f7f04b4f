#include "internal/nat/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/log/log.h"

namespace wgnode::nat {
namespace {

constexpr uint64_t kWakeTag = 0, kServerTag = 1;
// The largest UDP payload, after room for the ChannelData header in front of it, and room
// for a stream's padding after it.
constexpr size_t kFrameSize = kChannelHeaderSize + 65535 + 3;
// What may wait for a TCP connection to take it.
constexpr size_t kMaxOutbound = 256 * 1024;
// Datagrams read from one socket before the others get their turn.
constexpr int kBurst = 64;
// Datagrams per recvmmsg or sendmmsg. Each slot has a whole frame's room and starts a whole
// number of pages after the one before; the memory is not cleared, so a WireGuard packet
// touches a page or two of its slot and the rest is never mapped.
constexpr size_t kBatch = 32;
constexpr size_t kSlotSize = (kFrameSize + 4095) / 4096 * 4096;
constexpr auto kReleaseWait = std::chrono::seconds(1);
// WireGuard sends a keepalive or handshake at least every 25 s on a live tunnel, and the peer
// answers; relayed packets that get nothing back from the server for this long make us ask
// whether the server still holds the allocation (a restarted one drops ChannelData silently).
constexpr auto kSilence = std::chrono::seconds(15);

socklen_t toSockaddr(const netip::Endpoint& e, sockaddr_storage& ss) {
    ss = {};
    if (e.addr.is4()) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(e.port);
        std::memcpy(&sa->sin_addr, e.addr.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(e.port);
    std::memcpy(&sa->sin6_addr, e.addr.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

std::string errnoText(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

}  // namespace

struct Relay::Batch {
    std::unique_ptr<uint8_t[]> memory = std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlotSize);
    std::array<mmsghdr, kBatch> in{}, out{};
    std::array<iovec, kBatch> inVec{}, outVec{};
    // What goes out: to one socket, the WireGuard bytes each datagram counts once it is sent,
    // and which way they go.
    size_t queued = 0;
    int fd = -1;
    bool toServer = false;
    std::array<size_t, kBatch> payload{};
    std::vector<std::vector<uint8_t>> owned;

    uint8_t* slot(size_t i) { return memory.get() + i * kSlotSize; }

    // Reads up to `count` datagrams from fd, each at `offset` in its slot: how many, or -1 (errno).
    int receive(int fd, size_t offset, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            inVec[i] = {slot(i) + offset, kFrameSize - offset};
            in[i].msg_hdr = {};
            in[i].msg_hdr.msg_iov = &inVec[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        return ::recvmmsg(fd, in.data(), unsigned(count), MSG_DONTWAIT, nullptr);
    }
};

const char* dropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::UnknownChannel: return "unknown_channel";
        case DropReason::NoPermission: return "no_permission";
        case DropReason::Malformed: return "malformed";
        case DropReason::WrongTransaction: return "wrong_transaction";
        case DropReason::BadIntegrity: return "bad_integrity";
    }
    return "unknown";
}

Relay::Relay(RelayConfig config)
    : config_([&] {
          config.tcp = config.tcp || !config.tlsHost.empty();
          config.timing.stream = config.tcp;
          return std::move(config);
      }()),
      allocation_(config_.serverName, config_.credentials, config_.timing) {
    // The allocation holds the credential now; the config's copy goes.
    std::fill(config_.credentials.password.begin(), config_.credentials.password.end(), '\0');
    config_.credentials.password.clear();
}

Result<std::unique_ptr<Relay>> Relay::start(RelayConfig config) {
    if (!config.server.addr.is4()) return fail("relay: only an IPv4 relay server is supported");
    if (config.wireguardPort == 0) return fail("relay: WireGuard's listen port is unknown");
    std::unique_ptr<Relay> relay(new Relay(std::move(config)));
    relay->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (relay->epoll_ < 0) return fail(errnoText("relay: epoll", errno), errno);
    relay->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (relay->wake_ < 0) return fail(errnoText("relay: eventfd", errno), errno);
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
    ::epoll_ctl(relay->epoll_, EPOLL_CTL_ADD, relay->wake_, &ev);

    relay->allocation_.onFault = [relay = relay.get()](const Fault& fault, std::chrono::milliseconds retryIn) {
        // Said once per distinct fault: a wrong password retried every minute for days would
        // otherwise fill the log with the same line.
        if (fault.repeated) return;
        log::printf("Relay: {}; allocating again in {}s", fault.text,
                    std::chrono::duration_cast<std::chrono::seconds>(retryIn).count());
    };
    relay->allocation_.onPeerRefused = [](const netip::Endpoint& peer, const std::string& why) {
        log::printf("Relay: the server refused a permission for {} ({})", peer.toString(), why);
    };
    relay->allocation_.onState = [relay = relay.get()](Allocation::State state) {
        if (state == Allocation::State::Allocated && relay->allocation_.relayed())
            log::printf("Relay: allocated {} on {}", relay->allocation_.relayed()->toString(), relay->config_.serverName);
        if (relay->config_.onChange) relay->config_.onChange();
    };
    {
        std::lock_guard lock(relay->mutex_);
        relay->allocation_.start(Clock::now());
        relay->openServerSocket();
        relay->flush();
    }
    relay->thread_ = std::thread([r = relay.get()] { r->run(); });
    return relay;
}

Relay::~Relay() {
    stop();
    for (auto& [key, peer] : peers_) ::close(peer.fd);
    if (server_ >= 0) ::close(server_);
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

void Relay::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void Relay::closeServerSocket() {
    if (server_ < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, server_, nullptr);
    ::close(server_);
    server_ = -1;
    tls_.reset();  // after the close, which its threads see as the relay letting go
    framer_ = StreamFramer();
    outbound_.clear();
    wantWrite_ = false;
}

void Relay::openServerSocket() {
    serverGeneration_ = allocation_.generation();
    closeServerSocket();
    if (!config_.tlsHost.empty()) {
        // The pump's end reads and writes like a TCP connection to the server.
        auto pump = TlsPump::start(config_.server, config_.tlsHost);
        if (!pump) return;  // as below: the requests time out and the next try opens again
        tls_ = std::move(*pump);
        server_ = tls_->takeFd();
        epoll_event ev{.events = EPOLLIN, .data = {.u64 = kServerTag}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_, &ev);
        return;
    }
    int fd = ::socket(AF_INET, (config_.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;  // the requests go nowhere, time out, and the next try opens again
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(config_.server, ss);
    // UDP connected: the kernel passes only the server's datagrams (and reports its ICMP
    // errors). TCP connects in the background; what is sent meanwhile waits in outbound_.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 && !(config_.tcp && errno == EINPROGRESS)) {
        ::close(fd);
        return;
    }
    server_ = fd;
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = kServerTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_, &ev);
}

bool Relay::sendToServer(std::span<const uint8_t> bytes) {
    if (server_ < 0) return false;
    if (!config_.tcp) return ::send(server_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
    if (outbound_.size() + bytes.size() > kMaxOutbound) return false;
    size_t taken = 0;
    if (outbound_.empty()) {
        const ssize_t n = ::send(server_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) taken = size_t(n);
        // Any other failure shows on the socket as an error event, read there.
    }
    if (taken < bytes.size()) {
        outbound_.insert(outbound_.end(), bytes.begin() + ptrdiff_t(taken), bytes.end());
        if (!wantWrite_) {
            wantWrite_ = true;
            epoll_event ev{.events = EPOLLIN | EPOLLOUT, .data = {.u64 = kServerTag}};
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, server_, &ev);
        }
    }
    return true;
}

void Relay::writeStream(Clock::time_point now) {
    while (!outbound_.empty() && server_ >= 0) {
        const ssize_t n = ::send(server_, outbound_.data(), outbound_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return lost(errnoText("connection", errno), now);
        }
        outbound_.erase(outbound_.begin(), outbound_.begin() + n);
    }
    if (wantWrite_ && server_ >= 0) {
        wantWrite_ = false;
        epoll_event ev{.events = EPOLLIN, .data = {.u64 = kServerTag}};
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, server_, &ev);
    }
}

void Relay::readStream(Clock::time_point now) {
    uint8_t chunk[16384];
    for (int k = 0; k < kBurst && server_ >= 0; ++k) {
        const ssize_t got = ::recv(server_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) {
            // Over TLS the pump says why the session ended: a dial, a certificate, a session.
            const std::string why = tls_ ? tls_->error() : std::string();
            return lost(why.empty() ? std::string("closed the connection") : "connection: " + why, now);
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return lost(errnoText("connection", errno), now);
        }
        framer_.feed(std::span(chunk, size_t(got)));
        for (;;) {
            auto frame = framer_.next();
            if (!frame) {
                drop(DropReason::Malformed);
                return lost(frame.error().text, now);
            }
            if (!*frame) break;
            onServerDatagram((*frame)->bytes, now);
            if (server_ < 0) return;
        }
    }
}

void Relay::lost(std::string why, Clock::time_point now) {
    closeServerSocket();
    allocation_.connectionLost(std::move(why), now);
}

void Relay::flush() {
    if (allocation_.generation() != serverGeneration_) openServerSocket();
    for (const auto& message : allocation_.takeOutgoing()) sendToServer(message);
}

Result<Relay::PeerSlot> Relay::openSlot(const std::string& publicKey, const netip::Endpoint& endpoint) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errnoText("relay: socket", errno), errno);
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    sockaddr_in wg{.sin_family = AF_INET, .sin_port = htons(config_.wireguardPort), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&wg), sizeof wg) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        const int err = errno;
        ::close(fd);
        return fail(errnoText("relay: loopback socket", err), err);
    }
    PeerSlot slot{.publicKey = publicKey, .endpoint = endpoint,
                  .loopback = {netip::Addr::v4(127, 0, 0, 1), ntohs(local.sin_port)}, .fd = fd, .tag = nextTag_++};
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = slot.tag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return slot;
}

Result<netip::Endpoint> Relay::reserve(const std::string& publicKey) {
    std::lock_guard lock(mutex_);
    if (auto it = peers_.find(publicKey); it != peers_.end()) return it->second.loopback;
    auto slot = openSlot(publicKey, {});
    if (!slot) return std::unexpected(slot.error());
    // No channel yet: not in byChannel_, and what WireGuard sends to it waits for setPeers.
    return peers_.emplace(publicKey, *slot).first->second.loopback;
}

Result<std::vector<netip::Endpoint>> Relay::setPeers(const std::vector<RelayPeer>& wanted) {
    for (const auto& p : wanted)
        if (!p.endpoint.addr.is4() && !p.endpoint.addr.isV4Mapped())
            return fail(fmt::format("relay: peer {} has no IPv4 endpoint ({})", p.publicKey, p.endpoint.toString()));

    std::lock_guard lock(mutex_);
    std::map<std::string, PeerSlot> next;
    for (const auto& p : wanted) {
        netip::Endpoint endpoint{p.endpoint.addr.to4(), p.endpoint.port};
        if (auto it = peers_.find(p.publicKey); it != peers_.end()) {
            it->second.endpoint = endpoint;
            next.emplace(p.publicKey, it->second);
            peers_.erase(it);
            continue;
        }
        if (next.contains(p.publicKey)) continue;
        auto slot = openSlot(p.publicKey, endpoint);
        if (!slot) {
            for (auto& [key, kept] : next) peers_.emplace(key, kept);  // put back what was kept
            return std::unexpected(slot.error());
        }
        next.emplace(p.publicKey, *slot);
    }
    for (auto& [key, slot] : peers_) ::close(slot.fd);  // closing takes it out of the epoll set
    peers_ = std::move(next);

    std::vector<netip::Endpoint> endpoints;
    std::vector<PeerSlot*> order;
    for (auto& [key, slot] : peers_) {
        endpoints.push_back(slot.endpoint);
        order.push_back(&slot);
    }
    const auto now = Clock::now();
    const auto channels = allocation_.setPeers(endpoints, now);
    byChannel_.clear();
    for (size_t i = 0; i < order.size(); ++i) {
        order[i]->channel = channels[i];
        byChannel_[channels[i]] = order[i];
    }
    // The new peers' permissions go out now, ahead of any packet WireGuard sends them.
    allocation_.tick(now);
    flush();
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);  // the thread's next wake-up may be sooner now

    std::vector<netip::Endpoint> result;
    for (const auto& p : wanted) result.push_back(peers_.at(p.publicKey).loopback);
    return result;
}

RelaySnapshot Relay::snapshot() const {
    std::lock_guard lock(mutex_);
    RelaySnapshot s;
    s.state = allocation_.state();
    s.relayed = allocation_.relayed();
    s.lastFault = allocation_.lastFault().text;
    s.failures = allocation_.failures();
    s.bytesOut = bytesOut_;
    s.bytesIn = bytesIn_;
    s.packetsOut = packetsOut_;
    s.packetsIn = packetsIn_;
    s.dropped = dropped_;
    for (const auto& [key, slot] : peers_)
        s.peers.push_back({slot.publicKey, slot.endpoint, slot.loopback, slot.channel, allocation_.channelBound(slot.channel)});
    return s;
}

Relay::PeerSlot* Relay::peerByTag(uint64_t tag) {
    for (auto& [key, slot] : peers_)
        if (slot.tag == tag) return &slot;
    return nullptr;
}

void Relay::run() {
    Batch batch;
    batch_ = &batch;
    std::optional<Clock::time_point> releaseDeadline;
    for (;;) {
        int timeout;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            if (stopping_ && !releaseDeadline) {
                allocation_.release(now);
                flush();
                releaseDeadline = now + kReleaseWait;
            }
            const auto next = allocation_.nextWakeup();
            if (releaseDeadline && (next == Clock::time_point::max() || now >= *releaseDeadline)) return;
            const auto until = std::min(next, releaseDeadline.value_or(Clock::time_point::max()));
            if (until == Clock::time_point::max()) {
                timeout = -1;
            } else {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                timeout = int(std::clamp<int64_t>(ms, 0, 60000));
            }
        }
        epoll_event events[32];
        const int n = ::epoll_wait(epoll_, events, 32, timeout);
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                uint64_t count;
                [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
            } else if (tag == kServerTag && config_.tcp) {
                if (events[i].events & EPOLLOUT) writeStream(now);
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readStream(now);
            } else if (tag == kServerTag) {
                for (size_t k = 0; k < size_t(kBurst) && server_ >= 0;) {
                    const size_t want = std::min(kBatch, size_t(kBurst) - k);
                    const int got = batch.receive(server_, 0, want);
                    if (got < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                        ++k;
                        continue;  // an ICMP error for an earlier send: the timers deal with silence
                    }
                    for (int j = 0; j < got; ++j) onServerDatagram(std::span(batch.slot(j), batch.in[j].msg_len), now);
                    sendQueued();
                    k += size_t(got);
                    if (size_t(got) < want) break;  // drained (or an error, which the next wake-up reads)
                }
            } else if (PeerSlot* peer = peerByTag(tag)) {
                for (size_t k = 0; k < size_t(kBurst);) {
                    // Read behind the room for the header, so that the frame goes out as one piece.
                    const size_t want = std::min(kBatch, size_t(kBurst) - k);
                    const int got = batch.receive(peer->fd, kChannelHeaderSize, want);
                    if (got < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                        ++k;
                        continue;
                    }
                    for (int j = 0; j < got; ++j) onWireGuardDatagram(*peer, batch.slot(j), batch.in[j].msg_len);
                    sendQueued();
                    k += size_t(got);
                    if (size_t(got) < want) break;
                }
            }
        }
        if (allocation_.state() == Allocation::State::Allocated && packetsOut_ > packetsOutWhenHeard_ &&
            now - lastHeard_ > kSilence && now - lastProbe_ > kSilence) {
            lastProbe_ = now;
            allocation_.probe(now);
        }
        allocation_.tick(now);
        flush();
    }
}

void Relay::onServerDatagram(std::span<const uint8_t> bytes, Clock::time_point now) {
    if (bytes.empty()) return drop(DropReason::Malformed);
    const uint8_t lead = bytes[0] >> 6;
    if (lead == 1) {
        auto data = parseChannelData(bytes);
        if (!data) return drop(DropReason::Malformed);
        auto it = byChannel_.find(data->channel);
        if (it == byChannel_.end()) return drop(DropReason::UnknownChannel);
        heard(now);
        return deliver(*it->second, data->payload);
    }
    if (lead != 0) return drop(DropReason::Malformed);
    auto message = parseMessage(bytes);
    if (!message) return drop(DropReason::Malformed);
    if (message->method == Method::Data && message->cls == MessageClass::Indication) {
        if (!message->xorPeer || !message->data) return drop(DropReason::Malformed);
        if (!allocation_.permitted(message->xorPeer->addr)) return drop(DropReason::NoPermission);
        // The peer as relayed to; failing that, the only peer at that address (its NAT may map
        // it to another port toward the server than toward the STUN server it learnt from).
        PeerSlot* match = nullptr;
        int sameAddress = 0;
        for (auto& [key, slot] : peers_) {
            if (slot.endpoint == *message->xorPeer) {
                match = &slot;
                sameAddress = 1;
                break;
            }
            if (slot.endpoint.addr == message->xorPeer->addr) {
                match = &slot;
                ++sameAddress;
            }
        }
        if (!match || sameAddress != 1) return drop(DropReason::NoPermission);
        heard(now);
        return deliver(*match, *message->data);
    }
    switch (allocation_.onMessage(bytes, *message, now)) {
        case Allocation::Verdict::Handled:
            return heard(now);
        case Allocation::Verdict::Ignored:
            return;
        case Allocation::Verdict::UnknownTransaction:
            return drop(DropReason::WrongTransaction);
        case Allocation::Verdict::BadIntegrity:
            return drop(DropReason::BadIntegrity);
        case Allocation::Verdict::Malformed:
            return drop(DropReason::Malformed);
    }
}

void Relay::heard(Clock::time_point now) {
    lastHeard_ = now;
    packetsOutWhenHeard_ = packetsOut_;
}

void Relay::deliver(PeerSlot& peer, std::span<const uint8_t> payload) {
    // Over UDP the datagram read holds the payload until the batch is sent; a stream's frame
    // goes at once, before the framer moves on.
    if (!config_.tcp) return queue(peer.fd, payload, payload.size(), false);
    if (::send(peer.fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
    bytesIn_ += payload.size();
    ++packetsIn_;
}

void Relay::queue(int fd, std::span<const uint8_t> bytes, size_t payload, bool toServer, std::vector<uint8_t> owned) {
    Batch& b = *batch_;
    if (b.queued == kBatch || (b.queued > 0 && (b.fd != fd || b.toServer != toServer))) sendQueued();
    b.fd = fd;
    b.toServer = toServer;
    if (!owned.empty()) {
        b.owned.push_back(std::move(owned));
        bytes = b.owned.back();
    }
    b.outVec[b.queued] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    b.out[b.queued].msg_hdr = {};
    b.out[b.queued].msg_hdr.msg_iov = &b.outVec[b.queued];
    b.out[b.queued].msg_hdr.msg_iovlen = 1;
    b.payload[b.queued++] = payload;
}

void Relay::sendQueued() {
    Batch& b = *batch_;
    for (size_t at = 0; at < b.queued;) {
        const int sent = ::sendmmsg(b.fd, &b.out[at], unsigned(b.queued - at), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) {
            ++at;  // this one failed, as its own send() would have; the rest are still tried
            continue;
        }
        for (size_t i = at; i < at + size_t(sent); ++i) {
            (b.toServer ? bytesOut_ : bytesIn_) += b.payload[i];
            ++(b.toServer ? packetsOut_ : packetsIn_);
        }
        at += size_t(sent);
    }
    b.queued = 0;
    b.owned.clear();
}

void Relay::onWireGuardDatagram(PeerSlot& peer, uint8_t* frame, size_t payload) {
    if (server_ < 0 || peer.channel == 0) return drop(DropReason::NoPermission);
    if (allocation_.channelBound(peer.channel)) {
        writeChannelHeader(frame, peer.channel, uint16_t(payload));
        size_t size = kChannelHeaderSize + payload;
        if (config_.tcp) {
            // A stream's ChannelData is padded to 4 bytes.
            while (size % 4 != 0) frame[size++] = 0;
        }
        if (!config_.tcp) return queue(server_, std::span<const uint8_t>(frame, size), payload, true);
        if (!sendToServer(std::span<const uint8_t>(frame, size))) return;
    } else if (allocation_.state() == Allocation::State::Allocated) {
        // Until the channel is bound: a Send indication, which needs no answer. Also while the
        // permission is on its way: the server takes a 5-tuple's messages in order, so the
        // CreatePermission sent before it is in place by then; and WireGuard's first handshake
        // is not held up five seconds for a retry.
        auto message = MessageBuilder(Method::Send, MessageClass::Indication, stun::newTransactionID())
                           .addXorAddress(attr::XorPeerAddress, peer.endpoint)
                           .add(attr::Data, std::span<const uint8_t>(frame + kChannelHeaderSize, payload))
                           .finish({}, false);
        if (!config_.tcp) return queue(server_, {}, payload, true, std::move(message));
        if (!sendToServer(message)) return;
    } else {
        return drop(DropReason::NoPermission);
    }
    bytesOut_ += payload;
    ++packetsOut_;
}

}  // namespace wgnode::nat
