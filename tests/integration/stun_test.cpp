// STUN discovery on real sockets in a private network namespace: a small Binding responder on
// loopback, a socket that holds the asked-about port the way WireGuard does, and the rtnetlink
// watch against real address and route changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "internal/client/agent.h"
#include "internal/stun/discover.h"
#include "internal/stun/hostwatch.h"
#include "tests/support/client_fakes.h"
#include "tests/support/fake_conn.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace wgnode::testing {
namespace {

const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

using Clock = std::chrono::steady_clock;

constexpr uint16_t kServerPort = 3478;
constexpr uint16_t kAskedPort = 51820;

// Answers every Binding request with the sender's address as XOR-MAPPED-ADDRESS, and counts
// the requests and the source ports they came from.
class Responder {
public:
    explicit Responder(int family) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_port = htons(kServerPort);
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_port = htons(kServerPort);
            sa->sin6_addr = in6addr_loopback;
            len = sizeof *sa;
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::atomic<int> requests{0};
    // When set, the IPv4 address every answer names instead of the sender's: a NAT's.
    std::atomic<uint32_t> pretend{0};
    std::atomic<int> lastSourcePort{0};

private:
    void serve() {
        while (!stop_) {
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20 || buf[0] != 0 || buf[1] != 1) continue;
            ++requests;
            std::vector<uint8_t> answer = {0x01, 0x01, 0, 0};
            answer.insert(answer.end(), buf + 4, buf + 20);  // cookie and transaction ID
            uint16_t port;
            std::vector<uint8_t> addr;
            if (from.ss_family == AF_INET) {
                auto* sa = reinterpret_cast<sockaddr_in*>(&from);
                port = ntohs(sa->sin_port);
                in_addr shown = sa->sin_addr;
                if (uint32_t p = pretend) shown.s_addr = htonl(p);
                auto* b = reinterpret_cast<uint8_t*>(&shown);
                addr.assign(b, b + 4);
            } else {
                auto* sa = reinterpret_cast<sockaddr_in6*>(&from);
                port = ntohs(sa->sin6_port);
                auto* b = reinterpret_cast<uint8_t*>(&sa->sin6_addr);
                addr.assign(b, b + 16);
            }
            lastSourcePort = port;
            std::vector<uint8_t> attr = {0x00, 0x20, 0x00, uint8_t(4 + addr.size()), 0x00,
                                         uint8_t(addr.size() == 4 ? 1 : 2), uint8_t((port >> 8) ^ 0x21),
                                         uint8_t((port & 0xff) ^ 0x12)};
            for (size_t i = 0; i < addr.size(); ++i) attr.push_back(uint8_t(addr[i] ^ buf[4 + i]));
            answer.insert(answer.end(), attr.begin(), attr.end());
            answer[3] = uint8_t(attr.size());
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A UDP socket on the asked-about port: WireGuard in the tests that need the raw way.
int holdPort(int family) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(kAskedPort);
        len = sizeof *sa;
    } else {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(kAskedPort);
        len = sizeof *sa;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    return fd;
}

std::string ask(stun::Transport& transport, std::string_view server) {
    auto endpoint = netip::resolveUdpEndpoint(server);
    if (!endpoint) return "ERROR " + endpoint.error().text;
    auto outcomes = stun::query(transport, {*endpoint}, stun::Schedule{.budget = std::chrono::milliseconds(2000)});
    return outcomes[0].mapped ? outcomes[0].mapped->toString() : "ERROR " + outcomes[0].error;
}

TEST(StunSockets, FreePortBoundAndHeldPortRaw) {
    for (int family : {AF_INET, AF_INET6}) {
        const bool v4 = family == AF_INET;
        const std::string server = v4 ? "127.0.0.1:3478" : "[::1]:3478";
        const std::string want = v4 ? "127.0.0.1:51820" : "[::1]:51820";
        SCOPED_TRACE(server);
        Responder responder(family);
        ASSERT_TRUE(responder.bound());

        {
            auto bound = stun::openBoundTransport(kAskedPort, v4, !v4);
            ASSERT_TRUE(bound) << bound.error().text;
            EXPECT_EQ(ask(**bound, server), want);
        }

        int holder = holdPort(family);
        auto refused = stun::openBoundTransport(kAskedPort, v4, !v4);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, EADDRINUSE);

        auto raw = stun::openRawTransport(kAskedPort, v4, !v4);
        ASSERT_TRUE(raw) << raw.error().text;
        const int before = responder.requests;
        EXPECT_EQ(ask(**raw, server), want);
        EXPECT_GT(responder.requests, before);
        EXPECT_EQ(responder.lastSourcePort, kAskedPort);
        // The holder saw the answer as well (WireGuard drops it): the raw way takes nothing from it.
        uint8_t buf[256];
        EXPECT_GT(::recv(holder, buf, sizeof buf, MSG_DONTWAIT), 0);
        ::close(holder);
    }
}

TEST(StunSockets, NoServerNoAnswerWithinTheBudget) {
    auto bound = stun::openBoundTransport(kAskedPort, true, false);
    ASSERT_TRUE(bound);
    const auto start = Clock::now();
    // Nothing listens there: the ICMP errors end no transaction early, the budget does.
    EXPECT_EQ(ask(**bound, "127.0.0.1:3999"), "ERROR no answer");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1999));
}

