// The allocation's state machine against a scripted server: the long-term credential's
// exchange, stale nonces, refresh and permission timers, the faults each with its own text and
// a backoff (never a tight loop), retransmission, and answers that must not count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/nat/allocation.h"

namespace wgnode::nat {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery";
const netip::Endpoint kRelayed{netip::Addr::v4(203, 0, 113, 5), 49152};
const netip::Endpoint kMapped{netip::Addr::v4(192, 0, 2, 44), 40000};
const netip::Endpoint kPeerA{netip::Addr::v4(198, 51, 100, 7), 51820};
const netip::Endpoint kPeerB{netip::Addr::v4(198, 51, 100, 8), 51821};

// What a TURN server answers, signed the way a server signs.
struct Server {
    std::string realm = "relay.test";
    std::string nonce = "nonce-1";
    std::array<uint8_t, 16> key = longTermKey("alice", "relay.test", kPassword);

    Bytes challenge(const Message& request, int code = 401) const {
        return MessageBuilder(request.method, MessageClass::Error, request.id)
            .addErrorCode(code, code == 401 ? "Unauthorized" : "Stale Nonce")
            .addString(attr::Realm, realm)
            .addString(attr::Nonce, nonce)
            .finish();
    }
    Bytes error(const Message& request, int code, std::string_view reason) const {
        return MessageBuilder(request.method, MessageClass::Error, request.id).addErrorCode(code, reason).finish(key);
    }
    Bytes allocated(const Message& request, uint32_t lifetime = 600) const {
        return MessageBuilder(Method::Allocate, MessageClass::Success, request.id)
            .addXorAddress(attr::XorRelayedAddress, kRelayed)
            .addXorAddress(attr::XorMappedAddress, kMapped)
            .addU32(attr::Lifetime, lifetime)
            .finish(key);
    }
    Bytes success(const Message& request, std::optional<uint32_t> lifetime = std::nullopt) const {
        MessageBuilder b(request.method, MessageClass::Success, request.id);
        if (lifetime) b.addU32(attr::Lifetime, *lifetime);
        return b.finish(key);
    }
};

Message read(const Bytes& bytes) {
    auto m = parseMessage(bytes);
    EXPECT_TRUE(m) << m.error().text;
    return m ? *m : Message{};
}

struct Fixture {
    Server server;
    Clock::time_point now = Clock::now();
    Allocation allocation{"turn:relay.test:3478", Credentials{"alice", std::string(kPassword)}};
    std::vector<std::pair<Fault, std::chrono::milliseconds>> faults;
    std::vector<std::string> refusedPeers;
    std::vector<Bytes> sent;  // everything that ever went out

