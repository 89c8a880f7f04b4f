// Peer lists: faulty entries are logged and left out, the rest go in one configure call.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "tests/unit/client_agent_fixture.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;

// Builds one list entry from raw text without checking it, so cases can pass malformed keys,
// prefixes and endpoints straight to the agent. The default keepalive of 0 is a valid value and is
// sent as 0, not left unset.
types::Peer peer(std::string key, std::vector<std::string> allowed = {}, std::string endpoint = "",
                 int64_t keepAlive = 0) {
    types::Peer p;
    p.PublicKey = std::move(key);
    p.AllowedIPs = std::move(allowed);
    p.Endpoint = std::move(endpoint);
    p.KeepAlive = keepAlive;
    return p;
}

// Puts wg0 in place before each test, because these tests call updateWireGuardPeers directly, with
// no interface setup before it. It is also why a registration reply here logs that the interface
// already exists.
class Peers : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        wg->addDevice("wg0");
    }
    // Needs at least one recorded configure call, since back() on an empty container is undefined.
    // The reference points into the recorder, so a test that makes another call while still
    // needing the old settings must copy them first.
    const wgctrl::Config& lastConfig() { return wg->configured.back(); }
};

// A key passes two checks in turn, hex decoding and then the length rule, and the log wording
// tells which one refused it. Nine entries go in, six are refused with a line each in list order,
// and the closing count covers just the three that were sent.
TEST_F(Peers, BadKeysAreLeftOutOthersSentInOrder) {
    // The newline key has 34 digits plus 6 more characters, 40 in all. That even count gets it
    // past the length check, so the newline itself is what gets reported.
    auto r = agent->updateWireGuardPeers({
        peer(keyText('1')),
        peer("abc"),                        // odd length
        peer(std::string(62, 'a')),         // 31 bytes
        peer(std::string(66, 'a')),         // 33 bytes
        peer(keyText('g')),                 // not hex
        peer(std::string(34, '2') + "\naylo6"),  // a newline as the bad character: shown, not lost
        peer(""),                           // empty text: zero bytes
        peer(keyText('3')),
        peer(keyText('1')),                 // the same key again: its own setting
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(logs.take(), (Lines{
                               "Invalid peer public key: hex string must have even length",
                               "Failed to create peer key: wrong key length: got 31 bytes, want 32",
                               "Failed to create peer key: wrong key length: got 33 bytes, want 32",
                               "Invalid peer public key: invalid hex character: g",
                               "Invalid peer public key: invalid hex character: \\n",
                               "Failed to create peer key: wrong key length: got 0 bytes, want 32",
                               "Updated 3 peers",
                           }));
    ASSERT_EQ(wg->configured.size(), 1u);
    const auto& sent = lastConfig();
    // The call must not ask for the whole peer set to be replaced: without pruning, peers that the
    // list leaves out stay on the interface.
    EXPECT_FALSE(sent.replacePeers);
    EXPECT_FALSE(sent.privateKey.has_value());
    ASSERT_EQ(sent.peers.size(), 3u);
    EXPECT_EQ(client::bytesToHex(sent.peers[0].publicKey.data(), 32), keyText('1'));
    EXPECT_EQ(client::bytesToHex(sent.peers[1].publicKey.data(), 32), keyText('3'));
    EXPECT_EQ(client::bytesToHex(sent.peers[2].publicKey.data(), 32), keyText('1'));
    // With pruning off, the allowed IPs of an entry add to what the peer already has. The Pruning
    // tests below expect the opposite for a key's first entry.
    for (const auto& p : sent.peers) {
        EXPECT_FALSE(p.remove);
        EXPECT_FALSE(p.updateOnly);
        EXPECT_FALSE(p.replaceAllowedIps);
    }
}

TEST_F(Peers, AllowedIpsKeepValidEntriesInNetworkForm) {
    const Lines bad = {"10.9.0.1", " 10.2.0.0/16", "10.3.0.0/16 ", "", "10.4.0.0/33", "fe80::/64%eth0", "default"};
    Lines allowed = {"10.1.2.3/24"};
    allowed.insert(allowed.end(), bad.begin(), bad.end());
    allowed.push_back("fd00::1/64");
    ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), allowed)}).has_value());

    auto lines = logs.take();
    // Seven refused texts and the closing count make eight lines. This has to be an ASSERT,
    // because the loop below indexes by position.
    ASSERT_EQ(lines.size(), bad.size() + 1);
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("Invalid allowed IP: ")) << lines[i];
        // The fixed prefix "Invalid allowed IP: " is 20 characters long, so the search starts
        // right after it. For the empty entry, find matches at once, which leaves the prefix check
        // above as the real test.
        EXPECT_NE(lines[i].find(bad[i], 20), std::string::npos) << "names the rejected text: " << lines[i];
    }
    EXPECT_EQ(lines.back(), "Updated 1 peers");

    const auto& ips = lastConfig().peers.at(0).allowedIps;
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[0].toString(), "10.1.2.0/24");
    EXPECT_EQ(ips[1].toString(), "fd00::/64");
}

