// The desired peers as the device would hold them, repairs of the peers against the
// in-memory device, the repair budget, and pruning's hold-down.
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/host/desired.h"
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
        // The link as the kernel would have it: there while the device is, brought up and
        // sized by the commands that do that on a host.
        client::Options options;
        options.readLink = [this](const std::string& name) {
            client::LinkState link;
            link.present = wg->devices.contains(name);
            link.up = link.present && linkUp;
            link.mtu = link.present ? linkMtu : 0;
            return link;
        };
        makeAgent(options);
        runner->respond = [this](const std::string& line) -> Result<void> {
            if (line == "ip link add wg0 type wireguard") {
                if (linkAddFails) return fail("exit status 2");
                wg->addDevice("wg0");
                linkUp = false;
                linkMtu = 1420;
            }
            if (line == "ip link set wg0 up") linkUp = true;
            if (line.starts_with("ip link set dev wg0 mtu ")) linkMtu = std::stoi(line.substr(24));
            return {};
        };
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
    static std::array<bool, client::ResourceCount> only(std::initializer_list<client::Resource> resources) {
        std::array<bool, client::ResourceCount> dirty{};
        for (auto r : resources) dirty[size_t(r)] = true;
        return dirty;
    }
    static std::array<bool, client::ResourceCount> all() {
        std::array<bool, client::ResourceCount> dirty{};
        dirty.fill(true);
        return dirty;
    }
    bool linkUp = true;
    int linkMtu = 1420;
    bool linkAddFails = false;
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

// The interface's repair against each way it is lost, with WGNODE_LISTEN_PORT and WGNODE_MTU
// set: what it runs, in order, what it says, and that what lives on the interface follows
// only when the interface was made again.
TEST_F(Heal, TheInterfaceComesBackWithKeyPortAndMtu) {
    agent->settings.listenPort = 51820;
    agent->settings.mtu = 1380;
    agent->desired.listenPort = 51820;
    agent->desired.mtu = 1380;
    // Keyed and sized as a setup leaves it; WireGuard clamps the key it is given.
    auto clampKey = [&] {
        auto& key = wg->devices["wg0"].privateKey;
        key[0] &= 248;
        key[31] = uint8_t((key[31] & 127) | 64);
    };
    clampKey();
    wg->devices["wg0"].listenPort = 51820;
    linkMtu = 1380;
    struct Case {
        std::string name;
        std::function<void()> brk;
        Lines commands;
        std::string logged;
    };
    const Lines peersBack = {"wg device wg0", "wg configure wg0 peers 2"};
    auto concat = [](Lines a, const Lines& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"deleted", [&] { wg->devices.erase("wg0"); },
         concat({"wg device wg0", "ip link add wg0 type wireguard", "wg device wg0", "wg configure wg0 key port 51820",
                 "ip link set dev wg0 mtu 1380", "ip link set wg0 up", "ip addr replace 10.0.0.5/24 dev wg0"},
                peersBack),
         "Repaired interface of wg0: created it, set its private key and listen port, set its MTU to 1380, brought it up"},
        {"a userspace daemon restarted with an empty device",
         [&] {
             wg->devices["wg0"] = wgctrl::Device{};
             wg->devices["wg0"].name = "wg0";
             linkMtu = 1420;
         },
         concat({"wg device wg0", "wg configure wg0 key port 51820", "ip link set dev wg0 mtu 1380",
                 "ip addr replace 10.0.0.5/24 dev wg0"},
                peersBack),
         "Repaired interface of wg0: set its private key and listen port, set its MTU to 1380"},
        {"the MTU changed by hand", [&] { linkMtu = 1500; },
         {"wg device wg0", "ip link set dev wg0 mtu 1380", "ip addr replace 10.0.0.5/24 dev wg0", "wg device wg0"},
         "Repaired interface of wg0: set its MTU to 1380"},
        {"down", [&] { linkUp = false; },
         {"wg device wg0", "ip link set wg0 up", "ip addr replace 10.0.0.5/24 dev wg0", "wg device wg0"},
         "Repaired interface of wg0: brought it up"},
        {"nothing", [] {}, {"wg device wg0", "ip addr replace 10.0.0.5/24 dev wg0", "wg device wg0"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.brk();
        events->take();
        logs.take();
        // The address is never held here (the test host has no wg0): its repair always runs.
        agent->heal(only({client::Resource::Interface, client::Resource::Address, client::Resource::Peers}));
        EXPECT_EQ(events->take(), c.commands);
        const Lines logged = logs.take();
        ASSERT_FALSE(logged.empty());
        if (c.logged.empty()) EXPECT_EQ(logged.front().rfind("Repaired address of wg0", 0), 0u) << logged.front();
        else EXPECT_EQ(logged.front(), c.logged);
        EXPECT_EQ(devicePeers().size(), 2u);
        EXPECT_EQ(wg->devices["wg0"].listenPort, 51820);
        EXPECT_EQ(linkMtu, 1380);
        EXPECT_TRUE(linkUp);
        clampKey();
    }
}

// A link set down loses the routes through it, and no route can be added to it: the routes
// wait for the interface's repair (no failure said meanwhile), and once it brings the link up
// they are put back in the same pass, not at a later check.
TEST_F(Heal, RoutesFollowTheLinkBroughtBackUp) {
    receive(R"({"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"r","node_name":"gw","subnets":["10.40.0.0/16"],"active":true}]}})");
    ASSERT_EQ(runner->table.size(), 1u);
    events->take();
    logs.take();
    auto respond = runner->respond;
    runner->respond = [&, respond](const std::string& line) -> Result<void> {
        if (line.starts_with("ip route add") && !linkUp) return fail("exit status 2");
        return respond(line);
    };
    // Down: the kernel drops the routes through it, and says so before it says the link changed.
    linkUp = false;
    runner->table.clear();
    agent->heal(only({client::Resource::Routes}));
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(logs.take(), Lines{});
    agent->heal(only({client::Resource::Interface}));
    const Lines commands = events->take();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ip route add 10.40.0.0/16 dev wg0 proto 87"), 1) << ::testing::PrintToString(commands);
    const Lines logged = logs.take();
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged.front().starts_with("Repaired interface of wg0: ") && logged.front().ends_with("brought it up"))
        << logged.front();
    EXPECT_EQ(logged.back(), "Repaired routes of wg0: added [10.40.0.0/16]");
    EXPECT_EQ(runner->table.size(), 1u);
}

