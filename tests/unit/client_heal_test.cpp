// The desired peers as the device would hold them, repairs of the peers against the
// in-memory device, the repair budget, and pruning's hold-down.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "internal/client/desired.h"
#include "tests/unit/client_agent_fixture.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;

wgctrl::Key key(uint8_t b) {
    wgctrl::Key k{};
    k.fill(b);
    return k;
}

netip::Prefix prefix(const char* text) { return netip::parsePrefix(text)->masked(); }

wgctrl::PeerConfig setting(uint8_t k, std::vector<const char*> ips, bool replace = false,
                           std::optional<uint16_t> keepalive = std::nullopt) {
    wgctrl::PeerConfig s;
    s.publicKey = key(k);
    for (const char* ip : ips) s.allowedIps.push_back(prefix(ip));
    s.replaceAllowedIps = replace;
    s.persistentKeepaliveSeconds = keepalive;
    return s;
}

// "k:ip,ip" for each desired peer, by key.
Lines show(const client::DesiredPeers& peers) {
    Lines out;
    for (const auto& [k, p] : peers.peers()) {
        std::string line = std::to_string(k[0]) + ":";
        for (size_t i = 0; i < p.allowedIps.size(); ++i) line += (i ? "," : "") + p.allowedIps[i].toString();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The peer table against a plain ordered map, through random insertions, erasures (one by
// one and by predicate) and clears. The keys share their first bytes in a few ways, so that
// runs of probed slots form, wrap around the end of the index and are mended on erasure.
TEST(PeerTable, AgreesWithAnOrderedMap) {
    std::mt19937 random(4242);
    client::PeerTable table;
    std::map<wgctrl::Key, uint16_t> model;
    auto keyFor = [&](unsigned n) {
        wgctrl::Key k{};
        // Home slots in a narrow range, the rest of the hash from n: many collisions.
        k[0] = uint8_t(n % 7 == 0 ? 0xff : n % 5);
        k[4] = uint8_t(n % 3);
        k[8] = uint8_t(n);
        k[9] = uint8_t(n >> 8);
        return k;
    };
    auto agrees = [&](int step) {
        ASSERT_EQ(table.size(), model.size()) << "step " << step;
        std::map<wgctrl::Key, uint16_t> seen;
        for (const auto& [k, peer] : table) ASSERT_TRUE(seen.emplace(k, peer.keepalive.value_or(0)).second);
        ASSERT_EQ(seen, model) << "step " << step;
        for (const auto& [k, v] : model) {
            const client::DesiredPeer* found = table.find(k);
            ASSERT_TRUE(found) << "step " << step;
            ASSERT_EQ(found->keepalive.value_or(0), v);
        }
    };
    for (int step = 0; step < 20000; ++step) {
        const unsigned what = random() % 100;
        const wgctrl::Key k = keyFor(random() % 600);
        if (what < 55) {
            auto [peer, added] = table.tryEmplace(k);
            ASSERT_EQ(added, !model.contains(k));
            peer->keepalive = uint16_t(step);
            model[k] = uint16_t(step);
        } else if (what < 90) {
            ASSERT_EQ(table.erase(k), model.erase(k) == 1);
            ASSERT_EQ(table.find(k), nullptr);
        } else if (what < 99) {
            const unsigned mod = 2 + random() % 5;
            table.eraseIf([&](const wgctrl::Key& key, const client::DesiredPeer&) { return key[8] % mod == 0; });
            std::erase_if(model, [&](const auto& e) { return e.first[8] % mod == 0; });
        } else {
            table.clear();
            model.clear();
        }
        if (step % 97 == 0 || what >= 90) agrees(step);
        if (HasFatalFailure()) return;
    }
    agrees(20000);
}

TEST(DesiredPeers, FollowTheDevicesRules) {
    struct Step {
        wgctrl::PeerConfig setting;
        bool changes;
        Lines after;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"lists add up",
         {{setting(1, {"10.0.0.1/32"}), true, {"1:10.0.0.1/32"}},
          {setting(1, {"10.9.0.0/16"}), true, {"1:10.0.0.1/32,10.9.0.0/16"}},
          {setting(1, {"10.0.0.1/32"}), false, {"1:10.0.0.1/32,10.9.0.0/16"}}}},
        {"replace sets exactly, the same set again is no change",
         {{setting(1, {"10.0.0.1/32", "10.9.0.0/16"}), true, {"1:10.0.0.1/32,10.9.0.0/16"}},
          {setting(1, {"10.0.0.1/32"}, true), true, {"1:10.0.0.1/32"}},
          {setting(1, {"10.0.0.1/32"}, true), false, {"1:10.0.0.1/32"}}}},
        {"an allowed IP given to another peer moves",
         {{setting(1, {"10.0.0.1/32", "10.0.0.9/32"}), true, {"1:10.0.0.1/32,10.0.0.9/32"}},
          {setting(2, {"10.0.0.9/32"}), true, {"1:10.0.0.1/32", "2:10.0.0.9/32"}},
          {setting(1, {"10.0.0.9/32"}, true), true, {"1:10.0.0.9/32", "2:"}}}},
        {"keepalive counts as a change only when it differs",
         {{setting(1, {}, false, 25), true, {"1:"}},
          {setting(1, {}, false, 25), false, {"1:"}},
          {setting(1, {}, false, 0), true, {"1:"}}}},
    };
    for (const auto& c : cases) {
        client::DesiredPeers peers;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(peers.apply(c.steps[i].setting).changed, c.steps[i].changes) << c.name << ", step " << i;
            EXPECT_EQ(show(peers), c.steps[i].after) << c.name << ", step " << i;
        }
    }
}

TEST(DesiredPeers, RetainFreesTheAllowedIpsOfWhatGoes) {
    client::DesiredPeers peers;
    peers.apply(setting(1, {"10.0.0.1/32"}));
    peers.apply(setting(2, {"10.0.0.2/32"}));
    peers.retain({key(2)});
    EXPECT_EQ(show(peers), Lines{"2:10.0.0.2/32"});
    // 10.0.0.1 has no holder any more: taking it moves nothing.
    peers.apply(setting(3, {"10.0.0.1/32"}));
    EXPECT_EQ(show(peers), (Lines{"2:10.0.0.2/32", "3:10.0.0.1/32"}));
}

class Heal : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        agent->settings.selfHeal = true;
        agent->desired.keepPeers = true;
        receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[)"
                R"({"public_key":")" + keyText('1') + R"(","allowed_ips":["10.0.0.6/32"],"endpoint":"127.0.0.1:51820","keep_alive":25},)"
                R"({"public_key":")" + keyText('2') + R"(","allowed_ips":["10.0.0.7/32"]}]}})");
        events->take();
        logs.take();
    }
    std::vector<wgctrl::Peer>& devicePeers() { return wg->devices["wg0"].peers; }
    wgctrl::Peer& devicePeer(char digit) {
        for (auto& p : devicePeers())
            if (client::bytesToHex(p.publicKey.data(), 32) == keyText(digit)) return p;
        throw std::runtime_error("no such peer");
    }
    std::array<bool, client::ResourceCount> peersOnly() {
        std::array<bool, client::ResourceCount> dirty{};
        dirty[size_t(client::Resource::Peers)] = true;
        return dirty;
    }
    void removeFromDevice(char digit) {
        std::erase_if(devicePeers(),
                      [&](const wgctrl::Peer& p) { return client::bytesToHex(p.publicKey.data(), 32) == keyText(digit); });
    }
};