// A peer whose prefixes are all refused is still configured, with an empty allowed list, and still
// counts as updated.
TEST_F(Peers, EveryAllowedIpInvalidStillSendsThePeer) {
    ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), {"x", "y"})}).has_value());
    EXPECT_EQ(logs.take().back(), "Updated 1 peers");
    EXPECT_TRUE(lastConfig().peers.at(0).allowedIps.empty());
}

// Zero is sent as an explicit value, while an out-of-range number leaves the field unset and adds
// a log line. The second peer in each call shows that a bad interval affects neither the entries
// after it nor their default of 0.
TEST_F(Peers, KeepaliveWithinSixteenBitsIsAlwaysSet) {
    struct Case {
        int64_t given;
        std::optional<uint16_t> sent;
    };
    // The values sit on both edges of the 16-bit range. Plain narrowing would turn 65536 and
    // INT64_MIN into 0 and -1 into 65535, all of them intervals that look valid, so the range must
    // be checked before the conversion.
    for (const Case& c : std::vector<Case>{{25, 25}, {0, 0}, {65535, 65535}, {-1, std::nullopt},
                                           {65536, std::nullopt}, {INT64_MIN, std::nullopt}}) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), {}, "", c.given), peer(keyText('2'))}).has_value());
        const auto& sent = lastConfig().peers;
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].persistentKeepaliveSeconds, c.sent);
        EXPECT_EQ(sent[1].persistentKeepaliveSeconds, std::optional<uint16_t>(0));
        auto lines = logs.take();
        if (c.sent) {
            EXPECT_EQ(lines, Lines{"Updated 2 peers"});
        } else {
            EXPECT_EQ(lines, (Lines{fmt::format("Invalid keepalive: {} seconds is outside 0 to 65535", c.given),
                                    "Updated 2 peers"}));
        }
    }
}

// An unset field means "leave as it is" on the device. The second update must therefore keep 25,
// neither clearing it to 0 nor storing 4464, which is what 70000 becomes when cut to 16 bits.
TEST_F(Peers, OutOfRangeKeepaliveLeavesTheIntervalThePeerHad) {
    ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), {}, "", 25)}).has_value());
    ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), {}, "", 70000)}).has_value());
    EXPECT_EQ(wg->devices["wg0"].peers.at(0).persistentKeepaliveSeconds, 25);
}

