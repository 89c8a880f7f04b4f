// STUN messages and transactions: the Binding request's bytes, the reading of responses
// (RFC 5769's sample addresses among them), the retransmission schedule and answer matching
// against a scripted transport, and what several servers' answers mean together.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "internal/stun/discover.h"
#include "internal/stun/message.h"

namespace wgnode::stun {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// RFC 5769's transaction ID.
const TransactionID kID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Pairs up hex digits: `high` holds the first digit of a byte until the second arrives, and -1
// means none is pending. For "21 12" it yields 0x21, 0x12. A character other than 0-9 or a-f is
// skipped, capital letters included, so write literals in lower case. An unpaired last digit is
// dropped silently.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;  // blanks group the digits
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// A message of `type` with kID and `attrs` (their bytes as hex), the length filled in.
Bytes message(std::string_view type, std::string_view attrs, uint32_t cookie = MagicCookie) {
    // The body is built first because its size goes into the header. That length leaves out the 20
    // header bytes and is taken from the bytes really present, so a case can give an attribute a
    // false length while the message length stays true.
    Bytes body = hex(attrs);
    Bytes m = hex(type);
    m.push_back(uint8_t(body.size() >> 8));
    m.push_back(uint8_t(body.size()));
    // Most significant byte first: the shift runs 24, 16, 8, 0, so 0x2112a442 goes out as 21 12 a4
    // 42.
    for (int s = 24; s >= 0; s -= 8) m.push_back(uint8_t(cookie >> s));
    m.insert(m.end(), kID.begin(), kID.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Flattens the three possible results into one string, so a table row needs a single expected
// value. The parse error has to be tested first, since `r` holds no response then. A foreign
// transaction ID shows up as a prefix and so fails the comparison.
std::string outcome(const Bytes& m) {
    auto r = parseResponse(m);
    if (!r) return "ERROR " + r.error().text;
    if (!r->success) return "FAILURE " + std::to_string(r->errorCode) + " " + r->errorReason;
    return (r->id == kID ? "" : "OTHER ID ") + r->mapped.toString();
}

// The port is XORed with the cookie's upper half, a147 ^ 2112 = 8055 = 32853, and the address with
// the whole cookie, e112a643 ^ 2112a442 = c0000201.
const char* kXor4 = "0020 0008 0001 a147 e112a643";  // 192.0.2.1:32853 (RFC 5769 2.2)
// The first four address bytes are XORed with the cookie (0113a9fa ^ 2112a442 = 20010db8), the
// other twelve with the transaction ID. The expected address therefore holds only for messages
// that carry kID.
const char* kXor6 = "0020 0014 0002 a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9";  // RFC 5769 2.3
const char* kMapped4 = "0001 0008 0001 1f90 c6336407";  // 198.51.100.7:8080
// The length 5 leaves out the three padding bytes, so a reader that advances by 5 rather than 8
// would take padding for the next attribute.
const char* kSoftware = "8022 0005 7374756e 00000000";  // "stun" + 1 byte, padded

TEST(StunMessage, BindingRequest) {
    auto request = bindingRequest(kID);
    EXPECT_EQ(Bytes(request.begin(), request.end()), hex("0001 0000 2112a442 b7e7a701 bc34d686 fa87dfae"));
    // Answers are matched by ID, so two draws must not give the same one.
    EXPECT_NE(newTransactionID(), newTransactionID());
}

TEST(StunMessage, Responses) {
    struct Case {
        const char* name;
        Bytes message;
        std::string want;
    };
    // std::string copies, because two `const char*` cannot be joined with +.
    const std::string xor4 = kXor4, mapped4 = kMapped4;
    // The expected texts are compared whole, so rewording a parser message breaks its row. In the
    // error response, 0414 holds the hundreds and the remainder apart: 4 * 100 + 0x14 = 420. Its
    // length 0x0b is 4 bytes of code plus the 7 letters of "Unknown", with one byte of padding
    // after them.
    const std::vector<Case> cases = {
        {"xor ipv4", message("0101", kXor4), "192.0.2.1:32853"},
        {"xor ipv6", message("0101", kXor6), "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
        {"mapped only (classic servers)", message("0101", kMapped4), "198.51.100.7:8080"},
        {"xor wins wherever it stands", message("0101", mapped4 + xor4), "192.0.2.1:32853"},
        {"the first of a repeated attribute counts", message("0101", xor4 + "0020 0008 0001 0000 00000000"), "192.0.2.1:32853"},
        {"optional attributes skipped with their padding", message("0101", std::string(kSoftware) + kXor4), "192.0.2.1:32853"},
        {"classic SOURCE-ADDRESS tolerated", message("0101", std::string("0004 0008 0001 0d96 c0000202") + kMapped4),
         "198.51.100.7:8080"},
        {"error response", message("0111", "0009 000b 00000414 556e6b6e 6f776e00"), "FAILURE 420 Unknown"},
        {"unknown required attribute", message("0101", std::string("0003 0004 00000000") + kXor4),
         "ERROR unknown comprehension-required attribute 0x0003"},
        {"success without address", message("0101", kSoftware), "ERROR Binding success without a mapped address"},
        {"error without code", message("0111", ""), "ERROR Binding error without ERROR-CODE"},
        {"a request is no response", message("0001", kXor4), "ERROR not a Binding response: type 0x0001"},
        {"indication", message("0011", kXor4), "ERROR not a Binding response: type 0x0011"},
        {"wrong cookie (RFC 3489 server)", message("0101", kXor4, 0x01020304), "ERROR not a STUN message"},
        {"leading bits set", message("c101", kXor4), "ERROR not a STUN message"},
        {"unknown family", message("0101", "0020 0008 0003 a147 e112a643"), "ERROR XOR-MAPPED-ADDRESS: unknown address family 0x03"},
        {"ipv4 with ipv6 length", message("0101", "0020 0014 0001 a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"),
         "ERROR XOR-MAPPED-ADDRESS: address attribute has the wrong length"},
        {"port 0", message("0101", "0001 0008 0001 0000 c6336407"), "ERROR MAPPED-ADDRESS: mapped port is 0"},
        {"attribute overruns", message("0101", "0020 000c 0001 a147 e112a643"),
         "ERROR attribute 0x0020 overruns the message"},
        {"short header", hex("0101 0000 2112a442 b7e7a701"), "ERROR message shorter than a STUN header"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.message), c.want) << c.name;

    // Framing that the length field gets wrong.
    Bytes m = message("0101", kXor4);
    // One byte too many: the header still says 12, but 13 bytes follow it.
    Bytes longer = m;
    longer.push_back(0);
    EXPECT_EQ(outcome(longer), "ERROR message length does not match the datagram");
    Bytes odd = m;
    // The length becomes 11 and the datagram loses a byte as well, 20 + 11 = 31. The two agree, so
    // the multiple-of-4 rule is the one that has to refuse it.
    odd[3] = 0x0b;
    odd.resize(odd.size() - 1);
    EXPECT_EQ(outcome(odd), "ERROR message length is not a multiple of 4");
    // The last attribute claims 8 bytes and has 4. The good address in front of it does not rescue
    // the message.
    EXPECT_EQ(outcome(message("0101", std::string(kXor4) + "8022 0008 01020304")),
              "ERROR attribute 0x8022 overruns the message");
}

// --- transactions ---------------------------------------------------------------------------

netip::Endpoint ep(std::string_view addr, uint16_t port) { return {*netip::parseAddr(addr), port}; }

// Answers each server the way its script says: `answerOn` is the request (1-based) that gets
// an answer; 0 never. Extra datagrams (a wrong ID, a wrong source) go out before the real one.
class ScriptedTransport : public Transport {
public:
    struct Server {
        netip::Endpoint addr;
        // The address reported back in the answer. It can stay empty for a server whose `answerOn`
        // is 0.
        netip::Endpoint mapped;
        int answerOn = 1;
        bool strayFirst = false;
    };
    std::vector<Server> servers;
    std::vector<std::pair<size_t, Clock::time_point>> sends;  // server index, when

    // Plays the server's side at once: it records the request, counts it, and queues the datagrams
    // that `receive` later hands out. Nothing else fills the queue.
    Result<void> send(const netip::Endpoint& to, std::span<const uint8_t> payload) override {
        for (size_t i = 0; i < servers.size(); ++i) {
            if (!(servers[i].addr == to)) continue;
            sends.emplace_back(i, Clock::now());
            int n = 0;
            // The current request is already in `sends`, so n is 1 for the first. The test for
            // equality below makes a server answer one request and stay silent on later ones.
            for (auto& s : sends) n += s.first == i;
            if (n != servers[i].answerOn) return {};
            TransactionID id;
            // The ID follows type, length and cookie, which take 8 bytes. The payload must hold at
            // least 20.
            std::copy(payload.begin() + 8, payload.begin() + 20, id.begin());
            if (servers[i].strayFirst) {
                TransactionID other = id;
                other[0] ^= 1;
                // Both strays report an address that no server is scripted with, so accepting
                // either would show in the outcome. This one has the right source and one flipped
                // ID bit; the next has the right ID and port but another source address.
                queue.push_back({to, answer(other, ep("203.0.113.66", 1))});
                queue.push_back({ep("192.0.2.250", to.port), answer(id, ep("203.0.113.66", 2))});
            }
            queue.push_back({to, answer(id, servers[i].mapped)});
            return {};
        }
        return fail("unknown server");
    }

    // A queued datagram is returned without looking at the deadline. With an empty queue it sleeps
    // the whole wait and returns an empty optional, which stands for a timeout and not for an
    // error.
    Result<std::optional<Datagram>> receive(Clock::time_point deadline) override {
        if (!queue.empty()) {
            Datagram d = queue.front();
            queue.pop_front();
            return std::optional<Datagram>(d);
        }
        std::this_thread::sleep_until(deadline);
        return std::optional<Datagram>();
    }

private:
    // Builds a success response with one plain MAPPED-ADDRESS. The header length 0x0c is 4 bytes
    // of attribute header plus 8 of value. Only four address bytes are copied under the IPv4
    // family, so `mapped` must be IPv4.
    static Bytes answer(const TransactionID& id, const netip::Endpoint& mapped) {
        Bytes m = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
        m.insert(m.end(), id.begin(), id.end());
        Bytes attr = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, uint8_t(mapped.port >> 8), uint8_t(mapped.port)};
        attr.insert(attr.end(), mapped.addr.bytes.begin(), mapped.addr.bytes.begin() + 4);
        m.insert(m.end(), attr.begin(), attr.end());
        return m;
    }
    std::deque<Datagram> queue;
};

TEST(StunQuery, MatchesIDAndSourceAndRetransmitsWithBackoff) {
    ScriptedTransport t;
    t.servers = {
        {ep("192.0.2.1", 3478), ep("198.51.100.9", 40000), 1, true},
        {ep("192.0.2.2", 3478), ep("198.51.100.9", 40000), 3, false},
        {ep("192.0.2.3", 3478), {}, 0, false},
    };
    // The budget is meant to cut this schedule short: seven requests would put the last at 63 * 20
    // = 1260 ms.
    const Schedule schedule{.rto = std::chrono::milliseconds(20), .requests = 7, .lastWait = 16,
                            .budget = std::chrono::milliseconds(400)};
    const auto start = Clock::now();
    auto outcomes = query(t, {t.servers[0].addr, t.servers[1].addr, t.servers[2].addr}, schedule);
    const auto took = Clock::now() - start;

    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(outcomes.size(), 3u);
    // The stray answers (another ID, another source) came first and were passed over.
    ASSERT_TRUE(outcomes[0].mapped);
    EXPECT_EQ(outcomes[0].mapped->toString(), "198.51.100.9:40000");
    ASSERT_TRUE(outcomes[1].mapped);
    EXPECT_FALSE(outcomes[2].mapped);
    EXPECT_EQ(outcomes[2].error, "no answer");

    // The silent server's requests: due at 0, RTO, 3 RTO, 7 RTO, ... from the start (never
    // earlier; a late wake-up may shorten the next gap, not move the schedule), never past the budget.
    std::vector<Clock::time_point> silent;
    for (auto& [i, when] : t.sends) if (i == 2) silent.push_back(when);
    int sends0 = 0, sends1 = 0;
    for (auto& [i, when] : t.sends) {
        if (i == 0) ++sends0;
        if (i == 1) ++sends1;
    }
    EXPECT_EQ(sends0, 1);  // answered at once: no retransmission
    EXPECT_EQ(sends1, 3);
    // Fewer than two sends would leave the loop below with nothing to check.
    ASSERT_GE(silent.size(), 2u);
    EXPECT_LE(silent.size(), 5u);  // 0, 20, 60, 140, 300 ms fit into 400 ms; 620 does not
    for (size_t k = 1; k < silent.size(); ++k)
        EXPECT_GE(silent[k] - start, schedule.rto * ((1 << k) - 1) - std::chrono::milliseconds(1)) << k;
    // The silent server keeps the query running until the budget is spent, though the other two
    // are settled earlier.
    EXPECT_GE(took, schedule.budget - std::chrono::milliseconds(1));
    // Wide slack, so that a loaded machine does not fail the test.
    EXPECT_LT(took, schedule.budget + std::chrono::seconds(5));
}

TEST(StunQuery, FullScheduleEndsAfterTheLastWait) {
    ScriptedTransport t;
    t.servers = {{ep("192.0.2.3", 3478), {}, 0, false}};
    // Here the budget is far out of reach, so the schedule itself must end the query: the last
    // request at 6 ms plus 4 * 2 ms gives 14 ms.
    const Schedule schedule{.rto = std::chrono::milliseconds(2), .requests = 3, .lastWait = 4,
                            .budget = std::chrono::seconds(30)};
    const auto start = Clock::now();
    auto outcomes = query(t, {t.servers[0].addr}, schedule);
    EXPECT_EQ(t.sends.size(), 3u);
    EXPECT_EQ(outcomes[0].error, "no answer");
    // 0, 2, 6 ms, then 4 RTO: far below the budget.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(14));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(StunVerdict, WhatTheAnswersMeanTogether) {
    // Names and outcomes are paired by position, which is how a detail text can say which server
    // saw what.
    const std::vector<std::string> names = {"s1:3478", "s2:3478", "s3:3478"};
    auto mapped = [](std::string_view a, uint16_t p) { return Outcome{ep(a, p), ""}; };
    const Outcome none{std::nullopt, "no answer"};
    struct Case {
        const char* name;
        std::vector<Outcome> outcomes;
        std::string want;
    };
    auto show = [](const Verdict& v) {
        switch (v.kind) {
            case Verdict::Kind::Found: return "found " + v.endpoint.toString();
            case Verdict::Kind::PerDestination: return "per-destination " + v.detail;
            case Verdict::Kind::NoAnswer: return "none " + v.detail;
        }
        // Reached only if `kind` holds none of the three values; the "?" then matches no expected
        // text.
        return std::string("?");
    };
    // When the answers do not conflict, the expected endpoint is the first one given, as in the
    // row with both families, where the IPv6 answer stands first. Servers without an answer are
    // left out of a per-destination detail, but each is listed with its error when nobody
    // answered.
    const std::vector<Case> cases = {
        {"all agree", {mapped("198.51.100.9", 51821), mapped("198.51.100.9", 51821), mapped("198.51.100.9", 51821)},
         "found 198.51.100.9:51821"},
        {"one answers", {none, mapped("198.51.100.9", 51821), none}, "found 198.51.100.9:51821"},
        {"ports differ", {mapped("198.51.100.9", 51821), none, mapped("198.51.100.9", 40312)},
         "per-destination s1:3478 sees 198.51.100.9:51821, s3:3478 sees 198.51.100.9:40312"},
        {"addresses differ", {mapped("198.51.100.9", 51821), mapped("198.51.100.10", 51821), none},
         "per-destination s1:3478 sees 198.51.100.9:51821, s2:3478 sees 198.51.100.10:51821"},
        {"the families are no disagreement", {mapped("2001:db8::9", 51821), mapped("198.51.100.9", 51821), none},
         "found [2001:db8::9]:51821"},
        {"an IPv4-mapped IPv6 answer is IPv4", {mapped("::ffff:198.51.100.9", 51821), mapped("198.51.100.9", 51821), none},
         "found 198.51.100.9:51821"},
        {"nobody", {none, {std::nullopt, "error 400 Bad Request"}, {std::nullopt, "lookup s3: no such host"}},
         "none s1:3478: no answer; s2:3478: error 400 Bad Request; s3:3478: lookup s3: no such host"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(judge(names, c.outcomes)), c.want) << c.name;
}

}  // namespace
}  // namespace wgnode::stun