    Fixture() {
        allocation.onFault = [this](const Fault& f, std::chrono::milliseconds in) { faults.emplace_back(f, in); };
        allocation.onPeerRefused = [this](const netip::Endpoint& p, const std::string& why) {
            refusedPeers.push_back(p.toString() + " " + why);
        };
    }
    std::vector<Bytes> out() {
        auto o = allocation.takeOutgoing();
        sent.insert(sent.end(), o.begin(), o.end());
        return o;
    }
    Bytes only() {
        auto o = out();
        EXPECT_EQ(o.size(), 1u);
        return o.empty() ? Bytes{} : o[0];
    }
    Allocation::Verdict answer(const Bytes& bytes) {
        auto m = parseMessage(bytes);
        EXPECT_TRUE(m);
        return allocation.onMessage(bytes, *m, now);
    }
    void advance(Clock::duration d) {
        now += d;
        allocation.tick(now);
    }
    // Start, 401, signed Allocate, success.
    void allocate() {
        allocation.start(now);
        const Message bare = read(only());
        ASSERT_EQ(answer(server.challenge(bare)), Allocation::Verdict::Handled);
        const Message signedRequest = read(only());
        ASSERT_EQ(answer(server.allocated(signedRequest)), Allocation::Verdict::Handled);
        ASSERT_EQ(allocation.state(), Allocation::State::Allocated);
    }
};

bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(TurnAllocation, LongTermCredentialPermissionsChannelsRefreshAndRelease) {
    Fixture f;
    f.allocation.start(f.now);
    const Bytes bareBytes = f.only();
    const Message bare = read(bareBytes);
    EXPECT_EQ(bare.method, Method::Allocate);
    EXPECT_EQ(bare.cls, MessageClass::Request);
    EXPECT_FALSE(bare.username);
    EXPECT_FALSE(bare.integrityAt);
    EXPECT_TRUE(contains(bareBytes, std::string_view("\x00\x19\x00\x04\x11", 5))) << "REQUESTED-TRANSPORT UDP";

    ASSERT_EQ(f.answer(f.server.challenge(bare)), Allocation::Verdict::Handled);
    const Bytes signedBytes = f.only();
    const Message signedRequest = read(signedBytes);
    EXPECT_NE(signedRequest.id, bare.id);
    EXPECT_EQ(signedRequest.username, "alice");
    EXPECT_EQ(signedRequest.realm, "relay.test");
    EXPECT_EQ(signedRequest.nonce, "nonce-1");
    EXPECT_TRUE(checkIntegrity(signedBytes, signedRequest, f.server.key));
    EXPECT_TRUE(signedRequest.fingerprinted);

    ASSERT_EQ(f.answer(f.server.allocated(signedRequest)), Allocation::Verdict::Handled);
    EXPECT_EQ(f.allocation.state(), Allocation::State::Allocated);
    EXPECT_EQ(f.allocation.relayed(), kRelayed);
    EXPECT_EQ(f.allocation.mapped(), kMapped);

    // Two peers: a permission and a channel each, on distinct channel numbers.
    const auto channels = f.allocation.setPeers({kPeerA, kPeerB}, f.now);
    ASSERT_EQ(channels, (std::vector<uint16_t>{0x4000, 0x4001}));
    EXPECT_FALSE(f.allocation.permitted(kPeerA.addr));
    f.allocation.tick(f.now);
    auto requests = f.out();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& bytes : requests) {
        const Message m = read(bytes);
        EXPECT_TRUE(m.method == Method::CreatePermission || m.method == Method::ChannelBind);
        EXPECT_TRUE(checkIntegrity(bytes, m, f.server.key));
        ASSERT_TRUE(m.xorPeer);
        if (m.method == Method::ChannelBind) {
            EXPECT_EQ(m.channel, *m.xorPeer == kPeerA ? 0x4000 : 0x4001);
        }
        EXPECT_EQ(f.answer(f.server.success(m)), Allocation::Verdict::Handled);
    }
    EXPECT_TRUE(f.allocation.permitted(kPeerA.addr));
    EXPECT_TRUE(f.allocation.channelBound(0x4000));
    EXPECT_TRUE(f.allocation.channelBound(0x4001));
    EXPECT_EQ(f.allocation.peerOf(0x4001), kPeerB);
    // The same peers again keep their channels.
    EXPECT_EQ(f.allocation.setPeers({kPeerB, kPeerA}, f.now), (std::vector<uint16_t>{0x4001, 0x4000}));

    // Permissions last 5 minutes and channels 10: both are renewed at 4.
    f.advance(239s);
    EXPECT_TRUE(f.out().empty());
    f.advance(1s);
    requests = f.out();
    EXPECT_EQ(requests.size(), 4u);
    for (const auto& bytes : requests) f.answer(f.server.success(read(bytes)));

    f.advance(239s);  // 479 s
    EXPECT_TRUE(f.out().empty());
    f.advance(1s);
    requests = f.out();
    EXPECT_EQ(requests.size(), 4u);
    for (const auto& bytes : requests) f.answer(f.server.success(read(bytes)));