// An empty endpoint is normal and logs nothing, while an address without a port is refused with a
// line. The localhost case goes through name resolution and expects the IPv4 loopback address, so
// it depends on how the test machine resolves that name.
TEST_F(Peers, EndpointForms) {
    struct Case {
        std::string endpoint;
        std::string sent;  // empty: no endpoint
        bool logged;
    };
    const std::vector<Case> cases = {
        {"", "", false},
        {"127.0.0.1:51820", "127.0.0.1:51820", false},
        {"[::1]:51820", "[::1]:51820", false},
        {"localhost:51821", "127.0.0.1:51821", false},
        {"127.0.0.1", "", true},
        {"[::1]", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), {"10.0.0.1/32"}, c.endpoint, 5)}).has_value());
        const auto& sent = lastConfig().peers.at(0);
        if (c.sent.empty()) {
            EXPECT_FALSE(sent.endpoint.has_value());
        } else {
            ASSERT_TRUE(sent.endpoint.has_value());
            EXPECT_EQ(sent.endpoint->toString(), c.sent);
        }
        // A peer without a usable endpoint still goes out with its other fields.
        EXPECT_EQ(sent.allowedIps.size(), 1u);
        EXPECT_EQ(sent.persistentKeepaliveSeconds, std::optional<uint16_t>(5));
        auto lines = logs.take();
        ASSERT_EQ(lines.size(), c.logged ? 2u : 1u);
        if (c.logged) {
            EXPECT_TRUE(lines[0].starts_with("Invalid endpoint: ")) << lines[0];
        }
    }
}

// Entries are checked, and their faults logged, while the settings are being built, so those lines
// appear even when the configure call then fails. The "Updated" line belongs to success and must
// be absent.
TEST_F(Peers, ConfigureFailureComesAfterThePerPeerLines) {
    wg->configureError = Error{"no such device", wgctrl::NoSuchDevice};
    // The first entry is dropped for its key; the second keeps its valid key and loses just its
    // prefix. Each adds one line before the failing call.
    auto r = agent->updateWireGuardPeers({peer("abc"), peer(keyText('1'), {"bad"})});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "failed to update peers: no such device");
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Invalid peer public key: hex string must have even length");
    EXPECT_TRUE(lines[1].starts_with("Invalid allowed IP: "));
}

// A "peers" message goes through the streamed path (read entry by entry, the fast forms of
// keys, prefixes and endpoints); it must end as its list does through the records path.
TEST_F(Peers, MessageGivesTheSettingsAndLinesOfItsList) {
    const std::string k1 = keyText('1'), k2 = keyText('2');
    std::string upper = keyText('a');
    // The cast matters because toupper has undefined behaviour for a negative char. Uppercase hex
    // must decode to the same bytes on both paths.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string message = R"({"type":"peers","payload":[)"
        R"({"public_key":")" + k1 + R"(","allowed_ips":["10.1.2.3/24","10.1.2.3/0","fd00::1/64","010.0.0.1/32",)"
        R"("10.0.0.1/032","10.0.0.256/32","bad"],"endpoint":"192.168.1.2:51820","keep_alive":25},)"
        R"({"public_key":"abc"},0,null,{},)"
        R"({"PUBLIC_KEY":")" + upper + R"(","endpoint":"1.2.3.4:","keep_alive":70000},)"
        R"({"public_key":")" + k2.substr(0, 63) + R"(0","endpoint":"[fd00::1]:7","allowed_ips":["1.2.3.4/8"]},)"
        R"({"public_key":")" + k2 + R"(","endpoint":"1.2.3.4:65536","Allowed_IPs":["1.1.1.1/32"],"allowed_ips":["2.2.2.2/32"]},)"
        R"({"public_key":")" + k1 + R"(","endpoint":"01.2.3.4:1","keep_alive":-1})"
        "]}";
    // The same content as records. The three empty keys stand for 0, null and {}, which the
    // message path must treat as peers without a key, each with its own log line. The order must
    // match the message, as lines and peers are compared by position.
    const std::vector<types::Peer> list = {
        peer(k1, {"10.1.2.3/24", "10.1.2.3/0", "fd00::1/64", "010.0.0.1/32", "10.0.0.1/032", "10.0.0.256/32", "bad"},
             "192.168.1.2:51820", 25),
        peer("abc"), peer(""), peer(""), peer(""),
        peer(upper, {}, "1.2.3.4:", 70000),
        peer(k2.substr(0, 63) + "0", {"1.2.3.4/8"}, "[fd00::1]:7"),
        peer(k2, {"2.2.2.2/32"}, "1.2.3.4:65536"),
        peer(k1, {}, "01.2.3.4:1", -1),
    };
    ASSERT_TRUE(agent->updateWireGuardPeers(list).has_value());
    const Lines wantLines = logs.take();
    // A copy, not a reference, because handleMessage below records another configure call.
    const wgctrl::Config want = lastConfig();
    // Nine entries less "abc" and the three empty keys leave five. The ASSERT also guards the
    // fixed indexes used further down.
    ASSERT_EQ(want.peers.size(), 5u);

    agent->handleMessage(message);
    EXPECT_EQ(logs.take(), wantLines);
    const wgctrl::Config& got = lastConfig();
    ASSERT_EQ(got.peers.size(), want.peers.size());
    for (size_t i = 0; i < want.peers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.peers[i].publicKey, want.peers[i].publicKey);
        EXPECT_EQ(got.peers[i].allowedIps, want.peers[i].allowedIps);
        EXPECT_EQ(got.peers[i].endpoint, want.peers[i].endpoint);
        EXPECT_EQ(got.peers[i].persistentKeepaliveSeconds, want.peers[i].persistentKeepaliveSeconds);
    }
    // Spot checks that the list path is the one this test means.
    EXPECT_EQ(want.peers[0].allowedIps.size(), 4u);  // 10.1.2.0/24, 0.0.0.0/0, fd00::/64, 10.0.0.1/32
    EXPECT_EQ(want.peers[0].allowedIps[1].toString(), "0.0.0.0/0");
    EXPECT_EQ(want.peers[0].endpoint->toString(), "192.168.1.2:51820");
    // Index 1 is the uppercase key, since the four entries before it in the list have no usable
    // key. Its endpoint ends in a colon with no digits, which is read as port 0.
    EXPECT_EQ(want.peers[1].endpoint->toString(), "1.2.3.4:0");
}

