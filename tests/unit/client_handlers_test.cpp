// Dispatch and the three handlers, against the in-memory WireGuard client and the recording
// command runner: the exact host calls, their order, and the log lines.
#include <gtest/gtest.h>

#include "tests/unit/client_agent_fixture.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;

std::string registerReply(const std::string& ip, const std::string& extra = "") {
    return R"({"type":"register","payload":{"node_id":"node-1","ip":")" + ip +
           R"(","network":"10.0.0.0/16","peers":[{"public_key":")" + keyText('1') +
           R"(","allowed_ips":["10.0.0.6/32"],"endpoint":"127.0.0.1:51820","keep_alive":25}])" + extra + "}}";
}

class Dispatch : public AgentTest {};

TEST_F(Dispatch, TypesMatchExactly) {
    wg->addDevice("wg0");
    struct Case {
        std::string message;
        Lines logged;
        Lines host;
    };
    const std::vector<Case> cases = {
        {R"({"type":"pong","payload":{"x":1}})", {}, {}},
        {R"({"type":"Register","payload":{}})", {"Unknown message type: Register"}, {}},
        {R"({"type":"PEERS","payload":[]})", {"Unknown message type: PEERS"}, {}},
        {R"({"type":"subnet-update","payload":{}})", {"Unknown message type: subnet-update"}, {}},
        {R"({"type":"register "})", {"Unknown message type: register "}, {}},
        {"{}", {"Unknown message type: "}, {}},
        {R"({"type":null})", {"Unknown message type: "}, {}},
        {"null", {"Unknown message type: "}, {}},
        {R"({"type":"peers","payload":[]})", {"Updated 0 peers"}, {"wg configure wg0 peers 0"}},
        // A payload that is not an array still configures, with no peers.
        {R"({"type":"peers","payload":{"peers":[{"public_key":"x"}]}})", {"Updated 0 peers"}, {"wg configure wg0 peers 0"}},
        {R"({"type":"subnet_update","payload":{"subnet_routes":[{"active":true,"subnets":[]},{"active":false},{}]}})",
         {"Received subnet update: 3 routes"},
         {"wg device wg0", "ip -4 route flush table main proto 87 dev wg0", "ip -6 route flush table main proto 87 dev wg0"}},
        {R"({"type":"subnet_update"})", {"Received subnet update: 0 routes"}, {"wg device wg0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        receive(c.message);
        EXPECT_EQ(logs.take(), c.logged);
        EXPECT_EQ(events->take(), c.host);
    }
}

TEST_F(Dispatch, UnreadableEnvelopesRunNoHandler) {
    for (const std::string message : {"", "{", "[]", "\"register\"", "5", "true", R"({"type":5})",
                                      R"({"type":["register"]})", R"({"type":"register"} x)"}) {
        SCOPED_TRACE(message);
        receive(message);
        auto lines = logs.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Failed to unmarshal message: ")) << lines[0];
        EXPECT_EQ(events->take(), Lines{});
    }
    EXPECT_EQ(agent->currentNodeID(), "");
}

class RegisterReply : public AgentTest {};

TEST_F(RegisterReply, CreatesKeysAddressesAndPeersInOrder) {
    receive(registerReply("10.0.0.5"));
    EXPECT_EQ(events->take(), (Lines{
                                  "wg device wg0",
                                  "ip link add wg0 type wireguard",
                                  "ip link set wg0 up",
                                  "wg configure wg0 key",
                                  "ip addr replace 10.0.0.5/24 dev wg0",
                                  "wg configure wg0 peers 1",
                              }));
    EXPECT_EQ(logs.take(), (Lines{
                               "Registered with controller: node-1 at 10.0.0.5",
                               "Updated 1 peers",
                               "WireGuard interface wg0 configured",
                           }));
    EXPECT_EQ(agent->currentNodeID(), "node-1");
    EXPECT_TRUE(agent->ip.isV4Mapped());
    EXPECT_EQ(client::bytesToHex(wg->devices["wg0"].privateKey.data(), 32), agent->privateKey);

    const auto& peers = wg->devices["wg0"].peers;
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].persistentKeepaliveSeconds, 25);
    ASSERT_TRUE(peers[0].endpoint.has_value());
    EXPECT_EQ(peers[0].endpoint->toString(), "127.0.0.1:51820");
    ASSERT_EQ(peers[0].allowedIps.size(), 1u);
    EXPECT_EQ(peers[0].allowedIps[0].toString(), "10.0.0.6/32");
}