    // The allocation's 600 s: refreshed a minute before the end.
    f.advance(59s);  // 539 s
    EXPECT_TRUE(f.out().empty());
    f.advance(1s);
    requests = f.out();
    ASSERT_EQ(requests.size(), 1u);
    const Message refresh = read(requests[0]);
    EXPECT_EQ(refresh.method, Method::Refresh);
    EXPECT_FALSE(refresh.lifetime);
    // The server grants a shorter lifetime: the next refresh follows it, a minute before its end.
    EXPECT_EQ(f.answer(f.server.success(refresh, 300)), Allocation::Verdict::Handled);
    f.advance(180s);  // 720 s: the peers, not yet the allocation
    requests = f.out();
    EXPECT_EQ(requests.size(), 4u);
    for (const auto& bytes : requests) f.answer(f.server.success(read(bytes)));
    f.advance(59s);
    EXPECT_TRUE(f.out().empty());
    f.advance(1s);  // 780 s, 240 s into the 300
    requests = f.out();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(read(requests[0]).method, Method::Refresh);
    f.answer(f.server.success(read(requests[0]), 600));

    // A peer taken away is no longer renewed.
    EXPECT_EQ(f.allocation.setPeers({kPeerB}, f.now), (std::vector<uint16_t>{0x4001}));
    EXPECT_FALSE(f.allocation.channelBound(0x4000));

    f.allocation.release(f.now);
    const Bytes releaseBytes = f.only();
    const Message release = read(releaseBytes);
    EXPECT_EQ(release.method, Method::Refresh);
    EXPECT_EQ(release.lifetime, 0u);
    EXPECT_TRUE(checkIntegrity(releaseBytes, release, f.server.key));
    EXPECT_EQ(f.allocation.state(), Allocation::State::Released);
    EXPECT_FALSE(f.allocation.relayed());
    // Never retransmitted; given up quietly.
    f.advance(10s);
    EXPECT_TRUE(f.out().empty());
    EXPECT_EQ(f.allocation.nextWakeup(), Clock::time_point::max());

    EXPECT_TRUE(f.faults.empty());
    for (const auto& bytes : f.sent) EXPECT_FALSE(contains(bytes, kPassword)) << "the password went out";
}

// The server keeps a channel binding ten minutes after its last refresh, and refuses another
// number for that address ("You cannot use the same peer with different channel number") or
// that number for another address meanwhile. A relayed address that comes back within them,
// as another node's (relay ports are reused), gets its old number; no new peer gets it; after
// the ten minutes, or on a new allocation, the number is free again.
TEST(TurnAllocation, AChannelOutlivesItsPeerAsTheServerKeepsIt) {
    Fixture f;
    f.allocate();
    const netip::Endpoint kPeerC{netip::Addr::v4(198, 51, 100, 9), 51822};
    ASSERT_EQ(f.allocation.setPeers({kPeerA, kPeerB}, f.now), (std::vector<uint16_t>{0x4000, 0x4001}));
    f.allocation.tick(f.now);
    for (const auto& bytes : f.out()) f.answer(f.server.success(read(bytes)));
    ASSERT_TRUE(f.allocation.channelBound(0x4001));

    // B goes; C comes and A stays: C takes neither number.
    EXPECT_EQ(f.allocation.setPeers({kPeerA, kPeerC}, f.now), (std::vector<uint16_t>{0x4000, 0x4002}));
    // B's address comes back five minutes on: its binding still stands on the server.
    f.advance(300s);
    EXPECT_EQ(f.allocation.setPeers({kPeerA, kPeerC, kPeerB}, f.now), (std::vector<uint16_t>{0x4000, 0x4002, 0x4001}));
    // Gone again, and back only after ten minutes: a number of its own.
    EXPECT_EQ(f.allocation.setPeers({kPeerA}, f.now), (std::vector<uint16_t>{0x4000}));
    f.advance(601s);
    EXPECT_NE(f.allocation.setPeers({kPeerA, kPeerB}, f.now)[1], 0x4001);
}

