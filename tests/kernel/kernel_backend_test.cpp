// The kernel backend against the kernel's own WireGuard module, checked with `wg`.
//
// The host kernels we build on have no WireGuard, so this runs for real inside the test VM
// (kernel_vm_test.sh), which sets WGNODE_KERNEL_TEST_REQUIRED=1: there a missing family is a
// failure. Elsewhere an absent family skips the suite. Everything happens in a network namespace
// of this process's own, so the interfaces never meet the host's.
#include <sched.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/wgctrl/backend.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::wgctrl {
namespace {

bool required() {
    const char* v = std::getenv("WGNODE_KERNEL_TEST_REQUIRED");
    return v != nullptr && std::string_view(v) == "1";
}

struct Command {
    int status;
    std::string out;
};

// Runs a fixed test command line (our own names and keys only) and collects its output.
Command sh(const std::string& cmd) {
    Command r{-1, {}};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

std::string b64(const Key& k) {
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// A private key in the clamped form that `wg genkey` gives and the kernel stores.
Key randomKey() {
    Key k;
    randombytes_buf(k.data(), k.size());
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    return k;
}

Key publicOf(const Key& priv) {
    Key pub;
    crypto_scalarmult_curve25519_base(pub.data(), priv.data());
    return pub;
}

netip::Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    netip::Addr x;
    x.family = netip::Addr::Family::V4;
    x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
    return x;
}

netip::Addr v6(const char* text) {
    netip::Addr x;
    x.family = netip::Addr::Family::V6;
    inet_pton(AF_INET6, text, x.bytes.data());
    return x;
}

std::string addrText(const netip::Addr& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(a.is4() ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
    return buf;
}

// A device in the form of `wg show <if> dump`, peers sorted (wg orders them by handshake).
std::vector<std::string> dumpLines(const Device& d) {
    std::vector<std::string> peers;
    const Key zero{};
    for (const auto& p : d.peers) {
        std::string endpoint = "(none)";
        if (p.endpoint) {
            endpoint = p.endpoint->addr.is4() ? fmt::format("{}:{}", addrText(p.endpoint->addr), p.endpoint->port)
                                              : fmt::format("[{}]:{}", addrText(p.endpoint->addr), p.endpoint->port);
        }
        std::string ips;
        for (const auto& ip : p.allowedIps) ips += fmt::format("{}{}/{}", ips.empty() ? "" : ",", addrText(ip.addr), ip.bits);
        peers.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", b64(p.publicKey),
                                    p.presharedKey == zero ? "(none)" : b64(p.presharedKey), endpoint,
                                    ips.empty() ? "(none)" : ips, p.lastHandshakeSeconds, p.rxBytes, p.txBytes,
                                    p.persistentKeepaliveSeconds == 0 ? std::string("off")
                                                                      : std::to_string(p.persistentKeepaliveSeconds)));
    }
    std::sort(peers.begin(), peers.end());
    std::vector<std::string> lines{fmt::format(
        "{}\t{}\t{}\t{}", d.privateKey == zero ? "(none)" : b64(d.privateKey),
        d.publicKey == zero ? "(none)" : b64(d.publicKey), d.listenPort,
        d.firewallMark == 0 ? std::string("off") : fmt::format("0x{:x}", d.firewallMark))};
    lines.insert(lines.end(), peers.begin(), peers.end());
    return lines;
}

// Compares two dumps line by line and reports only the first differences: a 10,000-peer
// listing would take minutes to print on the VM's serial console.
void expectSameDump(const std::vector<std::string>& ours, const std::vector<std::string>& wg) {
    EXPECT_EQ(ours.size(), wg.size());
    int shown = 0;
    for (size_t i = 0; i < std::min(ours.size(), wg.size()) && shown < 3; ++i) {
        if (ours[i] != wg[i]) {
            ADD_FAILURE() << "line " << i << "\n  ours: " << ours[i] << "\n  wg:   " << wg[i];
            ++shown;
        }
    }
}

std::vector<std::string> wgDump(const std::string& ifname) {
    Command r = sh("WG_COLOR_MODE=never wg show " + ifname + " dump");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
    return lines;
}

// A comma-separated list in sorted order: the kernel keeps allowed IPs in an order of its own.
std::string sortedList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// The peer lines of `wg show dump` by public key (allowed IPs sorted), split into fields.
std::map<std::string, std::vector<std::string>> wgPeers(const std::string& ifname) {
    std::map<std::string, std::vector<std::string>> out;
    auto lines = wgDump(ifname);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        std::istringstream in(lines[i]);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        if (fields.size() > 3) fields[3] = sortedList(fields[3]);
        out[fields.at(0)] = fields;
    }
    return out;
}

