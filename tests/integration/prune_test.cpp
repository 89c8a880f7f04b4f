// Pruning against a real wireguard-go interface, checked with `wg show dump`: after each list
// the interface holds exactly the peers it names with exactly their allowed IPs, whether the
// difference is no peer, one peer or ten thousand.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/client/agent.h"
#include "internal/wgctrl/backend.h"
#include "tests/support/client_fakes.h"
#include "support/wireguard_go.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;
using Interface = std::map<std::string, std::set<std::string>>;  // base64 key -> allowed IPs

struct Named {
    std::string hex;
    std::string base64;
};

Named newKey() {
    std::array<uint8_t, 32> key;
    randombytes_buf(key.data(), key.size());
    return {client::bytesToHex(key.data(), key.size()), wgtest::base64(key)};
}

types::Peer entry(const Named& key, std::vector<std::string> allowed) {
    types::Peer p;
    p.PublicKey = key.hex;
    p.AllowedIPs = std::move(allowed);
    // No keepalive: wireguard-go starts a timer per peer for one, which only slows the test.
    p.KeepAlive = 0;
    return p;
}

// `count` new peers, one /32 each from 10.(first/65536).x.y on, and their expected state;
// the keys in list order.
std::vector<Named> addPeers(std::vector<types::Peer>& list, Interface& want, int count, int first) {
    std::vector<Named> keys;
    for (int i = first; i < first + count; ++i) {
        Named key = newKey();
        std::string ip = fmt::format("10.{}.{}.{}/32", 100 + i / 65536, (i / 256) % 256, i % 256);
        list.push_back(entry(key, {ip}));
        want[key.base64] = {ip};
        keys.push_back(std::move(key));
    }
    return keys;
}

class Pruning : public ::testing::Test {
protected:
    static wgtest::Devices& devices() {
        static wgtest::Devices all("wgpr");
        return all;
    }

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(devices().ok()) << "cannot create a network namespace (needs root and iproute2)";
        device = devices().start();
        ASSERT_TRUE(device) << "wireguard-go did not come up";
        std::vector<std::unique_ptr<wgctrl::Backend>> backends;
        backends.push_back(wgctrl::makeUserspaceBackend());
        auto events = std::make_shared<HostEvents>();
        client::Options options;
        options.runner = std::make_shared<RecordingRunner>(events);
        auto keys = client::generateKeyPair();
        ASSERT_TRUE(keys);
        agent = std::make_shared<client::Agent>("127.0.0.1:1", "n", device->name(), keys->privateKey, keys->publicKey,
                                                wgctrl::makeClient(std::move(backends)), options);
        agent->settings.prunePeers = true;
        agent->settings.pruneDelay = std::chrono::seconds(0);
    }

    // Applies `list` as a "peers" message would and returns the log lines it caused.
    Lines apply(std::vector<types::Peer> list) {
        logs.take();
        auto r = agent->updateWireGuardPeers(std::move(list));
        EXPECT_TRUE(r.has_value()) << r.error().text;
        return logs.take();
    }

    Interface shown() {
        auto r = devices().ns().wg({"show", device->name(), "dump"});
        EXPECT_EQ(r.status, 0);
        Interface out;
        auto lines = wgtest::parseDump(r.out);
        for (size_t i = 1; i < lines.size(); ++i) {
            auto& ips = out[lines[i].at(0)];
            if (lines[i].at(3) == "(none)") continue;
            std::stringstream ss(lines[i][3]);
            for (std::string item; std::getline(ss, item, ',');) ips.insert(item);
        }
        return out;
    }

    std::unique_ptr<wgtest::WireguardGo> device;
    std::shared_ptr<client::Agent> agent;
    LogCapture logs;
};

TEST_F(Pruning, DifferencesOfNoneOneAndTenThousandPeers) {
    constexpr int kPeers = 10000;
    std::vector<types::Peer> list;
    Interface want;
    auto keys = addPeers(list, want, kPeers, 0);
    EXPECT_EQ(apply(list), Lines{"Updated 10000 peers"});
    EXPECT_EQ(shown(), want);

    // The same list again: no peer differs, none goes.
    EXPECT_EQ(apply(list), Lines{"Updated 10000 peers"});
    EXPECT_EQ(shown(), want);

    // One peer differs: the last is dropped, and the first gets a new address in place of
    // its old one.
    std::vector<types::Peer> dropOne(list.begin(), list.end() - 1);
    want.erase(keys.back().base64);
    dropOne.front().AllowedIPs = {"10.250.0.0/16"};
    want[keys.front().base64] = {"10.250.0.0/16"};
    EXPECT_EQ(apply(dropOne), (Lines{"Updated 9999 peers", "Removed 1 peers"}));
    EXPECT_EQ(shown(), want);

    // Ten thousand new keys: every old one goes.
    std::vector<types::Peer> fresh;
    Interface wantFresh;
    addPeers(fresh, wantFresh, kPeers, 20000);
    EXPECT_EQ(apply(fresh), (Lines{"Updated 10000 peers", "Removed 9999 peers"}));
    EXPECT_EQ(shown(), wantFresh);

    // An empty list is a list: every peer goes.
    EXPECT_EQ(apply({}), (Lines{"Updated 0 peers", "Removed 10000 peers"}));
    EXPECT_EQ(shown(), Interface{});
}

TEST_F(Pruning, ListOfOnlyInvalidEntriesNamesNoPeer) {
    std::vector<types::Peer> list;
    Interface want;
    addPeers(list, want, 3, 0);
    // One peer the agent never set, as an operator or an earlier run would leave it.
    Named stranger = newKey();
    ASSERT_EQ(devices().ns().wg({"set", device->name(), "peer", stranger.base64, "allowed-ips", "10.99.0.1/32"}).status, 0);
    EXPECT_EQ(apply(list), (Lines{"Updated 3 peers", "Removed 1 peers"}));
    EXPECT_EQ(shown(), want);

    std::vector<types::Peer> invalid{entry({"abc", ""}, {"10.0.0.1/32"}), entry({std::string(64, 'g'), ""}, {})};
    EXPECT_EQ(apply(invalid), (Lines{"Invalid peer public key: hex string must have even length",
                                     "Invalid peer public key: invalid hex character: g", "Updated 0 peers",
                                     "Removed 3 peers"}));
    EXPECT_EQ(shown(), Interface{});
}

}  // namespace
}  // namespace wgnode::testing
