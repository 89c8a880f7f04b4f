// The agent against real parts: a scripted controller on python3-websockets, wireguard-go
// for the interface, and the real ip, all inside a network namespace this process owns.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <thread>

#include "internal/client/agent.h"
#include "internal/client/client.h"
#include "tests/support/client_fakes.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace wgnode::testing {
namespace {

using namespace std::chrono_literals;

const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string sourceDir() {
    const char* dir = std::getenv("WGNODE_SOURCE_DIR");
    return dir ? dir : ".";
}

std::string base64(const std::string& hex) {
    auto bytes = client::hexToBytes(hex);
    if (!bytes) return {};
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, bytes->data(), bytes->size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// The fields of a peer's line in `wg show <if> dump`: key, preshared key, endpoint, allowed
// IPs, latest handshake, rx, tx, keepalive. Empty when the peer is not there.
std::vector<std::string> peerFields(const std::string& dump, const std::string& keyHex) {
    std::string key = base64(keyHex);
    size_t at = dump.find(key + "\t");
    if (at == std::string::npos || (at != 0 && dump[at - 1] != '\n')) return {};
    std::string line = dump.substr(at, dump.find('\n', at) - at);
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::string peerJson(const std::string& keyHex, const std::string& allowed, const std::string& endpoint) {
    return R"({"public_key":")" + keyHex + R"(","allowed_ips":[")" + allowed + R"("],"endpoint":")" + endpoint +
           R"(","keep_alive":25,"is_subnet_router":false})";
}

std::string registerReply(const std::string& peers) {
    return R"(send {"type":"register","payload":{"node_id":"id-1","ip":"10.77.0.5","network":"10.77.0.0/16","peers":[)" +
           peers + "]}}";
}

class ClientIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        ifname = "wgc" + std::to_string(getpid() % 100000) + char('a' + serial++ % 26);
        wireguard.emplace(std::vector<std::string>{"wireguard-go", "-f", ifname});
        auto deadline = Clock::now() + 5s;
        while (::access(("/run/wireguard/" + ifname + ".sock").c_str(), F_OK) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::access(("/run/wireguard/" + ifname + ".sock").c_str(), F_OK), 0) << "wireguard-go did not start";
        // The interface exists before the agent runs, so the agent leaves its state alone.
        ASSERT_EQ(runQuiet({"ip", "link", "set", ifname, "up"}), 0);

        // A stand-in for the host's own network: a connected route and a default route.
        lan = "lan" + ifname.substr(3);
        ASSERT_EQ(runQuiet({"ip", "link", "add", lan, "type", "veth", "peer", "name", "far" + ifname.substr(3)}), 0);
        ASSERT_EQ(runQuiet({"ip", "addr", "add", "192.0.2.1/24", "dev", lan}), 0);
        ASSERT_EQ(runQuiet({"ip", "link", "set", "far" + ifname.substr(3), "up"}), 0);
        ASSERT_EQ(runQuiet({"ip", "link", "set", lan, "up"}), 0);
        ASSERT_EQ(runQuiet({"ip", "route", "add", "default", "via", "192.0.2.254"}), 0);

        controller.emplace(std::vector<std::string>{"/usr/bin/python3", sourceDir() + "/tests/support/scripted_controller.py"});
        auto port = controller->out().next(10s);
        ASSERT_TRUE(port && port->starts_with("port ")) << "scripted controller did not start";
        address = "127.0.0.1:" + port->substr(5);
    }
    void TearDown() override {
        controller.reset();
        wireguard.reset();
        runQuiet({"ip", "link", "del", lan});
    }

    // The next controller line that starts with `prefix`; every line passed is kept.
    std::string expect(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto line = controller->out().next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line) break;
            transcript.push_back(*line);
            if (line->starts_with(prefix)) return *line;
        }
        ADD_FAILURE() << "controller never printed " << prefix;
        return {};
    }
    // The first message a connection carried.
    std::string firstMessageOn(int connection) {
        std::string prefix = "recv " + std::to_string(connection) + " ";
        for (const auto& line : transcript)
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        return {};
    }
    bool waitForLog(const std::string& needle, size_t count = 1, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto lines = logs.lines();
            if (size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; })) >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string wgDump() { return runOutput({"wg", "show", ifname, "dump"}); }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }

    std::string ifname, lan, address;
    std::optional<Process> wireguard, controller;
    std::vector<std::string> transcript;
    LogCapture logs;
};