PeerConfig peer(const Key& pub, std::vector<netip::Prefix> ips, std::optional<netip::Endpoint> ep = {},
                std::optional<uint16_t> keepalive = {}) {
    PeerConfig p;
    p.publicKey = pub;
    p.allowedIps = std::move(ips);
    p.endpoint = ep;
    p.persistentKeepaliveSeconds = keepalive;
    return p;
}

// 10.a.b.c/32 from a running number: distinct prefixes for large lists.
netip::Prefix host4(uint32_t n) { return {v4(10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)), 32}; }

class KernelBackend : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_GE(sodium_init(), 0);
        auto probe = openKernelBackend();
        ASSERT_TRUE(probe) << probe.error().text;
        familyPresent = *probe != nullptr;
        if (!familyPresent) return;
        (void)(*probe)->close();
        // Generic netlink acts in the namespace of the socket: open backends only after this.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(sh("ip link set lo up").status, 0);
    }

    void SetUp() override {
        if (!familyPresent) {
            if (required()) FAIL() << "the kernel has no generic netlink family \"wireguard\"";
            GTEST_SKIP() << "no WireGuard in this kernel (runs inside the kernel VM test)";
        }
        auto b = openKernelBackend();
        ASSERT_TRUE(b) << b.error().text;
        ASSERT_NE(*b, nullptr);
        backend = std::move(*b);
        Command r = sh("ip link add " + ifname + " type wireguard");
        ASSERT_EQ(r.status, 0) << r.out;
    }

    void TearDown() override {
        if (backend) (void)backend->close();
        if (familyPresent && !leaveToNamespace) sh("ip link del " + ifname);
    }

    static inline bool familyPresent = false;
    static inline int interfaces = 0;
    const std::string ifname = fmt::format("wgk{}", interfaces++);
    // Deleting an interface with thousands of peers takes the kernel minutes under TCG (a
    // network synchronisation per peer); such an interface is left for the kernel to clear
    // away with the namespace after the process has ended.
    bool leaveToNamespace = false;
    std::unique_ptr<Backend> backend;
};

TEST_F(KernelBackend, DevicesTheKernelDoesNotHaveAreNoSuchDevice) {
    // "lo" exists but is no WireGuard link: the kernel refuses it, as it does a userspace
    // implementation's TUN device, and the next backend must get its turn.
    for (const char* name : {"nowg0", "lo", "a-name-too-long-for-linux", ""}) {
        auto d = backend->device(name);
        ASSERT_FALSE(d) << name;
        EXPECT_EQ(d.error().code, NoSuchDevice) << name << ": " << d.error().text;
        Config c;
        c.privateKey = randomKey();
        auto r = backend->configure(name, c);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, NoSuchDevice) << name << ": " << r.error().text;
    }
}

TEST_F(KernelBackend, PrivateKeyAloneLeavesPortAndPeersAsTheyWere) {
    const Key other = publicOf(randomKey());
    Command r = sh(fmt::format("wg set {} listen-port 51820 peer {} allowed-ips 10.9.0.1/32", ifname, b64(other)));
    ASSERT_EQ(r.status, 0) << r.out;

    Config c;
    c.privateKey = randomKey();
    auto set = backend->configure(ifname, c);
    ASSERT_TRUE(set) << set.error().text;

    EXPECT_EQ(sh("wg show " + ifname + " private-key").out, b64(*c.privateKey) + "\n");
    EXPECT_EQ(sh("wg show " + ifname + " public-key").out, b64(publicOf(*c.privateKey)) + "\n");
    auto d = backend->device(ifname);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->name, ifname);
    EXPECT_EQ(d->privateKey, *c.privateKey);
    EXPECT_EQ(d->publicKey, publicOf(*c.privateKey));
    EXPECT_EQ(d->listenPort, 51820);
    ASSERT_EQ(d->peers.size(), 1u);
    EXPECT_EQ(d->peers[0].publicKey, other);
    expectSameDump(dumpLines(*d), wgDump(ifname));
}

