// One TURN allocation and its permissions and channels, as a state machine without sockets:
// it is given the server's messages and the time, and hands back the messages to send and when
// it next wants to be woken. The relay (relay.h) runs it on a socket; tests run it against a
// scripted server.
//
// The long-term credential: the first Allocate goes out bare, the server's 401 names the realm
// and a nonce, and every request after that carries USERNAME, REALM, NONCE and
// MESSAGE-INTEGRITY; a 438 (stale nonce) brings a new nonce and the request is sent again.
// The allocation is refreshed before its lifetime ends, each peer's permission every four
// minutes (they last five) and its channel with it (they last ten). A fault ends the allocation
// and a new one is asked for after a backoff that grows with each fault in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/nat/turn.h"
#include "internal/netip/netip.h"

namespace wgnode::nat {

using Clock = std::chrono::steady_clock;

struct Credentials {
    std::string username;
    std::string password;  // never logged, shown or counted; wiped when dropped
};

// Why an allocation ended, each with its own text (Fault::text).
enum class FaultKind {
    None,
    Unreachable,         // no answer to a request within its retransmissions
    Unauthorized,        // 401 to a request that carried the credential
    QuotaReached,        // 486
    AllocationMismatch,  // 437
    Rejected,            // any other error response to Allocate or Refresh
    BadAnswer,           // a success response without what it must carry
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int code = 0;        // the server's error code, 0 when there was none
    std::string text;    // one line, no secret: what the log says
    // The fault before this one was the same (kind and text), with no allocation between
    // them: the log has said it already, and a retry that meets it again stays quiet.
    bool repeated = false;
};

// The wait before the next allocation after `failures` faults in a row (1 or more): 1 s, then
// doubling, at most 60 s. Pure, so that the schedule can be checked.
std::chrono::milliseconds backoffDelay(unsigned failures);

// Request retransmission over UDP: at 0, rto, 3 rto, 7 rto, ..., `requests` in all, and the
// transaction lost `lastWait` rtos after the last. Over a stream the request goes once and
// waits `requests`' worth of time.
struct Timing {
    std::chrono::milliseconds rto{500};
    int requests = 6;
    int lastWait = 8;
    // Refresh lead: the allocation is refreshed this long before its lifetime ends (or at half
    // the lifetime, if that comes later).
    std::chrono::seconds refreshLead{60};
    std::chrono::seconds permissionRefresh{240};
    // Over a stream (TCP, TLS) a request goes once: the connection retransmits.
    bool stream = false;
};

class Allocation {
public:
    enum class State { Idle, Allocating, Allocated, Waiting, Released };

    // `server` names the server in fault texts ("turn:relay.example.net:3478").
    Allocation(std::string server, Credentials credentials, Timing timing = {});
    ~Allocation();
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    // Begins allocating (from Idle or Released).
    void start(Clock::time_point now);
    // Gives up the allocation: a Refresh with LIFETIME 0 goes out (retried on a stale nonce,
    // never retransmitted; the server lets an unreleased allocation expire anyway).
    void release(Clock::time_point now);

    // The peers that should have a permission and a channel. A peer keeps its channel number
    // for the allocation's life; a peer removed is no longer refreshed (the server lets its
    // permission and channel expire). Answers each peer's channel number.
    std::vector<uint16_t> setPeers(const std::vector<netip::Endpoint>& peers, Clock::time_point now);

    enum class Verdict { Handled, UnknownTransaction, BadIntegrity, Malformed, Ignored };
    // A response from the server: `parsed` is what parseMessage read from `bytes`. Indications
    // and requests are the caller's (Ignored here).
    Verdict onMessage(std::span<const uint8_t> bytes, const Message& parsed, Clock::time_point now);
    // The stream to the server broke (closed, reset, or bytes that frame as nothing): the
    // allocation goes with it.
    void connectionLost(std::string why, Clock::time_point now);
    // Refreshes the allocation now (unless a refresh is on its way): asks whether the server
    // still holds it. Its answer, or its silence, ends it if not.
    void probe(Clock::time_point now);
    // Runs what is due at `now`: retransmissions, lost transactions, refreshes, the next try.
    void tick(Clock::time_point now);
    Clock::time_point nextWakeup() const;

