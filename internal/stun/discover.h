// Learning this host's public endpoint from STUN servers: Binding transactions to several
// servers at once from one UDP port, and the verdict on what they say together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::stun {

struct Datagram {
    netip::Endpoint from;
    std::vector<uint8_t> data;  // the UDP payload
};

// Where requests leave and answers come in: always the one local port being asked about.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<void> send(const netip::Endpoint& to, std::span<const uint8_t> payload) = 0;
    // The next datagram before `deadline`; nothing when the deadline comes first.
    virtual Result<std::optional<Datagram>> receive(std::chrono::steady_clock::time_point deadline) = 0;
};

// Plain UDP sockets bound to `port` on every address, one per family wanted. While another
// socket holds the port this fails with the code EADDRINUSE.
Result<std::unique_ptr<Transport>> openBoundTransport(uint16_t port, bool v4, bool v6);

// For a port that another socket (WireGuard's) holds: requests go out through a raw socket
// with `port` as their source port, and answers are read through raw sockets whose filter
// passes only STUN responses to that port (the holder gets them too and drops them). Needs
// CAP_NET_RAW.
Result<std::unique_ptr<Transport>> openRawTransport(uint16_t port, bool v4, bool v6);

// RFC 8489's retransmission: requests at 0, RTO, 3 RTO, 7 RTO, ... (the interval doubling), at
// most `requests` of them, the transaction failing `lastWait` RTOs after the last one; and the
// whole never longer than `budget`, so a start is held up by seconds, not the RFC's 39.5 s.
struct Schedule {
    std::chrono::milliseconds rto{500};
    int requests = 7;
    int lastWait = 16;
    std::chrono::milliseconds budget{3000};
};

// One server's answer: the mapped endpoint, or why there is none.
struct Outcome {
    std::optional<netip::Endpoint> mapped;
    std::string error;
};

// One Binding transaction per server, all at once over `transport`. An answer counts only
// when its transaction ID is the one sent to that server and it comes from that server's
// address and port.
std::vector<Outcome> query(Transport& transport, const std::vector<netip::Endpoint>& servers,
                           const Schedule& schedule);

struct Verdict {
    enum class Kind { Found, PerDestination, NoAnswer };
    Kind kind = Kind::NoAnswer;
    netip::Endpoint endpoint;  // Found: the first answer, in the servers' order
    std::string detail;        // PerDestination: the disagreement; NoAnswer: each server's reason
};

// What the answers mean together. Servers of one address family that see different mapped
// endpoints mean a NAT that maps per destination: no endpoint is good for every peer.
Verdict judge(const std::vector<std::string>& names, const std::vector<Outcome>& outcomes);

}  // namespace wgnode::stun