TEST_F(ClientIntegration, RegistersConfiguresReconnectsAndRoutes) {
    client::Options options;
    options.updatePeriod = 150ms;
    options.reconnectDelay = 300ms;
    options.dialTimeout = 5s;
    auto created = client::Client::New(address, "n1", ifname, options);
    ASSERT_TRUE(created.has_value()) << created.error().text;
    auto& agent = **created;
    ASSERT_TRUE(agent.Start().has_value());

    // The exact register message.
    expect("open 1 /ws");
    std::string registerLine = expect("recv 1 ").substr(7);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(registerLine, m, std::regex(R"re(\{"type":"register","payload":\{"node_name":"n1","public_key":"([0-9a-f]{64})","is_subnet_router":false\}\})re")))
        << registerLine;
    const std::string publicKey = m[1];

    auto peer1 = client::generateKeyPair();
    auto peer2 = client::generateKeyPair();
    ASSERT_TRUE(peer1 && peer2);
    controller->writeLine(registerReply(peerJson(peer1->publicKey, "10.77.0.6/32", "127.0.0.1:51820")));
    ASSERT_TRUE(waitForLog("WireGuard interface " + ifname + " configured")) << ::testing::PrintToString(logs.lines());

    std::string dump = wgDump();
    EXPECT_NE(dump.find("\t" + base64(publicKey) + "\t"), std::string::npos) << dump;  // our key, line 1
    auto fields = peerFields(dump, peer1->publicKey);
    ASSERT_EQ(fields.size(), 8u) << dump;
    EXPECT_EQ(fields[2], "127.0.0.1:51820");
    EXPECT_EQ(fields[3], "10.77.0.6/32");
    EXPECT_EQ(fields[7], "25");
    std::string addr = runOutput({"ip", "-j", "addr", "show", "dev", ifname});
    EXPECT_NE(addr.find(R"("local":"10.77.0.5","prefixlen":24)"), std::string::npos) << addr;

    // Status updates carry the node ID.
    expect(R"(recv 1 {"type":"update","payload":{"node_id":"id-1"}})");

    // Close 1001: logged, then a new connection whose first message is "register"; the
    // reply's peers are applied although the address is already there.
    controller->writeLine("close 1001 bye");
    expect("open 2 /ws");
    ASSERT_TRUE(waitForLog("WebSocket read error: websocket: close 1001 (going away): bye"));
    expect(R"(recv 2 {"type":"update")");
    EXPECT_TRUE(firstMessageOn(2).starts_with(R"({"type":"register",)")) << firstMessageOn(2);
    controller->writeLine(registerReply(peerJson(peer2->publicKey, "10.77.0.7/32", "[::1]:51821")));
    ASSERT_TRUE(waitForLog("WireGuard interface " + ifname + " configured", 2));
    dump = wgDump();
    EXPECT_FALSE(peerFields(dump, peer1->publicKey).empty()) << dump;
    fields = peerFields(dump, peer2->publicKey);
    ASSERT_EQ(fields.size(), 8u) << dump;
    EXPECT_EQ(fields[2], "[::1]:51821");
    EXPECT_EQ(fields[3], "10.77.0.7/32");

    // A TCP drop without a close frame.
    controller->writeLine("drop");
    expect("open 3 /ws");
    ASSERT_TRUE(waitForLog("WebSocket read error: websocket: close 1006 (abnormal closure): unexpected EOF"));
    expect(R"(recv 3 {"type":"update")");
    EXPECT_TRUE(firstMessageOn(3).starts_with(R"({"type":"register",)")) << firstMessageOn(3);

    // A name that does not resolve: the peer goes in without an endpoint.
    auto peer3 = client::generateKeyPair();
    controller->writeLine(R"(send {"type":"peers","payload":[)" +
                          peerJson(peer3->publicKey, "10.77.0.8/32", "no-such-host.invalid:51820") + "]}");
    // The third "Updated 1 peers": each registration reply above logged one already.
    ASSERT_TRUE(waitForLog("Updated 1 peers", 3));
    EXPECT_TRUE(waitForLog("Invalid endpoint: ", 1, 1s));
    fields = peerFields(wgDump(), peer3->publicKey);
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[2], "(none)");
    EXPECT_EQ(fields[3], "10.77.0.8/32");

    // Subnet routes go through the interface with the marker; the host's routes stay.
    controller->writeLine(R"(send {"type":"subnet_update","payload":{"subnet_routes":[{"node_id":"r","node_name":"gw","subnets":["10.99.0.0/16","default","-6","fd99::/64"],"active":true},{"node_id":"s","node_name":"gw2","subnets":["10.98.0.0/16"],"active":false}]}})");
    ASSERT_TRUE(waitForLog("Received subnet update: 2 routes"));
    auto marked = [&] { return runOutput({"ip", "-j", "route", "show", "proto", "87"}); };
    ASSERT_TRUE(waitFor([&] { return marked().find(R"("dst":"10.99.0.0/16","dev":")" + ifname) != std::string::npos; }))
        << marked();
    auto markedV6 = [&] { return runOutput({"ip", "-j", "-6", "route", "show", "proto", "87"}); };
    EXPECT_TRUE(waitFor([&] { return markedV6().find(R"("dst":"fd99::/64","dev":")" + ifname) != std::string::npos; }))
        << markedV6();
    std::string all = runOutput({"ip", "-j", "route"});
    EXPECT_EQ(all.find("10.98.0.0"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("dst":"default","gateway":"192.0.2.254")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("dst":"192.0.2.0/24","dev":")" + lan), std::string::npos) << all;
    EXPECT_NE(all.find(R"("dst":"10.77.0.0/24","dev":")" + ifname), std::string::npos) << all;
    EXPECT_TRUE(waitForLog("Warning: Invalid subnet default: ", 1, 1s));
    EXPECT_TRUE(waitForLog("Warning: Invalid subnet -6: ", 1, 1s));

    // An empty update removes the agent's routes and nothing else.
    controller->writeLine(R"(send {"type":"subnet_update","payload":{"subnet_routes":[]}})");
    ASSERT_TRUE(waitFor([&] { return marked().find("10.99.0.0") == std::string::npos; })) << marked();
    all = runOutput({"ip", "-j", "route"});
    EXPECT_NE(all.find(R"("dst":"default","gateway":"192.0.2.254")"), std::string::npos) << all;

    // Stop during the wait after a read error: no new connection.
    controller->writeLine("close 1001 bye");
    ASSERT_TRUE(waitForLog("WebSocket read error: websocket: close 1001 (going away): bye", 2));
    agent.Stop();
    std::this_thread::sleep_for(options.reconnectDelay * 3);
    for (const auto& line : transcript) EXPECT_FALSE(line.starts_with("open 4"));
    EXPECT_FALSE(controller->out().waitFor("open 4", 100ms).has_value());
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("Failed to reconnect")) << line;
}

// At stop the controller sees what the agent did: a dropped connection (1006) by default,
// a close frame 1001 (going away) with WGNODE_CLOSE_ON_STOP, while the status worker keeps
// writing updates.
TEST_F(ClientIntegration, StopDropsTheConnectionOrSaysGoingAway) {
    for (bool goingAway : {false, true}) {
        SCOPED_TRACE(goingAway ? "WGNODE_CLOSE_ON_STOP=true" : "default");
        client::Options options;
        options.updatePeriod = 20ms;
        options.dialTimeout = 5s;
        auto created = client::Client::New(address, goingAway ? "away" : "drop", ifname, options);
        ASSERT_TRUE(created.has_value()) << created.error().text;
        auto& agent = **created;
        agent.settings.closeOnStop = goingAway;
        ASSERT_TRUE(agent.Start().has_value());
        const std::string n = goingAway ? "2" : "1";
        expect("open " + n + " /ws");
        expect("recv " + n + " ");
        controller->writeLine(registerReply(""));
        expect("recv " + n + R"( {"type":"update")");  // updates flow
        // The receive worker is back at its read, past the reply and one more message: a stop
        // during a handler leaves the worker no read to end, and nothing to say.
        controller->writeLine(R"(send {"type":"nudge"})");
        ASSERT_TRUE(waitForLog("Unknown message type: nudge", goingAway ? 2 : 1));
        agent.Stop();
        EXPECT_EQ(expect("closed " + n + " "), "closed " + n + (goingAway ? " 1001" : " 1006"));
        // The receive worker says its read ended before the test lets the log capture go.
        EXPECT_TRUE(waitForLog("WebSocket read error: ", goingAway ? 2 : 1)) << ::testing::PrintToString(logs.lines());
    }
}

TEST_F(ClientIntegration, BinaryConfiguresAndStopsOnSigterm) {
    const char* bin = std::getenv("WGNODE_BIN");
    ASSERT_NE(bin, nullptr);
    Process agent({bin, "-name", "n2", "-controller", address, "-interface", ifname});
    expect("open 1 /ws");
    std::string registerLine = expect("recv 1 ").substr(7);
    EXPECT_TRUE(registerLine.starts_with(R"({"type":"register","payload":{"node_name":"n2","public_key":")")) << registerLine;
    auto peer = client::generateKeyPair();
    controller->writeLine(registerReply(peerJson(peer->publicKey, "10.77.0.6/32", "127.0.0.1:51820")));
    std::vector<std::string> stderrLines;
    ASSERT_TRUE(agent.err().waitFor("WireGuard interface " + ifname + " configured", 10s, &stderrLines))
        << ::testing::PrintToString(stderrLines);
    EXPECT_FALSE(peerFields(wgDump(), peer->publicKey).empty());

    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.err().waitFor("Shutting down client...", 5s, &stderrLines)) << ::testing::PrintToString(stderrLines);
    ASSERT_TRUE(agent.waitExit(5s));
    EXPECT_TRUE(WIFEXITED(agent.status()));
    EXPECT_EQ(WEXITSTATUS(agent.status()), 0);
    std::regex record(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    for (const auto& line : stderrLines) EXPECT_TRUE(std::regex_match(line, record)) << line;
}

}  // namespace
}  // namespace wgnode::testing