// An empty list is not skipped: the configure call is still made. With pruning off, no read of the
// interface and no removal follow it.
TEST_F(Peers, EmptyListIsOneCallWithNoPeers) {
    ASSERT_TRUE(agent->updateWireGuardPeers({}).has_value());
    EXPECT_EQ(events->take(), Lines{"wg configure wg0 peers 0"});
    EXPECT_EQ(logs.take(), Lines{"Updated 0 peers"});
}

// Starts each test from an interface that already holds three peers, with pruning on, so that a
// list can take things away as well as add them.
class Pruning : public Peers {
protected:
    void SetUp() override {
        Peers::SetUp();
        agent->settings.prunePeers = true;
        // With a zero delay, the removal comes within the same call that brings the list, which is
        // where the expected events look for it.
        agent->settings.pruneDelay = std::chrono::seconds(0);
        // What the interface holds before the list: 1 with two addresses, 2 and 3.
        ASSERT_TRUE(agent->updateWireGuardPeers({peer(keyText('1'), {"10.0.0.1/32", "10.9.0.0/16"}),
                                                 peer(keyText('2'), {"10.0.0.2/32"}),
                                                 peer(keyText('3'), {"10.0.0.3/32"})})
                        .has_value());
        // Drops the events and lines of the setup call so that each test sees just its own. The
        // recorded configurations are not cleared, so wg->configured still begins with the setup
        // call.
        events->take();
        logs.take();
    }
    // The interface's peers as "key-digit:allowed,allowed".
    Lines onInterface() {
        Lines out;
        for (const auto& p : wg->devices["wg0"].peers) {
            // One hex digit is enough to tell these peers apart, as the test keys differ in their
            // first digit. A peer without addresses shows as "3:", which differs from a peer that
            // is gone.
            std::string line(1, client::bytesToHex(p.publicKey.data(), 32)[0]);
            line += ":";
            for (size_t i = 0; i < p.allowedIps.size(); ++i) line += (i ? "," : "") + p.allowedIps[i].toString();
            out.push_back(line);
        }
        return out;
    }
};

