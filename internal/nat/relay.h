// The relay: one TURN allocation (over UDP, TCP or TLS) and the packet pump between WireGuard and it.
//
// Each relayed peer gets a UDP socket on 127.0.0.1 (an ephemeral port) that WireGuard is given
// as the peer's endpoint. What WireGuard sends there goes to the server as ChannelData on the
// peer's channel (a Send indication until the channel is bound); what the server relays from
// the peer comes out of that peer's socket to WireGuard's listen port on 127.0.0.1. WireGuard's
// packets pass through unchanged: the server sees only ciphertext. Each loopback socket is
// connected to WireGuard's port, so nothing else on the host can inject into a peer's path.
//
// One thread runs everything (the allocation's timers, the server socket, the peers' sockets);
// the methods below are safe from any other thread. Nothing of this is loaded or started while
// no relay is configured.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/nat/allocation.h"
#include "internal/nat/tls_pump.h"
#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::nat {

struct RelayConfig {
    std::string serverName;   // as configured, for the log: "turn:relay.example.net:3478"
    netip::Endpoint server;   // resolved by the caller
    Credentials credentials;
    uint16_t wireguardPort = 0;  // WireGuard's listen port, where relayed packets are delivered
    // TCP to the server (turn:...?transport=tcp) instead of UDP; the relayed address is UDP either way.
    bool tcp = false;
    // TLS over that TCP connection (turns:), the certificate verified for this host name (or
    // address literal); empty: no TLS.
    std::string tlsHost = {};
    Timing timing;
    // Called on the relay's thread, with its lock held, whenever the allocation's state
    // changes (and with it, maybe, the relayed address): it may only signal someone else,
    // who then asks snapshot().
    std::function<void()> onChange = {};
};

// A peer to relay: its public key (base64) and the endpoint it advertises.
struct RelayPeer {
    std::string publicKey;
    netip::Endpoint endpoint;
};

// Why a packet was dropped, as the metrics name it. From the server: ChannelData on a channel
// not ours, a Data indication from an address without a permission, an unreadable datagram, a
// response to no transaction of ours, a response whose MESSAGE-INTEGRITY fails. From WireGuard:
// a packet while there is no allocation counts as no_permission.
enum class DropReason { UnknownChannel, NoPermission, Malformed, WrongTransaction, BadIntegrity };
inline constexpr size_t kDropReasons = 5;
const char* dropReasonName(DropReason reason);

struct RelaySnapshot {
    Allocation::State state = Allocation::State::Idle;
    std::optional<netip::Endpoint> relayed;  // the address to advertise as this node's endpoint
    std::string lastFault;                   // empty until the first fault
    unsigned failures = 0;                   // faults in a row
    // WireGuard bytes (ChannelData or DATA payloads): "out" toward the relay, "in" from it.
    uint64_t bytesOut = 0, bytesIn = 0;
    uint64_t packetsOut = 0, packetsIn = 0;
    std::array<uint64_t, kDropReasons> dropped{};
    struct Peer {
        std::string publicKey;
        netip::Endpoint endpoint;  // the peer's, as relayed to
        netip::Endpoint loopback;  // WireGuard's endpoint for it
        uint16_t channel = 0;
        bool bound = false;
    };
    std::vector<Peer> peers;
};

class Relay {
public:
    // Opens the sockets and starts the thread, which begins allocating at once.
    static Result<std::unique_ptr<Relay>> start(RelayConfig config);
    ~Relay();  // stop()
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Releases the allocation (waiting at most a second for the server) and ends the thread.
    void stop();

    // The peers to relay. Answers each one's loopback endpoint, in the same order: a peer
    // already relayed keeps its socket (and so its endpoint) even when its advertised endpoint
    // changes. Peers left out lose their socket. Only IPv4 peers can be relayed (the
    // allocation is IPv4); an IPv6 one is refused with an error naming it.
    Result<std::vector<netip::Endpoint>> setPeers(const std::vector<RelayPeer>& peers);

    // A loopback socket for `publicKey` ahead of setPeers, so that a peer list can hand
    // WireGuard the endpoint while it is being read; setPeers then names the peer's endpoint
    // (a peer it leaves out loses the socket). Until then WireGuard's packets to it are
    // dropped. The same socket for a peer that has one.
    Result<netip::Endpoint> reserve(const std::string& publicKey);

    RelaySnapshot snapshot() const;

private:
    struct PeerSlot {
        std::string publicKey;
        netip::Endpoint endpoint;
        netip::Endpoint loopback;
        uint16_t channel = 0;
        int fd = -1;
        uint64_t tag = 0;
    };

    explicit Relay(RelayConfig config);
    void run();
    void openServerSocket();
    void closeServerSocket();
    // Sends one message or frame to the server; over TCP what the socket does not take at once
    // waits in outbound_ (up to a bound, past which WireGuard's packets are dropped: TCP is
    // congested and WireGuard copes with loss better than with delay).
    bool sendToServer(std::span<const uint8_t> bytes);
    void readStream(Clock::time_point now);
    void writeStream(Clock::time_point now);
    void lost(std::string why, Clock::time_point now);
    void flush();
    void onServerDatagram(std::span<const uint8_t> bytes, Clock::time_point now);
    void onWireGuardDatagram(PeerSlot& peer, uint8_t* frame, size_t payload);
    void deliver(PeerSlot& peer, std::span<const uint8_t> payload);
    // Over UDP the pump reads up to a batch of datagrams per system call and sends what they
    // give in one call per destination: on a busy path the calls' own cost (dear in a virtual
    // machine) is a large share of the relay's work, and a read often finds several waiting.
    // `payload`: the WireGuard bytes to count once it is sent; `owned` keeps a message built
    // for it alive until then.
    struct Batch;
    void queue(int fd, std::span<const uint8_t> bytes, size_t payload, bool toServer,
               std::vector<uint8_t> owned = {});
    void sendQueued();
    void heard(Clock::time_point now);
    void drop(DropReason reason) { ++dropped_[size_t(reason)]; }
    PeerSlot* peerByTag(uint64_t tag);
    Result<PeerSlot> openSlot(const std::string& publicKey, const netip::Endpoint& endpoint);

    RelayConfig config_;
    mutable std::mutex mutex_;
    Allocation allocation_;
    int epoll_ = -1, wake_ = -1, server_ = -1;
    // With turns:, server_ is the pump's end of a local stream pair.
    std::unique_ptr<TlsPump> tls_;
    uint64_t serverGeneration_ = 0;
    StreamFramer framer_;
    std::vector<uint8_t> outbound_;
    bool wantWrite_ = false;
    uint64_t nextTag_ = 2;  // 0: the wake-up, 1: the server socket
    std::map<std::string, PeerSlot> peers_;  // by public key
    std::map<uint16_t, PeerSlot*> byChannel_;
    bool stopping_ = false;
    std::thread thread_;
    uint64_t bytesOut_ = 0, bytesIn_ = 0, packetsOut_ = 0, packetsIn_ = 0;
    // When the server was last heard (any datagram that was ours), and how much WireGuard had
    // sent by then: traffic that gets no answer for long makes us probe the allocation.
    Clock::time_point lastHeard_{}, lastProbe_{};
    uint64_t packetsOutWhenHeard_ = 0;
    std::array<uint64_t, kDropReasons> dropped_{};
    Batch* batch_ = nullptr;  // the relay thread's, while it runs
};

}  // namespace wgnode::nat
