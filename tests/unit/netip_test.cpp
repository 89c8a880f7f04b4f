/*
 * Checks how IP addresses, CIDR prefixes and UDP endpoints are read from text and printed back.
 * Most tests walk a table: a row's text goes into one of the parsers, and the result's toString is
 * compared with the expected spelling, or the error's text with the expected message. Prefixes and
 * endpoints carry an address, so they repeat some of its rules and add a length or a port. The
 * tests share no state; the one for localhost also needs the host's resolver and service table.
 */
#include "internal/netip/netip.h"

#include <gtest/gtest.h>

#include <string>

namespace wgnode::netip {
namespace {

// Folds both outcomes into one string, so that a row needs a single comparison and a refused input
// shows up as "rejected" beside the expected text.
std::string roundTrip(std::string_view text) {
    auto a = parseAddr(text);
    return a ? a->toString() : "rejected";
}

TEST(ParseAddr, AcceptsAndPrintsCanonically) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"192.168.1.10", "192.168.1.10"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // A single zero group is not compressed; of two equal runs the first is.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
        // The longer run wins over an earlier shorter one.
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
        {"fe80::0:0:1", "fe80::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        // IPv4-mapped prints dotted; other embedded tails print in hex.
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"::FFFF:a01:203", "10.1.2.3"},
        {"::1.2.3.4", "::102:304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(ParseAddr, RejectsMalformed) {
    // A double colon must stand for at least one group, so 1:2:3:4:5:6:7::8, with eight already
    // written, is refused. A dotted tail counts as two groups, which makes nine of
    // 1:2:3:4:5:6:7:1.2.3.4. Octets with a leading zero are refused, never read as octal.
    const char* bad[] = {
        "", "1", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.04", "1.2.3.4 ", " 1.2.3.4",
        "1..2.3", "1.2.3.4.", "1.2.3.-4", "1.2.3.0x1", "localhost", ":", ":::", "1:::2", "1::2::3",
        ":1::2", "1::2:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8", "12345::",
        "g::1", "fe80::1%eth0", "::1/128", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::01.2.3.4",
        "1.2.3.4::", "::ffff:1.2.3.4:5", "[::1]",
    };
    for (const char* text : bad) EXPECT_FALSE(parseAddr(text).has_value()) << '"' << text << '"';
}

TEST(Addr, FamiliesAndConversions) {
    Addr v4 = Addr::v4(10, 0, 0, 1);
    EXPECT_TRUE(v4.is4());
    EXPECT_EQ(v4.to16().toString(), "10.0.0.1");
    EXPECT_TRUE(v4.to16().isV4Mapped());
    EXPECT_EQ(v4.to16().to4(), v4);
    // Only a mapped address has an IPv4 form; for ::1 the conversion gives an invalid Addr instead
    // of an error.
    EXPECT_FALSE(parseAddr("::1")->to4().valid());
    EXPECT_EQ(Addr{}.toString(), "<nil>");
    // The parser keeps the 16-byte form, although both forms print as 10.0.0.1. Comparing printed
    // text would not tell them apart.
    EXPECT_EQ(*parseAddr("::ffff:10.0.0.1"), v4.to16());
}

TEST(ParsePrefix, AcceptsInRangeAndKeepsHostBits) {
    struct Case {
        const char* in;
        const char* asWritten;
        const char* network;
    } cases[] = {
        {"10.1.2.3/24", "10.1.2.3/24", "10.1.2.0/24"},
        {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0"},
        {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
        {"10.1.2.255/23", "10.1.2.255/23", "10.1.2.0/23"},
        {"10.1.2.3/024", "10.1.2.3/24", "10.1.2.0/24"},
        {"fd00::1:2/112", "fd00::1:2/112", "fd00::1:0/112"},
        {"fd00::ff/121", "fd00::ff/121", "fd00::80/121"},
        {"::/0", "::/0", "::/0"},
        {"fd00::1/128", "fd00::1/128", "fd00::1/128"},
    };
    for (const auto& c : cases) {
        auto p = parsePrefix(c.in);
        ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().text;
        EXPECT_EQ(p->toString(), c.asWritten);
        EXPECT_EQ(p->masked().toString(), c.network);
    }
    // An IPv4-mapped address is an IPv6 address and takes IPv6 lengths; it prints in a form
    // that parses back to the same prefix.
    auto mapped = parsePrefix("::ffff:10.1.2.3/120");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_TRUE(mapped->addr.is6());
    EXPECT_EQ(mapped->masked().toString(), "::ffff:10.1.2.0/120");
    EXPECT_EQ(parsePrefix(mapped->masked().toString()), mapped->masked());
}

TEST(ParsePrefix, RejectsWithTheText) {
    const char* bad[] = {
        "10.0.0.0",     "10.0.0.0/",    "10.0.0.0/33", "10.0.0.0/-1",  "10.0.0.0/+8", "10.0.0.0/ 8",
        "10.0.0.0/8 ",  " 10.0.0.0/8",  "10.0.0/8",    "::/129",       "fe80::1%eth0/64",
        "10.0.0.0/8/8", "/8",           "10.0.0.0/0x8", "10.0.0.0/99999999999999999999", "",
    };
    for (const char* text : bad) {
        auto p = parsePrefix(text);
        ASSERT_FALSE(p.has_value()) << text;
        // The message repeats the whole input, whichever part was wrong.
        EXPECT_EQ(p.error().text, std::string("invalid CIDR address: ") + text);
    }
}

TEST(Prefix, Contains) {
    auto p = *parsePrefix("10.1.0.0/16");
    EXPECT_TRUE(p.contains(Addr::v4(10, 1, 200, 3)));
    EXPECT_FALSE(p.contains(Addr::v4(10, 2, 0, 1)));
    // The families must match: the mapped form of an address inside the prefix is not contained in
    // it.
    EXPECT_FALSE(p.contains(Addr::v4(10, 1, 0, 1).to16()));
    EXPECT_TRUE(parsePrefix("0.0.0.0/0")->contains(Addr::v4(1, 2, 3, 4)));
    // Just the first 8 bits count, and fdff shares fd with the prefix.
    EXPECT_TRUE(parsePrefix("fd00::/8")->contains(*parseAddr("fdff::1")));
}

TEST(ResolveUdpEndpoint, Literals) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"192.0.2.1:51820", "192.0.2.1:51820"},
        {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
        {"[192.0.2.1]:1", "192.0.2.1:1"},
        {"[::ffff:192.0.2.1]:65535", "192.0.2.1:65535"},
        {"192.0.2.1:0", "192.0.2.1:0"},
        {"192.0.2.1:", "192.0.2.1:0"},
    };
    // An empty port reads as 0, and brackets are accepted around IPv4 too but not printed back.
    for (const auto& c : cases) {
        auto e = resolveUdpEndpoint(c.in);
        ASSERT_TRUE(e.has_value()) << c.in << ": " << e.error().text;
        EXPECT_EQ(e->toString(), c.out);
    }
}

TEST(ResolveUdpEndpoint, NamesAndServicesThroughTheSystemResolver) {
    auto e = resolveUdpEndpoint("localhost:domain");
    ASSERT_TRUE(e.has_value()) << e.error().text;
    // The unbracketed name is expected to give its IPv4 address, and the service name domain is
    // port 53.
    EXPECT_EQ(e->toString(), "127.0.0.1:53");
    // A bracketed name asks for IPv6 but falls back to the first address there is.
    e = resolveUdpEndpoint("[localhost]:7");
    ASSERT_TRUE(e.has_value()) << e.error().text;
    EXPECT_TRUE(e->addr.is4() || e->addr.is6());
    EXPECT_EQ(e->port, 7);
}

TEST(ResolveUdpEndpoint, ErrorsNameTheText) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {"192.0.2.1", "address 192.0.2.1: missing port in address"},
        {"2001:db8::1:51820", "address 2001:db8::1:51820: too many colons in address"},
        {"[2001:db8::1]", "address [2001:db8::1]: missing port in address"},
        {"[2001:db8::1:51820", "address [2001:db8::1:51820: missing ']' in address"},
        {"[::1]x:5", "address [::1]x:5: missing port in address"},
        {"[::1]:5]", "address [::1]:5]: unexpected ']' in address"},
        {"a[b:5", "address a[b:5: unexpected '[' in address"},
        {"192.0.2.1:65536", "address 65536: invalid port"},
        {"192.0.2.1:no-such-service-x", "lookup udp/no-such-service-x: unknown port"},
        {":51820", "address :51820: missing host in address"},
        {"[fe80::1%eth0]:1", "address [fe80::1%eth0]:1: zones are not supported"},
    };
    for (const auto& c : cases) {
        auto e = resolveUdpEndpoint(c.in);
        ASSERT_FALSE(e.has_value()) << c.in;
        // Most messages quote the whole input, but a number out of range is quoted alone, and an
        // unknown service is named with its network, udp.
        EXPECT_EQ(e.error().text, c.error) << c.in;
    }
}

}  // namespace
}  // namespace wgnode::netip
