// `wgnode status` without a running agent: peer states, the two printed forms, the request
// reader, the command line, and the record the workers keep.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/client/status_source.h"
#include "internal/flag/settings.h"
#include "internal/metrics/metrics.h"
#include "internal/status/command.h"
#include "internal/status/report.h"
#include "internal/status/socket.h"

namespace wgnode::status {
namespace {

// The fixed clock for reports and states, so that ages and printed times are the same on every
// run.
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// Consecutive byte values from `first`: a key can be recognised by its first byte, and keys sort
// in the order of `first`.
wgctrl::Key keyOf(uint8_t first) {
    wgctrl::Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// A handshake of 0 means there was none, and an empty `allowed` leaves the peer without allowed
// IPs. Other text must be a valid prefix, because the parse result is used unchecked.
wgctrl::Peer peer(uint8_t first, int64_t handshake, std::string allowed = "10.0.0.2/32") {
    wgctrl::Peer p;
    p.publicKey = keyOf(first);
    p.lastHandshakeSeconds = handshake;
    if (!allowed.empty()) p.allowedIps.push_back(*netip::parsePrefix(allowed));
    return p;
}

// 180 seconds is WireGuard's limit for using a session, and the limit itself already counts as
// stale. A time of 0 or less has to be taken as never before any age is worked out, or it would
// look like a very old handshake.
TEST(PeerState, HandshakeAgeAgainstRejectAfterTime) {
    struct Case {
        int64_t handshake;
        PeerState want;
    };
    for (const Case& c : std::vector<Case>{
             {0, PeerState::Never},
             {-1, PeerState::Never},
             {kNow, PeerState::Up},
             {kNow - 179, PeerState::Up},
             {kNow - 180, PeerState::Stale},  // the session's keys are rejected from here on
             {kNow - 86400, PeerState::Stale},
             {kNow + 30, PeerState::Up},  // a clock that went back: the handshake is recent
         })
        EXPECT_EQ(classify(c.handshake, kNow), c.want) << c.handshake - kNow;
}

TEST(PeerState, SortedWorstFirstThenOldestThenKey) {
    std::vector<wgctrl::Peer> peers{peer(1, kNow - 10), peer(2, 0), peer(3, kNow - 500), peer(4, kNow - 100),
                                    peer(5, kNow - 4000), peer(0, 0)};
    sortWorstFirst(peers, kNow);
    std::vector<uint8_t> order;
    for (const auto& p : peers) order.push_back(p.publicKey[0]);
    // Traced: peers 2 and 0 never had a handshake, and the tie goes to the lower key, 0. Then come
    // the stale ones, 5 at 4000 seconds before 3 at 500, and last the live ones, 4 at 100 before 1
    // at 10.
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 2, 5, 3, 4, 1}));
    const StateCounts counts = countStates(peers, kNow);
    EXPECT_EQ(counts, (StateCounts{2, 2, 2}));
}

