// The relay as the rest of the agent meets it: what the kept network map holds for a relayed
// peer, what a start from that map gives WireGuard, and what becomes of a relayed peer that
// the lists drop. The TURN server is a UDP socket that never answers: the loopback sockets,
// which WireGuard is given, exist from the first list on, allocated or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/client/agent.h"
#include "internal/state/files.h"
#include "internal/state/map_writer.h"
#include "internal/state/network_map.h"
#include "tests/support/client_fakes.h"

namespace wgnode::client {
namespace {

bool isLoopback(const netip::Endpoint& e) {
    const netip::Addr v4 = e.addr.to4();
    return v4.valid() && v4.bytes[0] == 127;
}

class RelayAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wgnode-relay-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
        root_ = tmpl;
        server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(server_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        serverPort_ = ntohs(a.sin_port);
        passwordFile_ = root_ + "/relay-password";
        std::ofstream(passwordFile_) << "secret\n";
        ASSERT_EQ(::chmod(passwordFile_.c_str(), 0600), 0);
        ASSERT_TRUE(keys_);
    }
    void TearDown() override {
        agent_.reset();
        if (server_ >= 0) ::close(server_);
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    // A new agent (a restart) for wg0 with the relay always on: as Start does, the relay is
    // engaged before the kept map is applied. `stateDir` empty: none.
    void start(const std::string& stateDir, bool selfHeal, std::chrono::seconds pruneDelay) {
        if (agent_ && agent_->relay) agent_->relay->stop();
        auto fake = std::make_unique<testing::FakeWireGuard>(events_);
        wg_ = fake.get();
        auto runner = std::make_shared<testing::RecordingRunner>(events_);
        runner->respond = [wg = wg_](const std::string& line) -> Result<void> {
            if (line == "ip link add wg0 type wireguard") wg->addDevice("wg0");
            return {};
        };
        Options options;
        options.runner = runner;
        options.readRoutes = [runner] { return runner->readTable(); };
        agent_ = std::make_shared<Agent>("127.0.0.1:1", "node-1", "wg0", keys_->privateKey, keys_->publicKey,
                                         std::move(fake), options);
        auto& s = agent_->settings;
        s.stateDir = stateDir;
        s.selfHeal = selfHeal;
        s.prunePeers = true;
        s.pruneDelay = pruneDelay;
        s.listenPort = 51820;
        s.relay = flag::Settings::RelayMode::Always;
        s.relayServer = fmt::format("turn:127.0.0.1:{}", serverPort_);
        s.relayHostPort = fmt::format("127.0.0.1:{}", serverPort_);
        s.relayUser = "node-1";
        s.relayPasswordFile = passwordFile_;
        agent_->desired.keepPeers = selfHeal || !stateDir.empty();
        auto link = RelayLink::open(s, nullptr);
        ASSERT_TRUE(link) << link.error().text;
        agent_->relay = std::move(*link);
        ASSERT_TRUE(agent_->relay->engage());
    }

    // A list of peers numbered `peers`, each with its own IPv4 endpoint.
    static std::string list(const std::vector<int>& peers, int moved = 0) {
        std::string text = R"({"type":"peers","payload":[)";
        for (size_t i = 0; i < peers.size(); ++i)
            text += fmt::format(R"({}{{"public_key":"{:064x}","allowed_ips":["10.9.0.{}/32"],"endpoint":"{}"}})",
                                i ? "," : "", peers[i], peers[i], given(peers[i], peers[i] == moved));
        return text + "]}";
    }
    // `moved`: the peer's relayed address after its relay restarted.
    static std::string given(int peer, bool moved = false) {
        return fmt::format("192.0.2.{}:{}", peer, 51000 + peer + (moved ? 100 : 0));
    }
    void registered() {
        agent_->handleMessage(
            R"({"type":"register","payload":{"node_id":"node-1","ip":"10.9.0.200","network":"10.9.0.0/16"}})");
    }

    // Peer number to the endpoint WireGuard has for it.
    std::map<int, netip::Endpoint> deviceEndpoints() {
        std::map<int, netip::Endpoint> out;
        auto device = wg_->device("wg0");
        EXPECT_TRUE(device);
        if (!device) return out;
        for (const auto& peer : device->peers) {
            const int n = std::stoi(bytesToHex(peer.publicKey.data(), peer.publicKey.size()).substr(56), nullptr, 16);
            if (peer.endpoint) out[n] = *peer.endpoint;
        }
        return out;
    }
    std::vector<netip::Endpoint> relayLoopbacks() {
        auto v = agent_->relay->view().loopbacks;
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.toString() < b.toString(); });
        return v;
    }

    std::string root_, passwordFile_;
    int server_ = -1;
    uint16_t serverPort_ = 0;
    Result<KeyPair> keys_ = generateKeyPair();
    std::shared_ptr<testing::HostEvents> events_ = std::make_shared<testing::HostEvents>();
    testing::FakeWireGuard* wg_ = nullptr;
    std::shared_ptr<Agent> agent_;
    testing::LogCapture logs_;
};