TEST(TurnAllocation, StaleNonceIsRenewedNotAFault) {
    Fixture f;
    f.allocation.start(f.now);
    const Message bare = read(f.only());
    f.answer(f.server.challenge(bare));
    const Message first = read(f.only());
    f.server.nonce = "nonce-2";
    ASSERT_EQ(f.answer(f.server.challenge(first, 438)), Allocation::Verdict::Handled);
    const Bytes againBytes = f.only();
    const Message again = read(againBytes);
    EXPECT_EQ(again.nonce, "nonce-2");
    EXPECT_NE(again.id, first.id);
    EXPECT_TRUE(checkIntegrity(againBytes, again, f.server.key));
    f.answer(f.server.allocated(again));
    EXPECT_EQ(f.allocation.state(), Allocation::State::Allocated);

    // On a refresh too; but a server that never takes its own nonce is a fault, not a loop.
    f.advance(540s);
    Message refresh = read(f.only());
    for (int round = 0; round < 3; ++round) {
        f.server.nonce = "nonce-r" + std::to_string(round);
        f.answer(f.server.challenge(refresh, 438));
        if (f.allocation.state() != Allocation::State::Allocated) break;
        refresh = read(f.only());
        EXPECT_EQ(refresh.nonce, f.server.nonce);
    }
    EXPECT_EQ(f.allocation.state(), Allocation::State::Waiting);
    ASSERT_EQ(f.faults.size(), 1u);
    EXPECT_EQ(f.faults[0].first.text, "relay server turn:relay.test:3478 keeps refusing the nonce (438 Stale Nonce)");
}

TEST(TurnAllocation, FaultsEachWithItsTextAndABackoff) {
    struct Case {
        const char* name;
        int code;
        FaultKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"wrong credential", 401, FaultKind::Unauthorized,
         "relay server turn:relay.test:3478 refused the credential of user \"alice\" (401): check the user and the password"},
        {"quota", 486, FaultKind::QuotaReached,
         "relay server turn:relay.test:3478 refused the allocation: the user's quota is reached (486)"},
        {"mismatch", 437, FaultKind::AllocationMismatch,
         "relay server turn:relay.test:3478 does not know this allocation (437 allocation mismatch)"},
        {"other", 508, FaultKind::Rejected,
         "relay server turn:relay.test:3478 refused the allocation (508 Insufficient Capacity)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.allocation.start(f.now);
        const uint64_t generation = f.allocation.generation();
        f.answer(f.server.challenge(read(f.only())));
        const Message request = read(f.only());
        Bytes reply = c.code == 401 ? MessageBuilder(Method::Allocate, MessageClass::Error, request.id)
                                          .addErrorCode(401, "Unauthorized")
                                          .addString(attr::Realm, "relay.test")
                                          .addString(attr::Nonce, "nonce-1")
                                          .finish()
                                    : f.server.error(request, c.code,
                                                     c.code == 486   ? "Allocation Quota Reached"
                                                     : c.code == 437 ? "Allocation Mismatch"
                                                                     : "Insufficient Capacity");
        ASSERT_EQ(f.answer(reply), Allocation::Verdict::Handled);
        ASSERT_EQ(f.faults.size(), 1u);
        EXPECT_EQ(f.faults[0].first.kind, c.kind);
        EXPECT_EQ(f.faults[0].first.code, c.code);
        EXPECT_EQ(f.faults[0].first.text, c.text);
        EXPECT_EQ(f.faults[0].second, 1s);
        EXPECT_EQ(f.allocation.lastFault().text, c.text);
        EXPECT_EQ(f.allocation.state(), Allocation::State::Waiting);
        EXPECT_EQ(f.faults[0].first.text.find(kPassword), std::string::npos);

        // Quiet until the backoff ends, then a fresh allocation from a new socket.
        EXPECT_EQ(f.allocation.nextWakeup(), f.now + 1s);
        f.advance(999ms);
        EXPECT_TRUE(f.out().empty());
        f.advance(1ms);
        const Message retry = read(f.only());
        EXPECT_EQ(retry.method, Method::Allocate);
        EXPECT_FALSE(retry.username);
        EXPECT_EQ(f.allocation.generation(), generation + 1);

        // The same fault again waits twice as long.
        f.answer(f.server.challenge(retry));
        const Message second = read(f.only());
        f.answer(c.code == 401 ? MessageBuilder(Method::Allocate, MessageClass::Error, second.id)
                                     .addErrorCode(401, "Unauthorized")
                                     .addString(attr::Realm, "relay.test")
                                     .addString(attr::Nonce, "nonce-1")
                                     .finish()
                               : f.server.error(second, c.code, "again"));
        ASSERT_EQ(f.faults.size(), 2u);
        EXPECT_EQ(f.faults[1].second, 2s);
    }
}