// A repair that cannot be made is a failure, not a fight: said once, tried again after a
// back-off that doubles from the check interval up to a minute (sooner when the kernel
// announces a change), and nothing that lives on the interface is tried meanwhile.
TEST_F(Heal, ARepairThatKeepsFailingIsRetriedWithBackoffAndNeverPaused) {
    agent->settings.healInterval = std::chrono::seconds(5);
    wg->devices.erase("wg0");
    linkAddFails = true;  // userspace WireGuard only, and its daemon is not there yet
    events->take();
    const auto t0 = std::chrono::steady_clock::now();
    // When `ip link add` is tried, over 4 minutes of checks every second.
    std::vector<int> tried;
    for (int second = 0; second <= 240; ++second) {
        agent->heal(all(), {}, t0 + std::chrono::seconds(second));
        const Lines commands = events->take();
        for (const auto& line : commands) {
            EXPECT_NE(line.rfind("ip addr", 0), 0u) << "at " << second << "s: " << line;
            EXPECT_NE(line.rfind("ip route", 0), 0u) << "at " << second << "s: " << line;
            EXPECT_NE(line.rfind("wg configure", 0), 0u) << "at " << second << "s: " << line;
        }
        if (std::count(commands.begin(), commands.end(), "ip link add wg0 type wireguard")) tried.push_back(second);
    }
    // 5 s, then 10, 20, 40, then every 60 s.
    EXPECT_EQ(tried, (std::vector<int>{0, 5, 15, 35, 75, 135, 195}));
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to repair interface of wg0: failed to create WireGuard interface: exit status 2"});
    EXPECT_FALSE(agent->metrics->pausedResource().has_value());
    EXPECT_FALSE(agent->nextResume().has_value());

    // The daemon makes its device: the kernel's event brings the repair at once, and what
    // lives on the interface follows it.
    wg->addDevice("wg0");
    linkUp = false;
    agent->heal(all(), only({client::Resource::Interface}), t0 + std::chrono::seconds(200));
    const Lines logged = logs.take();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged[0], "Repaired interface of wg0: set its private key and listen port, brought it up");
    EXPECT_EQ(logged[1], "Repaired address of wg0: put back 10.0.0.5/24");
    EXPECT_EQ(logged[2], "Repaired peers of wg0: put back 2 peers");
    EXPECT_EQ(devicePeers().size(), 2u);
}