TEST_F(Heal, PeersComeBackAndRoamedEndpointsStay) {
    // Nothing drifted: one read, no write, no line.
    agent->heal(peersOnly());
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
    EXPECT_EQ(logs.take(), Lines{});

    removeFromDevice('1');
    devicePeer('2').allowedIps.push_back(prefix("10.66.0.0/16"));
    // The peer roamed: WireGuard's endpoint is right, the controller's is stale.
    const auto roamed = netip::Endpoint{netip::Addr::v4(192, 0, 2, 7), 4000};
    devicePeer('2').endpoint = roamed;
    agent->heal(peersOnly());
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "wg configure wg0 peers 2"}));
    EXPECT_EQ(logs.take(), Lines{"Repaired peers of wg0: put back 1 peers, set back the allowed IPs or keepalive of 1 peers"});
    EXPECT_EQ(devicePeer('1').endpoint->toString(), "127.0.0.1:51820");
    EXPECT_EQ(devicePeer('1').persistentKeepaliveSeconds, 25);
    ASSERT_EQ(devicePeer('2').allowedIps.size(), 1u);
    EXPECT_EQ(devicePeer('2').allowedIps[0].toString(), "10.0.0.7/32");
    EXPECT_EQ(devicePeer('2').endpoint, roamed);
}