TEST_F(RegisterReply, SecondReplyFindsInterfaceAndStillAppliesPeers) {
    receive(registerReply("10.0.0.5"));
    events->take();
    logs.take();
    // As after a reconnection: same address, a new peer list.
    receive(R"({"type":"register","payload":{"node_id":"node-1","ip":"10.0.0.5","peers":[{"public_key":")" +
            keyText('2') + R"(","allowed_ips":["10.0.0.7/32"]}]}})");
    // The device holds the key already: only the address and the peers are written.
    EXPECT_EQ(events->take(), (Lines{
                                  "wg device wg0",
                                  "ip addr replace 10.0.0.5/24 dev wg0",
                                  "wg configure wg0 peers 1",
                              }));
    EXPECT_EQ(logs.take(), (Lines{
                               "Registered with controller: node-1 at 10.0.0.5",
                               "Interface wg0 already exists",
                               "Updated 1 peers",
                               "WireGuard interface wg0 configured",
                           }));
    EXPECT_EQ(wg->devices["wg0"].peers.size(), 2u);  // additive: the first reply's peer stays
}

TEST_F(RegisterReply, WritesOnlyTheKeyAndPortTheDeviceLacks) {
    // wireguard-go closes and opens its sockets again on any listen port written, even the one
    // it has, and drops what arrives meanwhile: a registration (every reconnection) must not
    // write what the device already holds.
    auto bytes = client::hexToBytes(agent->privateKey);
    ASSERT_TRUE(bytes.has_value());
    auto own = client::keyFromBytes(*bytes);
    ASSERT_TRUE(own.has_value());
    const wgctrl::Key key = *own;
    wgctrl::Key other{};
    other.fill(7);
    struct Case {
        std::string name;
        std::optional<uint16_t> setting;  // WGNODE_LISTEN_PORT
        std::optional<wgctrl::Device> device;
        bool keyWritten;
        std::optional<uint16_t> portWritten;
    };
    auto device = [](wgctrl::Key k, uint16_t port) {
        wgctrl::Device d;
        d.name = "wg0";
        d.privateKey = k;
        d.listenPort = port;
        return d;
    };
    const std::vector<Case> cases = {
        {"no interface yet", 51900, std::nullopt, true, 51900},
        {"an empty device", 51900, device({}, 0), true, 51900},
        {"the key as set (clamped) and the port", 51900, device(client::clamped(key), 51900), false, std::nullopt},
        {"the key unclamped and the port", 51900, device(key, 51900), false, std::nullopt},
        {"the key, another port", 51900, device(client::clamped(key), 41000), false, 51900},
        {"another key, the port", 51900, device(other, 51900), true, std::nullopt},
        {"no port set: the key", std::nullopt, device(client::clamped(key), 41000), false, std::nullopt},
        {"no port set: an empty device", std::nullopt, device({}, 41000), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent->settings.listenPort = c.setting;
        wg->devices.clear();
        if (c.device) wg->devices["wg0"] = *c.device;
        wg->configured.clear();
        receive(registerReply("10.0.0.5"));
        ASSERT_FALSE(wg->configured.empty());
        const bool keyCall = c.keyWritten || c.portWritten;
        // The last call carries the peers; a key or port call comes before it, alone.
        ASSERT_EQ(wg->configured.size(), keyCall ? 2u : 1u);
        EXPECT_EQ(wg->configured.front().privateKey.has_value(), c.keyWritten);
        EXPECT_EQ(wg->configured.front().listenPort, c.portWritten);
        EXPECT_FALSE(wg->configured.back().listenPort.has_value());
        EXPECT_EQ(client::clamped(wg->devices["wg0"].privateKey), client::clamped(key));
        if (c.setting) {
            EXPECT_EQ(wg->devices["wg0"].listenPort, *c.setting);
        }
        logs.take();
        events->take();
    }
    logs.take();

    // A port the host refuses fails the setup at the key step, before any peer is added.
    agent->settings.listenPort = 51900;
    wg->devices.clear();
    wg->addDevice("wg0");
    wg->configureError = Error{"address already in use"};
    wg->configured.clear();
    receive(registerReply("10.0.0.5"));
    EXPECT_EQ(wg->configured.size(), 1u);
    EXPECT_EQ(logs.take(), (Lines{
                               "Registered with controller: node-1 at 10.0.0.5",
                               "Interface wg0 already exists",
                               "Failed to setup WireGuard: failed to configure interface: failed to configure device: address already in use",
                           }));
}

TEST_F(RegisterReply, AddressForms) {
    wg->addDevice("wg0");
    struct Case {
        std::string ip;
        std::string logged;
        std::string argument;
    };
    for (const Case& c : std::vector<Case>{{"fd00::5", "fd00::5", "fd00::5/24"},
                                           {"2001:db8:0:0:0:0:0:1", "2001:db8::1", "2001:db8::1/24"},
                                           {"::ffff:10.0.0.9", "10.0.0.9", "10.0.0.9/24"}}) {
        SCOPED_TRACE(c.ip);
        receive(registerReply(c.ip));
        auto lines = logs.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Registered with controller: node-1 at " + c.logged);
        auto host = events->take();
        EXPECT_NE(std::find(host.begin(), host.end(), "ip addr replace " + c.argument + " dev wg0"), host.end());
    }
}

TEST_F(RegisterReply, UnparsableAddressFailsSetupButRouterSetupStillRuns) {
    agent->isSubnetRouter = true;
    agent->subnets = {"192.168.1.0/24", "10.0.1.0/24"};
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip addr")) return fail("exit status 2");
        return {};
    };
    for (const std::string ip : {"10.0.0.5/24", "fe80::1%eth0", " 10.0.0.5", "host.example", ""}) {
        SCOPED_TRACE(ip);
        wg->devices.clear();
        wg->addDevice("wg0");  // unkeyed each time, so every setup starts at the key
        receive(registerReply(ip));
        EXPECT_EQ(agent->ip.valid(), false);
        EXPECT_EQ(logs.take(),
                  (Lines{
                      "Registered with controller: node-1 at <nil>",
                      "Subnet router advertising: [192.168.1.0/24 10.0.1.0/24]",
                      "Interface wg0 already exists",
                      "Failed to setup WireGuard: failed to configure interface: failed to add IP address: exit status 2",
                      "Subnet routing setup complete for: [192.168.1.0/24 10.0.1.0/24]",
                  }));
        EXPECT_EQ(events->take(), (Lines{
                                      "wg device wg0",
                                      "wg configure wg0 key",
                                      "ip addr replace <nil>/24 dev wg0",
                                      "sysctl -w net.ipv4.ip_forward=1",
                                  }));
    }
}