TEST(TurnAllocation, EachDistinctFaultIsNewUntilItChangesOrAnAllocationHolds) {
    Fixture f;
    const auto refused = [&](const Message& request) {
        return MessageBuilder(Method::Allocate, MessageClass::Error, request.id)
            .addErrorCode(401, "Unauthorized")
            .addString(attr::Realm, "relay.test")
            .addString(attr::Nonce, "nonce-1")
            .finish();
    };
    enum Answer { Wrong401, Quota486, Mismatch437, Silence, Allocated };
    // One attempt after the backoff (the first at once): the bare request is challenged, the
    // signed one gets `answer`. Gives whether the fault it ended with was a repeat.
    const auto attempt = [&](Answer answer) -> std::optional<bool> {
        if (f.allocation.state() == Allocation::State::Idle) f.allocation.start(f.now);
        else f.advance(f.allocation.nextWakeup() - f.now);
        const size_t before = f.faults.size();
        EXPECT_EQ(f.answer(f.server.challenge(read(f.only()))), Allocation::Verdict::Handled);
        const Message request = read(f.only());
        switch (answer) {
            case Wrong401: f.answer(refused(request)); break;
            case Quota486: f.answer(f.server.error(request, 486, "Allocation Quota Reached")); break;
            case Mismatch437: f.answer(f.server.error(request, 437, "Allocation Mismatch")); break;
            case Allocated: f.answer(f.server.allocated(request)); break;
            case Silence:
                while (f.faults.size() == before) {
                    f.advance(f.allocation.nextWakeup() - f.now);
                    f.out();
                }
                break;
        }
        if (answer == Allocated) {
            EXPECT_EQ(f.allocation.state(), Allocation::State::Allocated);
            // Ended by a mismatch on the next refresh, which the server no longer knows.
            f.allocation.probe(f.now);
            f.answer(f.server.error(read(f.only()), 437, "Allocation Mismatch"));
        }
        if (f.faults.size() != before + 1) {
            ADD_FAILURE() << "attempt ended with " << f.faults.size() - before << " faults";
            return std::nullopt;
        }
        EXPECT_EQ(f.allocation.lastFault().repeated, f.faults.back().first.repeated);
        return f.faults.back().first.repeated;
    };
    struct Step {
        Answer answer;
        bool repeated;
    };
    const Step steps[] = {
        {Wrong401, false}, {Wrong401, true}, {Wrong401, true},     // a wrong password, retried
        {Quota486, false}, {Quota486, true},                       // another fault: said
        {Wrong401, false},                                         // and back: said again
        {Silence, false}, {Silence, true},                         // unreachable
        {Mismatch437, false}, {Mismatch437, true},
        {Allocated, false},  // the mismatch that ends a held allocation is said, though the last was one too
        {Mismatch437, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempt(steps[i].answer), std::optional<bool>(steps[i].repeated));
    }
    // Every attempt was one: the backoff still grows on repeats, and resets after the allocation.
    EXPECT_EQ(f.faults.back().second, 2s);
    EXPECT_EQ(f.faults[2].second, 4s);
}

