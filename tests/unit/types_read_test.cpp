// Envelope reading: what is accepted, what it yields, and what fails the message.
#include <gtest/gtest.h>

#include <string>

#include "internal/types/json.h"

namespace wgnode::types {
namespace {

std::string nested(std::size_t arrays) {
    return R"({"type":"deep","payload":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(ReadEnvelope, Accepts) {
    struct Case {
        std::string in;
        std::string type;
        std::string payload;  // the payload's text as it came; empty when absent
    };
    const Case cases[] = {
        {R"({"type":"peers","payload":[]})", "peers", "[]"},
        {" \t\r\n{\"type\":\"pong\"}\n ", "pong", ""},
        // Keys match up to ASCII case; the type text itself is kept as sent.
        {R"({"TYPE":"peers","PAYLOAD":[]})", "peers", "[]"},
        {R"({"Type":"Peers","Payload":[]})", "Peers", "[]"},
        {R"({"\u0074ype":"peers","p\u0061yload":[]})", "peers", "[]"},
        {"null", "", ""},
        {"{}", "", ""},
        {R"({"type":null,"payload":null})", "", "null"},
        // The later member wins, in message order; null leaves the type as it was.
        {R"({"type":"a","TYPE":"b"})", "b", ""},
        {R"({"TYPE":"b","type":"a"})", "a", ""},
        {R"({"type":"a","Type":null})", "a", ""},
        {R"({"payload":{"x":1},"Payload":null})", "", "null"},
        {R"({"payload" : { "k" : [1, {}] , "k":2 } , "type":"t"})", "t", R"({ "k" : [1, {}] , "k":2 })"},
        // Unknown members are skipped unconverted, so even an out-of-range number there is fine.
        {R"({"extra":{"deep":[1,{"z":1e400}]},"type":"x","payloads":1,"payload":true})", "x", "true"},
        {R"({"payload":["a",1,-2.5,true,false,null,{},[]]})", "", R"(["a",1,-2.5,true,false,null,{},[]])"},
        {R"({"payload":-0.5e-3})", "", "-0.5e-3"},
        // Numbers at the edges of what a 64-bit float holds; too small is not a fault.
        {R"({"payload":[4.9e-324,1.7976931348623157e308,1e-400,18446744073709551617]})", "",
         "[4.9e-324,1.7976931348623157e308,1e-400,18446744073709551617]"},
        // The payload keeps its bytes; strings are decoded when a record reads them.
        {"{\"payload\":\"a\xFF\\ud800\"}", "", "\"a\xFF\\ud800\""},
        // Strings: escapes resolved, bad bytes and lone surrogates become U+FFFD.
        {R"({"type":"\u0070eers\/\"\\\b\f\n\r\t"})", "peers/\"\\\b\f\n\r\t", ""},
        {"{\"type\":\"a\xFF" "b\xE2\x82|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80\"}",
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         ""},
        {"{\"type\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7f\"}",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7f", ""},
        {R"({"type":"\ud83d\ude00|\ud800|\ud800x|\udc00|\ud800\u0041|\ud800\ud800\udc00|\ud800\""})",
         "\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD|\xEF\xBF\xBD" "A|\xEF\xBF\xBD\xF0\x90\x80\x80|"
         "\xEF\xBF\xBD\"",
         ""},
        {R"({"type":"a\u0000b"})", std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        auto m = readEnvelope(c.in);
        ASSERT_TRUE(m) << c.in << ": " << m.error().text;
        EXPECT_EQ(m->Type, c.type) << c.in;
        EXPECT_EQ(m->Payload.text(), c.payload) << c.in;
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
        {R"({"payload":[1,]})", "invalid character ']' looking for beginning of value"},
        {R"({"payload":{"a":tru}})", "invalid character '}' in literal true (expecting 'e')"},
        {R"({"payload":{"unknown":[1e400]}})", "cannot unmarshal number 1e400 into a 64-bit float"},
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