TEST_F(KernelBackend, PeersGetEndpointsKeepaliveAndAllowedIpsAndLaterCallsOnlyAdd) {
    const Key a = publicOf(randomKey()), b = publicOf(randomKey()), c = publicOf(randomKey());
    Config first;
    first.privateKey = randomKey();
    first.listenPort = 51000;
    first.peers = {
        peer(a, {{v4(10, 1, 0, 0), 16}, {v4(192, 168, 7, 1), 32}}, netip::Endpoint{v4(127, 0, 0, 1), 51821}, 25),
        peer(b, {{v6("fd00:1::"), 64}, {v4(10, 2, 0, 0), 24}}, netip::Endpoint{v6("2001:db8::7"), 443}),
        peer(c, {{v6("fd00:2::5"), 128}}),
    };
    ASSERT_TRUE(backend->configure(ifname, first));

    auto peers = wgPeers(ifname);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[b64(a)][2], "127.0.0.1:51821");
    EXPECT_EQ(peers[b64(a)][3], "10.1.0.0/16,192.168.7.1/32");
    EXPECT_EQ(peers[b64(a)][7], "25");
    EXPECT_EQ(peers[b64(b)][2], "[2001:db8::7]:443");
    EXPECT_EQ(peers[b64(b)][3], "10.2.0.0/24,fd00:1::/64");
    EXPECT_EQ(peers[b64(b)][7], "off");
    EXPECT_EQ(peers[b64(c)][2], "(none)");
    EXPECT_EQ(peers[b64(c)][3], "fd00:2::5/128");

    // A second call names one peer: it gains an allowed IP and loses its keepalive; the
    // endpoint, the other peers, the key and the port stay.
    Config second;
    second.peers = {peer(a, {{v4(10, 3, 0, 0), 16}}, std::nullopt, 0)};
    ASSERT_TRUE(backend->configure(ifname, second));
    peers = wgPeers(ifname);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[b64(a)][2], "127.0.0.1:51821");
    EXPECT_EQ(peers[b64(a)][3], "10.1.0.0/16,10.3.0.0/16,192.168.7.1/32");
    EXPECT_EQ(peers[b64(a)][7], "off");
    EXPECT_EQ(peers[b64(b)][3], "10.2.0.0/24,fd00:1::/64");
    EXPECT_EQ(sh("wg show " + ifname + " listen-port").out, "51000\n");
    EXPECT_EQ(sh("wg show " + ifname + " private-key").out, b64(*first.privateKey) + "\n");

    // The flags reach the kernel when set: replace b's allowed IPs, remove c.
    Config third;
    third.peers = {peer(b, {{v4(10, 4, 0, 0), 24}}), peer(c, {})};
    third.peers[0].replaceAllowedIps = true;
    third.peers[1].remove = true;
    ASSERT_TRUE(backend->configure(ifname, third));
    peers = wgPeers(ifname);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[b64(b)][3], "10.4.0.0/24");

    auto d = backend->device(ifname);
    ASSERT_TRUE(d) << d.error().text;
    expectSameDump(dumpLines(*d), wgDump(ifname));
}

TEST_F(KernelBackend, KernelRefusalsCarryTheSystemReason) {
    // The port is only bound while the interface is up.
    Config c;
    c.listenPort = 51900;
    ASSERT_TRUE(backend->configure(ifname, c));
    const std::string other = ifname + "b";
    ASSERT_EQ(sh(fmt::format("ip link add {1} type wireguard && ip link set {0} up && ip link set {1} up", ifname, other)).status, 0);
    auto r = backend->configure(other, c);
    sh("ip link del " + other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EADDRINUSE);
    EXPECT_NE(r.error().text.find(std::strerror(EADDRINUSE)), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find(other), std::string::npos) << r.error().text;
}

TEST_F(KernelBackend, TenThousandPeersGoOverManyMessagesAndReadBackWhole) {
    constexpr uint32_t kPeers = 10000;
    constexpr uint32_t kBigPeerIps = 2500;  // more than one request or dump message holds
    leaveToNamespace = true;
    Config c;
    c.privateKey = randomKey();
    c.peers.reserve(kPeers);
    uint32_t next = 1;
    for (uint32_t i = 0; i < kPeers; ++i) {
        std::vector<netip::Prefix> ips{host4(next++)};
        if (i == 0)
            while (ips.size() < kBigPeerIps) ips.push_back(host4(next++));
        if (i % 3 == 0) {
            netip::Prefix p{v6("fd00:99::"), 64};
            p.addr.bytes[4] = uint8_t(i >> 8), p.addr.bytes[5] = uint8_t(i);
            ips.push_back(p);
        }
        std::optional<netip::Endpoint> ep;
        if (i % 2 == 0) ep = netip::Endpoint{v4(192, 0, 2, uint8_t(i)), uint16_t(1000 + i)};
        else ep = netip::Endpoint{v6("2001:db8::1"), uint16_t(1000 + i)};
        c.peers.push_back(peer(randomKey(), std::move(ips), ep, uint16_t(i % 2 ? 0 : 15)));
    }

    const auto t0 = std::chrono::steady_clock::now();
    auto set = backend->configure(ifname, c);
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(set) << set.error().text;
    auto d = backend->device(ifname);
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(d) << d.error().text;
    std::cout << fmt::format("[ figures  ] configure {} peers: {} ms; read back: {} ms\n", kPeers,
                             std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count());

    ASSERT_EQ(d->peers.size(), kPeers);
    const auto big = std::find_if(d->peers.begin(), d->peers.end(),
                                  [&](const Peer& p) { return p.publicKey == c.peers[0].publicKey; });
    ASSERT_NE(big, d->peers.end());
    EXPECT_EQ(big->allowedIps.size(), kBigPeerIps + 1);
    expectSameDump(dumpLines(*d), wgDump(ifname));
}