TEST(TurnAllocation, UnansweredRequestsAreRetransmittedThenAFault) {
    Fixture f;
    f.allocation.start(f.now);
    std::vector<double> sendTimes;
    const auto start = f.now;
    for (auto o = f.out(); !o.empty(); o.clear()) sendTimes.push_back(0);
    while (f.faults.empty() && f.now - start < 60s) {
        f.advance(10ms);
        for (size_t i = f.out().size(); i > 0; --i)
            sendTimes.push_back(std::chrono::duration<double>(f.now - start).count());
    }
    // 500 ms, doubling: 0, 0.5, 1.5, 3.5, 7.5, 15.5; lost 4 s after the last.
    ASSERT_EQ(sendTimes.size(), 6u);
    const std::vector<double> want = {0, 0.5, 1.5, 3.5, 7.5, 15.5};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(sendTimes[i], want[i], 0.011) << i;
    ASSERT_EQ(f.faults.size(), 1u);
    EXPECT_EQ(f.faults[0].first.kind, FaultKind::Unreachable);
    EXPECT_EQ(f.faults[0].first.text, "relay server turn:relay.test:3478 did not answer the allocation");
    EXPECT_NEAR(std::chrono::duration<double>(f.now - start).count(), 19.5, 0.011);
}

TEST(TurnAllocation, OverAStreamARequestGoesOnceAndTheBrokenConnectionIsAFault) {
    Timing timing;
    timing.stream = true;
    Allocation allocation("turn:relay.test:3478?transport=tcp", Credentials{"alice", std::string(kPassword)}, timing);
    std::vector<Fault> faults;
    allocation.onFault = [&](const Fault& f, std::chrono::milliseconds) { faults.push_back(f); };
    const auto start = Clock::now();
    allocation.start(start);
    EXPECT_EQ(allocation.takeOutgoing().size(), 1u);
    auto now = start;
    for (; faults.empty() && now - start < 60s; now += 10ms) {
        allocation.tick(now);
        EXPECT_TRUE(allocation.takeOutgoing().empty()) << "sent again over a stream";
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, FaultKind::Unreachable);
    // As long as the datagram schedule takes to give up.
    EXPECT_NEAR(std::chrono::duration<double>(now - start).count(), 19.5, 0.011);

    Allocation connected("turn:relay.test:3478?transport=tcp", Credentials{"alice", std::string(kPassword)}, timing);
    connected.onFault = [&](const Fault& f, std::chrono::milliseconds) { faults.push_back(f); };
    connected.start(start);
    connected.connectionLost("closed the connection", start);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[1].text, "relay server turn:relay.test:3478?transport=tcp closed the connection");
    EXPECT_EQ(connected.state(), Allocation::State::Waiting);
    // A connection lost while waiting is no second fault.
    connected.connectionLost("closed the connection", start);
    EXPECT_EQ(faults.size(), 2u);
}

TEST(TurnAllocation, StrayAndForgedAnswersDoNotCount) {
    Fixture f;
    f.allocation.start(f.now);
    const Message bare = read(f.only());
    f.answer(f.server.challenge(bare));
    const Message request = read(f.only());

    // Another transaction's answer; the answer to the finished bare request.
    TransactionID other = request.id;
    other[0] ^= 1;
    Message fake = request;
    fake.id = other;
    EXPECT_EQ(f.answer(f.server.allocated(fake)), Allocation::Verdict::UnknownTransaction);
    EXPECT_EQ(f.answer(f.server.allocated(bare)), Allocation::Verdict::UnknownTransaction);
    // Signed with another key, or not signed at all.
    Server impostor;
    impostor.key = longTermKey("alice", "relay.test", "guess");
    EXPECT_EQ(f.answer(impostor.allocated(request)), Allocation::Verdict::BadIntegrity);
    EXPECT_EQ(f.answer(MessageBuilder(Method::Allocate, MessageClass::Success, request.id)
                           .addXorAddress(attr::XorRelayedAddress, kRelayed)
                           .finish()),
              Allocation::Verdict::BadIntegrity);
    // An answer of the wrong method.
    EXPECT_EQ(f.answer(MessageBuilder(Method::Refresh, MessageClass::Success, request.id).finish(f.server.key)),
              Allocation::Verdict::Malformed);
    // An indication is not the allocation's.
    EXPECT_EQ(f.answer(MessageBuilder(Method::Data, MessageClass::Indication, request.id).finish()),
              Allocation::Verdict::Ignored);
    EXPECT_EQ(f.allocation.state(), Allocation::State::Allocating);

    // The real answer still counts.
    EXPECT_EQ(f.answer(f.server.allocated(request)), Allocation::Verdict::Handled);
    EXPECT_EQ(f.allocation.relayed(), kRelayed);
    EXPECT_TRUE(f.faults.empty());
}