// A peer with the controller's endpoint roamed and also drifted: the repair sets back what
// drifted and sends no endpoint, so the roamed one stays.
TEST_F(Heal, ARoamedPeerThatAlsoDriftedKeepsItsEndpoint) {
    struct Case {
        std::string name;
        std::function<void(wgctrl::Peer&)> drift;
    };
    const std::vector<Case> cases = {
        {"allowed IPs", [](wgctrl::Peer& p) { p.allowedIps.push_back(prefix("10.66.0.0/16")); }},
        {"allowed IPs taken away", [](wgctrl::Peer& p) { p.allowedIps.clear(); }},
        {"keepalive", [](wgctrl::Peer& p) { p.persistentKeepaliveSeconds = 0; }},
        {"both", [](wgctrl::Peer& p) {
             p.allowedIps = {prefix("10.0.0.99/32")};
             p.persistentKeepaliveSeconds = 7;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto roamed = netip::Endpoint{netip::Addr::v4(192, 0, 2, 7), uint16_t(4000 + wg->configured.size())};
        devicePeer('1').endpoint = roamed;
        c.drift(devicePeer('1'));
        EXPECT_TRUE(agent->heal(peersOnly())[size_t(client::Resource::Peers)]);
        EXPECT_EQ(events->take(), (Lines{"wg device wg0", "wg configure wg0 peers 1"}));
        EXPECT_EQ(logs.take(), Lines{"Repaired peers of wg0: set back the allowed IPs or keepalive of 1 peers"});
        const auto& sent = wg->configured.back().peers.at(0);
        EXPECT_TRUE(sent.updateOnly);
        EXPECT_FALSE(sent.endpoint.has_value()) << "the repair sent the controller's endpoint over the roamed one";
        EXPECT_EQ(devicePeer('1').endpoint, roamed);
        ASSERT_EQ(devicePeer('1').allowedIps.size(), 1u);
        EXPECT_EQ(devicePeer('1').allowedIps[0].toString(), "10.0.0.6/32");
        EXPECT_EQ(devicePeer('1').persistentKeepaliveSeconds, 25);
    }
}

TEST_F(Heal, AResourceThatKeepsChangingIsLeftAloneAndSaidSo) {
    for (int i = 0; i < 5; ++i) {
        removeFromDevice('1');
        auto repaired = agent->heal(peersOnly());
        EXPECT_TRUE(repaired[size_t(client::Resource::Peers)]) << i;
    }
    EXPECT_FALSE(agent->metrics->pausedResource().has_value());
    logs.take();
    removeFromDevice('1');
    auto repaired = agent->heal(peersOnly());
    EXPECT_FALSE(repaired[size_t(client::Resource::Peers)]);
    EXPECT_EQ(logs.take(),
              Lines{"Warning: peers of wg0 keeps changing under the agent: 6 repairs needed within 60s; repairs paused for "
                    "60s"});
    EXPECT_EQ(agent->metrics->pausedResource(), size_t(client::Resource::Peers));
    // While paused nothing is read or written, and nothing more is said.
    events->take();
    agent->heal(peersOnly());
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(logs.take(), Lines{});
    EXPECT_EQ(devicePeers().size(), 1u);
    EXPECT_TRUE(agent->nextResume().has_value());
}

TEST_F(AgentTest, PruningHoldsALeftOutPeerForTheDelay) {
    wg->addDevice("wg0");
    agent->settings.prunePeers = true;
    agent->settings.pruneDelay = std::chrono::seconds(60);
    auto list = [&](std::string keys) {
        std::string text = R"({"type":"peers","payload":[)";
        for (size_t i = 0; i < keys.size(); ++i)
            text += std::string(i ? "," : "") + R"({"public_key":")" + keyText(keys[i]) + R"("})";
        receive(text + "]}");
    };
    list("12");
    EXPECT_FALSE(agent->nextPeerRemoval().has_value());
    list("1");
    EXPECT_EQ(wg->devices["wg0"].peers.size(), 2u) << "a peer left out once stays for the delay";
    auto due = agent->nextPeerRemoval();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, std::chrono::steady_clock::now() + std::chrono::seconds(50));
    // Not yet due: nothing goes.
    ASSERT_TRUE(agent->removeExpiredPeers().has_value());
    EXPECT_EQ(wg->devices["wg0"].peers.size(), 2u);
    // Named again before the delay is over: it stays and nothing waits any more.
    list("12");
    EXPECT_FALSE(agent->nextPeerRemoval().has_value());
    list("1");
    agent->settings.pruneDelay = std::chrono::seconds(0);  // the delay as if it had passed
    ASSERT_TRUE(agent->removeExpiredPeers().has_value());
    EXPECT_EQ(wg->devices["wg0"].peers.size(), 1u);
    EXPECT_EQ(logs.lines().back(), "Removed 1 peers");
    EXPECT_FALSE(agent->nextPeerRemoval().has_value());
}

// The hold-down with and without self-heal (two ways to the same removals: from the device
// read after each list, or from the desired peers alone). Each case starts with peers 1 and 2
// on the interface and sends lists by their key digits; '!' is an entry that breaks the list
// off there (text that envelope reading would refuse, so the handler is given it directly).
// Then the delay is over and the watch's expiry runs.
TEST_F(AgentTest, TheHoldDownKeepsWhatTheLatestListNamesWithOrWithoutSelfHeal) {
    struct Case {
        std::string name;
        std::vector<std::string> lists;
        bool pending;           // a removal waits after the lists
        std::string afterLists;  // the interface's peers then, by key digit
        std::string afterDelay;  // and once the delay is over
    };
    const std::vector<Case> cases = {
        {"left out: held, not removed at once", {"12", "1"}, true, "12", "1"},
        {"named again: no longer held", {"12", "1", "12"}, false, "12", "12"},
        {"named again in a list cut short after it", {"12", "1", "12!"}, false, "12", "12"},
        {"named again first thing in a list cut short", {"12", "1", "2!1"}, false, "12", "12"},
        {"a list cut short before it leaves it held", {"12", "1", "1!2"}, true, "12", "1"},
        {"left out again: held from the first time", {"12", "1", "1"}, true, "12", "1"},
        {"a new peer in a list cut short is never held", {"12", "123!"}, false, "123", "123"},
    };
    for (const bool selfHeal : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((selfHeal ? "self-heal, " : "") + c.name);
            makeAgent({});
            wg->addDevice("wg0");
            agent->settings.prunePeers = true;
            agent->settings.pruneDelay = std::chrono::seconds(60);
            agent->settings.selfHeal = selfHeal;
            agent->desired.keepPeers = selfHeal;
            for (const std::string& keys : c.lists) {
                std::string text = "[";
                for (size_t i = 0; i < keys.size(); ++i) {
                    text += i ? "," : "";
                    text += keys[i] == '!' ? R"({"public_key":")" + keyText('9') + R"(" x})"
                                           : R"({"public_key":")" + keyText(keys[i]) + R"("})";
                }
                agent->handlePeersUpdate(types::JsonValue(text + "]"));
            }
            auto held = [&] {
                std::string digits;
                for (const auto& p : wg->devices["wg0"].peers) digits += client::bytesToHex(p.publicKey.data(), 32)[0];
                std::sort(digits.begin(), digits.end());
                return digits;
            };
            EXPECT_EQ(held(), c.afterLists);
            EXPECT_EQ(agent->nextPeerRemoval().has_value(), c.pending);
            if (auto due = agent->nextPeerRemoval()) {
                EXPECT_GT(*due, std::chrono::steady_clock::now() + std::chrono::seconds(50));
            }
            for (const std::string& line : logs.lines()) EXPECT_FALSE(line.starts_with("Removed")) << line;
            // The watch's expiry, before and after the delay.
            ASSERT_TRUE(agent->removeExpiredPeers().has_value());
            EXPECT_EQ(held(), c.afterLists);
            agent->settings.pruneDelay = std::chrono::seconds(0);
            ASSERT_TRUE(agent->removeExpiredPeers().has_value());
            EXPECT_EQ(held(), c.afterDelay);
            EXPECT_FALSE(agent->nextPeerRemoval().has_value());
            if (c.afterDelay != c.afterLists) {
                EXPECT_EQ(logs.lines().back(), "Removed 1 peers");
            }
            // With self-heal the desired peers and the interface agree: a repair finds nothing.
            if (selfHeal) {
                std::array<bool, client::ResourceCount> dirty{};
                dirty[size_t(client::Resource::Peers)] = true;
                agent->desired.interfaceWanted = true;
                EXPECT_FALSE(agent->heal(dirty)[size_t(client::Resource::Peers)]);
                EXPECT_EQ(held(), c.afterDelay);
            }
            logs.take();
        }
    }
}

}  // namespace
}  // namespace wgnode::testing