TEST_F(KernelBackend, APeerContinuedInTheNextMessageKeepsItsReplacedAllowedIps) {
    const Key k = publicOf(randomKey());
    ASSERT_EQ(sh(fmt::format("wg set {} peer {} allowed-ips 172.16.0.1/32,172.16.0.2/32", ifname, b64(k))).status, 0);
    Config c;
    c.peers = {peer(k, {})};
    c.peers[0].replaceAllowedIps = true;
    for (uint32_t i = 0; i < 3000; ++i) c.peers[0].allowedIps.push_back(host4(i));
    ASSERT_TRUE(backend->configure(ifname, c));

    // Had a later message repeated the replace flag, only its own part would be left.
    auto d = backend->device(ifname);
    ASSERT_TRUE(d) << d.error().text;
    ASSERT_EQ(d->peers.size(), 1u);
    EXPECT_EQ(d->peers[0].allowedIps.size(), 3000u);
    auto peers = wgPeers(ifname);
    EXPECT_EQ(peers[b64(k)][3].find("172.16."), std::string::npos);
    EXPECT_EQ(std::count(peers[b64(k)][3].begin(), peers[b64(k)][3].end(), ','), 2999);
}

// Serves one canned UAPI answer per connection on <dir>/<name>.sock, standing in for a
// userspace implementation.
class FakeUapi {
public:
    FakeUapi(const std::string& path, std::string answer) : path_(path), answer_(std::move(answer)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~FakeUapi() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[256];
            ssize_t n;
            while (req.find("\n\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) req.append(buf, n);
            if (req.rfind("get=1\n", 0) == 0) (void)!write(c, answer_.data(), answer_.size());
            ::close(c);
        }
    }
    std::string path_, answer_;
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

TEST_F(KernelBackend, TheClientPassesDevicesTheKernelLacksToUserspace) {
    Config c;
    c.listenPort = 51777;
    ASSERT_TRUE(backend->configure(ifname, c));

    std::filesystem::create_directories("/var/run/wireguard");
    const std::string userspaceName = fmt::format("wgu{}", getpid() % 100000);
    const Key priv = randomKey();
    std::string hex(64, '0');
    for (size_t i = 0; i < 32; ++i) fmt::format_to(hex.begin() + 2 * i, "{:02x}", priv[i]);
    FakeUapi fake("/var/run/wireguard/" + userspaceName + ".sock",
                  "private_key=" + hex + "\nlisten_port=40404\nerrno=0\n\n");
    ASSERT_TRUE(fake.ok());

    auto client = open();
    ASSERT_TRUE(client) << client.error().text;
    auto kernelDev = (*client)->device(ifname);
    ASSERT_TRUE(kernelDev) << kernelDev.error().text;
    EXPECT_EQ(kernelDev->listenPort, 51777);
    auto userDev = (*client)->device(userspaceName);
    ASSERT_TRUE(userDev) << userDev.error().text;
    EXPECT_EQ(userDev->listenPort, 40404);
    EXPECT_EQ(userDev->privateKey, priv);
    for (const char* name : {"nowg1", "lo"}) {
        auto none = (*client)->device(name);
        ASSERT_FALSE(none) << name;
        EXPECT_EQ(none.error().code, NoSuchDevice) << name << ": " << none.error().text;
    }
    EXPECT_TRUE((*client)->close());
}

TEST_F(KernelBackend, CloseFromAnotherThreadFailsCallsInsteadOfBreakingThem) {
    Config c;
    for (uint32_t i = 0; i < 20; ++i) c.peers.push_back(peer(randomKey(), {host4(i)}));
    ASSERT_TRUE(backend->configure(ifname, c));

    std::atomic<int> calls{0};
    Error last;
    std::thread reader([&] {
        for (;;) {
            auto d = backend->device(ifname);
            if (!d) {
                last = d.error();
                return;
            }
            ++calls;
        }
    });
    while (calls < 3) std::this_thread::yield();
    EXPECT_TRUE(backend->close());
    reader.join();
    EXPECT_NE(last.code, NoSuchDevice) << last.text;
    EXPECT_NE(last.text.find("closed"), std::string::npos) << last.text;
    auto after = backend->configure(ifname, c);
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().code, NoSuchDevice);
    EXPECT_TRUE(backend->close());  // a second close is harmless
}

}  // namespace
}  // namespace wgnode::wgctrl
