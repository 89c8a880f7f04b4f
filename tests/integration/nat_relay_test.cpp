// The relay against real TURN servers in a private network namespace: coturn with a long-term
// credential (allocation, permission, channel, WireGuard-sized datagrams both ways between a
// peer's socket and a loopback socket, the release, a wrong password, a restart), and a
// scripted server on a real socket for what coturn never sends (forged and stray packets).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/log/log.h"
#include "internal/nat/relay.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace wgnode::testing {
namespace {

const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kServerAddr = "10.77.0.1";
constexpr std::string_view kPeerAddr = "10.77.0.2";
constexpr uint16_t kServerPort = 3478;
constexpr uint16_t kTlsPort = 5349;
constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "correct horse battery";
const std::string kServerName = "turn:10.77.0.1:3478";

void addAddresses() {
    static bool done = false;
    if (done) return;
    for (auto addr : {kServerAddr, kPeerAddr}) ASSERT_EQ(runQuiet({"ip", "addr", "add", std::string(addr) + "/32", "dev", "lo"}), 0);
    done = true;
}

netip::Endpoint endpointOf(const sockaddr_in& sa) {
    netip::Endpoint e;
    e.addr.family = netip::Addr::Family::V4;
    std::memcpy(e.addr.bytes.data(), &sa.sin_addr, 4);
    e.port = ntohs(sa.sin_port);
    return e;
}

sockaddr_in sockaddrOf(const netip::Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    std::memcpy(&sa.sin_addr, e.addr.bytes.data(), 4);
    return sa;
}

// A UDP socket bound to addr:0.
class Udp {
public:
    explicit Udp(std::string_view addr) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, std::string(addr).c_str(), &sa.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        local_ = endpointOf(sa);
    }
    ~Udp() { ::close(fd_); }
    const netip::Endpoint& local() const { return local_; }
    void sendTo(const netip::Endpoint& to, std::span<const uint8_t> data) {
        const auto sa = sockaddrOf(to);
        ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                  ssize_t(data.size()))
            << std::strerror(errno);
    }
    // The next datagram and its source within `timeout`.
    std::optional<std::pair<Bytes, netip::Endpoint>> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
        Bytes buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(size_t(n));
        return std::pair{buf, endpointOf(from)};
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    netip::Endpoint local_;
};