// Only repairs that were made count toward the budget: a repair that fails again and again
// never pauses the resource.
TEST_F(Heal, FailedRepairsDoNotCountAsAFight) {
    agent->settings.healInterval = std::chrono::seconds(1);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        removeFromDevice('1');
        wg->configureError = Error{"device busy"};
        agent->heal(peersOnly(), {}, t0 + std::chrono::seconds(4 * i));
        wg->configureError.reset();
    }
    EXPECT_FALSE(agent->metrics->pausedResource().has_value());
    const Lines logged = logs.take();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.find("keeps changing") != std::string::npos; }),
              0);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Warning: Failed to repair peers of wg0: failed to configure peers: device busy"),
              1);
}

// A pause ends after its minute: a check that finds the resource holding says so once and
// clears the health's complaint; one that finds it drifted repairs it, and the complaint
// stays until a check finds it holding.
TEST_F(Heal, APauseEndsWithTheNextCheck) {
    for (bool stillDrifting : {false, true}) {
        SCOPED_TRACE(stillDrifting);
        SetUp();
        const std::vector<wgctrl::Peer> whole = devicePeers();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 6; ++i) {
            removeFromDevice('1');
            agent->heal(peersOnly(), {}, t0 + std::chrono::seconds(i));
        }
        ASSERT_EQ(agent->metrics->pausedResource(), size_t(client::Resource::Peers));
        const auto resume = agent->nextResume();
        ASSERT_TRUE(resume.has_value());
        EXPECT_EQ(*resume, t0 + std::chrono::seconds(5 + 60));
        logs.take();
        events->take();
        // Still paused a moment before its end.
        agent->heal(peersOnly(), {}, *resume - std::chrono::milliseconds(1));
        EXPECT_EQ(events->take(), Lines{});
        EXPECT_EQ(devicePeers().size(), 1u);

        if (!stillDrifting) {
            devicePeers() = whole;  // someone put it back meanwhile
        }
        agent->heal(peersOnly(), {}, *resume);
        EXPECT_FALSE(agent->nextResume().has_value());
        EXPECT_EQ(devicePeers().size(), 2u);
        if (!stillDrifting) {
            EXPECT_EQ(logs.take(), Lines{"Repairs of peers of wg0 resumed: it holds again"});
            EXPECT_FALSE(agent->metrics->pausedResource().has_value());
            continue;
        }
        EXPECT_EQ(logs.take(), Lines{"Repaired peers of wg0: put back 1 peers"});
        EXPECT_EQ(agent->metrics->pausedResource(), size_t(client::Resource::Peers)) << "not seen holding yet";
        agent->heal(peersOnly(), {}, *resume + std::chrono::seconds(2));
        EXPECT_EQ(logs.take(), Lines{"Repairs of peers of wg0 resumed: it holds again"});
        EXPECT_FALSE(agent->metrics->pausedResource().has_value());
    }
}

// With WGNODE_LISTEN_PORT, a port that is taken fails the setup, and no list is written onto
// the interface until a setup or the interface's repair has set the port.
TEST_F(Heal, NoPeerIsWrittenWhileThePortCannotBeSet) {
    agent->settings.listenPort = 51820;
    agent->desired.listenPort = 51820;
    const std::string reply = R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[]}})";
    const std::string list = R"({"type":"peers","payload":[{"public_key":")" + keyText('3') + R"(","allowed_ips":["10.0.0.8/32"]}]})";
    wg->configureError = Error{"set device failed: errno=-98 (Address already in use)"};
    receive(reply);
    logs.take();
    events->take();
    receive(list);
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(logs.take(), Lines{"Failed to update WireGuard peers: interface wg0 is not set up: failed to configure device: set "
                                 "device failed: errno=-98 (Address already in use)"});
    // Nor does a repair put the peers back meanwhile; the interface's repair says why once.
    removeFromDevice('1');
    agent->heal(all());
    Lines commands = events->take();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "wg configure wg0 peers 1"), 0);
    EXPECT_EQ(logs.take().front(),
              "Warning: Failed to repair interface of wg0: failed to configure device: set device failed: errno=-98 (Address "
              "already in use)");

    // The port is free again: the repair sets it, the peers follow, and lists are written again.
    wg->configureError.reset();
    agent->heal(all(), only({client::Resource::Interface}));
    EXPECT_EQ(logs.take().front(), "Repaired interface of wg0: set its private key and listen port");
    EXPECT_EQ(devicePeers().size(), 2u);
    events->take();
    receive(list);
    EXPECT_EQ(events->take(), Lines{"wg configure wg0 peers 1"});
    EXPECT_EQ(logs.take(), Lines{"Updated 1 peers"});
}