TEST_F(RegisterReply, ErrorChains) {
    struct Case {
        std::string failing;  // command line prefix that fails, or "configure"
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"ip link add", "Failed to setup WireGuard: failed to create interface: failed to create WireGuard interface: exit status 2"},
        {"ip link set", "Failed to setup WireGuard: failed to create interface: failed to bring interface up: exit status 2"},
        {"configure", "Failed to setup WireGuard: failed to configure interface: failed to configure device: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        wg->devices.clear();
        wg->configureError.reset();
        if (c.failing == "configure") wg->configureError = Error{"boom"};
        runner->respond = [&](const std::string& line) -> Result<void> {
            if (line.starts_with(c.failing)) return fail("exit status 2");
            if (line == "ip link add wg0 type wireguard") wg->addDevice("wg0");
            return {};
        };
        receive(registerReply("10.0.0.5"));
        auto lines = logs.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.logged);
    }

    // The peers step: its error comes back unprefixed from configureInterface.
    wg->devices.clear();
    wg->addDevice("wg0");
    runner->respond = nullptr;
    receive(registerReply("10.0.0.5"));
    logs.take();
    wg->configureError = Error{"no such device"};
    receive(R"({"type":"peers","payload":[]})");
    EXPECT_EQ(logs.take(), Lines{"Failed to update WireGuard peers: failed to update peers: no such device"});
}