// coturn with one long-term user, its configuration (the password in it) readable by root only.
class Coturn {
public:
    // With `tls` (a certificate and its key), TURN over TLS on kTlsPort as well.
    explicit Coturn(std::string_view password, bool tcp = false, std::optional<std::pair<std::string, std::string>> tls = {}) {
        addAddresses();
        char dir[] = "/tmp/wgnode-coturn.XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string conf = dir_ + "/turnserver.conf";
        const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        const std::string text = fmt::format(
            "listening-ip={0}\nrelay-ip={0}\nlistening-port={1}\nmin-port=49152\nmax-port=49200\n"
            "lt-cred-mech\nuser={2}:{3}\nrealm=relay.test\nallowed-peer-ip=10.77.0.0-10.77.0.255\n"
            "userdb={4}/turndb\nno-cli\n{6}no-dtls\n{5}no-stdout-log\nsimple-log\n"
            "log-file={4}/turn.log\npidfile={4}/turn.pid\n",
            kServerAddr, kServerPort, kUser, password, dir_, tcp || tls ? "" : "no-tcp\n",
            tls ? fmt::format("tls-listening-port={}\ncert={}\npkey={}\n", kTlsPort, tls->first, tls->second)
                : std::string("no-tls\n"));
        EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
        process_.emplace(std::vector<std::string>{"turnserver", "-c", conf});
        // Ready once it answers a Binding request.
        Udp probe(kPeerAddr);
        const netip::Endpoint server{*netip::parseAddr(kServerAddr), kServerPort};
        for (auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
            const auto request = stun::bindingRequest(stun::newTransactionID());
            probe.sendTo(server, request);
            if (probe.receive(100ms)) return;
        }
        ADD_FAILURE() << "coturn did not answer within 15 s";
    }
    // Listening for TLS too, once it answers STUN? Not necessarily: waited for by the caller.
    bool listensTls() const {
        return runOutput({"ss", "-Hntl", "src", std::string(kServerAddr)}).find(fmt::format(":{} ", kTlsPort)) !=
               std::string::npos;
    }
    ~Coturn() {
        process_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Its log, for a failure's message.
    std::string log() const {
        std::ifstream in(dir_ + "/turn.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The UDP ports it has open: its listener and one per allocation.
    std::string openPorts() const { return runOutput({"ss", "-Hnul", "src", std::string(kServerAddr)}); }

private:
    std::string dir_;
    std::optional<Process> process_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
        if (done()) return true;
    return done();
}

nat::RelayConfig config(std::string_view password, uint16_t wireguardPort, nat::Timing timing = {}) {
    return nat::RelayConfig{.serverName = kServerName,
                            .server = {*netip::parseAddr(kServerAddr), kServerPort},
                            .credentials = {std::string(kUser), std::string(password)},
                            .wireguardPort = wireguardPort,
                            .timing = timing};
}

// Collects the log's records for the test's length.
class LogCapture {
public:
    LogCapture() {
        log::setSink([this](std::string_view record) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(record);
        });
    }
    ~LogCapture() { log::setSink({}); }
    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    size_t count(std::string_view needle) {
        size_t n = 0;
        for (const auto& r : records())
            if (r.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

// WireGuard's listen socket and the peer's, and datagrams between them through the relay.
struct Ends {
    Udp wireguard{"127.0.0.1"};
    Udp peer{kPeerAddr};

    // A datagram each way; the sizes of what went through.
    void exchange(const netip::Endpoint& loopback, const netip::Endpoint& relayed, size_t size, uint8_t tag) {
        Bytes out(size, tag), back(size, uint8_t(tag ^ 0xff));
        wireguard.sendTo(loopback, out);
        auto atPeer = peer.receive(2000ms);
        ASSERT_TRUE(atPeer) << "nothing reached the peer";
        EXPECT_EQ(atPeer->first, out);
        EXPECT_EQ(atPeer->second, relayed) << "the peer hears the relayed address";
        peer.sendTo(relayed, back);
        auto atWireGuard = wireguard.receive(2000ms);
        ASSERT_TRUE(atWireGuard) << "nothing came back to WireGuard";
        EXPECT_EQ(atWireGuard->first, back);
        EXPECT_EQ(atWireGuard->second, loopback) << "WireGuard hears the peer's loopback endpoint";
    }
};

TEST(RelayCoturn, AllocatesBindsRelaysBothWaysAndReleases) {
    Coturn coturn(kPassword);
    LogCapture logs;
    Ends ends;
    auto started = nat::Relay::start(config(kPassword, ends.wireguard.local().port));
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().state == nat::Allocation::State::Allocated; }, 10s))
        << relay.snapshot().lastFault;
    const auto relayed = *relay.snapshot().relayed;
    EXPECT_EQ(relayed.addr.toString(), kServerAddr);
    EXPECT_GE(relayed.port, 49152);
    EXPECT_LE(relayed.port, 49200);
    EXPECT_NE(coturn.openPorts().find(relayed.toString()), std::string::npos) << coturn.openPorts();

    auto loopbacks = relay.setPeers({{"peer-a", ends.peer.local()}});
    ASSERT_TRUE(loopbacks) << loopbacks.error().text;
    ASSERT_EQ(loopbacks->size(), 1u);
    const auto loopback = (*loopbacks)[0];
    EXPECT_EQ(loopback.addr.toString(), "127.0.0.1");
    // Before the channel is bound, the Send and Data indications carry the packets; after, ChannelData.
    ends.exchange(loopback, relayed, 148, 1);
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().peers.at(0).bound; }, 5s));
    uint64_t sent = 148;
    for (size_t size : {32, 1, 3, 148, 1420, 1452}) {
        ends.exchange(loopback, relayed, size, uint8_t(size));
        sent += size;
    }
    // The same peers again: the same loopback endpoint.
    auto again = relay.setPeers({{"peer-a", ends.peer.local()}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], loopback);

    const auto s = relay.snapshot();
    EXPECT_EQ(s.bytesOut, sent);
    EXPECT_EQ(s.bytesIn, sent);
    EXPECT_EQ(s.packetsOut, 7u);
    EXPECT_EQ(s.packetsIn, 7u);
    for (size_t i = 0; i < nat::kDropReasons; ++i) EXPECT_EQ(s.dropped[i], 0u) << nat::dropReasonName(nat::DropReason(i));
    ASSERT_EQ(s.peers.size(), 1u);
    EXPECT_EQ(s.peers[0].publicKey, "peer-a");
    EXPECT_EQ(s.peers[0].channel, nat::kFirstChannel);
    EXPECT_EQ(logs.count("Relay: allocated " + relayed.toString() + " on " + kServerName), 1u);

    // Released on stop: coturn closes the relayed port at once (not after the lifetime).
    relay.stop();
    EXPECT_TRUE(waitUntil([&] { return coturn.openPorts().find(relayed.toString()) == std::string::npos; }, 3s))
        << coturn.openPorts();
    for (const auto& r : logs.records()) EXPECT_EQ(r.find(kPassword), std::string::npos) << r;
}

