// Envelope reading: what is accepted, what it yields, and what fails the message.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/types/json.h"

namespace wgnode::types {
namespace {

using nlohmann::json;

std::string nested(std::size_t arrays) {
    return R"({"type":"deep","payload":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(ReadEnvelope, Accepts) {
    struct Case {
        std::string in;
        std::string type;
        json payload;
    };
    const Case cases[] = {
        {R"({"type":"peers","payload":[]})", "peers", json::array()},
        {" \t\r\n{\"type\":\"pong\"}\n ", "pong", nullptr},
        // Keys match up to ASCII case; the type text itself is kept as sent.
        {R"({"TYPE":"peers","PAYLOAD":[]})", "peers", json::array()},
        {R"({"Type":"Peers","Payload":[]})", "Peers", json::array()},
        {"null", "", nullptr},
        {"{}", "", nullptr},
        {R"({"type":null,"payload":null})", "", nullptr},
        // The later member wins, in message order; null leaves the type as it was.
        {R"({"type":"a","TYPE":"b"})", "b", nullptr},
        {R"({"TYPE":"b","type":"a"})", "a", nullptr},
        {R"({"type":"a","Type":null})", "a", nullptr},
        {R"({"payload":{"x":1},"Payload":null})", "", nullptr},
        {R"({"payload":{"k":1,"k":2,"K":3}})", "", json{{"k", 2}, {"K", 3}}},
        // Unknown members are skipped unconverted, so even an out-of-range number there is fine.
        {R"({"extra":{"deep":[1,{"z":1e400}]},"type":"x","payloads":1,"payload":true})", "x", true},
        {R"({"payload":["a",1,-2.5,true,false,null,{},[]]})", "",
         json{"a", 1.0, -2.5, true, false, nullptr, json::object(), json::array()}},
        // Strings: escapes resolved, bad bytes and lone surrogates become U+FFFD.
        {R"({"type":"\u0070eers\/\"\\\b\f\n\r\t"})", "peers/\"\\\b\f\n\r\t", nullptr},
        {"{\"type\":\"a\xFF" "b\",\"payload\":\"\xE2\x82|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80\"}",
         "a\xEF\xBF\xBD" "b",
         "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"{\"payload\":{\"\xFF\":1,\"\xFE\":2}}", "", json{{"\xEF\xBF\xBD", 2}}},
        {"{\"payload\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}", "",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {R"({"payload":"\ud83d\ude00|\ud800|\ud800x|\udc00|\ud800\u0041|\ud800\ud800\udc00|\ud800\""})", "",
         "\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD|\xEF\xBF\xBD" "A|\xEF\xBF\xBD\xF0\x90\x80\x80|"
         "\xEF\xBF\xBD\""},
        {R"({"payload":"a\u0000b"})", "", std::string("a\0b", 3)},
        {"{\"payload\":\"\x7f\"}", "", "\x7f"},
    };
    for (const auto& c : cases) {
        auto m = readEnvelope(c.in);
        ASSERT_TRUE(m) << c.in << ": " << m.error().text;
        EXPECT_EQ(m->Type, c.type) << c.in;
        EXPECT_EQ(m->Payload, c.payload) << c.in;
    }
}

TEST(ReadEnvelope, NumbersAreDoubles) {
    struct Case {
        std::string number;
        double value;
    };
    const Case cases[] = {
        {"25", 25.0},
        {"2.5e1", 25.0},
        {"-0", -0.0},
        {"9007199254740993", 9007199254740992.0},  // rounds to the nearest double
        {"18446744073709551617", 18446744073709551616.0},
        {"1e-400", 0.0},
        {"-1E-400", -0.0},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.1", 0.1},
    };
    for (const auto& c : cases) {
        auto m = readEnvelope(R"({"payload":[)" + c.number + "]}");
        ASSERT_TRUE(m) << c.number << ": " << m.error().text;
        const json& n = m->Payload.at(0);
        ASSERT_TRUE(n.is_number_float()) << c.number;
        EXPECT_EQ(n.get<double>(), c.value) << c.number;
        EXPECT_EQ(std::signbit(n.get<double>()), std::signbit(c.value)) << c.number;
    }
}

