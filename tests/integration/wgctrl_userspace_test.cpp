// The control client against real wireguard-go interfaces in a network namespace, checked
// with `wg` (the reference tool) rather than with our own reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstdio>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/wgctrl/backend.h"
#include "internal/wgctrl/wgctrl.h"
#include "support/wireguard_go.h"

namespace {

using namespace wgnode;
using namespace wgnode::wgctrl;

// Tries the text as IPv4 first and as IPv6 second; inet_pton returns 1 only when the whole text
// parses. Text that is neither leaves the family at whatever a default Addr holds, and no failure
// is reported here, so pass valid literals.
netip::Addr ip(const std::string& text) {
    netip::Addr a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = netip::Addr::Family::V4;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = netip::Addr::Family::V6;
    }
    return a;
}

netip::Prefix prefix(const std::string& text) {
    size_t slash = text.find('/');
    return {ip(text.substr(0, slash)), std::stoi(text.substr(slash + 1))};
}

// As `wg` prints them.
std::string addrText(const netip::Addr& a) {
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so one buffer serves both
    // families.
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(a.is4() ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
    return buf;
}
// An IPv6 address goes in brackets to keep its colons apart from the port's, as in
// [2001:db8::5]:1234. A peer without an endpoint gives the same "(none)" that the dump shows, so
// both sides compare as plain strings.
std::string endpointText(const std::optional<netip::Endpoint>& e) {
    if (!e) return "(none)";
    return e->addr.is6() ? fmt::format("[{}]:{}", addrText(e->addr), e->port) : fmt::format("{}:{}", addrText(e->addr), e->port);
}
std::string prefixText(const netip::Prefix& p) { return fmt::format("{}/{}", addrText(p.addr), p.bits); }

// Clamped, as WireGuard keeps a private key (it clamps what it is given).
Key randomKey() {
    Key k;
    randombytes_buf(k.data(), k.size());
    // Clears the low three bits of the first byte, then clears the top bit of the last byte and
    // sets the one below it: a last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40. Without
    // this, the key read back from the daemon could differ from the one the test sent.
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    return k;
}
// Derives the public key with libsodium, so the expected value does not come from the daemon or
// the client under test. The check is an EXPECT because an ASSERT cannot be used in a function
// that returns a value.
Key publicOf(const Key& priv) {
    Key pub;
    EXPECT_EQ(crypto_scalarmult_curve25519_base(pub.data(), priv.data()), 0);
    return pub;
}

// Designated initialisers would trip -Wmissing-field-initializers; these name what is set.
Config withKey(const Key& key, std::optional<uint16_t> port = std::nullopt) {
    Config c;
    c.privateKey = key;
    c.listenPort = port;
    return c;
}
Config withPort(uint16_t port) {
    Config c;
    c.listenPort = port;
    return c;
}
// An empty optional and a zero are different requests: keepalive nullopt leaves the peer's value
// as it is, while 0 turns it off. Likewise, an empty endpoint or an empty allowed list leaves what
// the peer already has.
PeerConfig peer(const Key& key, std::optional<netip::Endpoint> endpoint, std::optional<uint16_t> keepalive,
                std::vector<netip::Prefix> allowed) {
    PeerConfig p;
    p.publicKey = key;
    p.endpoint = endpoint;
    p.persistentKeepaliveSeconds = keepalive;
    p.allowedIps = std::move(allowed);
    return p;
}

// What `wg show <if> dump` says about the interface.
struct WgPeer {
    std::string endpoint;
    // A set, so the order in which either side lists the prefixes does not matter to the
    // comparison.
    std::set<std::string> allowedIps;
    std::string keepalive;  // "off" or seconds
};
// Every value is kept as the text `wg` prints, including "(none)" for an absent key, so that
// expected, shown and read devices can all be compared by expectSame.
struct WgDevice {
    std::string privateKey, publicKey, listenPort;
    std::map<std::string, WgPeer> peers;  // by base64 public key
};

// Runs the dump and sorts its fields into a WgDevice. The first line must have four fields and
// each peer line eight. A malformed dump is recorded as a test failure, and what was parsed so far
// is still returned, since a function with a result cannot use ASSERT.
WgDevice wgShow(const wgtest::Netns& ns, const std::string& ifname) {
    auto r = ns.wg({"show", ifname, "dump"});
    EXPECT_EQ(r.status, 0) << "wg show " << ifname << " dump";
    WgDevice dev;
    auto lines = wgtest::parseDump(r.out);
    if (lines.empty() || lines[0].size() != 4) {
        ADD_FAILURE() << "unexpected dump: " << r.out.substr(0, 200);
        return dev;
    }
    dev.privateKey = lines[0][0];
    dev.publicKey = lines[0][1];
    dev.listenPort = lines[0][2];
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto& f = lines[i];
        if (f.size() != 8) {
            ADD_FAILURE() << "unexpected dump line " << i;
            continue;
        }
        // Field 0 is the public key, 2 the endpoint, 3 the allowed prefixes and 7 the keepalive.
        // The preshared key, the handshake time and the traffic counters in between are skipped,
        // as these tests do not compare them.
        WgPeer& p = dev.peers[f[0]];
        p.endpoint = f[2];
        if (f[3] != "(none)") {
            std::stringstream ss(f[3]);
            for (std::string item; std::getline(ss, item, ',');) p.allowedIps.insert(item);
        }
        p.keepalive = f[7];
    }
    return dev;
}