TEST(TurnAllocation, RefusedPeerBacksOffAloneAndMismatchReallocates) {
    Fixture f;
    f.allocate();
    f.allocation.setPeers({kPeerA, kPeerB}, f.now);
    f.allocation.tick(f.now);
    for (const auto& bytes : f.out()) {
        const Message m = read(bytes);
        f.answer(*m.xorPeer == kPeerA ? f.server.error(m, 403, "Forbidden") : f.server.success(m));
    }
    // One report for the peer's pair of requests; the allocation and the other peer stay.
    EXPECT_EQ(f.refusedPeers, (std::vector<std::string>{"198.51.100.7:51820 403 Forbidden"}));
    EXPECT_EQ(f.allocation.state(), Allocation::State::Allocated);
    EXPECT_FALSE(f.allocation.channelBound(0x4000));
    EXPECT_TRUE(f.allocation.channelBound(0x4001));
    // A refusal may mean the server lost the allocation (a restarted coturn answers 400): it is
    // probed at once with a refresh, which here it holds.
    const Message probe = read(f.only());
    EXPECT_EQ(probe.method, Method::Refresh);
    f.answer(f.server.success(probe, 600));
    EXPECT_EQ(f.allocation.state(), Allocation::State::Allocated);
    f.advance(1s);
    auto again = f.out();
    ASSERT_EQ(again.size(), 2u);
    for (const auto& bytes : again) {
        EXPECT_EQ(read(bytes).xorPeer, kPeerA);
        f.answer(f.server.success(read(bytes)));
    }
    EXPECT_TRUE(f.allocation.channelBound(0x4000));

    // The server lost the allocation (restarted): the refresh's 437 starts over.
    std::optional<Message> refresh;
    for (int second = 0; second < 600 && !refresh; ++second) {
        f.advance(1s);
        for (const auto& bytes : f.out()) {
            const Message m = read(bytes);
            if (m.method == Method::Refresh) refresh = m;
            else f.answer(f.server.success(m));
        }
    }
    ASSERT_TRUE(refresh);
    f.answer(f.server.error(*refresh, 437, "Allocation Mismatch"));
    EXPECT_EQ(f.allocation.state(), Allocation::State::Waiting);
    EXPECT_FALSE(f.allocation.channelBound(0x4001));
    EXPECT_FALSE(f.allocation.permitted(kPeerB.addr));
    f.advance(1s);
    const Message bare = read(f.only());
    f.answer(f.server.challenge(bare));
    f.answer(f.server.allocated(read(f.only())));
    ASSERT_EQ(f.allocation.state(), Allocation::State::Allocated);
    // The peers are bound again on the new allocation.
    EXPECT_EQ(f.out().size(), 4u);
    EXPECT_EQ(f.allocation.failures(), 0u);
}

TEST(TurnBackoff, DoublesFromOneSecondToAMinute) {
    const std::vector<std::pair<unsigned, std::chrono::milliseconds>> cases = {
        {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 32s}, {7, 60s}, {8, 60s}, {1000, 60s},
    };
    for (const auto& [failures, want] : cases) EXPECT_EQ(backoffDelay(failures), want) << failures;
}

}  // namespace
}  // namespace wgnode::nat