TEST(ReadEnvelope, NestingIsLimitedTo10000Levels) {
    auto ok = readEnvelope(nested(9999));  // the envelope object is the first level
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->Type, "deep");
    auto tooDeep = readEnvelope(nested(10000));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().text, "exceeded max depth");
    // Also where the reader only skips, and where no closing bracket ever comes.
    EXPECT_FALSE(readEnvelope(R"({"skipped":)" + std::string(10000, '[') + std::string(10000, ']') + "}"));
    EXPECT_EQ(readEnvelope(std::string(1'000'000, '[')).error().text, "exceeded max depth");
}

TEST(ReadEnvelope, Rejects) {
    struct Case {
        std::string in;
        std::string error;
    };
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {" \n", "unexpected end of JSON input"},
        {R"({"type":"peers")", "unexpected end of JSON input"},
        {R"({"type":"peers"} x)", "invalid character 'x' after top-level value"},
        {R"({"type":"peers"}{})", "invalid character '{' after top-level value"},
        {std::string("{}\0", 3), "invalid character '\\x00' after top-level value"},
        // Out of range anywhere in the payload, even when a later payload replaces it.
        {R"({"type":"peers","payload":[{"keep_alive":1e400}]})", "cannot unmarshal number 1e400 into a 64-bit float"},
        {R"({"payload":-1e400,"payload":[]})", "cannot unmarshal number -1e400 into a 64-bit float"},
        // Only an object or null is an envelope.
        {"[]", "cannot unmarshal array into a message envelope"},
        {R"("peers")", "cannot unmarshal string into a message envelope"},
        {"5", "cannot unmarshal number into a message envelope"},
        {"true", "cannot unmarshal bool into a message envelope"},
        // "type" must be a string or null, even when a later member is one.
        {R"({"type":5})", "cannot unmarshal number into the \"type\" field (a string)"},
        {R"({"type":false})", "cannot unmarshal bool into the \"type\" field (a string)"},
        {R"({"type":[]})", "cannot unmarshal array into the \"type\" field (a string)"},
        {R"({"Type":{"a":1e400}})", "cannot unmarshal object into the \"type\" field (a string)"},
        {R"({"type":5,"TYPE":"peers","payload":[]})", "cannot unmarshal number into the \"type\" field (a string)"},
        // A syntax fault outranks a type fault found before it.
        {R"({"type":5,"payload":[)", "unexpected end of JSON input"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {R"({"type":"a",})", "invalid character '}' looking for beginning of object key string"},
        {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
        {R"({"type" "a"})", "invalid character '\"' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {R"({"a":[1 2]})", "invalid character '2' after array element"},
        {R"({"a":[1}})", "invalid character '}' after array element"},
        {R"({"a":01})", "invalid character '1' after object key:value pair"},
        {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
        {R"({"a":-})", "invalid character '}' in numeric literal"},
        {R"({"a":+1})", "invalid character '+' looking for beginning of value"},
        {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
        {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
        {R"({"a":NaN})", "invalid character 'N' looking for beginning of value"},
        {"{\"a\":\"x\ty\"}", "invalid character '\\t' in string literal"},
        {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
        {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
        {R"({"a":"abc)", "unexpected end of JSON input"},
        {R"({"a":1 /* no comments */})", "invalid character '/' after object key:value pair"},
        {"{\"a\":\xFF}", "invalid character '\\xff' looking for beginning of value"},
        {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
        {"{'type':'peers'}", "invalid character '\\'' looking for beginning of object key string"},
    };
    for (const auto& c : cases) {
        auto m = readEnvelope(c.in);
        ASSERT_FALSE(m) << c.in;
        EXPECT_EQ(m.error().text, c.error) << c.in;
    }
}

TEST(ReadEnvelope, HugeNumberIsShortenedInTheError) {
    auto m = readEnvelope(R"({"payload":1)" + std::string(500, '0') + "}");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, "cannot unmarshal number 1" + std::string(39, '0') + "... (501 digits) into a 64-bit float");
}

}  // namespace
}  // namespace wgnode::types