// The kept map holds the endpoints the list gave, never this process's loopback sockets; and a
// restart that relays comes back relayed from the map alone: each peer on a loopback socket of
// the new relay, with its permission asked for, before any controller answers.
TEST_F(RelayAgentTest, TheKeptMapHoldsTheGivenEndpointsAndARestartRelaysFromIt) {
    const std::string dir = root_ + "/state";
    ASSERT_TRUE(state::prepareStateDir(dir));
    for (bool selfHeal : {false, true}) {
        SCOPED_TRACE(fmt::format("self-heal {}", selfHeal));
        std::filesystem::remove(dir + "/network.json");
        std::filesystem::remove(dir + "/network.journal");
        start(dir, selfHeal, std::chrono::seconds(0));
        ASSERT_FALSE(agent_->openStateDir());
        registered();
        agent_->handleMessage(list({1, 2}));
        auto before = deviceEndpoints();
        ASSERT_EQ(before.size(), 2u);
        for (const auto& [n, e] : before) EXPECT_TRUE(isLoopback(e)) << n << " " << e.toString();
        ASSERT_TRUE(agent_->mapWriter->flush());

        // A journal line too, not only the whole map: a third peer joins, and then peer 2 is
        // given another endpoint, which changes nothing on the device (its loopback socket stays).
        agent_->handleMessage(list({1, 2, 3}));
        ASSERT_TRUE(agent_->mapWriter->flush());
        agent_->handleMessage(list({1, 2, 3}, 2));
        ASSERT_TRUE(agent_->mapWriter->flush());
        EXPECT_EQ(deviceEndpoints().at(2), before.at(2));
        auto kept = state::readNetworkMap(dir, keys_->publicKey, "wg0");
        ASSERT_TRUE(kept && *kept);
        ASSERT_EQ((*kept)->peers.size(), 3u);
        for (const auto& p : (*kept)->peers) {
            const int n = std::stoi(p.PublicKey.substr(56), nullptr, 16);
            EXPECT_EQ(p.Endpoint, given(n, n == 2)) << "peer " << n;
        }

        // The restart: the old relay's sockets are gone.
        start(dir, selfHeal, std::chrono::seconds(0));
        ASSERT_TRUE(agent_->openStateDir());
        auto after = deviceEndpoints();
        ASSERT_EQ(after.size(), 3u);
        std::vector<netip::Endpoint> onDevice;
        for (const auto& [n, e] : after) onDevice.push_back(e);
        std::sort(onDevice.begin(), onDevice.end(), [](const auto& a, const auto& b) { return a.toString() < b.toString(); });
        EXPECT_EQ(onDevice, relayLoopbacks()) << "WireGuard's endpoints are not the new relay's sockets";
    }
}

// A peer that leaves the mesh lets go of its loopback socket and its permission and channel,
// once it is off the device: at once without a delay, after it with one (the held-down peer is
// still reached meanwhile). The peers that stay keep their sockets.
TEST_F(RelayAgentTest, ADroppedPeerLetsGoOfItsRelaySocket) {
    struct Case {
        const char* name;
        bool selfHeal;
        std::chrono::seconds delay;
    };
    for (const Case& c : {Case{"prune", false, std::chrono::seconds(0)}, Case{"self-heal", true, std::chrono::seconds(0)},
                          Case{"prune after the delay", false, std::chrono::seconds(1)},
                          Case{"self-heal after the delay", true, std::chrono::seconds(1)}}) {
        SCOPED_TRACE(c.name);
        start("", c.selfHeal, c.delay);
        registered();
        agent_->handleMessage(list({1, 2, 3}));
        ASSERT_EQ(relayLoopbacks().size(), 3u);
        const auto kept = deviceEndpoints();

        agent_->handleMessage(list({1, 3}));
        if (c.delay.count() > 0) {
            EXPECT_EQ(relayLoopbacks().size(), 3u) << "a held-down peer lost its relay before its removal";
            std::this_thread::sleep_for(c.delay + std::chrono::milliseconds(100));
            ASSERT_TRUE(agent_->removeExpiredPeers());
        }
        const auto now = deviceEndpoints();
        ASSERT_EQ(now.size(), 2u) << "peer 2 is still on the device";
        EXPECT_EQ(now.at(1), kept.at(1));
        EXPECT_EQ(now.at(3), kept.at(3));
        std::vector<netip::Endpoint> want{now.at(1), now.at(3)};
        std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.toString() < b.toString(); });
        EXPECT_EQ(relayLoopbacks(), want);
        EXPECT_EQ(agent_->relay->view().loopbacks.size(), 2u);
    }
}

}  // namespace
}  // namespace wgnode::client
