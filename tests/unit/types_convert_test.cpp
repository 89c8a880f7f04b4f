// Payload conversion: whatever can be read is read, everything else stays empty. Payloads
// are checked by readEnvelope first, so that they are what a real message would hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/types/json.h"

namespace wgnode::types {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `text` must outlive the result, as a message's bytes outlive its payload.
JsonValue payloadOf(std::string_view text) {
    const std::string message = R"({"type":"t","payload":)" + std::string(text) + "}";
    auto m = readEnvelope(message);
    EXPECT_TRUE(m) << text << ": " << m.error().text;
    if (m) {
        EXPECT_EQ(m->Payload.text(), text);
    }
    return JsonValue(text);
}

TEST(ToRegisterResponse, ReadsEveryField) {
    auto r = toRegisterResponse(payloadOf(R"({
        "node_id":"n1","ip":"10.0.0.5","network":"10.0.0.0/24",
        "peers":[{"public_key":"pk","allowed_ips":["10.0.0.6/32"],"endpoint":"192.0.2.1:51820",
                  "keep_alive":25,"is_subnet_router":true,"subnets":["192.168.1.0/24"]}],
        "subnet_routes":[{"node_id":"n2","node_name":"gw","subnets":["10.1.0.0/16","10.2.0.0/16"],"active":true}]})"));
    EXPECT_EQ(r.NodeID, "n1");
    EXPECT_EQ(r.IP, "10.0.0.5");
    EXPECT_EQ(r.Network, "10.0.0.0/24");
    ASSERT_EQ(r.Peers.size(), 1u);
    const Peer& p = r.Peers[0];
    EXPECT_EQ(p.PublicKey, "pk");
    EXPECT_THAT(p.AllowedIPs, ElementsAre("10.0.0.6/32"));
    EXPECT_EQ(p.Endpoint, "192.0.2.1:51820");
    EXPECT_EQ(p.KeepAlive, 25);
    EXPECT_TRUE(p.IsSubnetRouter);
    EXPECT_THAT(p.Subnets, ElementsAre("192.168.1.0/24"));
    ASSERT_EQ(r.SubnetRoutes.size(), 1u);
    EXPECT_EQ(r.SubnetRoutes[0].NodeID, "n2");
    EXPECT_EQ(r.SubnetRoutes[0].NodeName, "gw");
    EXPECT_THAT(r.SubnetRoutes[0].Subnets, ElementsAre("10.1.0.0/16", "10.2.0.0/16"));
    EXPECT_TRUE(r.SubnetRoutes[0].Active);
}

TEST(ToRegisterResponse, WrongTypesLeaveOnlyTheirFieldEmpty) {
    auto r = toRegisterResponse(payloadOf(R"({
        "node_id":5,"ip":"10.0.0.5","network":null,"peers":"x","subnet_routes":{},
        "unknown":{"deeper":[1,2,3]}, "NETWORK":"10.0.0.0/24"})"));
    EXPECT_EQ(r.NodeID, "");
    EXPECT_EQ(r.IP, "10.0.0.5");
    EXPECT_EQ(r.Network, "10.0.0.0/24");
    EXPECT_THAT(r.Peers, IsEmpty());
    EXPECT_THAT(r.SubnetRoutes, IsEmpty());
}

TEST(ToRegisterResponse, PayloadOfTheWrongKindGivesAnEmptyRecord) {
    for (const char* text : {"null", "[]", R"("x")", "5", "true", R"([{"node_id":"n"}])"}) {
        auto r = toRegisterResponse(payloadOf(text));
        EXPECT_EQ(r.NodeID, "") << text;
        EXPECT_THAT(r.Peers, IsEmpty()) << text;
    }
    auto absent = readEnvelope(R"({"type":"register"})");
    ASSERT_TRUE(absent);
    EXPECT_EQ(toRegisterResponse(absent->Payload).NodeID, "");
}

// Members are visited in byte order of their keys ("Node_ID" < "node_id"), whatever their
// order in the message, and a later match overrides an earlier one unless it has the wrong
// type or is null.
TEST(ToRegisterResponse, CaseFoldedDuplicateKeys) {
    struct Case {
        std::string payload, nodeID;
    };
    const Case cases[] = {
        {R"({"Node_ID":"a","node_id":"b"})", "b"},
        {R"({"node_id":"b","Node_ID":"a"})", "b"},
        {R"({"NODE_ID":"a","node_id":5})", "a"},
        {R"({"node_id":null,"NODE_ID":"a"})", "a"},
        {R"({"node_id":"b","NODE_ID":[]})", "b"},
        {R"({"NODE_ID":"x","Node_Id":"y"})", "y"},
        // Of a key given twice only the later value counts, even when it cannot be read.
        {R"({"node_id":"a","node_id":5})", ""},
        {R"({"node_id":"a","NODE_ID":"b","node_id":"c"})", "c"},
        {R"({"node_id":"c","NODE_ID":"b","node_id":5})", "b"},
        {R"({"NODE_ID":"b","node_id":"c","NODE_ID":null})", "c"},
        // Keys are compared once decoded.
        {R"({"node_\u0069d":"e"})", "e"},
        {R"({"node_id":"a","\u004eODE_ID":"b"})", "a"},
        {R"({"Node_id":"a","\u004eODE_ID":"b"})", "a"},
        {R"({ "node_id" : "a" , "ip" : "b" })", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(toRegisterResponse(payloadOf(c.payload)).NodeID, c.nodeID) << c.payload;
}

TEST(ToPeers, KeepAlive) {
    struct Case {
        std::string value;
        int64_t keepAlive;
    };
    const Case cases[] = {
        {"25", 25},
        {"25.0", 25},
        {"2.5e1", 25},
        {"250e-1", 25},
        {"25.5", 0},
        {R"("25")", 0},
        {"1e19", 0},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", 0},  // rounds to 2^63, outside the range
        {"9223372036854774784", 9223372036854774784},
        {"9007199254740993", 9007199254740992},
        {"-0", 0},
        {"1e-400", 0},
        {"null", 0},
        {"true", 0},
        {"[25]", 0},
    };
    for (const auto& c : cases) {
        auto peers = toPeers(payloadOf(R"([{"public_key":"k","keep_alive":)" + c.value + "}]"));
        ASSERT_EQ(peers.size(), 1u) << c.value;
        EXPECT_EQ(peers[0].KeepAlive, c.keepAlive) << c.value;
        EXPECT_EQ(peers[0].PublicKey, "k") << c.value;
    }
}

TEST(ToPeers, WrongElementsBecomeEmptyInPlace) {
    auto peers = toPeers(payloadOf(R"([5, {"public_key":"a","allowed_ips":["x",1,null,"y"],"endpoint":7,
                                        "Is_Subnet_Router":"yes","SUBNETS":"s","extra":{}}, null, "p", []])"));
    ASSERT_EQ(peers.size(), 5u);
    EXPECT_EQ(peers[0].PublicKey, "");
    EXPECT_THAT(peers[0].AllowedIPs, IsEmpty());
    EXPECT_EQ(peers[1].PublicKey, "a");
    EXPECT_THAT(peers[1].AllowedIPs, ElementsAre("x", "", "", "y"));
    EXPECT_EQ(peers[1].Endpoint, "");
    EXPECT_FALSE(peers[1].IsSubnetRouter);
    EXPECT_THAT(peers[1].Subnets, IsEmpty());
    for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(peers[i].PublicKey, "") << i;
}

TEST(ToPeers, NullEmptiesAListButNoOtherField) {
    auto peers = toPeers(payloadOf(R"([{"ALLOWED_IPS":["x"],"allowed_ips":null,"Public_Key":"a","public_key":null,
                                        "SUBNETS":null,"subnets":["s"]}])"));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_THAT(peers[0].AllowedIPs, IsEmpty());
    EXPECT_EQ(peers[0].PublicKey, "a");
    EXPECT_THAT(peers[0].Subnets, ElementsAre("s"));
}

TEST(ToPeers, OnlyAnArrayIsAPeerList) {
    for (const char* text : {R"({"peers":[{"public_key":"a"}]})", "null", R"("x")", "1", "false"}) {
        EXPECT_THAT(toPeers(payloadOf(text)), IsEmpty()) << text;
    }
    EXPECT_THAT(toPeers(payloadOf("[]")), IsEmpty());
}

// Each byte that is not UTF-8 and each unpaired surrogate escape is one U+FFFD.
TEST(Conversion, StringsAreDecoded) {
    struct Case {
        std::string text, value;
    };
    const Case cases[] = {
        {R"("\u0070eers\/\"\\\b\f\n\r\t")", "peers/\"\\\b\f\n\r\t"},
        {"\"\xE2\x82|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80\"",
         "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7f\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7f"},
        {R"("\ud83d\ude00|\ud800|\ud800x|\udc00|\ud800\u0041|\ud800\ud800\udc00|\ud800\"")",
         "\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD|\xEF\xBF\xBD" "A|\xEF\xBF\xBD\xF0\x90\x80\x80|"
         "\xEF\xBF\xBD\""},
        {R"("a\u0000b")", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const std::string payload = R"({"node_id":)" + c.text + R"(,"subnet_routes":[{"node_name":)" + c.text +
                                    R"(}],"peers":[{"allowed_ips":[)" + c.text + "]}]}";
        auto r = toRegisterResponse(payloadOf(payload));
        EXPECT_EQ(r.NodeID, c.value) << c.text;
        ASSERT_EQ(r.SubnetRoutes.size(), 1u) << c.text;
        EXPECT_EQ(r.SubnetRoutes[0].NodeName, c.value) << c.text;
        ASSERT_EQ(r.Peers.size(), 1u) << c.text;
        EXPECT_THAT(r.Peers[0].AllowedIPs, ElementsAre(c.value)) << c.text;
    }
}