TEST(RelayCoturn, WrongPasswordIsOneClearLineAndABackoff) {
    Coturn coturn(kPassword);
    LogCapture logs;
    Ends ends;
    auto started = nat::Relay::start(config("not the password", ends.wireguard.local().port));
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().failures > 0; }, 10s));
    const std::string want = "relay server turn:10.77.0.1:3478 refused the credential of user \"alice\" (401): check the user and the password";
    EXPECT_EQ(relay.snapshot().lastFault, want);
    EXPECT_NE(relay.snapshot().state, nat::Allocation::State::Allocated);
    // Tried again after 1 s, then 2 s: by 2.5 s at most two more attempts, never a tight loop;
    // the same refusal each time, said once.
    std::this_thread::sleep_for(2500ms);
    const std::string turnLog = coturn.log();
    size_t refusals = 0;
    for (size_t at = 0; (at = turnLog.find("user alice credentials are incorrect", at)) != std::string::npos; ++at) ++refusals;
    EXPECT_GE(refusals, 2u) << turnLog;
    EXPECT_LE(refusals, 3u) << turnLog;
    EXPECT_EQ(logs.count("refused the credential"), 1u);
    EXPECT_EQ(logs.count("Relay: " + want + "; allocating again in 1s"), 1u);
    for (const auto& r : logs.records()) EXPECT_EQ(r.find("not the password"), std::string::npos) << r;
}

TEST(RelayCoturn, ServerRestartedMeansANewAllocation) {
    auto coturn = std::make_unique<Coturn>(kPassword);
    LogCapture logs;
    Ends ends;
    nat::Timing timing;
    // The restart shows at the next permission refresh, which the new server does not answer.
    timing.permissionRefresh = 2s;
    timing.rto = 100ms;
    auto started = nat::Relay::start(config(kPassword, ends.wireguard.local().port, timing));
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    auto loopbacks = relay.setPeers({{"peer-a", ends.peer.local()}});
    ASSERT_TRUE(loopbacks);
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().peers.at(0).bound; }, 10s));
    ends.exchange((*loopbacks)[0], *relay.snapshot().relayed, 100, 7);

    coturn.reset();
    coturn = std::make_unique<Coturn>(kPassword);
    ASSERT_TRUE(waitUntil([&] { return !relay.snapshot().lastFault.empty(); }, 20s))
        << fmt::format("{}", fmt::join(logs.records(), "")) << coturn->log();
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().state == nat::Allocation::State::Allocated && relay.snapshot().peers.at(0).bound; }, 20s))
        << relay.snapshot().lastFault;
    const auto s = relay.snapshot();
    EXPECT_FALSE(s.lastFault.empty());
    EXPECT_EQ(s.failures, 0u);
    // The new allocation relays; the loopback endpoint WireGuard knows stays the same.
    ends.exchange((*loopbacks)[0], *s.relayed, 100, 8);
    EXPECT_EQ(logs.count("Relay: allocated"), 2u);
}