WgDevice wgDevice(std::string priv, std::string pub, std::string port) {
    WgDevice d;
    d.privateKey = std::move(priv);
    d.publicKey = std::move(pub);
    d.listenPort = std::move(port);
    return d;
}

// The texts must be in the dump's own form: a keepalive that is switched off is "off", not "0",
// and a missing endpoint is "(none)".
WgPeer expected(std::string endpoint, std::set<std::string> allowed, std::string keepalive) {
    return {std::move(endpoint), std::move(allowed), std::move(keepalive)};
}

// Our reader's view of a device in the terms of `wg show dump`.
WgDevice asWg(const Device& d) {
    WgDevice dev;
    // An all-zero private key means none is set. The public key is then shown as "(none)" too,
    // whatever the reader put in that field, because that is how the dump shows an interface
    // without a key.
    dev.privateKey = d.privateKey == Key{} ? "(none)" : wgtest::base64(d.privateKey);
    dev.publicKey = d.privateKey == Key{} ? "(none)" : wgtest::base64(d.publicKey);
    dev.listenPort = std::to_string(d.listenPort);
    for (const Peer& p : d.peers) {
        WgPeer& w = dev.peers[wgtest::base64(p.publicKey)];
        w.endpoint = endpointText(p.endpoint);
        for (const auto& a : p.allowedIps) w.allowedIps.insert(prefixText(a));
        w.keepalive = p.persistentKeepaliveSeconds ? std::to_string(p.persistentKeepaliveSeconds) : "off";
    }
    return dev;
}

// Equal peer counts plus a match for each wanted key rule out extra peers without a second loop. A
// failed ASSERT leaves this helper alone, not the calling test, and the ASSERT_NE keeps the end
// iterator from being dereferenced.
void expectSame(const WgDevice& got, const WgDevice& want) {
    EXPECT_EQ(got.privateKey, want.privateKey);
    EXPECT_EQ(got.publicKey, want.publicKey);
    EXPECT_EQ(got.listenPort, want.listenPort);
    ASSERT_EQ(got.peers.size(), want.peers.size());
    for (const auto& [key, w] : want.peers) {
        auto it = got.peers.find(key);
        ASSERT_NE(it, got.peers.end()) << "missing peer " << key;
        EXPECT_EQ(it->second.endpoint, w.endpoint) << key;
        EXPECT_EQ(it->second.allowedIps, w.allowedIps) << key;
        EXPECT_EQ(it->second.keepalive, w.keepalive) << key;
    }
}

