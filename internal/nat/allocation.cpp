/*
 * Turns server messages and the passing of time into queued requests and state changes. Requests
 * go through send(), which queues the bytes and records a pending entry by transaction ID;
 * onMessage() matches an answer to that entry, and onAnswer() moves the state on, sends again or
 * calls fault(). tick() does the rest by the clock: it resends, gives up, refreshes and starts the
 * next try. The caller therefore has to call tick() by the time nextWakeup() names, and empty the
 * queue with takeOutgoing() after calls that may send.
 */
#include "internal/nat/allocation.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

namespace wgnode::nat {
namespace {

// In seconds; used when a success response carries no lifetime.
constexpr uint32_t kDefaultLifetime = 600;
// How often a request is sent again with a fresh nonce or realm before the server's answers
// count as a fault: enough for a nonce that expired in flight, never a loop.
constexpr int kStaleRetries = 2;
// How long the server keeps a channel binding after its last refresh.
constexpr std::chrono::minutes kChannelLifetime{10};

// Indexed by the integer value of Kind, so the texts must stay in the order of that enum; there is
// no range check.
const char* what(int kind) {
    static const char* const names[] = {"the allocation", "the refresh", "the permission", "the channel", "the release"};
    return names[kind];
}

std::string describe(const Message& m) {
    if (m.errorReason.empty()) return std::to_string(m.errorCode);
    return fmt::format("{} {}", m.errorCode, m.errorReason);
}

}  // namespace

// The shift doubles the first second: 3 failures give 1000 * 4 = 4 s, 6 give 32 s, and 7 would
// give 64 s but is cut to 60 s. Larger counts return before the shift, which would otherwise
// overflow as faults go on.
std::chrono::milliseconds backoffDelay(unsigned failures) {
    constexpr std::chrono::milliseconds first{1000}, cap{60000};
    if (failures <= 1) return first;
    if (failures > 7) return cap;
    return std::min(cap, first * (1 << (failures - 1)));
}

Allocation::Allocation(std::string server, Credentials credentials, Timing timing)
    : server_(std::move(server)), credentials_(std::move(credentials)), timing_(timing) {}

Allocation::~Allocation() {
    sodium_memzero(credentials_.password.data(), credentials_.password.size());
    sodium_memzero(key_.data(), key_.size());
}

// The callback runs after state_ has changed, so it sees the new state, and setting the same state
// again reports nothing.
void Allocation::setState(State s) {
    if (s == state_) return;
    state_ = s;
    if (onState) onState(s);
}

// In Waiting this does nothing, so a repeated start cannot cut the backoff short.
void Allocation::start(Clock::time_point now) {
    if (state_ == State::Idle || state_ == State::Released) beginAllocate(now);
}

// Forgetting the pending requests makes late answers to the old allocation come back as
// UnknownTransaction. The peers keep their channel numbers but lose their confirmed flags, since
// the new allocation has to install everything again. failures_ stays, because the run of faults
// ends only when an allocation succeeds.
void Allocation::beginAllocate(Clock::time_point now) {
    ++generation_;
    pending_.clear();
    relayed_.reset();
    mapped_.reset();
    // A new allocation starts bare: the server's 401 brings the nonce it wants now.
    haveKey_ = false;
    // realm_ and key_ stay as a pair: a challenge that names no realm can still be signed with
    // them.
    nonce_.reset();
    for (auto& [channel, peer] : peers_) {
        peer.permitted = peer.bound = false;
        peer.refreshAt = now;
        peer.failures = 0;
    }
    channelCursor_ = kFirstChannel;
    setState(State::Allocating);
    send(Kind::Allocate, 0, now);
}

void Allocation::release(Clock::time_point now) {
    // Read before the state changes below: only an allocation the server granted has anything to
    // give up there.
    const bool held = state_ == State::Allocated;
    pending_.clear();
    relayed_.reset();
    setState(State::Released);
    if (held && haveKey_) send(Kind::Release, 0, now);
}

// The result runs parallel to `peers`: an endpoint listed twice gets the same number in both
// places. A known peer keeps its number and its whole state, a returning one takes its number back
// from retired_, and a new one draws a free number. New and returning peers are due at once, so
// the next tick in Allocated asks for their permission and channel.
std::vector<uint16_t> Allocation::setPeers(const std::vector<netip::Endpoint>& peers, Clock::time_point now) {
    std::erase_if(retired_, [&](const Retired& r) { return r.until <= now; });
    auto retiredAt = [&](auto match) {
        return std::find_if(retired_.begin(), retired_.end(), match);
    };
    std::vector<uint16_t> channels;
    std::map<uint16_t, Peer> kept;
    for (const auto& endpoint : peers) {
        std::optional<uint16_t> channel;
        for (auto& [number, peer] : peers_)
            if (peer.endpoint == endpoint) channel = number;
        for (auto& [number, peer] : kept)
            if (peer.endpoint == endpoint) channel = number;
        if (channel) {
            // The copy carries refreshAt and the failure count along, so a repeated call with the
            // same list neither sends early nor resets a backoff. For a duplicate of a peer added
            // in this call, peers_ has no entry and kept already does.
            if (auto it = peers_.find(*channel); it != peers_.end()) kept.emplace(*channel, it->second);
        } else if (auto r = retiredAt([&](const Retired& x) { return x.endpoint == endpoint; }); r != retired_.end()) {
            channel = r->channel;
            retired_.erase(r);
            kept.emplace(*channel, Peer{.endpoint = endpoint, .refreshAt = now});
        } else {
            // A number not in use now, nor held for a peer that went; while kept is filled,
            // peers_ still holds the old ones.
            uint16_t number = nextChannel();
            while (peers_.contains(number) || kept.contains(number) ||
                   retiredAt([&](const Retired& x) { return x.channel == number; }) != retired_.end())
                number = nextChannel();
            kept.emplace(number, Peer{.endpoint = endpoint, .refreshAt = now});
            channel = number;
        }
        channels.push_back(*channel);
    }
    // A binding the server confirmed outlives the peer's place in the list by up to ten minutes.
    for (const auto& [number, peer] : peers_)
        if (peer.bound && !kept.contains(number))
            retired_.push_back({.endpoint = peer.endpoint, .channel = number, .until = now + kChannelLifetime});
    // Replaced last, because the loops above still look up the old peers, both to reuse numbers
    // and to find those that went.
    peers_ = std::move(kept);
    return channels;
}

// Steps round the range and wraps from kLastChannel to kFirstChannel without looking at what is in
// use; setPeers does that check.
uint16_t Allocation::nextChannel() {
    const uint16_t number = channelCursor_;
    channelCursor_ = channelCursor_ == kLastChannel ? kFirstChannel : uint16_t(channelCursor_ + 1);
    return number;
}

// Refresh and Release share one method: a Release is a Refresh with a lifetime of 0.
std::vector<uint8_t> Allocation::build(Kind kind, uint16_t channel, const TransactionID& id) {
    const Method method = kind == Kind::Allocate     ? Method::Allocate
                          : kind == Kind::Permission ? Method::CreatePermission
                          : kind == Kind::Bind       ? Method::ChannelBind
                                                     : Method::Refresh;
    MessageBuilder b(method, MessageClass::Request, id);
    if (kind == Kind::Allocate) b.addRequestedTransport();
    if (kind == Kind::Release) b.addU32(attr::Lifetime, 0);
    if (kind == Kind::Permission || kind == Kind::Bind) {
        const auto it = peers_.find(channel);
        if (it != peers_.end()) {
            if (kind == Kind::Bind) b.addChannelNumber(channel);
            b.addXorAddress(attr::XorPeerAddress, it->second.endpoint);
        }
    }
    // haveKey_ implies that realm_ and nonce_ are set, which the dereferences below rely on:
    // onAnswer fills both before raising the flag, and beginAllocate lowers it when it drops the
    // nonce.
    if (!haveKey_) return b.finish();
    b.addString(attr::Username, credentials_.username);
    b.addString(attr::Realm, *realm_);
    b.addString(attr::Nonce, *nonce_);
    return b.finish(key_);
}

// Each call makes a new transaction, also when a request is repeated with a new nonce. The bytes
// are kept in the pending entry, so a retransmission from tick() is identical and keeps its ID.
// nextSend at max means no more sends, giveUp at max means more sends are still to come.
void Allocation::send(Kind kind, uint16_t channel, Clock::time_point now, int staleRetries) {
    const TransactionID id = stun::newTransactionID();
    Pending p{.kind = kind, .channel = channel, .bytes = build(kind, channel, id), .nextSend = now, .giveUp = {}, .sent = 0,
              .authenticated = haveKey_, .staleRetries = staleRetries};
    outgoing_.push_back(p.bytes);
    p.sent = 1;
    if (kind == Kind::Release) {
        // Once only: a lost release costs the server an allocation until its lifetime ends.
        p.sent = timing_.requests;
        p.nextSend = Clock::time_point::max();
        p.giveUp = now + timing_.rto * 2;
    } else if (timing_.stream) {
        // As long as the datagram schedule takes to give up.
        p.sent = timing_.requests;
        p.nextSend = Clock::time_point::max();
        // With the defaults this is 500 ms * (31 + 8) = 19.5 s. Datagrams go out at 0, 0.5, 1.5,
        // 3.5, 7.5 and 15.5 s and then wait another 4 s, which comes to the same.
        p.giveUp = now + timing_.rto * ((1 << (timing_.requests - 1)) - 1 + timing_.lastWait);
    } else if (p.sent >= timing_.requests) {
        p.nextSend = Clock::time_point::max();
        p.giveUp = now + timing_.rto * timing_.lastWait;
    } else {
        p.nextSend = now + timing_.rto;
        p.giveUp = Clock::time_point::max();
    }
    pending_.emplace(id, std::move(p));
}

// The pending entry is removed only once every check has passed. A response with the wrong method
// or a bad integrity value leaves it in place, so the genuine answer can still arrive and
// retransmission goes on.
Allocation::Verdict Allocation::onMessage(std::span<const uint8_t> bytes, const Message& m, Clock::time_point now) {
    if (m.cls != MessageClass::Success && m.cls != MessageClass::Error) return Verdict::Ignored;
    auto it = pending_.find(m.id);
    if (it == pending_.end()) return Verdict::UnknownTransaction;
    const Pending& p = it->second;
    const Method expected = p.kind == Kind::Allocate     ? Method::Allocate
                            : p.kind == Kind::Permission ? Method::CreatePermission
                            : p.kind == Kind::Bind       ? Method::ChannelBind
                                                         : Method::Refresh;
    if (m.method != expected) return Verdict::Malformed;
    // A success to a request that carried the credential must prove the server knows it; an
    // error may come without (401 and 438 always do), but one that claims to must be right.
    if (p.authenticated && (m.integrityAt || m.cls == MessageClass::Success) && !checkIntegrity(bytes, m, key_))
        return Verdict::BadIntegrity;
    // Moved out and erased before it is handled, since onAnswer may clear pending_ through fault()
    // or add to it through send(), and would otherwise work on a destroyed entry.
    const Pending done = std::move(it->second);
    pending_.erase(it);
    onAnswer(done, m, now);
    return Verdict::Handled;
}

// A Release is settled first because the state is already Released by then and the check after it
// would drop the answer.
void Allocation::onAnswer(const Pending& p, const Message& m, Clock::time_point now) {
    if (p.kind == Kind::Release) {
        if (m.cls == MessageClass::Error && m.errorCode == 438 && m.nonce && p.staleRetries < kStaleRetries) {
            nonce_ = *m.nonce;
            send(Kind::Release, 0, now, p.staleRetries + 1);
        }
        return;
    }
    if (state_ != State::Allocating && state_ != State::Allocated) return;

    if (m.cls == MessageClass::Error) {
        const int code = m.errorCode;
        const bool newNonce = m.nonce && (!nonce_ || *m.nonce != *nonce_);
        // A 401 to a bare request is the normal challenge. A 401 to a signed one counts as a stale
        // nonce if it brings a different nonce; with the same nonce or none, it falls through to
        // the refused credential below.
        if ((code == 401 && (!p.authenticated || newNonce)) || code == 438) {
            if (!m.nonce || (!m.realm && !realm_)) {
                fault(FaultKind::BadAnswer, code,
                      fmt::format("relay server {} answered {} without the realm and nonce to sign with", server_, code), now);
                return;
            }
            if (p.staleRetries >= kStaleRetries) {
                fault(code == 401 ? FaultKind::Unauthorized : FaultKind::Rejected, code,
                      fmt::format("relay server {} keeps refusing the nonce ({})", server_, describe(m)), now);
                return;
            }
            // The key depends on the realm, not the nonce, so a new nonce alone does not derive it
            // again.
            if (m.realm && (!realm_ || *m.realm != *realm_ || !haveKey_)) {
                realm_ = *m.realm;
                const auto key = longTermKey(credentials_.username, *realm_, credentials_.password);
                key_ = key;
            }
            nonce_ = *m.nonce;
            haveKey_ = true;
            // Only signed requests use up a retry. A bare Allocate answered 401 is sent signed
            // with count 0; two 438s raise it to 1 and 2, and a third ends in the fault above.
            send(p.kind, p.channel, now, p.staleRetries + (p.authenticated ? 1 : 0));
            return;
        }
        if (code == 401) {
            fault(FaultKind::Unauthorized, code,
                  fmt::format("relay server {} refused the credential of user \"{}\" (401): check the user and the password",
                              server_, credentials_.username),
                  now);
            return;
        }
        if (code == 437) {
            fault(FaultKind::AllocationMismatch, code,
                  fmt::format("relay server {} does not know this allocation (437 allocation mismatch)", server_), now);
            return;
        }
        if (code == 486) {
            fault(FaultKind::QuotaReached, code,
                  fmt::format("relay server {} refused the allocation: the user's quota is reached (486)", server_), now);
            return;
        }
        // A refusal here concerns one peer, so it does not end the allocation. The codes tested
        // above do end it, whichever request they answer.
        if (p.kind == Kind::Permission || p.kind == Kind::Bind) {
            peerFailed(p.channel, m, now);
            return;
        }
        fault(FaultKind::Rejected, code, fmt::format("relay server {} refused {} ({})", server_, what(int(p.kind)), describe(m)), now);
        return;
    }

    switch (p.kind) {
        case Kind::Allocate: {
            if (!m.xorRelayed || !m.xorRelayed->addr.valid() || m.xorRelayed->port == 0) {
                fault(FaultKind::BadAnswer, 0, fmt::format("relay server {} allocated without a relayed address", server_), now);
                return;
            }
            relayed_ = *m.xorRelayed;
            mapped_ = m.xorMapped;
            const auto lifetime = std::chrono::seconds(std::max<uint32_t>(m.lifetime.value_or(kDefaultLifetime), 2));
            // A lifetime of 600 s with the 60 s lead refreshes after 540 s; one of 90 s refreshes
            // after 45 s, as half is later than 30 s. The floor of 2 s keeps half the lifetime at
            // 1 s or more, so an answer of 0 cannot cause a refresh on every tick.
            refreshAt_ = now + std::max<Clock::duration>(lifetime - timing_.refreshLead, lifetime / 2);
            // Ends the run of faults: the next one waits 1 s again and is not marked as repeated.
            failures_ = 0;
            for (auto& [channel, peer] : peers_) peer.refreshAt = now;
            // A new allocation holds no binding of the old one's.
            retired_.clear();
            setState(State::Allocated);
            // Sends the permission and channel requests straight away, as the peers were just made
            // due.
            tick(now);
            return;
        }
        case Kind::Refresh: {
            const auto lifetime = std::chrono::seconds(std::max<uint32_t>(m.lifetime.value_or(kDefaultLifetime), 2));
            refreshAt_ = now + std::max<Clock::duration>(lifetime - timing_.refreshLead, lifetime / 2);
            return;
        }
        case Kind::Permission:
        case Kind::Bind: {
            auto it = peers_.find(p.channel);
            // The peer may have been removed from the list while its request was on the way.
            if (it == peers_.end()) return;
            it->second.permitted = true;  // ChannelBind installs the permission as well
            if (p.kind == Kind::Bind) it->second.bound = true;
            it->second.failures = 0;
            return;
        }
        case Kind::Release:
            return;
    }
}

void Allocation::peerFailed(uint16_t channel, const Message& m, Clock::time_point now) {
    auto it = peers_.find(channel);
    if (it == peers_.end()) return;
    // tick() sets refreshAt a full permissionRefresh ahead when it sends the pair. By default the
    // first refusal finds it about 240 s away, beyond the 120 s mark, and pulls it in to 1 s; the
    // second finds it near and failures at 1, and is skipped. This needs the 60 s backoff cap to
    // stay below half of permissionRefresh.
    Peer& peer = it->second;
    // Both requests may fail for the same cause: one backoff step and one report for the pair.
    if (peer.refreshAt > now + timing_.permissionRefresh / 2 || peer.failures == 0) {
        ++peer.failures;
        peer.refreshAt = now + backoffDelay(peer.failures);
        if (onPeerRefused) onPeerRefused(peer.endpoint, describe(m));
        probe(now);
    }
}

void Allocation::connectionLost(std::string why, Clock::time_point now) {
    // In Waiting the fault has already been counted, and a second one would lengthen the backoff
    // for the same loss.
    if (state_ != State::Allocating && state_ != State::Allocated) return;
    fault(FaultKind::Unreachable, 0, fmt::format("relay server {} {}", server_, why), now);
}

void Allocation::probe(Clock::time_point now) {
    // refreshAt_ at max marks a Refresh that is still unanswered.
    if (state_ != State::Allocated || refreshAt_ == Clock::time_point::max()) return;
    refreshAt_ = now;
    tick(now);
}

// Clears pending_, so a caller that is walking it or holds an iterator into it must return at
// once, as tick() does. The state, the retry time and lastFault_ are in place before onState and
// then onFault run.
void Allocation::fault(FaultKind kind, int code, std::string text, Clock::time_point now) {
    pending_.clear();
    relayed_.reset();
    mapped_.reset();
    for (auto& [channel, peer] : peers_) peer.permitted = peer.bound = false;
    // failures_ counts the faults since the last allocation held: the first of a run is new.
    const bool repeated = failures_ > 0 && kind == lastFault_.kind && text == lastFault_.text;
    ++failures_;
    const auto delay = backoffDelay(failures_);
    retryAt_ = now + delay;
    lastFault_ = Fault{kind, code, std::move(text), repeated};
    setState(State::Waiting);
    if (onFault) onFault(lastFault_, delay);
}

void Allocation::tick(Clock::time_point now) {
    // The Allocate queued here has its next send one rto ahead, so the loop below does not send it
    // twice.
    if (state_ == State::Waiting && now >= retryAt_) beginAllocate(now);

    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (now >= p.giveUp) {
            const Kind kind = p.kind;
            it = pending_.erase(it);
            // A release without an answer is dropped quietly: nothing is held any more that a
            // fault could end.
            if (kind == Kind::Release) continue;
            fault(FaultKind::Unreachable, 0,
                  fmt::format("relay server {} did not answer {}", server_, what(int(kind))), now);
            return;
        }
        if (now >= p.nextSend) {
            outgoing_.push_back(p.bytes);
            ++p.sent;
            if (p.sent >= timing_.requests) {
                p.nextSend = Clock::time_point::max();
                p.giveUp = now + timing_.rto * timing_.lastWait;
            } else {
                // The gap doubles with each send: after the second it is 2 rto, after the third 4
                // rto. It counts from the actual time of this tick, so a late tick shifts the rest
                // of the schedule instead of bunching it.
                p.nextSend = now + timing_.rto * (1 << (p.sent - 1));
            }
        }
        ++it;
    }