TEST(RelayCoturn, OverTcpWithPaddedFramesAndAReconnect) {
    auto coturn = std::make_unique<Coturn>(kPassword, true);
    LogCapture logs;
    Ends ends;
    auto cfg = config(kPassword, ends.wireguard.local().port);
    cfg.serverName = kServerName + "?transport=tcp";
    cfg.tcp = true;
    auto started = nat::Relay::start(cfg);
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    auto loopbacks = relay.setPeers({{"peer-a", ends.peer.local()}});
    ASSERT_TRUE(loopbacks);
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().peers.at(0).bound; }, 10s)) << relay.snapshot().lastFault;
    const auto relayed = *relay.snapshot().relayed;
    // Sizes that need each amount of padding in the stream.
    uint64_t sent = 0;
    for (size_t size : {1, 2, 3, 4, 5, 1419, 1420}) {
        ends.exchange((*loopbacks)[0], relayed, size, uint8_t(size));
        sent += size;
    }
    auto s = relay.snapshot();
    EXPECT_EQ(s.bytesOut, sent);
    EXPECT_EQ(s.bytesIn, sent);
    EXPECT_EQ(s.dropped, (std::array<uint64_t, nat::kDropReasons>{}));

    // The server goes away: the connection's end is the fault, and a new connection allocates.
    coturn.reset();
    coturn = std::make_unique<Coturn>(kPassword, true);
    ASSERT_TRUE(waitUntil([&] { return !relay.snapshot().lastFault.empty(); }, 10s));
    EXPECT_EQ(relay.snapshot().lastFault.rfind("relay server turn:10.77.0.1:3478?transport=tcp ", 0), 0u) << relay.snapshot().lastFault;
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().state == nat::Allocation::State::Allocated && relay.snapshot().peers.at(0).bound; }, 15s))
        << relay.snapshot().lastFault;
    ends.exchange((*loopbacks)[0], *relay.snapshot().relayed, 99, 9);
}

// A throwaway CA and a certificate for the server's address, made with openssl.
struct TestCa {
    std::string dir, ca, cert, key;
    TestCa() {
        char tmpl[] = "/tmp/wgnode-turns-ca.XXXXXX";
        dir = ::mkdtemp(tmpl);
        ca = dir + "/ca.pem", cert = dir + "/server.pem", key = dir + "/server.key";
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        auto with = [&](std::vector<std::string> argv, const std::vector<std::string>& more) {
            argv.insert(argv.end(), more.begin(), more.end());
            return argv;
        };
        std::ofstream(dir + "/ext") << "subjectAltName=IP:" << kServerAddr << "\nextendedKeyUsage=serverAuth\n";
        EXPECT_EQ(runQuiet(with({"openssl", "req", "-x509", "-keyout", dir + "/ca.key", "-out", ca, "-days", "2",
                                 "-subj", "/CN=relay test CA"}, ec)), 0);
        EXPECT_EQ(runQuiet(with({"openssl", "req", "-keyout", key, "-out", dir + "/server.csr", "-subj",
                                 "/CN=relay"}, ec)), 0);
        EXPECT_EQ(runQuiet({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca, "-CAkey", dir + "/ca.key",
                            "-CAcreateserial", "-out", cert, "-days", "1", "-extfile", dir + "/ext"}), 0);
    }
    ~TestCa() { std::filesystem::remove_all(dir); }
};