class WgctrlUserspace : public ::testing::Test {
protected:
    // Built on first use and shared by the tests of this fixture, so they run in the same
    // namespace; the interfaces themselves are made per test by startDevice.
    static wgtest::Devices& suite() {
        static wgtest::Devices all("wgt");
        return all;
    }

    void SetUp() override {
        // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so
        // repeated calls from later tests pass. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(suite().ok()) << "cannot create a network namespace (needs root and iproute2)";
    }

    // A fresh wireguard-go interface, gone at the end of the test. A device that does not
    // come up ends the test (gtest reports the exception as its failure).
    wgtest::WireguardGo& startDevice() {
        auto device = suite().start();
        if (!device) throw std::runtime_error("wireguard-go did not come up");
        return *devices_.emplace_back(std::move(device));
    }

    const wgtest::Netns& ns() { return suite().ns(); }

    std::unique_ptr<Backend> backend_ = makeUserspaceBackend();

private:
    // Owns the test's interfaces. gtest builds a new fixture for each test, so they go when it
    // ends. Holding them by pointer keeps the references returned by startDevice valid when the
    // vector grows.
    std::vector<std::unique_ptr<wgtest::WireguardGo>> devices_;
};

TEST_F(WgctrlUserspace, PrivateKeyAloneChangesNothingElse) {
    auto& dev = startDevice();
    Key other = publicOf(randomKey());
    // The port and the peer are set with `wg` itself, so the state that must survive does not
    // depend on the client under test.
    ASSERT_EQ(ns().wg({"set", dev.name(), "listen-port", "41000", "peer", wgtest::base64(other), "allowed-ips",
                       "10.9.0.1/32", "persistent-keepalive", "7"})
                  .status,
              0);

    Key key = randomKey();
    ASSERT_TRUE(backend_->configure(dev.name(), withKey(key)));

    WgDevice want = wgDevice(wgtest::base64(key), wgtest::base64(publicOf(key)), "41000");
    want.peers[wgtest::base64(other)] = expected("(none)", {"10.9.0.1/32"}, "7");
    expectSame(wgShow(ns(), dev.name()), want);

    // The client's reader is checked only after `wg` has confirmed the state, so a failure from
    // here on points at reading rather than at configuring.
    auto read = backend_->device(dev.name());
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->name, dev.name());
    EXPECT_EQ(read->privateKey, key);
    EXPECT_EQ(read->publicKey, publicOf(key));
    expectSame(asWg(*read), want);
}

TEST_F(WgctrlUserspace, PeersAreAddedAndLaterListsOnlyAddOrChangeWhatTheyName) {
    auto& dev = startDevice();
    Key key = randomKey();
    ASSERT_TRUE(backend_->configure(dev.name(), withKey(key, 42000)));

    Key a = publicOf(randomKey()), b = publicOf(randomKey()), c = publicOf(randomKey());
    Config peers;
    // The three peers differ on purpose: an IPv4 endpoint with keepalive, an IPv6 endpoint with
    // keepalive 0 and mixed address families, and a peer with no endpoint.
    peers.peers = {
        peer(a, netip::Endpoint{ip("192.0.2.1"), 51820}, 25, {prefix("10.1.0.1/32"), prefix("10.2.0.0/16")}),
        peer(b, netip::Endpoint{ip("2001:db8::5"), 1234}, 0,
             {prefix("fd00:1::/64"), prefix("10.3.0.0/24"), prefix("fd00:2::7/128")}),
        peer(c, std::nullopt, 10, {prefix("10.4.0.4/32")}),
    };
    auto r = backend_->configure(dev.name(), peers);
    ASSERT_TRUE(r) << r.error().text;

    WgDevice want = wgDevice(wgtest::base64(key), wgtest::base64(publicOf(key)), "42000");
    want.peers[wgtest::base64(a)] = expected("192.0.2.1:51820", {"10.1.0.1/32", "10.2.0.0/16"}, "25");
    want.peers[wgtest::base64(b)] = expected("[2001:db8::5]:1234", {"fd00:1::/64", "10.3.0.0/24", "fd00:2::7/128"}, "off");
    want.peers[wgtest::base64(c)] = expected("(none)", {"10.4.0.4/32"}, "10");
    expectSame(wgShow(ns(), dev.name()), want);

    // A later list that names only A with one more prefix: A gains it and keeps the rest.
    Config more;
    more.peers = {peer(a, std::nullopt, std::nullopt, {prefix("10.5.0.0/24")})};
    ASSERT_TRUE(backend_->configure(dev.name(), more));
    want.peers[wgtest::base64(a)].allowedIps.insert("10.5.0.0/24");
    expectSame(wgShow(ns(), dev.name()), want);

    // Keepalive 0 switches it off; a new endpoint replaces the old one.
    Config off;
    // The empty prefix list must not clear A's three prefixes; `want` therefore changes in
    // keepalive and endpoint alone.
    off.peers = {peer(a, netip::Endpoint{ip("198.51.100.9"), 9}, 0, {})};
    ASSERT_TRUE(backend_->configure(dev.name(), off));
    want.peers[wgtest::base64(a)].keepalive = "off";
    want.peers[wgtest::base64(a)].endpoint = "198.51.100.9:9";
    expectSame(wgShow(ns(), dev.name()), want);

    auto read = backend_->device(dev.name());
    ASSERT_TRUE(read) << read.error().text;
    expectSame(asWg(*read), wgShow(ns(), dev.name()));
}