// rtnetlink messages as the kernel sends them, several to one read.
class Events {
public:
    Events& link(uint16_t type, int index, const char* name) {
        nlmsghdr* nlh = start(type);
        auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        info->ifi_index = index;
        if (name) mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
        return end(nlh);
    }
    Events& address(uint16_t type, unsigned index) {
        nlmsghdr* nlh = start(type);
        auto* addr = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        addr->ifa_index = index;
        addr->ifa_family = AF_INET;
        return end(nlh);
    }
    // `table` in the header; `attribute`, when given, as RTA_TABLE (which wins, as for
    // tables past 255).
    Events& route(uint16_t type, uint8_t table, std::optional<uint32_t> attribute = std::nullopt) {
        nlmsghdr* nlh = start(type);
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = AF_INET;
        rt->rtm_table = table;
        if (attribute) mnl_attr_put_u32(nlh, RTA_TABLE, *attribute);
        return end(nlh);
    }
    // A message of `type` too short to hold its header.
    Events& truncated(uint16_t type) { return end(start(type)); }

    std::array<bool, client::ResourceCount> marks(unsigned index) const {
        std::array<bool, client::ResourceCount> dirty{};
        client::markEvents(buffer_.data(), size_, "wg0", index, dirty);
        return dirty;
    }

private:
    nlmsghdr* start(uint16_t type) {
        nlmsghdr* nlh = mnl_nlmsg_put_header(buffer_.data() + size_);
        nlh->nlmsg_type = type;
        return nlh;
    }
    Events& end(nlmsghdr* nlh) {
        size_ += MNL_ALIGN(nlh->nlmsg_len);
        return *this;
    }
    alignas(8) std::array<char, 8192> buffer_{};
    size_t size_ = 0;
};

TEST(WatchEvents, MarkWhatEachEventMayHaveChanged) {
    using R = client::Resource;
    const std::set<R> everything = {R::Interface, R::Address, R::Peers, R::Routes, R::Masquerade};
    struct Case {
        std::string name;
        Events events;
        unsigned index;  // wg0's index now
        std::set<R> marked;
    };
    const std::vector<Case> cases = {
        {"wg0 changed (down, MTU)", Events().link(RTM_NEWLINK, 7, "wg0"), 7, {R::Interface}},
        {"wg0 changed, told by index only", Events().link(RTM_NEWLINK, 7, nullptr), 7, {R::Interface}},
        {"wg0 deleted", Events().link(RTM_DELLINK, 7, "wg0"), 0, everything},
        {"wg0 deleted, its name already reused", Events().link(RTM_DELLINK, 7, nullptr), 7, everything},
        // Its deletion, a read before, marked the rest; the new link's key decides.
        {"wg0 made again", Events().link(RTM_NEWLINK, 9, "wg0"), 9, {R::Interface}},
        {"wg0 back under another index than the one read", Events().link(RTM_NEWLINK, 9, "wg0"), 7, everything},
        {"another link", Events().link(RTM_NEWLINK, 2, "eth0").link(RTM_DELLINK, 3, "wg1"), 7, {}},
        {"an address gone from wg0", Events().address(RTM_DELADDR, 7), 7, {R::Address}},
        {"an address added to wg0", Events().address(RTM_NEWADDR, 7), 7, {}},
        {"an address gone from another link", Events().address(RTM_DELADDR, 2), 7, {}},
        {"an address gone while wg0 is absent", Events().address(RTM_DELADDR, 0), 0, {}},
        // A route gone from the main table may be the kernel's route of the overlay address.
        {"a route of the main table gone", Events().route(RTM_DELROUTE, RT_TABLE_MAIN), 7, {R::Address, R::Routes}},
        {"a route added to the main table", Events().route(RTM_NEWROUTE, RT_TABLE_MAIN), 7, {R::Routes}},
        {"the main table by attribute", Events().route(RTM_DELROUTE, RT_TABLE_UNSPEC, RT_TABLE_MAIN), 7,
         {R::Address, R::Routes}},
        {"another table", Events().route(RTM_DELROUTE, 100).route(RTM_NEWROUTE, RT_TABLE_LOCAL), 7, {}},
        {"a table past 255", Events().route(RTM_DELROUTE, RT_TABLE_COMPAT, 1000), 7, {}},
        {"cut short", Events().truncated(RTM_DELLINK).truncated(RTM_DELADDR).truncated(RTM_DELROUTE), 7, {}},
        {"a burst", Events().address(RTM_DELADDR, 7).route(RTM_DELROUTE, RT_TABLE_MAIN).link(RTM_NEWLINK, 2, "eth0"), 7,
         {R::Address, R::Routes}},
    };
    for (const auto& c : cases) {
        const auto dirty = c.events.marks(c.index);
        std::set<R> marked;
        for (size_t i = 0; i < client::ResourceCount; ++i)
            if (dirty[i]) marked.insert(R(i));
        EXPECT_EQ(marked, c.marked) << c.name;
    }
}