TEST(StatusText, Pieces) {
    EXPECT_EQ(age(0), "0s ago");
    EXPECT_EQ(age(65), "1m5s ago");
    // Units start at the largest one that is not zero, and zeros after it are kept, so 3605
    // seconds shows its 0m.
    EXPECT_EQ(age(3605), "1h0m5s ago");
    EXPECT_EQ(age(90061), "1d1h1m1s ago");
    // A time in the future gives a negative age, which is shown as 0.
    EXPECT_EQ(age(-5), "0s ago");
    EXPECT_EQ(bytes(0), "0 B");
    EXPECT_EQ(bytes(1023), "1023 B");
    // From 1024 up the value is divided by the unit and gets two decimals: 1536 / 1024 is 1.50.
    // Below that it stays a whole number of bytes.
    EXPECT_EQ(bytes(1536), "1.50 KiB");
    EXPECT_EQ(bytes(5ull << 20), "5.00 MiB");
    EXPECT_EQ(bytes(3ull << 40), "3.00 TiB");
    EXPECT_EQ(base64Key(keyOf(0)), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(hexKey(keyOf(0)).substr(0, 8), "00010203");
    EXPECT_EQ(rfc3339(kNow), "2027-01-15T08:00:00Z");
    EXPECT_EQ(printable("node-1"), "node-1");
    // Text with control characters is quoted and escaped, so that it cannot drive the terminal. An
    // empty value is quoted too, so that it can be seen.
    EXPECT_EQ(printable("a\x1b[2Jb"), "\"a\\x1b[2Jb\"");
    EXPECT_EQ(printable(""), "\"\"");
}

// One peer in each state, and a registered agent whose values are all known. The other tests start
// from this report and change single fields, so a change here reaches many expected texts.
Report sample() {
    Report r;
    r.now = kNow;
    AgentState& a = r.agent;
    a.version = "0.1.0";
    a.interfaceName = "wg0";
    a.controller = "ws://ctl.example:8080/ws";
    a.publicKey = keyOf(100);
    a.connected = true;
    a.connectionSince = kNow - 65;
    a.nodeID = "node-7";
    a.address = "10.100.0.2";
    a.endpoint = "203.0.113.7:51820";
    a.configSource = "controller";
    a.settings = {{"WGNODE_LISTEN_PORT", "51820"}, {"WGNODE_STATUS", "true"}};
    a.lastMessageType = "peers";
    a.lastMessageTime = kNow - 12;
    wgctrl::Device d;
    d.name = "wg0";
    d.listenPort = 51820;
    wgctrl::Peer up = peer(1, kNow - 42, "10.100.0.3/32");
    up.endpoint = netip::Endpoint{netip::Addr::v4(198, 51, 100, 1), 51821};
    up.rxBytes = 1536;
    up.txBytes = 92;
    wgctrl::Peer stale = peer(2, kNow - 3605, "10.100.0.4/32");
    stale.allowedIps.push_back(*netip::parsePrefix("192.168.1.0/24"));
    stale.endpoint = netip::Endpoint{netip::Addr::v4(198, 51, 100, 2), 51822};
    stale.rxBytes = 5ull << 20;
    // Up, stale, never: the reverse of the order they are shown in, so the output is right only if
    // the renderer sorts them. The last one has neither endpoint nor allowed IPs.
    d.peers = {up, stale, peer(3, 0, "")};
    r.device = d;
    return r;
}

// The table's shape: labels aligned, peers worst first, columns aligned to the widest cell.
TEST(StatusText, Snapshot) {
    // The longest label, config source with 13 characters, and two spaces put every value at the
    // same column. The last cell of a table row gets no padding. Keys are in base64 here, while
    // the JSON form uses hex.
    const std::string want =
        "interface wg0\n"
        "  version        0.1.0\n"
        "  controller     ws://ctl.example:8080/ws\n"
        "  connected      yes, since 1m5s ago\n"
        "  node id        node-7\n"
        "  address        10.100.0.2\n"
        "  public key     ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=\n"
        "  listen port    51820\n"
        "  endpoint       203.0.113.7:51820\n"
        "  config source  controller\n"
        "  settings       WGNODE_LISTEN_PORT=51820 WGNODE_STATUS=true\n"
        "  last message   peers, 12s ago\n"
        "\n"
        "peers: 3 (1 never, 1 stale, 1 up)\n"
        "  STATE  PUBLIC KEY                                    ENDPOINT            ALLOWED IPS                   "
        "HANDSHAKE   RECEIVED  SENT\n"
        "  never  AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISI=  (none)              (none)                        "
        "never       0 B       0 B\n"
        "  stale  AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=  198.51.100.2:51822  10.100.0.4/32,192.168.1.0/24  "
        "1h0m5s ago  5.00 MiB  0 B\n"
        "  up     AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=  198.51.100.1:51821  10.100.0.3/32                 "
        "42s ago     1.50 KiB  92 B\n";
    EXPECT_EQ(renderText(sample()), want);
}

TEST(StatusText, BeforeRegistrationAndWithoutInterface) {
    Report r = sample();
    r.agent.connected = false;
    r.agent.nodeID.clear();
    r.agent.address.clear();
    r.agent.lastMessageTime = 0;
    // The escape sequence sets a terminal's window title when printed raw. It stands in the node
    // ID because that text comes from the controller.
    r.agent.nodeID = "evil\x1b]0;x\x07";
    r.agent.selfHeal = SelfHeal{.repairs = 3, .paused = true, .pausedReason = "budget spent"};
    // Without a device the listen port has no source and there are no peers to count, so the table
    // has to manage with the error text alone.
    r.device.reset();
    r.deviceError = "no such device";
    const std::string text = renderText(r);
    // The row for the interface error has a longer label, 15 characters, so all values move two
    // columns to the right of where the full report has them.
    EXPECT_NE(text.find("  connected        no, since 1m5s ago\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  listen port      (none)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  last message     (none)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  self-heal        3 repairs, paused: budget spent\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  interface error  no such device\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\npeers: 0 (0 never, 0 stale, 0 up)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a controller's text reached the terminal raw";
}

TEST(StatusJson, KeysTypesAndOrder) {
    // The output is parsed back, so these checks cover keys, values and types but not the order of
    // keys in the text. Order is checked for the peers array.
    const auto j = nlohmann::json::parse(renderJson(sample()));
    EXPECT_EQ(j["version"], "0.1.0");
    EXPECT_EQ(j["interface"], "wg0");
    EXPECT_EQ(j["connected"], true);
    // The clock less 65 seconds. JSON gives points in time where the table gives ages.
    EXPECT_EQ(j["connection_since"], "2027-01-15T07:58:55Z");
    EXPECT_EQ(j["controller"], "ws://ctl.example:8080/ws");
    EXPECT_EQ(j["node_id"], "node-7");
    EXPECT_EQ(j["address"], "10.100.0.2");
    EXPECT_EQ(j["public_key"], hexKey(keyOf(100)));
    EXPECT_EQ(j["listen_port"], 51820);
    EXPECT_EQ(j["endpoint"], "203.0.113.7:51820");
    EXPECT_EQ(j["config_source"], "controller");
    EXPECT_EQ(j["settings"]["WGNODE_STATUS"], "true");
    EXPECT_EQ(j["last_message"]["type"], "peers");
    EXPECT_EQ(j["last_message"]["time"], "2027-01-15T07:59:48Z");
    // A part that is not in use is left out, while a value that is in use but unknown is null; the
    // next test covers the second case.
    EXPECT_FALSE(j.contains("self_heal"));
    EXPECT_TRUE(j["interface_error"].is_null());
    EXPECT_EQ(j["peers_by_state"], (nlohmann::json{{"up", 1}, {"stale", 1}, {"never", 1}}));
    ASSERT_EQ(j["peers"].size(), 3u);
    std::vector<std::string> states;
    for (const auto& p : j["peers"]) states.push_back(p["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"never", "stale", "up"}));
    const auto& never = j["peers"][0];
    // Null and not a date in 1970, which a handshake time of 0 would give if it were formatted.
    EXPECT_TRUE(never["latest_handshake"].is_null());
    EXPECT_TRUE(never["endpoint"].is_null());
    EXPECT_EQ(never["allowed_ips"], nlohmann::json::array());
    const auto& stale = j["peers"][1];
    EXPECT_EQ(stale["public_key"], hexKey(keyOf(2)));
    EXPECT_EQ(stale["endpoint"], "198.51.100.2:51822");
    // The JSON library reads a flat list of strings as an array, but a list of pairs that start
    // with a string, as in peers_by_state above, as an object.
    EXPECT_EQ(stale["allowed_ips"], (nlohmann::json{"10.100.0.4/32", "192.168.1.0/24"}));
    EXPECT_EQ(stale["latest_handshake"], "2027-01-15T06:59:55Z");
    // Byte counts have to be plain integers: a quoted number or one with a fraction would fail
    // here.
    EXPECT_TRUE(stale["rx_bytes"].is_number_unsigned());
    EXPECT_EQ(stale["rx_bytes"], 5ull << 20);
    EXPECT_EQ(stale["tx_bytes"], 0);
}

TEST(StatusJson, UnknownValuesAreNull) {
    Report r = sample();
    r.agent.nodeID.clear();
    r.agent.address.clear();
    r.agent.endpoint.clear();
    r.agent.lastMessageTime = 0;
    r.agent.selfHeal = SelfHeal{.repairs = 2, .paused = false, .pausedReason = {}};
    r.device.reset();
    r.deviceError = "no such device";
    // Keep this const: on a non-const object operator[] adds a missing key as null, and the checks
    // below would pass for a key that was never printed.
    const auto j = nlohmann::json::parse(renderJson(r));
    for (const char* k : {"node_id", "address", "endpoint", "last_message", "listen_port"})
        EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_EQ(j["interface_error"], "no such device");
    // An empty reason comes out as null, not as an empty string.
    EXPECT_EQ(j["self_heal"], (nlohmann::json{{"repairs", 2}, {"paused", false}, {"paused_reason", nullptr}}));
    EXPECT_EQ(j["peers"], nlohmann::json::array());
}

// With a relay configured: the relay object, and each peer's path told by whether WireGuard's
// endpoint for it is one of the relay's loopback sockets. Without one, neither appears.
TEST(StatusRelay, ObjectAndPathPerPeer) {
    EXPECT_FALSE(nlohmann::json::parse(renderJson(sample())).contains("relay"));
    EXPECT_FALSE(nlohmann::json::parse(renderJson(sample()))["peers"][2].contains("path"));
    EXPECT_EQ(renderText(sample()).find("PATH"), std::string::npos);

    Report r = sample();
    const netip::Endpoint loopback{netip::Addr::v4(127, 0, 0, 1), 40001};
    // Index 1 is the stale peer, in the order sample() stores them. The output order differs,
    // which is why the paths below are looked up by key.
    r.device->peers[1].endpoint = loopback;  // the stale one goes through the relay
    r.agent.relay = RelayStatus{.server = "turn:relay.example:3478", .mode = "always", .relaying = true,
                                .state = "allocated", .relayed = "198.51.100.9:49160", .allocatedSince = kNow - 90,
                                .lastFault = {},
                                // Another peer's socket, and one whose port no peer has.
                                .loopbacks = {{netip::Addr::v4(127, 0, 0, 1), 40000}, loopback}};
    const auto j = nlohmann::json::parse(renderJson(r));
    EXPECT_EQ(j["relay"], (nlohmann::json{{"server", "turn:relay.example:3478"}, {"mode", "always"},
                                          {"relaying", true}, {"state", "allocated"},
                                          {"relayed", "198.51.100.9:49160"}, {"allocated_since", "2027-01-15T07:58:30Z"},
                                          {"allocation_age_seconds", 90}, {"last_fault", nullptr}}));
    // The first peer's endpoint is not on the relay's list, and the third has no endpoint at all;
    // both count as direct.
    std::map<std::string, std::string> paths;
    for (const auto& p : j["peers"]) paths[p["public_key"]] = p["path"];
    EXPECT_EQ(paths, (std::map<std::string, std::string>{
                         {hexKey(keyOf(1)), "direct"}, {hexKey(keyOf(2)), "relayed"}, {hexKey(keyOf(3)), "direct"}}));
    const std::string text = renderText(r);
    EXPECT_NE(text.find("  relay          turn:relay.example:3478 (always), 198.51.100.9:49160 allocated 1m30s ago\n"),
              std::string::npos) << text;
    // With PATH as the new last column, SENT is padded now: its widest cell is 92 B, so 0 B gets
    // one space more before the two that separate columns.
    EXPECT_NE(text.find("127.0.0.1:40001     10.100.0.4/32,192.168.1.0/24  1h0m5s ago  5.00 MiB  0 B   relayed\n"),
              std::string::npos) << text;

    // Not relaying (auto, direct now): no allocation, every path direct, the last fault said.
    r.agent.relay = RelayStatus{.server = "turn:relay.example:3478", .mode = "auto", .relaying = false, .state = {},
                                .relayed = {}, .allocatedSince = 0, .lastFault = "relay server x refused", .loopbacks = {}};
    const auto k = nlohmann::json::parse(renderJson(r));
    for (const char* key : {"state", "relayed", "allocated_since", "allocation_age_seconds"})
        EXPECT_TRUE(k["relay"][key].is_null()) << key;
    for (const auto& p : k["peers"]) EXPECT_EQ(p["path"], "direct");
    EXPECT_NE(renderText(r).find("turn:relay.example:3478 (auto), not relaying; last fault: relay server x refused\n"),
              std::string::npos);
}

// The device is shown as last read: both outputs say when that was, and the peers' states
// are still those of the answer's clock.
TEST(StatusOutput, TheDeviceReadsAge) {
    // A time of 0 means it is not known when the device was read: both JSON values are null and
    // the table has no row. In the last case the time is printed as it is, two seconds ahead,
    // while the age stops at 0.
    struct Case {
        int64_t asOf;
        nlohmann::json json, age;
        std::string row;  // "" for none
    };
    const std::vector<Case> cases = {
        {0, nullptr, nullptr, ""},
        {kNow - 3, "2027-01-15T07:59:57Z", 3, "  device read    3s ago\n"},
        {kNow - 65, "2027-01-15T07:58:55Z", 65, "  device read    1m5s ago\n"},
        {kNow + 2, "2027-01-15T08:00:02Z", 0, "  device read    0s ago\n"},  // a clock that went back
    };
    for (const auto& c : cases) {
        Report r = sample();
        r.deviceAsOf = c.asOf;
        const auto j = nlohmann::json::parse(renderJson(r));
        EXPECT_EQ(j["device_as_of"], c.json) << c.asOf;
        EXPECT_EQ(j["device_age_seconds"], c.age) << c.asOf;
        EXPECT_EQ(j["peers_by_state"], (nlohmann::json{{"up", 1}, {"stale", 1}, {"never", 1}}));
        const std::string text = renderText(r);
        // Compares two truths, so a row that appears without being expected fails as well as one
        // that is missing.
        EXPECT_EQ(text.find("device read") != std::string::npos, !c.row.empty()) << text;
        if (!c.row.empty()) {
            // The search text spans three rows, which also fixes the place of the row: right after
            // the last message and before the blank line.
            EXPECT_NE(text.find("  last message   peers, 12s ago\n" + c.row + "\npeers: 3"), std::string::npos) << text;
        }
    }
}

TEST(StatusRequest, OneShortLine) {
    using K = ParsedRequest::Kind;
    struct Case {
        std::string in;
        K kind;
        Request request = Request::Text;
    };
    // A request counts once its newline is there. Until then it is incomplete as long as it is
    // shorter than MaxRequest; at that size without a newline it is too large, so a caller cannot
    // make the reader wait for ever more bytes. Words must match exactly, in case and without
    // spaces.
    for (const Case& c : std::vector<Case>{
             {"", K::Incomplete},
             {"jso", K::Incomplete},
             {"json\n", K::Complete, Request::Json},
             {"text\n", K::Complete, Request::Text},
             {"ping\n", K::Complete, Request::Ping},
             {"JSON\n", K::Bad},
             {"json \n", K::Bad},
             {"\n", K::Bad},
             {std::string(MaxRequest - 1, 'a'), K::Incomplete},
             {std::string(MaxRequest, 'a'), K::TooLarge},
         }) {
        const ParsedRequest got = parseRequest(c.in);
        EXPECT_EQ(got.kind, c.kind) << c.in;
        // The other kinds carry no request, and the Text in those rows is just the default.
        if (c.kind == K::Complete) {
            EXPECT_EQ(got.request, c.request) << c.in;
        }
    }
    // A socket address has a fixed room for its name, 108 bytes on Linux, so a long interface name
    // has to give an error and not a shortened name.
    EXPECT_FALSE(address(std::string(200, 'x')).has_value());
    auto a = address("wg0");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->addr.sun_path[0], '\0');  // abstract: nothing on any file system
    // An abstract name starts after the zero byte and is ended by the address length, not by a
    // terminator, so exactly its 10 characters are compared.
    EXPECT_EQ(std::string(a->addr.sun_path + 1, 10), "wgnode/wg0");
}

TEST(StatusCommand, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: scanned
        std::string interfaceName = "wg0";
        bool json = false;
    };
    // One dash or two mean the same, and a value follows after = or as the next argument. That
    // argument is taken even when it starts with a dash, so -odd is an interface name. A boolean
    // takes a value only after =, and -- ends the flags.
    for (const Case& c : std::vector<Case>{
             {{}, ""},
             {{"-json"}, "", "wg0", true},
             {{"--interface=wg1", "-json=false"}, "", "wg1", false},
             {{"-interface", "-odd"}, "", "-odd", false},
             {{"-json", "--"}, "", "wg0", true},
             {{"-interface"}, "flag needs an argument: -interface"},
             {{"wg1"}, "unexpected argument: wg1"},
             {{"--", "wg1"}, "unexpected argument: wg1"},
             {{"-name", "x"}, "flag provided but not defined: -name"},
             {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
             {{"---json"}, "bad flag syntax: ---json"},
         }) {
        const CommandScan got = scanCommand(c.args);
        if (!c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<CommandError>(got)) << c.error;
            EXPECT_EQ(std::get<CommandError>(got).message, c.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<CommandOptions>(got)) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(std::get<CommandOptions>(got).interfaceName, c.interfaceName);
        EXPECT_EQ(std::get<CommandOptions>(got).json, c.json);
    }
    // Asking for help is a result of its own, neither options nor an error.
    EXPECT_TRUE(std::holds_alternative<CommandHelp>(scanCommand(std::vector<std::string>{"--help"})));
    EXPECT_EQ(commandUsage("wgnode"),
              "Usage of wgnode status:\n"
              "  -interface string\n"
              "    \tWireGuard interface whose agent is asked (default \"wg0\")\n"
              "  -json\n"
              "    \tPrint one JSON object instead of the table\n");
}

TEST(StatusSettings, OptInAndListed) {
    // Gives the settings with the error text, empty when there was none. A name missing from the
    // map reads as null, like an unset variable.
    auto read = [](std::map<std::string, std::string> env) {
        flag::Settings s;
        auto error = flag::readSettings(s, [&](const char* n) -> const char* {
            auto it = env.find(n);
            return it == env.end() ? nullptr : it->second.c_str();
        });
        return std::pair{s, error.value_or("")};
    };
    EXPECT_FALSE(read({}).first.status);
    // Settings left at their defaults are not listed; the list shows what was set.
    EXPECT_TRUE(flag::inForce(read({}).first).empty());
    auto [on, ok] = read({{"WGNODE_STATUS", "true"}, {"WGNODE_LISTEN_PORT", "51820"}});
    EXPECT_EQ(ok, "");
    EXPECT_TRUE(on.status);
    EXPECT_EQ(flag::inForce(on), (std::vector<std::pair<std::string, std::string>>{
                                     {"WGNODE_LISTEN_PORT", "51820"}, {"WGNODE_STATUS", "true"}}));
    // Only the two words are accepted, so a near miss is an error and does not quietly leave the
    // status off.
    EXPECT_EQ(read({{"WGNODE_STATUS", "yes"}}).second, "invalid value \"yes\" for WGNODE_STATUS: must be true or false");
    EXPECT_EQ(read({{"WGNODE_TEST_STATUS_CLOCK_SKEW", "176"}}).first.testStatusClockSkew, 176);
    EXPECT_NE(read({{"WGNODE_TEST_STATUS_CLOCK_SKEW", "-1"}}).second, "");
}

TEST(StatusSource, RecordsWhatTheWorkersSaw) {
    client::StatusSource source;
    AgentState fixed;
    fixed.interfaceName = "wg9";
    source.setFixed(fixed);
    // A copy of the record at this moment. Later calls on the source do not change it, so it is
    // taken again after them.
    AgentState s = source.snapshot();
    EXPECT_FALSE(s.connected);
    EXPECT_NE(s.connectionSince, 0);  // the start counts as the last change
    EXPECT_EQ(s.configSource, "none");
    source.registered("n1", "10.0.0.1");
    source.messageReceived("register");
    s = source.snapshot();
    EXPECT_TRUE(s.connected);
    // What was set at the start is still there after the registration has filled in its own
    // fields.
    EXPECT_EQ(s.interfaceName, "wg9");
    EXPECT_EQ(s.nodeID, "n1");
    EXPECT_EQ(s.configSource, "controller");
    EXPECT_EQ(s.lastMessageType, "register");
    EXPECT_NE(s.lastMessageTime, 0);
    EXPECT_FALSE(s.selfHeal.has_value());
    source.connected(false);
    EXPECT_FALSE(source.snapshot().connected);
}

TEST(StatusMetrics, PeersByState) {
    metrics::Metrics m;
    // Without counts the series is absent, not zero, so a scrape cannot mistake unknown for no
    // peers. Once counts are given, a state with no peers is printed as 0.
    EXPECT_EQ(m.render("1", {true, true}).find("wgnode_peers_by_state"), std::string::npos);
    const std::string text = m.render("1", {true, true}, metrics::PeerStates{.up = 2, .stale = 1, .never = 0});
    EXPECT_NE(text.find("wgnode_peers_by_state{state=\"up\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("wgnode_peers_by_state{state=\"stale\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("wgnode_peers_by_state{state=\"never\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nwgnode_peers_by_state_age_seconds 0.000\n"), std::string::npos) << text;
    EXPECT_NE(m.render("1", {true, true}, metrics::PeerStates{.ageSeconds = 4.25})
                  .find("\nwgnode_peers_by_state_age_seconds 4.250\n"),
              std::string::npos);
}

// Only root talks to root, on both ends; a holder that is not root is named, never waited on.
// A process of nobody's holds a name of its own (in this namespace, for this test only).
class NobodyHolder {
public:
    // Listens on the name as nobody; with `fill`, on a queue of 0 that it fills itself.
    NobodyHolder(const std::string& interfaceName, bool fill) {
        // Two pipes tie the processes together: the child sends one byte on `ready` when its
        // outcome is known, then waits on `done` until the parent closes its end.
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            // Groups and gid go first, because after setuid the process no longer has the right to
            // change them. On failure the child leaves without a byte, the parent reads end of
            // file, and state_ stays 0.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
            auto a = address(interfaceName);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            char c = fd >= 0 && a && ::bind(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) == 0 &&
                             ::listen(fd, fill ? 0 : 16) == 0
                         ? 'y'
                         : 'n';
            // Connects to its own listener and accepts nothing, until a non-blocking connect gives
            // EAGAIN: the queue is full. If 64 attempts do not fill it, the state stays 'y' and
            // the test notices.
            for (int i = 0; fill && c == 'y' && i < 64; ++i) {
                int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (::connect(s, reinterpret_cast<const sockaddr*>(&a->addr), a->length) != 0) {
                    c = errno == EAGAIN ? 'f' : 'n';  // full
                    break;
                }
            }
            (void)!::write(ready[1], &c, 1);
            (void)!::read(done[0], &c, 1);  // until the test is done with it
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char c = 0;
        // Blocks until the child has reported, so after construction the name is either held or
        // known to have failed.
        if (::read(ready[0], &c, 1) == 1) state_ = c;
        ::close(ready[0]);
    }
    // The close must come first: it ends the child's read on the pipe, and without it waitpid
    // would wait for a child that is itself waiting.
    ~NobodyHolder() {
        if (done_ >= 0) ::close(done_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // 'y' for listening, 'f' for listening with a full queue, 'n' for a failed step, 0 when no
    // report came.
    char state() const { return state_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    char state_ = 0;
};

TEST(StatusRootCheck, OnlyRootIsAskedOrAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to have a process of another user";
    using namespace std::chrono_literals;
    // Abstract names are shared by the whole network namespace. The pid keeps runs at the same
    // time apart, and a letter added for each case keeps the cases apart.
    const std::string tag = "ut" + std::to_string(::getpid());

    // The caller's side: a holder that is not root is named and not asked.
    {
        NobodyHolder squatter(tag + "n", false);
        ASSERT_EQ(squatter.state(), 'y');
        auto asked = ask(tag + "n", Request::Ping, 5s);
        ASSERT_FALSE(asked.has_value());
        EXPECT_EQ(asked.error().code, NotRoot);
        // The uid and pid are the child's, so the answer comes from the socket's real holder and
        // not from anything it said.
        EXPECT_EQ(asked.error().text, "held by uid 65534 (pid " + std::to_string(squatter.pid()) + "), not root");
        auto who = holder(tag + "n");
        ASSERT_TRUE(who.has_value()) << who.error().text;
        EXPECT_TRUE(who->known);
        EXPECT_EQ(who->uid, 65534u);
        EXPECT_EQ(who->pid, squatter.pid());
    }
    // A full queue: the holder is still named, at once, and never waited on.
    {
        NobodyHolder squatter(tag + "f", true);
        ASSERT_EQ(squatter.state(), 'f') << "the queue did not fill";
        const auto started = std::chrono::steady_clock::now();
        auto who = holder(tag + "f");
        // An ordinary blocking connect would hang here until the queue had room, which this holder
        // never makes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "waited on a full queue";
        ASSERT_TRUE(who.has_value()) << who.error().text;
        EXPECT_TRUE(who->known);
        EXPECT_EQ(who->uid, 65534u);
        EXPECT_EQ(who->pid, squatter.pid());
    }
    // Nothing there.
    auto none = holder(tag + "x");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, NoAgent);

    // The agent's side: a caller that is not root is told apart from root.
    auto listening = listen(tag + "r");
    ASSERT_TRUE(listening.has_value()) << listening.error().text;
    // Tries again every 10 ms, up to 500 times or about 5 seconds, so a caller that is slow to
    // connect does not fail the test; -1 means nobody came.
    auto accepted = [&] {
        for (int i = 0; i < 500; ++i) {
            int fd = ::accept4(*listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
            ::usleep(10000);
        }
        return -1;
    };
    (void)ask(tag + "r", Request::Ping, 50ms);  // connects, sends, waits for nothing
    // ask has already given up, but its connection stays in the queue. It is taken out before the
    // next caller connects, so each descriptor belongs to a known caller.
    int fromRoot = accepted();
    ASSERT_GE(fromRoot, 0);
    EXPECT_TRUE(peerIsRoot(fromRoot));
    ::close(fromRoot);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child becomes nobody before it connects, because the identity a Unix socket reports
        // is the one held at the time of the connect.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        auto a = address(tag + "r");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) == 0 ? 0 : 1);
    }
    int fromNobody = accepted();
    ::waitpid(pid, nullptr, 0);
    ASSERT_GE(fromNobody, 0);
    // The caller has exited and been reaped by now; its uid is still known, since the kernel keeps
    // it with the connection.
    EXPECT_FALSE(peerIsRoot(fromNobody));
    ::close(fromNobody);
    ::close(*listening);
}

}  // namespace
}  // namespace wgnode::status
