// The peer reconciler alone, on the in-memory WireGuard client, with no session: pruning's
// hold-down, the change-only writes with their memo, the repair, and a relay's endpoints.
#include <gtest/gtest.h>

#include "internal/host/peers.h"
#include "internal/types/json.h"
#include "tests/support/client_fakes.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

std::string keyText(char digit) { return std::string(64, digit); }

wgctrl::Key key(char digit) {
    wgctrl::Key k{};
    k.fill(uint8_t((digit - '0') * 0x11));
    return k;
}

types::Peer entry(char digit, std::string allowed, std::string endpoint = "") {
    types::Peer p;
    p.PublicKey = keyText(digit);
    p.AllowedIPs = {std::move(allowed)};
    p.Endpoint = std::move(endpoint);
    return p;
}

// Gives every peer a loopback endpoint, as the relay does, and records what it is told.
class FakePaths final : public host::PeerPaths {
public:
    std::optional<netip::Endpoint> wireguardEndpoint(const wgctrl::Key&, const netip::Endpoint&, bool*) override {
        return netip::Endpoint{.addr = *netip::parseAddr("127.0.0.1"), .port = 40000};
    }
    void listApplied() override { ++lists; }
    void peersRemoved(const std::vector<wgctrl::PeerConfig>& settings) override { removed += settings.size(); }
    int lists = 0;
    size_t removed = 0;
};

class HostPeers : public ::testing::Test {
protected:
    std::shared_ptr<HostEvents> events = std::make_shared<HostEvents>();
    FakeWireGuard wg{events};
    host::DesiredState desired;
    flag::Settings settings;
    metrics::Metrics metrics;
    status::DeviceSnapshotHolder snapshot;
    host::PeerPaths* paths = nullptr;
    int wakes = 0;
    std::vector<std::optional<size_t>> applied;
    host::Peers peers{"wg0", wg, desired, settings, metrics, snapshot,
                      {.paths = [this] { return paths; },
                       .wake = [this] { ++wakes; },
                       .applied = [this](auto, std::optional<size_t> now) { applied.push_back(now); }}};
    LogCapture logs;

    void SetUp() override { wg.addDevice("wg0"); }

    std::vector<wgctrl::Key> onDevice() {
        std::vector<wgctrl::Key> out;
        for (const auto& p : wg.devices["wg0"].peers) out.push_back(p.publicKey);
        std::sort(out.begin(), out.end());
        return out;
    }
    void handAdd(char digit) {
        wgctrl::Peer p;
        p.publicKey = key(digit);
        wg.devices["wg0"].peers.push_back(p);
    }
};

// Pruning against the device: a peer the list leaves out (one added by hand among them)
// waits for the delay and is woken for; a list that names it again ends the wait; once the
// delay is over the expiry removes the others, and nothing is left to wait for.
TEST_F(HostPeers, PruningHoldsLeftOutPeersForTheDelay) {
    settings.prunePeers = true;
    settings.pruneDelay = 60s;
    ASSERT_TRUE(peers.update({entry('1', "10.0.0.1/32"), entry('2', "10.0.0.2/32")}).has_value());
    handAdd('3');
    events->take();

    ASSERT_TRUE(peers.update({entry('1', "10.0.0.1/32")}).has_value());
    EXPECT_EQ(onDevice(), (std::vector{key('1'), key('2'), key('3')}));
    ASSERT_TRUE(peers.nextRemoval().has_value());
    EXPECT_GT(*peers.nextRemoval(), host::Peers::Clock::now() + 50s);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(applied.back(), std::optional<size_t>(3)) << "the count is the interface's, waiting peers included";

    ASSERT_TRUE(peers.update({entry('1', "10.0.0.1/32"), entry('2', "10.0.0.2/32")}).has_value());
    settings.pruneDelay = 0s;  // the delay is over
    logs.take();
    ASSERT_TRUE(peers.removeExpired().has_value());
    EXPECT_EQ(onDevice(), (std::vector{key('1'), key('2')}));
    EXPECT_EQ(logs.take(), (Lines{"Removed 1 peers"}));
    EXPECT_FALSE(peers.nextRemoval().has_value());
}

// With self-heal the desired peers are kept and only changes are written: the same list
// again makes no call at all, and the repair puts back what went from the device and
// removes, after the delay, a peer that no list names.
TEST_F(HostPeers, ChangeOnlyListsAndTheRepair) {
    settings.selfHeal = true;
    settings.prunePeers = true;
    settings.pruneDelay = 0s;
    desired.keepPeers = true;
    const std::string list = R"([{"public_key":")" + keyText('1') + R"(","allowed_ips":["10.0.0.1/32"]},)" +
                             R"({"public_key":")" + keyText('2') + R"(","allowed_ips":["10.0.0.2/32"]}])";
    auto message = [&] { return types::JsonValue(list); };
    ASSERT_TRUE(peers.stream(message()).has_value());
    EXPECT_EQ(events->take(), (Lines{"wg configure wg0 peers 2"}));
    ASSERT_TRUE(peers.stream(message()).has_value());
    EXPECT_EQ(events->take(), Lines{}) << "the same list wrote again";
    EXPECT_EQ(logs.take(), (Lines{"Updated 2 peers", "Updated 2 peers"}));

    wg.devices["wg0"].peers.erase(wg.devices["wg0"].peers.begin());
    handAdd('3');
    bool asked = false;
    auto done = peers.repair([&] { asked = true; return true; });
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(asked);
    EXPECT_EQ(done->value_or("-"), "put back 1 peers, removed 1 peers that no list names");
    EXPECT_EQ(onDevice(), (std::vector{key('1'), key('2')}));

    // A repair that the guard refuses changes nothing.
    handAdd('4');
    auto refused = peers.repair([] { return false; });
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value());
    EXPECT_EQ(onDevice().size(), 3u);
}

// While relaying, the device and the desired state get the relay's loopback endpoint, the
// relay hears of each list and of each peer that goes.
TEST_F(HostPeers, RelayedPeersGetTheRelaysEndpoint) {
    FakePaths relay;
    paths = &relay;
    settings.prunePeers = true;
    settings.pruneDelay = 0s;
    settings.selfHeal = true;
    desired.keepPeers = true;
    ASSERT_TRUE(peers.update({entry('1', "10.0.0.1/32", "192.0.2.1:51820"), entry('2', "10.0.0.2/32")}).has_value());
    const auto& device = wg.devices["wg0"];
    ASSERT_EQ(device.peers.size(), 2u);
    ASSERT_TRUE(device.peers[0].endpoint.has_value());
    EXPECT_EQ(device.peers[0].endpoint->toString(), "127.0.0.1:40000");
    EXPECT_FALSE(device.peers[1].endpoint.has_value()) << "a peer without an endpoint got one";
    ASSERT_NE(desired.peers.find(key('1')), nullptr);
    EXPECT_EQ(desired.peers.find(key('1'))->endpoint->toString(), "127.0.0.1:40000");

    ASSERT_TRUE(peers.update({entry('2', "10.0.0.2/32")}).has_value());
    EXPECT_EQ(onDevice(), (std::vector{key('2')}));
    EXPECT_EQ(relay.lists, 2);
    EXPECT_EQ(relay.removed, 1u);
}

}  // namespace
}  // namespace wgnode::testing