// A WireGuard client whose reads can be held inside the call, and which notes a close that
// comes while a call is inside, or a call that comes after the close.
class HeldWireGuard final : public wgctrl::Client {
public:
    std::atomic<int> inside{0};
    std::atomic<bool> closed{false}, closedDuringCall{false}, usedAfterClose{false};
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> holding{true};

    Result<wgctrl::Device> device(std::string_view name) override {
        Inside in(*this);
        holdTheFirstCall();
        wgctrl::Device dev;
        dev.name = std::string(name);
        return dev;
    }
    Result<void> configure(std::string_view, const wgctrl::Config&) override {
        Inside in(*this);
        holdTheFirstCall();
        ++configured;
        return {};
    }
    std::atomic<int> configured{0};
    Result<void> close() override {
        if (inside > 0) closedDuringCall = true;
        closed = true;
        return {};
    }

private:
    void holdTheFirstCall() {
        if (holding.exchange(false)) {
            entered.set_value();
            release.wait();
        }
    }
    struct Inside {
        explicit Inside(HeldWireGuard& wg) : wg_(wg) {
            if (wg_.closed) wg_.usedAfterClose = true;
            ++wg_.inside;
        }
        ~Inside() { --wg_.inside; }
        HeldWireGuard& wg_;
    };
};

// Stop closes the WireGuard client only while no change of the host is under way: between
// two passes of the watch, or after a handler's list, never inside either; neither starts a
// change after it, so a message read before the stop is left unhandled. A change that
// outlasts the wait leaves the client open (the process ends at once) rather than holding up
// the stop.
TEST(WatchStop, TheClientIsClosedOnlyOutsideAHostChange) {
    const std::string list = R"({"type":"peers","payload":[{"public_key":")" + std::string(43, 'A') +
                             R"(=","allowed_ips":["10.0.0.9/32"]}]})";
    for (const bool inHandler : {false, true}) {
        for (auto held : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)}) {
            SCOPED_TRACE(std::string(inHandler ? "a handler's list, " : "the watch's check, ") +
                         std::to_string(held.count()) + " ms");
            LogCapture logs;
            std::promise<void> released;
            auto wgOwned = std::make_unique<HeldWireGuard>();
            HeldWireGuard* wg = wgOwned.get();
            wg->release = released.get_future().share();
            auto entered = wg->entered.get_future();
            auto events = std::make_shared<HostEvents>();
            client::Options options;
            options.runner = std::make_shared<RecordingRunner>(events);
            options.readLink = [](const std::string&) { return client::LinkState{.present = true, .up = true, .mtu = 1420}; };
            auto keys = client::generateKeyPair();
            ASSERT_TRUE(keys.has_value());
            auto agent = std::make_shared<client::Agent>("127.0.0.1:1", "node-1", "wg0", keys->privateKey,
                                                         keys->publicKey, std::move(wgOwned), options);
            agent->desired.interfaceWanted = true;
            std::thread worker;
            if (inHandler) {
                // The list is written to the device, and held there.
                worker = std::thread([agent, &list] { agent->handleMessage(list); });
            } else {
                agent->settings.selfHeal = true;
                agent->settings.healInterval = std::chrono::seconds(1);
                ASSERT_TRUE(agent->openWatch().has_value());
                // The periodic check reads the device and is held there.
                worker = std::thread([agent] { agent->watchRoutine(); });
            }
            ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const auto t0 = std::chrono::steady_clock::now();
            auto stopped = std::async(std::launch::async, [agent] { agent->stop(); });
            const bool waited = stopped.wait_for(held) == std::future_status::timeout;
            released.set_value();
            stopped.wait();
            const auto took = std::chrono::steady_clock::now() - t0;
            worker.join();
            // A list read before the stop and handled after it changes nothing.
            const int configured = wg->configured;
            agent->handleMessage(list);
            EXPECT_EQ(wg->configured, configured);
            EXPECT_FALSE(wg->closedDuringCall);
            EXPECT_FALSE(wg->usedAfterClose);
            for (const auto& line : logs.lines()) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
            if (held < std::chrono::seconds(1)) {
                EXPECT_TRUE(waited) << "stop waits for the change in progress";
                EXPECT_TRUE(wg->closed) << "and closes the client after it";
            } else {
                EXPECT_LT(took, std::chrono::milliseconds(2500)) << "stop stays prompt";
                EXPECT_FALSE(wg->closed);
            }
        }
    }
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