// What a failed command said on its standard error follows the line that reports the failure,
// which stays exactly as it was.
TEST_F(RegisterReply, AFailedCommandsOwnMessageFollowsItsFailure) {
    struct Case {
        std::string failing;  // command line prefix that fails
        int status;
        std::string standardError;
        std::string logged;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"ip link add", 2, "Error: Unknown device type.\n",
         "Failed to setup WireGuard: failed to create interface: failed to create WireGuard interface: exit status 2",
         "ip said: Error: Unknown device type."},
        {"ip link set", 2, "\n  RTNETLINK answers: Operation not permitted  \nsecond line\n",
         "Failed to setup WireGuard: failed to create interface: failed to bring interface up: exit status 2",
         "ip said: RTNETLINK answers: Operation not permitted"},
        {"ip addr", 1, "RTNETLINK answers: Permission denied\n",
         "Failed to setup WireGuard: failed to configure interface: failed to add IP address: exit status 1",
         "ip said: RTNETLINK answers: Permission denied"},
        // Nothing said: nothing added.
        {"ip addr", 1, "", "Failed to setup WireGuard: failed to configure interface: failed to add IP address: exit status 1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing + " " + c.standardError);
        wg->devices.clear();
        runner->respond = [&](const std::string& line) -> Result<void> {
            if (line.starts_with(c.failing)) return commandFailed(c.status, "ip", c.standardError);
            if (line == "ip link add wg0 type wireguard") wg->addDevice("wg0");
            return {};
        };
        receive(registerReply("10.0.0.5"));
        Lines expected{"Registered with controller: node-1 at 10.0.0.5", c.logged};
        if (!c.detail.empty()) expected.push_back(c.detail);
        EXPECT_EQ(logs.take(), expected);
    }

    // The warnings of a subnet router: the same.
    wg->addDevice("wg0");
    agent->isSubnetRouter = true;
    agent->subnets = {"192.168.1.0/24", "fd00:1::/64"};
    agent->settings.masquerade = true;
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("sysctl")) return commandFailed(255, "sysctl", "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n");
        if (line.starts_with("nft")) return commandFailed(1, "nft", "Error: Could not process rule: Operation not permitted\n");
        return {};
    };
    receive(registerReply("10.0.0.5"));
    auto lines = logs.take();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(Lines(lines.end() - 7, lines.end()),
              (Lines{"Warning: Failed to enable IP forwarding: exit status 255",
                     "sysctl said: sysctl: permission denied on key \"net.ipv4.ip_forward\"",
                     "Warning: Failed to enable IP forwarding: exit status 255",
                     "sysctl said: sysctl: permission denied on key \"net.ipv4.ip_forward\"",
                     "Warning: Failed to set up masquerading: exit status 1",
                     "nft said: Error: Could not process rule: Operation not permitted",
                     "Subnet routing setup complete for: [192.168.1.0/24 fd00:1::/64]"}));
}