TEST_F(WgctrlUserspace, TenThousandPeersInOneCallArriveWhole) {
    auto& dev = startDevice();
    constexpr int kPeers = 10000;
    Config config;
    WgDevice want = wgDevice("(none)", "(none)", "0");
    for (int i = 0; i < kPeers; ++i) {
        Key pub = publicOf(randomKey());
        auto v4 = fmt::format("10.{}.{}.{}", 100 + i / 65536, (i / 256) % 256, i % 256);
        auto v6 = fmt::format("fd00::{:x}", i + 1);
        PeerConfig p = peer(pub, netip::Endpoint{ip(v4), static_cast<uint16_t>(1024 + i)}, 25, {prefix(v4 + "/32")});
        std::set<std::string> allowed{v4 + "/32"};
        // Odd peers get a second, IPv6 prefix, so the request mixes entries of different shape and
        // length. For i = 9999 it is fd00::2710, the hexadecimal form of 10000.
        if (i % 2) {
            p.allowedIps.push_back(prefix(v6 + "/128"));
            allowed.insert(v6 + "/128");
        }
        config.peers.push_back(std::move(p));
        want.peers[wgtest::base64(pub)] = expected(fmt::format("{}:{}", v4, 1024 + i), allowed, "25");
    }
    auto r = backend_->configure(dev.name(), config);
    ASSERT_TRUE(r) << r.error().text;

    WgDevice shown = wgShow(ns(), dev.name());
    want.listenPort = shown.listenPort;  // wireguard-go picks a random port
    expectSame(shown, want);

    auto read = backend_->device(dev.name());
    ASSERT_TRUE(read) << read.error().text;
    // asWg gathers peers in a map by key, which would hide one reported twice; counting the
    // reader's own list catches that.
    EXPECT_EQ(read->peers.size(), static_cast<size_t>(kPeers));
    expectSame(asWg(*read), shown);
}