    // The messages to send to the server, oldest first; taking them empties the queue.
    std::vector<std::vector<uint8_t>> takeOutgoing();
    // Changes whenever a new allocation begins after a fault: the relay then sends from a new
    // socket, since the server may still hold the old 5-tuple (RFC 8656 section 7.2).
    uint64_t generation() const { return generation_; }

    State state() const { return state_; }
    const std::optional<netip::Endpoint>& relayed() const { return relayed_; }
    const std::optional<netip::Endpoint>& mapped() const { return mapped_; }
    const Fault& lastFault() const { return lastFault_; }
    unsigned failures() const { return failures_; }
    // Whether the server lets `peer`'s address send to us and hears from us (a permission that
    // the server confirmed), and whether `channel` is bound.
    bool permitted(const netip::Addr& peer) const;
    bool channelBound(uint16_t channel) const;
    // The channel bound or being bound to `peer`, if it is one of ours.
    std::optional<uint16_t> channelOf(const netip::Endpoint& peer) const;
    std::optional<netip::Endpoint> peerOf(uint16_t channel) const;

    // Called once per fault, with the allocation already ended and the next try scheduled
    // `retryIn` from now; and once per state change.
    std::function<void(const Fault&, std::chrono::milliseconds retryIn)> onFault;
    std::function<void(State)> onState;
    // Called when the server refuses a peer's permission or channel; that peer is tried again
    // after its own backoff, and the allocation is probed (a restarted server refuses them
    // with 400, not 437).
    std::function<void(const netip::Endpoint&, const std::string& why)> onPeerRefused;

private:
    enum class Kind { Allocate, Refresh, Permission, Bind, Release };
    struct Pending {
        Kind kind;
        uint16_t channel = 0;  // Permission, Bind
        std::vector<uint8_t> bytes;
        Clock::time_point nextSend;
        Clock::time_point giveUp;
        int sent = 0;
        bool authenticated = false;
        int staleRetries = 0;
    };
    struct Peer {
        netip::Endpoint endpoint;
        bool wanted = true;
        bool permitted = false;
        bool bound = false;
        Clock::time_point refreshAt{};
        unsigned failures = 0;
    };

    void send(Kind kind, uint16_t channel, Clock::time_point now, int staleRetries = 0);
    std::vector<uint8_t> build(Kind kind, uint16_t channel, const TransactionID& id);
    void fault(FaultKind kind, int code, std::string text, Clock::time_point now);
    void setState(State s);
    void schedulePeers(Clock::time_point now);
    void beginAllocate(Clock::time_point now);
    void onAnswer(const Pending& p, const Message& m, Clock::time_point now);
    void peerFailed(uint16_t channel, const Message& m, Clock::time_point now);
    uint16_t nextChannel();

    std::string server_;
    Credentials credentials_;
    Timing timing_;
    State state_ = State::Idle;
    std::optional<std::string> realm_, nonce_;
    std::array<uint8_t, 16> key_{};
    bool haveKey_ = false;
    std::map<TransactionID, Pending> pending_;
    std::map<uint16_t, Peer> peers_;  // by channel number
    // Channels of peers no longer wanted, while the server may still hold their bindings (ten
    // minutes from the last refresh): it refuses another number for the same address, and this
    // number for another address, until then. A peer whose address comes back gets its number
    // again, and no other peer gets it.
    struct Retired {
        netip::Endpoint endpoint;
        uint16_t channel = 0;
        Clock::time_point until;
    };
    std::vector<Retired> retired_;
    uint16_t channelCursor_ = kFirstChannel;
    std::vector<std::vector<uint8_t>> outgoing_;
    std::optional<netip::Endpoint> relayed_, mapped_;
    Clock::time_point refreshAt_{}, retryAt_{};
    unsigned failures_ = 0;
    uint64_t generation_ = 0;
    Fault lastFault_;
};

}  // namespace wgnode::nat