// SSL_CERT_FILE for the test's length: the trust store the controller's wss:// uses too.
struct TrustOnly {
    explicit TrustOnly(const std::string& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
    ~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
};

nat::RelayConfig tlsConfig(uint16_t wireguardPort, uint16_t port = kTlsPort) {
    auto cfg = config(kPassword, wireguardPort);
    cfg.serverName = fmt::format("turns:{}:{}", kServerAddr, port);
    cfg.server.port = port;
    cfg.tlsHost = std::string(kServerAddr);
    return cfg;
}

TEST(RelayCoturn, OverTlsVerifiedAsWssIsRelaysAndReleases) {
    TestCa ca, other;
    Coturn coturn(kPassword, false, std::pair{ca.cert, ca.key});
    ASSERT_TRUE(waitUntil([&] { return coturn.listensTls(); }, 10s)) << coturn.log();
    LogCapture logs;
    Ends ends;
    {
        // A CA that did not sign the server's certificate: the wss:// dial's words, said once.
        TrustOnly trust(other.ca);
        auto started = nat::Relay::start(tlsConfig(ends.wireguard.local().port));
        ASSERT_TRUE(started) << started.error().text;
        auto& relay = **started;
        ASSERT_TRUE(waitUntil([&] { return relay.snapshot().failures > 0; }, 10s));
        EXPECT_EQ(relay.snapshot().lastFault,
                  "relay server turns:10.77.0.1:5349 connection: tls: failed to verify certificate: x509: "
                  "certificate signed by unknown authority");
        std::this_thread::sleep_for(2500ms);
        EXPECT_GE(relay.snapshot().failures, 2u);
        EXPECT_EQ(logs.count("failed to verify certificate"), 1u);
        EXPECT_NE(relay.snapshot().state, nat::Allocation::State::Allocated);
    }
    TrustOnly trust(ca.ca);
    auto started = nat::Relay::start(tlsConfig(ends.wireguard.local().port));
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    auto loopbacks = relay.setPeers({{"peer-a", ends.peer.local()}});
    ASSERT_TRUE(loopbacks);
    ASSERT_TRUE(waitUntil([&] { return relay.snapshot().peers.at(0).bound; }, 10s)) << relay.snapshot().lastFault << coturn.log();
    const auto relayed = *relay.snapshot().relayed;
    EXPECT_EQ(logs.count("Relay: allocated " + relayed.toString() + " on turns:10.77.0.1:5349"), 1u);
    // Each amount of padding, and WireGuard's largest packets.
    uint64_t sent = 0;
    for (size_t size : {1, 2, 3, 4, 5, 1419, 1420, 1452}) {
        ends.exchange((*loopbacks)[0], relayed, size, uint8_t(size));
        sent += size;
    }
    // A burst larger than one TLS record and one read of the pump, in order.
    for (int i = 0; i < 64; ++i) ends.wireguard.sendTo((*loopbacks)[0], Bytes(1420, uint8_t(i)));
    for (int i = 0; i < 64; ++i) {
        auto got = ends.peer.receive(2000ms);
        ASSERT_TRUE(got) << "datagram " << i << " of the burst did not arrive";
        EXPECT_EQ(got->first, Bytes(1420, uint8_t(i)));
    }
    sent += 64 * 1420;
    const auto s = relay.snapshot();
    EXPECT_EQ(s.bytesOut, sent);
    EXPECT_EQ(s.dropped, (std::array<uint64_t, nat::kDropReasons>{}));
    // Released at stop, over the session.
    relay.stop();
    EXPECT_TRUE(waitUntil([&] { return coturn.openPorts().find(relayed.toString()) == std::string::npos; }, 3s))
        << coturn.openPorts();
    for (const auto& r : logs.records()) EXPECT_EQ(r.find(kPassword), std::string::npos) << r;
}

// A server that takes the connection and never speaks: the relay's stop does not wait for the
// handshake's own deadline.
TEST(RelayTls, StopEndsAStalledHandshakeAtOnce) {
    addAddresses();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(kServerAddr).c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    Ends ends;
    auto started = nat::Relay::start(tlsConfig(ends.wireguard.local().port, ntohs(sa.sin_port)));
    ASSERT_TRUE(started) << started.error().text;
    std::this_thread::sleep_for(300ms);  // connected (the kernel accepts), the ClientHello unanswered
    const auto begun = Clock::now();
    started->reset();  // the stop, and the pump's end with the relay
    // The handshake alone would wait 10 s.
    EXPECT_LT(Clock::now() - begun, 3s);
    ::close(listener);
}

// A scripted server's answer to a request of the relay: a 401 with a realm and a nonce while
// it sends no credential, then success (an allocation gets `relayed`); channel binds only with
// `bindChannels`. False for what is no request.
bool answerRequest(Udp& server, const std::pair<Bytes, netip::Endpoint>& got, std::span<const uint8_t> key,
                   const netip::Endpoint& relayed, bool bindChannels = true) {
    auto m = nat::parseMessage(got.first);
    if (!m || m->cls != nat::MessageClass::Request) return false;
    if (m->method == nat::Method::ChannelBind && !bindChannels) return true;
    Bytes answer;
    if (!m->username) {
        answer = nat::MessageBuilder(m->method, nat::MessageClass::Error, m->id)
                     .addErrorCode(401, "Unauthorized")
                     .addString(nat::attr::Realm, "scripted")
                     .addString(nat::attr::Nonce, "abc")
                     .finish();
    } else if (m->method == nat::Method::Allocate) {
        answer = nat::MessageBuilder(m->method, nat::MessageClass::Success, m->id)
                     .addXorAddress(nat::attr::XorRelayedAddress, relayed)
                     .addU32(nat::attr::Lifetime, 600)
                     .finish(key);
    } else {
        answer = nat::MessageBuilder(m->method, nat::MessageClass::Success, m->id).finish(key);
    }
    server.sendTo(got.second, answer);
    return true;
}

// A server of our own on a real socket: answers the allocation and the peer's requests
// properly, then sends what an attacker or a confused server might.
TEST(RelayScripted, ForgedAndStrayPacketsAreDroppedAndCounted) {
    addAddresses();
    Udp server(kServerAddr);
    Ends ends;
    const auto key = nat::longTermKey(kUser, "scripted", kPassword);
    nat::RelayConfig cfg = config(kPassword, ends.wireguard.local().port);
    cfg.server = server.local();
    auto started = nat::Relay::start(cfg);
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    auto loopbacks = relay.setPeers({{"peer-a", ends.peer.local()}});
    ASSERT_TRUE(loopbacks);

    const netip::Endpoint relayed{*netip::parseAddr(kServerAddr), 50000};
    std::optional<netip::Endpoint> client;
    std::optional<nat::TransactionID> lastId;
    std::set<std::string> bound;
    // Serve until the channel is bound.
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !relay.snapshot().peers.at(0).bound;) {
        auto got = server.receive(100ms);
        if (!got) continue;
        client = got->second;
        if (answerRequest(server, *got, key, relayed)) lastId = nat::parseMessage(got->first)->id;
    }
    ASSERT_TRUE(relay.snapshot().peers.at(0).bound);
    const uint16_t channel = relay.snapshot().peers.at(0).channel;