// The same list as settings handed out one at a time: the request is written as they come,
// after the device's own settings.
TEST_F(WgctrlUserspace, StreamedListArrivesWholeAfterTheDeviceSettings) {
    auto& dev = startDevice();
    constexpr int kPeers = 10000;
    const Key key = randomKey();
    WgDevice want = wgDevice(wgtest::base64(key), wgtest::base64(publicOf(key)), "(none)");
    // Makes each peer on demand and records what `wg` should show for it in `want`. The returned
    // pointer refers to `current`, which the following call overwrites, so the consumer must
    // finish with one peer before asking for the next. nullptr ends the list, and further calls
    // keep returning it.
    struct Generated final : PeerSource {
        WgDevice& want;
        int i = 0;
        PeerConfig current;
        explicit Generated(WgDevice& w) : want(w) {}
        const PeerConfig* next() override {
            if (i == kPeers) return nullptr;
            Key pub = publicOf(randomKey());
            auto v4 = fmt::format("10.{}.{}.{}", 100 + i / 65536, (i / 256) % 256, i % 256);
            // Replaces the whole setting, so the IPv6 prefix of an odd peer does not carry over to
            // the even one after it.
            current = peer(pub, netip::Endpoint{ip(v4), static_cast<uint16_t>(1024 + i)}, 25, {prefix(v4 + "/32")});
            std::set<std::string> allowed{v4 + "/32"};
            if (i % 2) {
                auto v6 = fmt::format("fd00::{:x}", i + 1);
                current.allowedIps.push_back(prefix(v6 + "/128"));
                allowed.insert(v6 + "/128");
            }
            want.peers[wgtest::base64(pub)] = expected(fmt::format("{}:{}", v4, 1024 + i), allowed, "25");
            ++i;
            return &current;
        }
    } source(want);
    Config header;
    header.privateKey = key;
    auto r = backend_->configureFrom(dev.name(), header, source);
    ASSERT_TRUE(r) << r.error().text;
    // Shows that the source was drained to its end, not abandoned part way with a success result.
    EXPECT_EQ(source.i, kPeers);

    WgDevice shown = wgShow(ns(), dev.name());
    want.listenPort = shown.listenPort;  // wireguard-go picks a random port
    expectSame(shown, want);
}

// A UDP socket bound to 0.0.0.0:port inside the namespace, made on a thread that enters it (a
// socket stays in the namespace it was made in). It sets no SO_REUSEADDR, so no other socket
// can share the port. -1 on failure.
int holdUdpPort(const std::string& netns, uint16_t port) {
    int fd = -1;
    // setns moves just the calling thread into the other network namespace, so a short-lived
    // thread does it and the test's own thread stays where it was. The join comes before `fd` is
    // read, so the result is complete by then.
    std::thread([&] {
        const int nsFd = open(fmt::format("/run/netns/{}", netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return;
        if (setns(nsFd, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(fd);
                fd = -1;
            }
        }
        close(nsFd);
    }).join();
    return fd;
}

TEST_F(WgctrlUserspace, DaemonRefusalIsAnErrorNamingItsErrno) {
    // The port is held by a socket of the test's own: a second wireguard-go holding it could
    // let go of it for a moment (it closes and reopens its sockets on its own link events).
    auto& second = startDevice();
    // wireguard-go binds a port only while its interface is up (down, a port is only noted,
    // and setting a taken one succeeds): up, it binds one at random, then reports it.
    ASSERT_EQ(wgtest::run({"ip", "netns", "exec", ns().name(), "ip", "link", "set", second.name(), "up"}).status, 0);
    // False both when the device cannot be read and when its port is still 0, so the wait below
    // covers either state.
    auto bound = [&] {
        auto dev = backend_->device(second.name());
        return dev && dev->listenPort != 0;
    };
    // Sleeps at most 250 times 20 ms, about five seconds. The loop also ends when the tries run
    // out, hence the separate check after it.
    for (int i = 0; i < 250 && !bound(); ++i) usleep(20000);
    ASSERT_TRUE(bound()) << "wireguard-go did not bind a port once up";
    const int holder = holdUdpPort(ns().name(), 43000);
    ASSERT_GE(holder, 0) << "cannot hold UDP port 43000 in the namespace";

    auto r = backend_->configure(second.name(), withPort(43000));
    // Released before the assertions, because a failed ASSERT returns at once and would leave the
    // socket open, holding the port.
    close(holder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EADDRINUSE) << r.error().text;
    EXPECT_NE(r.error().text.find("errno="), std::string::npos) << r.error().text;
    // The connection ends cleanly: the next request on the same device works.
    EXPECT_TRUE(backend_->device(second.name()));
}

TEST_F(WgctrlUserspace, OpenedClientReachesUserspaceAndReportsAbsentDevices) {
    auto& dev = startDevice();
    // With no arguments this is the client's own open() from wgctrl, not the POSIX call that
    // holdUdpPort uses.
    auto client = open();
    ASSERT_TRUE(client) << "open() without a kernel WireGuard family: " << client.error().text;

    auto read = (*client)->device(dev.name());
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->name, dev.name());
    Key key = randomKey();
    ASSERT_TRUE((*client)->configure(dev.name(), withKey(key)));
    EXPECT_EQ(wgShow(ns(), dev.name()).privateKey, wgtest::base64(key));

    // A stale socket: the file is there, nobody listens.
    std::string stale = fmt::format("wgs{}", getpid());
    std::string stalePath = fmt::format("{}/{}.sock", wgtest::kSocketDir, stale);
    // Removes the socket file on every way out of the test, a failed ASSERT included.
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } staleGuard{stalePath};
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        stalePath.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // A file left at this path would make bind fail with EADDRINUSE.
        unlink(stalePath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing a bound Unix socket does not remove its file, which is what leaves the stale
        // entry behind.
        close(fd);
    }
    // A name with no socket, the stale one, one that holds a path and an empty one must all give
    // the same code, for reading and for configuring alike.
    for (const std::string& name : {fmt::format("wgn{}", getpid()), stale, std::string("../etc"), std::string()}) {
        SCOPED_TRACE(name);
        auto d = (*client)->device(name);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().code, NoSuchDevice) << d.error().text;
        auto c = (*client)->configure(name, withKey(key));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().code, NoSuchDevice) << c.error().text;
    }

    ASSERT_TRUE((*client)->close());
    auto after = (*client)->device(dev.name());
    ASSERT_FALSE(after);
    // A closed client must not look like a missing device: callers can tell the two apart by the
    // code.
    EXPECT_NE(after.error().code, NoSuchDevice);
}

}  // namespace

