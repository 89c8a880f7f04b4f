// Envelope writing: the exact bytes the controller receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/types/json.h"

namespace wgnode::types {
namespace {

const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

RegisterRequest registration(std::string name, std::string publicKey, bool router = false,
                             std::vector<std::string> subnets = {}, std::string endpoint = "") {
    RegisterRequest r;
    r.NodeName = std::move(name);
    r.PublicKey = std::move(publicKey);
    r.Endpoint = std::move(endpoint);
    r.IsSubnetRouter = router;
    r.Subnets = std::move(subnets);
    return r;
}

UpdateRequest updateOf(std::string nodeID, std::string endpoint = "") {
    UpdateRequest u;
    u.NodeID = std::move(nodeID);
    u.Endpoint = std::move(endpoint);
    return u;
}

TEST(WriteEnvelope, RegisterOutsideSubnetRouterMode) {
    auto text = writeEnvelope(TypeRegister, registration("edge-1", key));
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text,
              R"({"type":"register","payload":{"node_name":"edge-1","public_key":")" + key +
                  R"(","is_subnet_router":false}})");
}

TEST(WriteEnvelope, RegisterAsSubnetRouterKeepsSubnetOrder) {
    auto text = writeEnvelope(TypeRegister, registration("gw", key, true, {"192.168.1.0/24", "10.0.1.0/24"}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"type":"register","payload":{"node_name":"gw","public_key":")" + key +
                         R"(","is_subnet_router":true,"subnets":["192.168.1.0/24","10.0.1.0/24"]}})");
}

TEST(WriteEnvelope, Update) {
    auto text = writeEnvelope(TypeUpdate, updateOf("abc"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"type":"update","payload":{"node_id":"abc"}})");
}

TEST(WriteEnvelope, EmptyStringsAreWrittenAndEndpointOnlyWhenSet) {
    auto reg = writeEnvelope(TypeRegister, registration("", "", false, {""}, "192.0.2.1:51820"));
    ASSERT_TRUE(reg);
    EXPECT_EQ(*reg, R"({"type":"register","payload":{"node_name":"","public_key":"","endpoint":"192.0.2.1:51820",)"
                    R"("is_subnet_router":false,"subnets":[""]}})");
    auto update = writeEnvelope(TypeUpdate, updateOf("", "h:1"));
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, R"({"type":"update","payload":{"node_id":"","endpoint":"h:1"}})");
}

TEST(WriteEnvelope, NodeNameIsEscapedInPlace) {
    // quote, <, &, tab, a non-ASCII letter, a byte that is not UTF-8
    auto text = writeEnvelope(TypeRegister, registration("a\"b<c&d\te\xC3\xA9" "f\xFFg", "k"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"type\":\"register\",\"payload\":{\"node_name\":"
                     "\"a\\\"b\\u003cc\\u0026d\\te\xC3\xA9" "f\\ufffdg\","
                     "\"public_key\":\"k\",\"is_subnet_router\":false}}");
}

TEST(AppendJsonString, Escapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain ~ text", R"("plain ~ text")"},
        {"\\ \" / > <&", R"("\\ \" / \u003e \u003c\u0026")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f", "\"\x7f\""},                                          // DEL is not a control here
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"\xE2\x80\xAA \xEF\xBF\xBD \xF0\x9F\x98\x80", "\"\xE2\x80\xAA \xEF\xBF\xBD \xF0\x9F\x98\x80\""},
        // Each bad byte counts once: cut-short, overlong, surrogate, too large, stray.
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"x\x80y\xF8", R"("x\ufffdy\ufffd")"},
        {"\xE2\x82\xAC\xE2", "\"\xE2\x82\xAC\\ufffd\""},  // a whole euro sign, then a cut one
    };
    for (const auto& c : cases) {
        std::string out = "prefix:";
        appendJsonString(out, c.in);
        EXPECT_EQ(out, "prefix:" + c.out) << "input " << testing::PrintToString(c.in);
    }
}

// Plain text is scanned a word at a time: every byte that needs a look must still be found,
// wherever it falls in a word. A piece shorter than a word is written byte by byte, so it
// shows what the piece must become inside longer text.
TEST(AppendJsonString, EveryOffsetOfALongText) {
    const std::string plain = "abcdefghij klmnopq\x7fRSTUVWXYZ0123";
    const std::vector<std::string> pieces = {"\"", "\\", "<", ">", "&", "\x01", "\n", "\x1f", " ", "\x7f",
                                             "\xC3\xA9", "\xE2\x80\xA8", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80"};
    for (const auto& piece : pieces) {
        std::string alone;
        appendJsonString(alone, piece);
        const std::string escaped = alone.substr(1, alone.size() - 2);
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string in = plain.substr(0, at) + piece + plain.substr(at);
            std::string out;
            appendJsonString(out, in);
            EXPECT_EQ(out, "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"")
                << "piece " << testing::PrintToString(piece) << " at " << at;
        }
    }
}

}  // namespace
}  // namespace wgnode::types