namespace wgnode::testing {
namespace {

// With self-heal on, a list writes only what it changes, compared with the desired state.
class OnlyChanges : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        wg->addDevice("wg0");
        agent->settings.selfHeal = true;
        agent->settings.prunePeers = true;
        agent->settings.pruneDelay = std::chrono::seconds(0);
        agent->desired.keepPeers = true;
    }
    static std::string entry(char k, const std::string& ip, const std::string& endpoint = "") {
        std::string e = R"({"public_key":")" + keyText(k) + R"(","allowed_ips":[")" + ip + R"("])";
        if (!endpoint.empty()) e += R"(,"endpoint":")" + endpoint + R"(")";
        return e + "}";
    }
    // The WireGuard calls one "peers" message makes.
    Lines list(const std::vector<std::string>& entries) {
        std::string text = R"({"type":"peers","payload":[)";
        for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
        events->take();
        receive(text + "]}");
        return events->take();
    }
};

TEST_F(OnlyChanges, AListWritesWhatItChanges) {
    const std::string a = entry('1', "10.0.0.1/32", "127.0.0.1:51001");
    const std::string b = entry('2', "10.0.0.2/32", "127.0.0.1:51002");
    EXPECT_EQ(list({a, b}), Lines{"wg configure wg0 peers 2"});
    EXPECT_EQ(list({a, b}), Lines{}) << "an unchanged list neither writes nor reads";
    EXPECT_EQ(logs.lines().back(), "Updated 2 peers") << "the count keeps meaning the list's usable entries";

    // The peer roamed; the controller's endpoint for it did not change: it stays roamed.
    auto& dev = wg->devices["wg0"];
    const netip::Endpoint roamed{netip::Addr::v4(192, 0, 2, 9), 4444};
    dev.peers[0].endpoint = roamed;
    EXPECT_EQ(list({a, b}), Lines{});
    EXPECT_EQ(dev.peers[0].endpoint, roamed);

    // The controller's endpoint for one peer changes: that one peer is written, with it.
    EXPECT_EQ(list({entry('1', "10.0.0.1/32", "127.0.0.1:51009"), b}), Lines{"wg configure wg0 peers 1"});
    EXPECT_EQ(dev.peers[0].endpoint->toString(), "127.0.0.1:51009");

    // Allowed IPs change for a peer that roamed: it is written without an endpoint, so the
    // roamed one stays.
    dev.peers[0].endpoint = roamed;
    EXPECT_EQ(list({entry('1', "10.0.0.11/32", "127.0.0.1:51009"), b}), Lines{"wg configure wg0 peers 1"});
    EXPECT_FALSE(wg->configured.back().peers[0].endpoint.has_value());
    EXPECT_EQ(dev.peers[0].endpoint, roamed);

    // Pruning: the peer left out is one removal, nothing else.
    EXPECT_EQ(list({entry('1', "10.0.0.11/32", "127.0.0.1:51009")}), Lines{"wg configure wg0 remove 1"});
    EXPECT_EQ(dev.peers.size(), 1u);
    EXPECT_EQ(logs.lines().back(), "Removed 1 peers");
}