TEST(HostWatch, AddressesAndDefaultRoutesButNotTheTunnel) {
    for (std::string name : {"up", "tun"}) {
        ASSERT_EQ(runQuiet({"ip", "link", "add", name + "0", "type", "veth", "peer", "name", name + "1"}), 0);
        ASSERT_EQ(runQuiet({"ip", "link", "set", name + "0", "up"}), 0);
        ASSERT_EQ(runQuiet({"ip", "link", "set", name + "1", "up"}), 0);
    }
    // Let the links' own announcements (IPv6 link-local addresses) pass before watching.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto opened = stun::HostWatch::open();
    ASSERT_TRUE(opened) << opened.error().text;
    auto& watch = **opened;
    struct Case {
        std::vector<std::string> command;
        bool seen;
    };
    const std::vector<Case> cases = {
        {{"ip", "addr", "add", "10.100.0.5/24", "dev", "tun0"}, false},
        {{"ip", "route", "add", "192.168.77.0/24", "dev", "up0"}, false},
        {{"ip", "addr", "add", "169.254.7.7/16", "dev", "up0", "scope", "link"}, false},
        {{"ip", "addr", "add", "192.0.2.10/24", "dev", "up0"}, true},
        {{"ip", "route", "add", "default", "via", "192.0.2.1"}, true},
        {{"ip", "route", "del", "default"}, true},
        {{"ip", "addr", "del", "192.0.2.10/24", "dev", "up0"}, true},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& a : c.command) text += a + " ";
        EXPECT_EQ(runQuiet(c.command), 0) << text;
        auto first = watch.wait(Clock::now() + std::chrono::milliseconds(c.seen ? 2000 : 500), "tun0");
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(*first, c.seen) << text;
        // Drain what the same change still announces (an address brings its routes), so the next
        // case starts clean.
        while (true) {
            auto more = watch.wait(Clock::now() + std::chrono::milliseconds(200), "tun0");
            if (!more || !*more) break;
        }
    }
}

TEST(StunRefresh, ChangedEndpointGoesOutInAnUpdateAtOnce) {
    Responder responder(AF_INET);
    ASSERT_TRUE(responder.bound());
    auto events = std::make_shared<HostEvents>();
    auto fake = std::make_unique<FakeWireGuard>(events);
    fake->addDevice("wg0");
    client::Options options;
    options.runner = std::make_shared<RecordingRunner>(events);
    auto keys = client::generateKeyPair();
    ASSERT_TRUE(keys);
    auto agent = std::make_shared<client::Agent>("127.0.0.1:1", "node-1", "wg0", keys->privateKey, keys->publicKey,
                                                 std::move(fake), options);
    agent->settings.listenPort = kAskedPort;
    agent->settings.stunServers = {"127.0.0.1:3478"};
    agent->settings.stunIntervalSeconds = 3600;  // only the host's change may trigger the refresh
    LogCapture logs;

    // Before the dial: the port is free and asked through a bound socket.
    EXPECT_TRUE(agent->discoverEndpoint(false));
    EXPECT_EQ(agent->advertisedEndpoint(), "127.0.0.1:51820");
    auto conn = std::make_shared<FakeConn>();
    agent->setConn(conn);
    agent->handleMessage(R"({"type":"register","payload":{"node_id":"node-1","ip":"10.0.0.5","peers":[]}})");

    // WireGuard holds the port now; the NAT in front of us takes another address, and the host
    // sees an address change of its own.
    int holder = holdPort(AF_INET);
    std::thread refresh([agent] { agent->refreshEndpoint(); });
    responder.pretend = 0xC000024D;  // 192.0.2.77
    ASSERT_EQ(runQuiet({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}), 0);
    const std::string update = R"({"type":"update","payload":{"node_id":"node-1","endpoint":"192.0.2.77:51820"}})";
    bool sent = false;
    Clock::time_point changed;
    // One address more every 3 s, in case the first came before the thread subscribed.
    for (int host = 5; !sent && host < 9; ++host) {
        ASSERT_EQ(runQuiet({"ip", "addr", "add", "198.51.100." + std::to_string(host) + "/24", "dev", "wan0"}), 0);
        changed = Clock::now();
        while (!sent && Clock::now() - changed < std::chrono::seconds(3)) {
            for (const auto& w : conn->writes()) sent = sent || w.payload == update;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // At once (within the settling and one exchange), not at the status worker's next tick,
    // which this test never runs.
    EXPECT_TRUE(sent) << "no update with the new endpoint";
    EXPECT_EQ(agent->advertisedEndpoint(), "192.0.2.77:51820");
    auto lines = logs.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Discovered endpoint 192.0.2.77:51820 via STUN"), lines.end());

    agent->stop();
    refresh.join();
    ::close(holder);
    runQuiet({"ip", "link", "del", "wan0"});
}

}  // namespace
}  // namespace wgnode::testing