    if (state_ != State::Allocated) return;
    if (now >= refreshAt_) {
        // Also keeps later ticks and probe() from sending a second Refresh while this one is open.
        refreshAt_ = Clock::time_point::max();  // until the answer sets the next one
        send(Kind::Refresh, 0, now);
    }
    for (auto& [channel, peer] : peers_) {
        if (now < peer.refreshAt) continue;
        // A failed peer retries on its own backoff; a good one every four minutes. The
        // answer of either request may come first.
        peer.refreshAt = now + timing_.permissionRefresh;
        send(Kind::Permission, channel, now);
        send(Kind::Bind, channel, now);
    }
}

// Returns the maximum time point when nothing is due. Peer times count only in Allocated:
// beginAllocate sets them to its own `now`, and while still allocating they would ask for a wakeup
// that has already passed, over and over.
Clock::time_point Allocation::nextWakeup() const {
    Clock::time_point next = Clock::time_point::max();
    if (state_ == State::Waiting) next = retryAt_;
    if (state_ == State::Allocated) {
        next = std::min(next, refreshAt_);
        for (const auto& [channel, peer] : peers_) next = std::min(next, peer.refreshAt);
    }
    for (const auto& [id, p] : pending_) next = std::min({next, p.nextSend, p.giveUp});
    return next;
}

std::vector<std::vector<uint8_t>> Allocation::takeOutgoing() { return std::exchange(outgoing_, {}); }

// Compares addresses without ports, so one confirmed peer covers every port at its address.
bool Allocation::permitted(const netip::Addr& addr) const {
    for (const auto& [channel, peer] : peers_)
        if (peer.permitted && peer.endpoint.addr == addr) return true;
    return false;
}

bool Allocation::channelBound(uint16_t channel) const {
    auto it = peers_.find(channel);
    return it != peers_.end() && it->second.bound;
}

// Finds a channel before the server has confirmed it; channelBound() tells whether it has.
std::optional<uint16_t> Allocation::channelOf(const netip::Endpoint& endpoint) const {
    for (const auto& [channel, peer] : peers_)
        if (peer.endpoint == endpoint) return channel;
    return std::nullopt;
}

// A retired channel yields nothing here, even while its number is still held back from other
// peers.
std::optional<netip::Endpoint> Allocation::peerOf(uint16_t channel) const {
    auto it = peers_.find(channel);
    if (it == peers_.end()) return std::nullopt;
    return it->second.endpoint;
}

}  // namespace wgnode::nat