// An update writes the list first, then reads the interface back, and makes a removal call just
// when the read finds peers that the list did not name. Withdrawn addresses need no such call,
// because a key's first entry replaces its old addresses.
TEST_F(Pruning, TheListIsTheWholeTruth) {
    struct Case {
        std::string name;
        std::vector<types::Peer> list;
        Lines host;
        Lines logged;
        Lines after;
    };
    const std::vector<Case> cases = {
        {"unchanged list: nothing removed, nothing logged about removal",
         {peer(keyText('1'), {"10.0.0.1/32", "10.9.0.0/16"}), peer(keyText('2'), {"10.0.0.2/32"}), peer(keyText('3'), {"10.0.0.3/32"})},
         {"wg configure wg0 peers 3", "wg device wg0"},
         {"Updated 3 peers"},
         {"1:10.0.0.1/32,10.9.0.0/16", "2:10.0.0.2/32", "3:10.0.0.3/32"}},
        {"a withdrawn subnet and a dropped peer are revoked, a new peer added",
         {peer(keyText('1'), {"10.0.0.1/32"}), peer(keyText('3'), {"10.0.0.3/32"}), peer(keyText('4'), {"10.0.0.4/32"})},
         {"wg configure wg0 peers 3", "wg device wg0", "wg configure wg0 remove 1"},
         {"Updated 3 peers", "Removed 1 peers"},
         {"1:10.0.0.1/32", "3:10.0.0.3/32", "4:10.0.0.4/32"}},
        {"an address moves from one peer to another",
         {peer(keyText('1'), {"10.0.0.3/32"}), peer(keyText('3'), {}), peer(keyText('4'), {"10.0.0.4/32"})},
         {"wg configure wg0 peers 3", "wg device wg0"},
         {"Updated 3 peers"},
         {"1:10.0.0.3/32", "3:", "4:10.0.0.4/32"}},
        {"a list whose every entry is invalid names no peer",
         {peer("abc"), peer(keyText('g'))},
         {"wg configure wg0 peers 0", "wg device wg0", "wg configure wg0 remove 3"},
         {"Invalid peer public key: hex string must have even length", "Invalid peer public key: invalid hex character: g",
          "Updated 0 peers", "Removed 3 peers"},
         {}},
        {"an empty list on an empty interface",
         {},
         {"wg configure wg0 peers 0", "wg device wg0"},
         {"Updated 0 peers"},
         {}},
        {"a key listed twice keeps the union of its entries",
         {peer(keyText('1'), {"10.0.0.1/32"}), peer(keyText('2'), {"10.0.0.2/32"}),
          peer(keyText('1'), {"10.9.0.0/16", "10.0.0.1/32"}), peer(keyText('1'), {})},
         {"wg configure wg0 peers 4", "wg device wg0"},
         {"Updated 4 peers"},
         {"1:10.0.0.1/32,10.9.0.0/16", "2:10.0.0.2/32"}},
        {"a key listed twice: its first entry replaces what the interface had",
         {peer(keyText('1'), {"10.0.0.11/32"}), peer(keyText('1'), {"10.0.0.12/32"})},
         {"wg configure wg0 peers 2", "wg device wg0", "wg configure wg0 remove 1"},
         {"Updated 2 peers", "Removed 1 peers"},
         {"1:10.0.0.11/32,10.0.0.12/32"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(agent->updateWireGuardPeers(c.list).has_value());
        EXPECT_EQ(events->take(), c.host);
        EXPECT_EQ(logs.take(), c.logged);
        EXPECT_EQ(onInterface(), c.after);
    }
    // Each key's first entry in a list replaces; a later entry of the same key adds.
    for (const auto& sent : wg->configured) {
        // A fresh set for each call, because "first" is counted within one list: a key seen in an
        // earlier list must replace again.
        std::set<wgctrl::Key> seen;
        // insert().second is true just the first time a key is added, which is exactly when
        // replaceAllowedIps must be set. Removal entries are let through before the insert and do
        // not count as a first entry.
        for (const auto& p : sent.peers) EXPECT_TRUE(p.remove || p.replaceAllowedIps == seen.insert(p.publicKey).second);
    }
}

// Peers to remove are found by reading the interface, not from a memory of earlier lists. The
// three from the setup and the stranger make the four removed.
TEST_F(Pruning, EmptyListRemovesEveryPeerFoundOnTheInterface) {
    // A peer this process never set (an earlier run, an operator) goes as well.
    wgctrl::Peer stranger;
    stranger.publicKey.fill(0x77);
    wg->devices["wg0"].peers.push_back(stranger);
    receive(R"({"type":"peers","payload":[]})");
    EXPECT_EQ(events->take(), (Lines{"wg configure wg0 peers 0", "wg device wg0", "wg configure wg0 remove 4"}));
    EXPECT_EQ(logs.take(), (Lines{"Updated 0 peers", "Removed 4 peers"}));
    EXPECT_EQ(onInterface(), Lines{});
}

// The first device read belongs to interface setup and the second to pruning, which comes after
// the peers are written. The list names just 2, so 1 and 3 are removed and 2 gets its new address
// in place of the old one. The "configured" line comes last, once pruning has succeeded.
TEST_F(Pruning, RegistrationReplyPrunesAfterSetup) {
    receive(R"({"type":"register","payload":{"node_id":"node-1","ip":"10.0.0.5","peers":[{"public_key":")" + keyText('2') +
            R"(","allowed_ips":["10.0.0.22/32"]}]}})");
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "wg configure wg0 key", "ip addr replace 10.0.0.5/24 dev wg0",
                                     "wg configure wg0 peers 1", "wg device wg0", "wg configure wg0 remove 2"}));
    auto lines = logs.take();
    EXPECT_EQ(lines, (Lines{"Registered with controller: node-1 at 10.0.0.5", "Interface wg0 already exists",
                            "Updated 1 peers", "Removed 2 peers", "WireGuard interface wg0 configured"}));
    EXPECT_EQ(onInterface(), Lines{"2:10.0.0.22/32"});
}