TEST_F(RegisterReply, PeersFailureIsWrappedOnce) {
    wg->addDevice("wg0");
    // The key is set, then the peers call is refused.
    runner->respond = [&](const std::string& line) -> Result<void> {
        if (line.starts_with("ip addr")) wg->configureError = Error{"peers refused"};
        return {};
    };
    receive(registerReply("10.0.0.5"));
    EXPECT_EQ(logs.take(), (Lines{
                               "Registered with controller: node-1 at 10.0.0.5",
                               "Interface wg0 already exists",
                               "Failed to setup WireGuard: failed to configure interface: failed to update peers: peers refused",
                           }));
}

TEST_F(RegisterReply, StoresNodeIdEvenWhenEmpty) {
    wg->addDevice("wg0");
    receive(registerReply("10.0.0.5"));
    EXPECT_EQ(agent->currentNodeID(), "node-1");
    logs.take();
    receive(R"({"type":"register","payload":null})");
    EXPECT_EQ(agent->currentNodeID(), "");
    EXPECT_EQ(logs.take().front(), "Registered with controller:  at <nil>");
}

TEST_F(RegisterReply, RouterSetupEnablesForwardingWithoutRoutingOwnSubnets) {
    wg->addDevice("wg0");
    agent->isSubnetRouter = true;
    agent->subnets = {"192.168.1.0/24", "", "fd00:1::/64"};
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line == "sysctl -w net.ipv6.conf.all.forwarding=1") return fail("exit status 255");
        return {};
    };
    receive(registerReply("10.0.0.5"));
    auto host = events->take();
    EXPECT_EQ(Lines(host.end() - 2, host.end()),
              (Lines{"sysctl -w net.ipv4.ip_forward=1", "sysctl -w net.ipv6.conf.all.forwarding=1"}));
    for (const auto& line : host) EXPECT_FALSE(line.starts_with("ip route")) << line;
    auto lines = logs.take();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Warning: Failed to enable IP forwarding: exit status 255",
                     "Subnet routing setup complete for: [192.168.1.0/24  fd00:1::/64]"}));
    EXPECT_EQ(lines[1], "Subnet router advertising: [192.168.1.0/24  fd00:1::/64]");
}

TEST_F(RegisterReply, MasqueradeTableIsWrittenWholeAtEveryRouterSetup) {
    wg->addDevice("wg0");
    agent->isSubnetRouter = true;
    agent->subnets = {"192.168.1.0/24", "fd00:1::/64"};
    // Off (the default): no nft at all.
    receive(registerReply("10.0.0.5"));
    for (const auto& line : events->take()) EXPECT_FALSE(line.starts_with("nft")) << line;
    logs.take();

    agent->settings.masquerade = true;
    for (int setup = 0; setup < 2; ++setup) {
        receive(registerReply("10.0.0.5"));
        auto host = events->take();
        EXPECT_EQ(Lines(host.end() - 3, host.end()),
                  (Lines{"sysctl -w net.ipv4.ip_forward=1", "sysctl -w net.ipv6.conf.all.forwarding=1", "nft -f -"}));
        auto inputs = runner->takeInputs();
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], *client::masqueradeRuleset("wg0", agent->subnets));
        auto lines = logs.take();
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
                  (Lines{"Masquerading traffic from wg0 to: [192.168.1.0/24 fd00:1::/64]",
                         "Subnet routing setup complete for: [192.168.1.0/24 fd00:1::/64]"}));
    }

    // A failure is a warning; the setup goes on.
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("nft")) return fail("exit status 1");
        return {};
    };
    receive(registerReply("10.0.0.5"));
    auto lines = logs.take();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Warning: Failed to set up masquerading: exit status 1",
                     "Subnet routing setup complete for: [192.168.1.0/24 fd00:1::/64]"}));
}

TEST_F(RegisterReply, PlainNodeRunsNoRouterSetup) {
    wg->addDevice("wg0");
    agent->subnets = {"192.168.1.0/24"};  // ignored outside router mode
    receive(registerReply("10.0.0.5"));
    for (const auto& line : events->take()) EXPECT_FALSE(line.starts_with("sysctl")) << line;
}

}  // namespace
}  // namespace wgnode::testing