// Conversion relies on envelope reading for the syntax, but text that never went through it
// must still be read safely: cut short or broken, it gives an empty record.
TEST(Conversion, TextThatIsNotJsonGivesAnEmptyRecord) {
    const char* texts[] = {
        R"([{"public_key":"a"})", R"([{"public_key":"a)", R"([{"public_key":)", R"([{"public_key")", "[{", "[",
        R"({"node_id":"a","peers":[{"public_key":"b"})", R"({"node_id":"a")", R"({"node_id":"a\)", "]", "}",
        R"({"subnet_routes":[{"node_id":"a"},)", R"([{"keep_alive":-}])",
    };
    for (const char* text : texts) {
        const JsonValue payload(text);
        EXPECT_THAT(toPeers(payload), IsEmpty()) << text;
        EXPECT_EQ(toRegisterResponse(payload).NodeID, "") << text;
        EXPECT_THAT(toSubnetUpdateRequest(payload).SubnetRoutes, IsEmpty()) << text;
    }
}

// The streamed reader tells a list that ended at its closing bracket from one that could not
// be read to its end, and names the entry where reading failed.
TEST(PeerReader, TellsAListCutShortFromAWholeOne) {
    struct Case {
        const char* text;
        std::vector<std::string> keys;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {R"([{"public_key":"a"},{"public_key":"b"}])", {"a", "b"}, ""},
        {"[]", {}, ""},
        {"null", {}, ""},
        {R"({"public_key":"a"})", {}, ""},
        {R"([{"public_key":"a"},{"public_key":"b"},{"public_key":)", {"a", "b"},
         "peer list cut short at entry 3: malformed JSON"},
        {R"([{"public_key":"a"},{"public_key":"b"},{"public_key":"c"} "d"])", {"a", "b", "c"},
         "peer list cut short at entry 4: malformed JSON"},
        {R"([{"public_key":"a"} x])", {"a"}, "peer list cut short at entry 2: malformed JSON"},
        {R"([{"public_key":"a")", {}, "peer list cut short at entry 1: malformed JSON"},
        {"nul", {}, "peer list unreadable: malformed JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PeerReader reader{JsonValue(c.text)};
        std::vector<std::string> keys;
        while (const Peer* peer = reader.next()) {
            EXPECT_EQ(reader.failure(), "");
            keys.push_back(peer->PublicKey);
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(reader.failure(), c.failure);
        EXPECT_EQ(reader.next(), nullptr);  // and it stays ended
        EXPECT_EQ(reader.failure(), c.failure);
    }
}

TEST(ToSubnetUpdateRequest, Reads) {
    auto r = toSubnetUpdateRequest(payloadOf(R"({"subnet_routes":[
        {"node_id":"a","subnets":["10.1.0.0/16"],"active":true,"extra":1},
        "junk",
        {"NODE_NAME":"gw","subnets":["10.2.0.0/16",3],"active":"yes"}],"other":[]})"));
    ASSERT_EQ(r.SubnetRoutes.size(), 3u);
    EXPECT_EQ(r.SubnetRoutes[0].NodeID, "a");
    EXPECT_THAT(r.SubnetRoutes[0].Subnets, ElementsAre("10.1.0.0/16"));
    EXPECT_TRUE(r.SubnetRoutes[0].Active);
    EXPECT_EQ(r.SubnetRoutes[1].NodeID, "");
    EXPECT_THAT(r.SubnetRoutes[1].Subnets, IsEmpty());
    EXPECT_EQ(r.SubnetRoutes[2].NodeName, "gw");
    EXPECT_THAT(r.SubnetRoutes[2].Subnets, ElementsAre("10.2.0.0/16", ""));
    EXPECT_FALSE(r.SubnetRoutes[2].Active);
}

TEST(ToSubnetUpdateRequest, MissingOrWrongListGivesNoRoutes) {
    for (const char* text : {"{}", R"({"subnet_routes":null})", R"({"subnet_routes":"x"})", "[]", "null"}) {
        EXPECT_THAT(toSubnetUpdateRequest(payloadOf(text)).SubnetRoutes, IsEmpty()) << text;
    }
}

}  // namespace
}  // namespace wgnode::types