TEST_F(Pruning, NoListIsNotAnEmptyList) {
    // Null, an absent list or a value of another type name nothing but remove nothing either.
    const Lines before = onInterface();
    for (const std::string& payload : {std::string("null"), std::string(R"("peers")"), std::string("{}"), std::string("7")}) {
        SCOPED_TRACE(payload);
        receive(R"({"type":"peers","payload":)" + payload + "}");
        // There is not even a device read here: without a list the agent stops after the empty
        // configure call.
        EXPECT_EQ(events->take(), Lines{"wg configure wg0 peers 0"});
        EXPECT_EQ(logs.take(), Lines{"Updated 0 peers"});
    }
    // The events of this message stay queued and are taken together with those of the first reply
    // below, where they too are searched for removals.
    receive(R"({"type":"peers"})");
    // In the last variant an empty array is followed by a null under the same name in another
    // letter case. The later null wins, so the reply counts as having no list.
    for (const std::string& peers : {std::string(""), std::string(R"(,"peers":null)"), std::string(R"(,"peers":"x")"),
                                     std::string(R"(,"Peers":[],"peers":null)")}) {
        SCOPED_TRACE(peers);
        receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5")" + peers + "}}");
        // Searches for removals alone, since the other setup events are not the same for each
        // reply: a key already on the interface is not written again.
        for (const auto& line : events->take()) EXPECT_FALSE(line.starts_with("wg configure wg0 remove")) << line;
    }
    EXPECT_EQ(onInterface(), before);

    // A later array replaces an earlier one, and an empty array is a list.
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","PEERS":"x","peers":[]}})");
    // The reverse of the null case above: the text value under "PEERS" is overridden by the later
    // empty array, which is a real list and removes all the peers.
    EXPECT_EQ(onInterface(), Lines{});
}