    struct Case {
        const char* name;
        Bytes bytes;
        nat::DropReason reason;
    };
    nat::TransactionID otherId = *lastId;
    otherId[5] ^= 0x5a;
    const Bytes payload = {1, 2, 3, 4};
    const std::vector<Case> cases = {
        {"ChannelData on a channel never bound", nat::channelDataFrame(uint16_t(channel + 7), payload, false),
         nat::DropReason::UnknownChannel},
        {"Data indication from an address without permission",
         nat::MessageBuilder(nat::Method::Data, nat::MessageClass::Indication, otherId)
             .addXorAddress(nat::attr::XorPeerAddress, {netip::Addr::v4(10, 77, 0, 9), 1234})
             .add(nat::attr::Data, payload)
             .finish({}, false),
         nat::DropReason::NoPermission},
        {"a response to no transaction of ours",
         nat::MessageBuilder(nat::Method::Refresh, nat::MessageClass::Success, otherId).finish(key),
         nat::DropReason::WrongTransaction},
        {"ChannelData longer than the datagram", Bytes{0x40, 0x00, 0x01, 0x00, 1, 2}, nat::DropReason::Malformed},
        {"neither STUN nor ChannelData", Bytes{0xff, 0xff, 0xff, 0xff}, nat::DropReason::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = relay.snapshot().dropped;
        server.sendTo(*client, c.bytes);
        ASSERT_TRUE(waitUntil([&] { return relay.snapshot().dropped[size_t(c.reason)] == before[size_t(c.reason)] + 1; }, 2s));
        // Nothing of it reached WireGuard.
        EXPECT_FALSE(ends.wireguard.receive(50ms));
    }
    // A proper ChannelData still goes through, from the peer's loopback socket.
    server.sendTo(*client, nat::channelDataFrame(channel, payload, false));
    auto atWireGuard = ends.wireguard.receive(2000ms);
    ASSERT_TRUE(atWireGuard);
    EXPECT_EQ(atWireGuard->first, payload);
    EXPECT_EQ(atWireGuard->second, (*loopbacks)[0]);
    // A Data indication from the peer's address but another port (its NAT maps it otherwise
    // toward the server than toward the STUN server it learnt its endpoint from): the only peer
    // at that address gets it.
    const netip::Endpoint otherPort{ends.peer.local().addr, uint16_t(ends.peer.local().port + 1)};
    server.sendTo(*client, nat::MessageBuilder(nat::Method::Data, nat::MessageClass::Indication, otherId)
                               .addXorAddress(nat::attr::XorPeerAddress, otherPort)
                               .add(nat::attr::Data, payload)
                               .finish({}, false));
    atWireGuard = ends.wireguard.receive(2000ms);
    ASSERT_TRUE(atWireGuard);
    EXPECT_EQ(atWireGuard->first, payload);
    EXPECT_EQ(atWireGuard->second, (*loopbacks)[0]);
    // Only WireGuard's port may use the loopback socket: another local socket's datagram goes nowhere.
    Udp intruder("127.0.0.1");
    intruder.sendTo((*loopbacks)[0], payload);
    const auto out = relay.snapshot().packetsOut;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay.snapshot().packetsOut, out);
    relay.stop();
}

