// The agent's readers (a metrics scrape, a `wgnode status` request) answer from the snapshot
// of the device: they read the device only when it is too old or the agent changed the device
// without reading it back, and they say how old it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "internal/client/agent.h"
#include "internal/status/report.h"
#include "tests/support/client_fakes.h"

namespace wgnode::testing {
namespace {

std::string get(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "dial failed";
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

wgctrl::Peer peerOf(char digit, int64_t handshake) {
    wgctrl::Peer p;
    auto key = client::keyFromBytes(*client::hexToBytes(std::string(64, digit)));
    p.publicKey = *key;
    p.lastHandshakeSeconds = handshake;
    return p;
}

// The readers open control clients of their own: each one counts its device reads and reads
// the agent's in-memory device.
class CountingClient final : public wgctrl::Client {
public:
    CountingClient(FakeWireGuard& device, std::atomic<int>& reads) : device_(device), reads_(reads) {}
    Result<wgctrl::Device> device(std::string_view name) override {
        ++reads_;
        return device_.device(name);
    }
    Result<void> configure(std::string_view, const wgctrl::Config&) override { return fail("readers only read"); }
    Result<void> close() override { return {}; }

private:
    FakeWireGuard& device_;
    std::atomic<int>& reads_;
};

class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        auto fake = std::make_unique<FakeWireGuard>(events);
        wg = fake.get();
        // "lo": an interface every host has, so that a scrape asks for its peers.
        wg->addDevice("lo");
        wg->devices["lo"].peers = {peerOf('1', std::time(nullptr) - 10), peerOf('2', 0)};
        client::Options options;
        options.runner = std::make_shared<RecordingRunner>(events);
        options.readRoutes = [] { return Result<std::vector<client::TableRoute>>(std::vector<client::TableRoute>{}); };
        options.openWireGuard = [this]() -> Result<std::unique_ptr<wgctrl::Client>> {
            return std::make_unique<CountingClient>(*wg, readerReads);
        };
        auto keys = client::generateKeyPair();
        ASSERT_TRUE(keys.has_value());
        agent = std::make_shared<client::Agent>("127.0.0.1:1", "node-1", "lo", keys->privateKey, keys->publicKey,
                                                std::move(fake), options);
    }

    // The agent's own reads of the device (the readers' included: the fake records both).
    int deviceReads() {
        int n = 0;
        for (const auto& line : events->take()) n += line == "wg device lo";
        return n;
    }