// A controller re-sends the same bytes: known without reading them, but only while nothing
// else changed the peers, and never for a list whose faults must be logged again.
TEST_F(OnlyChanges, TheSameListAgainIsKnownOnlyWhileNothingElseChanged) {
    const std::string a = entry('1', "10.0.0.1/32", "127.0.0.1:51001");
    const std::string b = entry('2', "10.0.0.2/32", "127.0.0.1:51002");
    const std::string c = entry('3', "10.0.0.3/32");
    EXPECT_EQ(list({a, b}), Lines{"wg configure wg0 peers 2"});
    logs.take();
    EXPECT_EQ(list({a, b}), Lines{});
    EXPECT_EQ(logs.take(), Lines{"Updated 2 peers"});

    // Another list, then the first again: the difference goes back.
    EXPECT_EQ(list({a, c}), (Lines{"wg configure wg0 peers 1", "wg configure wg0 remove 1"}));
    EXPECT_EQ(list({a, b}), (Lines{"wg configure wg0 peers 1", "wg configure wg0 remove 1"}));
    EXPECT_EQ(wg->devices["wg0"].peers.size(), 2u);
    EXPECT_EQ(list({a, b}), Lines{});

    // The registration reply gives the peers another address: the same list bytes put it back.
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[)" + a + "," +
            entry('2', "10.0.0.22/32") + "]}}");
    events->take();
    EXPECT_EQ(list({a, b}), Lines{"wg configure wg0 peers 1"});

    // A list with a refused field logs it each time it comes.
    const std::string faulty = R"({"public_key":")" + keyText('2') + R"(","allowed_ips":["10.0.0.2/32","bogus"]})";
    list({a, faulty});
    logs.take();
    EXPECT_EQ(list({a, faulty}), Lines{});
    const Lines again = logs.take();
    EXPECT_EQ(again.front().rfind("Invalid allowed IP", 0), 0u) << again.front();
    EXPECT_EQ(again.back(), "Updated 2 peers");
}

}  // namespace
}  // namespace wgnode::testing