// More datagrams at once than one system call of the relay reads or sends, both ways and for
// two peers interleaved, as Send indications before the channels are bound and as ChannelData
// after, a malformed one among them: each arrives once, whole, at its own peer or loopback
// endpoint and in order, and the counters add up.
TEST(RelayScripted, BurstsArriveWholeInOrderAndCounted) {
    addAddresses();
    Udp server(kServerAddr);
    Ends ends;
    Udp peerB(kPeerAddr);
    const auto key = nat::longTermKey(kUser, "scripted", kPassword);
    nat::RelayConfig cfg = config(kPassword, ends.wireguard.local().port);
    cfg.server = server.local();
    auto started = nat::Relay::start(cfg);
    ASSERT_TRUE(started) << started.error().text;
    auto& relay = **started;
    auto loopbacks = relay.setPeers({{"peer-a", ends.peer.local()}, {"peer-b", peerB.local()}});
    ASSERT_TRUE(loopbacks);
    const std::array<netip::Endpoint, 2> peers = {ends.peer.local(), peerB.local()};
    const netip::Endpoint relayed{*netip::parseAddr(kServerAddr), 50000};
    std::optional<netip::Endpoint> client;
    // Datagram i: its own size and bytes, for peer i % 2.
    auto datagram = [](size_t i) {
        Bytes d(1 + (i * 53) % 400);
        for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t(i * 7 + k);
        return d;
    };
    constexpr size_t kCount = 150;
    auto fromWireGuard = [&](size_t first, size_t count) {
        for (size_t i = first; i < first + count; ++i) ends.wireguard.sendTo((*loopbacks)[i % 2], datagram(i));
    };
    // What reaches the server for each peer, by its endpoint or channel; requests answered on the way.
    auto collect = [&](bool bindChannels, size_t count, auto&& take) {
        for (auto deadline = Clock::now() + 5s; count > 0 && Clock::now() < deadline;) {
            auto got = server.receive(100ms);
            if (!got) continue;
            client = got->second;
            if (answerRequest(server, *got, key, relayed, bindChannels)) continue;
            if (take(got->first)) --count;
        }
        return count == 0;
    };

    // Allocated, the channels not bound: Send indications.
    for (auto deadline = Clock::now() + 10s;
         Clock::now() < deadline && relay.snapshot().state != nat::Allocation::State::Allocated;) {
        if (auto got = server.receive(100ms)) {
            client = got->second;
            answerRequest(server, *got, key, relayed, false);
        }
    }
    ASSERT_EQ(relay.snapshot().state, nat::Allocation::State::Allocated);
    constexpr size_t kIndications = 70;
    std::array<std::vector<Bytes>, 2> sent;
    fromWireGuard(0, kIndications);
    ASSERT_TRUE(collect(false, kIndications, [&](const Bytes& bytes) {
        auto m = nat::parseMessage(bytes);
        if (!m || m->method != nat::Method::Send || !m->data || !m->xorPeer) return false;
        for (size_t p = 0; p < 2; ++p)
            if (*m->xorPeer == peers[p]) sent[p].emplace_back(m->data->begin(), m->data->end());
        return true;
    }));
    uint64_t bytesOut = 0;
    for (size_t i = 0; i < kIndications; ++i) {
        ASSERT_LT(i / 2, sent[i % 2].size()) << "Send indication " << i;
        EXPECT_EQ(sent[i % 2][i / 2], datagram(i)) << "Send indication " << i;
        bytesOut += datagram(i).size();
    }

    // The channels bound: ChannelData.
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        const auto s = relay.snapshot();
        if (s.peers.at(0).bound && s.peers.at(1).bound) break;
        if (auto got = server.receive(100ms)) answerRequest(server, *got, key, relayed);
    }
    const auto bound = relay.snapshot();
    ASSERT_TRUE(bound.peers.at(0).bound && bound.peers.at(1).bound);
    const std::array<uint16_t, 2> channels = {bound.peers[0].channel, bound.peers[1].channel};
    ASSERT_EQ(bound.peers[0].publicKey, "peer-a");
    std::array<std::vector<Bytes>, 2> framed;
    fromWireGuard(kIndications, kCount);
    ASSERT_TRUE(collect(true, kCount, [&](const Bytes& bytes) {
        auto frame = nat::parseChannelData(bytes);
        if (!frame) return false;
        for (size_t p = 0; p < 2; ++p)
            if (frame->channel == channels[p]) framed[p].emplace_back(frame->payload.begin(), frame->payload.end());
        return true;
    }));
    for (size_t i = kIndications; i < kIndications + kCount; ++i) {
        const size_t n = (i - kIndications) / 2;
        ASSERT_LT(n, framed[i % 2].size()) << "ChannelData " << i;
        EXPECT_EQ(framed[i % 2][n], datagram(i)) << "ChannelData " << i;
        bytesOut += datagram(i).size();
    }

    // From the server: ChannelData for both peers, interleaved, a malformed datagram halfway.
    uint64_t bytesIn = 0;
    for (size_t i = 0; i < kCount; ++i) {
        if (i == kCount / 2) server.sendTo(*client, Bytes{0xff, 0xff, 0xff, 0xff});
        server.sendTo(*client, nat::channelDataFrame(channels[i % 2], datagram(i), false));
        bytesIn += datagram(i).size();
    }
    std::array<std::vector<Bytes>, 2> delivered;
    for (size_t got = 0; got < kCount; ++got) {
        auto d = ends.wireguard.receive(2000ms);
        ASSERT_TRUE(d) << "only " << got << " of " << kCount << " reached WireGuard";
        for (size_t p = 0; p < 2; ++p)
            if (d->second == (*loopbacks)[p]) delivered[p].push_back(d->first);
    }
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_LT(i / 2, delivered[i % 2].size()) << "delivery " << i;
        EXPECT_EQ(delivered[i % 2][i / 2], datagram(i)) << "delivery " << i;
    }
    EXPECT_FALSE(ends.wireguard.receive(50ms)) << "more reached WireGuard than was sent";

    const auto s = relay.snapshot();
    EXPECT_EQ(s.packetsOut, kIndications + kCount);
    EXPECT_EQ(s.bytesOut, bytesOut);
    EXPECT_EQ(s.packetsIn, kCount);
    EXPECT_EQ(s.bytesIn, bytesIn);
    std::array<uint64_t, nat::kDropReasons> dropped{};
    dropped[size_t(nat::DropReason::Malformed)] = 1;
    EXPECT_EQ(s.dropped, dropped);
    relay.stop();
}

}  // namespace
}  // namespace wgnode::testing