// A list that cannot be read to its end is no whole truth: the entries before the fault
// were valid and stay written, nothing is removed, and the message is a failure. The fault
// is injected as text that envelope reading would refuse, handed to the handlers directly;
// the hostile suite makes the agent run out of memory instead.
TEST_F(Pruning, AListCutShortRemovesNothing) {
    // Leaves the object open on purpose, so that the caller can close it with a brace or put a
    // stray token before the brace.
    auto entry = [](char digit, const std::string& allowed) {
        return R"({"public_key":")" + keyText(digit) + R"(","allowed_ips":[")" + allowed + R"("])";
    };
    // The stray x breaks the third element, and entries are counted from one, hence "entry 3" in
    // the log. Entries 1 and 4 come before it and are sent; the entry for 2 lies behind the fault
    // and is not, so the configure call has two peers.
    const std::string list = "[" + entry('1', "10.0.0.11/32") + "}," + entry('4', "10.0.0.4/32") + "}," +
                             entry('5', "10.0.0.5/32") + " x}," + entry('2', "10.0.0.2/32") + "}]";
    const std::string reply = R"({"node_id":"n","ip":"10.0.0.5","peers":)" + list + "}";
    struct Case {
        std::string name;
        std::function<void()> handle;
        Lines host, logged;
    };
    // The second case runs on what the first left behind. Its two readable entries write the same
    // settings again, so both cases must end in the same state. Neither logs an "Updated" line,
    // because the call as a whole failed.
    const std::vector<Case> cases = {
        {"a peers message",
         [&] { agent->handlePeersUpdate(types::JsonValue(list)); },
         {"wg configure wg0 peers 2"},
         {"Failed to update WireGuard peers: failed to update peers: peer list cut short at entry 3: malformed JSON"}},
        {"a registration reply",
         [&] { agent->handleRegisterResponse(types::JsonValue(reply)); },
         {"wg device wg0", "wg configure wg0 key", "ip addr replace 10.0.0.5/24 dev wg0", "wg configure wg0 peers 2"},
         {"Registered with controller: n at 10.0.0.5", "Interface wg0 already exists",
          "Failed to setup WireGuard: failed to configure interface: failed to update peers: peer list cut short at "
          "entry 3: malformed JSON"}},
    };
    // Counts across both cases, as the agent and its metrics are shared: the total must read 1
    // after the first and 2 after the second, one error for each failed message.
    uint64_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.handle();
        EXPECT_EQ(events->take(), c.host);
        EXPECT_EQ(logs.take(), c.logged);
        // 1 and 4 went in before the fault (1 with its address replaced); 3 stays.
        EXPECT_EQ(onInterface(), (Lines{"1:10.0.0.11/32", "2:10.0.0.2/32", "3:10.0.0.3/32", "4:10.0.0.4/32"}));
        const std::string shown = agent->metrics->render("test", {});
        // The newlines on both sides pin the match to a whole line, so that a total of 1 cannot be
        // found inside 10.
        EXPECT_NE(shown.find("\nwgnode_message_errors_total " + std::to_string(++errors) + "\n"), std::string::npos)
            << shown;
    }
}

TEST_F(Pruning, AFailedReadIsWrappedAndLogged) {
    // Makes just the device read fail. The configure call before it still works, so "Updated 0
    // peers" is logged first, and the error then carries the "failed to remove peers" wording
    // instead of the one for updating.
    wg->deviceError = Error{"netlink: permission denied"};
    receive(R"({"type":"peers","payload":[]})");
    EXPECT_EQ(logs.take(), (Lines{"Updated 0 peers",
                                  "Failed to update WireGuard peers: failed to remove peers: netlink: permission denied"}));
    // The list itself went in before the read failed.
    EXPECT_EQ(onInterface(), (Lines{"1:10.0.0.1/32,10.9.0.0/16", "2:10.0.0.2/32", "3:10.0.0.3/32"}));
}

}  // namespace
}  // namespace wgnode::testing