namespace {

// A control socket that reads one request and answers it with `answer`.
class OneAnswerSocket {
public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    OneAnswerSocket(const std::string& dir, const std::string& name, std::string answer) {
        path_ = dir + "/" + name + ".sock";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        thread_ = std::thread([this, answer = std::move(answer)] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            // A request ends with a blank line. The search runs over the gathered text because a
            // read may return any part of it, even half of the terminator. If the client closes
            // early, the loop stops and the answer is still written.
            while (request.find("\n\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            (void)!write(c, answer.data(), answer.size());
            close(c);
        });
    }
    ~OneAnswerSocket() {
        // The order matters: shutdown wakes a thread still waiting in accept, so join cannot hang
        // when no client came; the descriptor is closed once the thread is done with it. Unlinking
        // lets the next socket bind the same name.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
};

TEST(WgctrlUserspaceAnswers, ErrnoValuesOfAnySizeAndSign) {
    char tmpl[] = "/tmp/wgnode-uapi.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        std::string value;
        int code;
    };
    // Either sign of 98 is EADDRINUSE on Linux. The 64-bit extremes and -2147483648, whose
    // positive value does not fit an int, must become EPROTO instead of overflowing, as must text
    // that is no number.
    for (const Case& c : std::vector<Case>{{"-98", EADDRINUSE},
                                           {"98", EADDRINUSE},
                                           {"-9223372036854775808", EPROTO},
                                           {"9223372036854775807", EPROTO},
                                           {"-2147483648", EPROTO},
                                           {"x", EPROTO}}) {
        SCOPED_TRACE(c.value);
        // Made anew for each case, since it answers one request and then stops.
        OneAnswerSocket daemon(dir, "wgx", "errno=" + c.value + "\n\n");
        auto r = makeUserspaceBackend(dir)->configure("wgx", withPort(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code) << r.error().text;
        // The message keeps the daemon's value as sent, even where the code had to fall back to
        // EPROTO.
        EXPECT_NE(r.error().text.find("errno=" + c.value), std::string::npos) << r.error().text;
    }
    // rmdir removes only an empty directory; each socket file is already gone by now, as its owner
    // was destroyed at the end of its loop pass.
    rmdir(dir.c_str());
}

}  // namespace