    std::shared_ptr<HostEvents> events = std::make_shared<HostEvents>();
    FakeWireGuard* wg = nullptr;
    std::atomic<int> readerReads{0};
    std::shared_ptr<client::Agent> agent;
    LogCapture logs;
};

TEST_F(Readers, ScrapesReadTheDeviceOnlyWhenTheSnapshotIsNotFresh) {
    agent->settings.metricsAddr = "127.0.0.1:0";
    ASSERT_TRUE(agent->startMetrics());
    const uint16_t port = agent->metricsServer->port();
    std::string body;
    for (int i = 0; i < 3; ++i) body = get(port, "/metrics");
    EXPECT_EQ(readerReads, 1) << "three scrapes within the snapshot's age";
    EXPECT_NE(body.find("\nwgnode_peers_by_state{state=\"up\"} 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nwgnode_peers_by_state{state=\"never\"} 1\n"), std::string::npos) << body;
    const auto age = body.find("\nwgnode_peers_by_state_age_seconds ");
    ASSERT_NE(age, std::string::npos) << body;
    const double seconds = std::stod(body.substr(age + 35));
    EXPECT_GE(seconds, 0);
    EXPECT_LT(seconds, double(status::DeviceSnapshotHolder::MaxAge.count()));

    // With metrics on, a list's apply reads the device back to count its peers: the readers
    // take that read instead of one of their own.
    events->take();
    types::Peer added;
    added.PublicKey = std::string(64, '3');
    ASSERT_TRUE(agent->updateWireGuardPeers({added}));
    EXPECT_EQ(deviceReads(), 1) << "the apply's own read, as before";
    body = get(port, "/metrics");
    EXPECT_EQ(readerReads, 1);
    EXPECT_NE(body.find("\nwgnode_peers_by_state{state=\"never\"} 2\n"), std::string::npos) << body;
}

TEST_F(Readers, StatusSaysHowOldTheDeviceReadIsAndReadsAgainAfterAChange) {
    const auto first = nlohmann::json::parse(agent->statusAnswer(true, 0));
    const auto second = nlohmann::json::parse(agent->statusAnswer(true, 0));
    EXPECT_EQ(readerReads, 1);
    EXPECT_EQ(second["peers"].size(), 2u);
    ASSERT_TRUE(second["device_as_of"].is_string()) << second;
    EXPECT_TRUE(second["device_as_of"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(second["device_as_of"], first["device_as_of"]);
    ASSERT_TRUE(second["device_age_seconds"].is_number_unsigned()) << second;
    EXPECT_LE(second["device_age_seconds"].get<int>(), 1);

    // Without metrics or pruning a list is written and not read back: the agent does not
    // read the device for the readers, the next request does.
    events->take();
    types::Peer added;
    added.PublicKey = std::string(64, '3');
    ASSERT_TRUE(agent->updateWireGuardPeers({added}));
    EXPECT_EQ(deviceReads(), 0) << "the list's path reads no more than before";
    const auto after = nlohmann::json::parse(agent->statusAnswer(true, 0));
    EXPECT_EQ(readerReads, 2);
    EXPECT_EQ(after["peers"].size(), 3u);
    EXPECT_EQ(after["peers_by_state"], (nlohmann::json{{"up", 1}, {"stale", 0}, {"never", 2}}));

    const std::string text = agent->statusAnswer(false, 0);
    EXPECT_EQ(readerReads, 2);
    EXPECT_NE(text.find("  device read "), std::string::npos) << text;
    EXPECT_NE(text.find("s ago\n\npeers: 3 (2 never, 0 stale, 1 up)\n"), std::string::npos) << text;
}

// After each list the readers show the device as it is, whichever way the list changed it: a
// pruning list's own read less what it removed, or a read of their own after a change that
// was not read back (a self-heal list removes what it left out without any read).
TEST_F(Readers, AfterEveryKindOfListTheReadersShowTheDeviceAsItIs) {
    struct Case {
        const char* mode;
        bool prune, selfHeal;
        int readerReadsPerList;
    };
    const std::vector<Case> cases = {
        {"adding only", false, false, 1},
        {"pruning: its own read, published", true, false, 0},
        {"self-heal and pruning: nothing read on the list's path", true, true, 1},
    };
    auto keysShown = [this] {
        std::set<std::string> keys;
        const auto answer = nlohmann::json::parse(agent->statusAnswer(true, 0));
        for (const auto& p : answer["peers"]) keys.insert(p["public_key"].get<std::string>());
        return keys;
    };
    auto keysHeld = [this] {
        std::set<std::string> keys;
        for (const auto& p : wg->devices["lo"].peers) keys.insert(status::hexKey(p.publicKey));
        return keys;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SetUp();
        agent->settings.prunePeers = c.prune;
        agent->settings.pruneDelay = std::chrono::seconds(0);
        agent->settings.selfHeal = c.selfHeal;
        agent->desired.keepPeers = c.selfHeal;
        EXPECT_EQ(keysShown(), keysHeld());
        for (const std::string_view names : {"23", "3"}) {
            std::vector<types::Peer> list;
            for (char k : names) list.emplace_back().PublicKey = std::string(64, k);
            const int before = readerReads;
            ASSERT_TRUE(agent->updateWireGuardPeers(list));
            EXPECT_EQ(keysShown(), keysHeld()) << "after the list naming " << names;
            EXPECT_EQ(readerReads - before, c.readerReadsPerList) << "after the list naming " << names;
            EXPECT_EQ(keysShown(), keysHeld());
            EXPECT_EQ(readerReads - before, c.readerReadsPerList) << "a second request within the age";
        }
        EXPECT_EQ(keysHeld().size(), c.prune ? (c.selfHeal ? 2u : 1u) : 3u) << "the lists did change the device";
    }
}

}  // namespace
}  // namespace wgnode::testing
