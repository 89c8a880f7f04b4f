// The choice of proxy from the environment and the dial's URL checks: pure functions of
// their input, so a table each.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/websocket/proxy.h"
#include "internal/websocket/sha1.h"
#include "internal/websocket/url.h"
#include "internal/websocket/websocket.h"

namespace ws = wgnode::websocket;

namespace {

TEST(WebSocketProxyChoice, NoProxyAndLoopbackRules) {
    struct Case {
        std::string noProxy, host, port;
        bool proxied;
    };
    const std::vector<Case> cases = {
        {"", "10.0.0.1", "8080", true},
        {"", "localhost", "8080", false},
        {"", "127.0.0.1", "8080", false},
        {"", "127.9.9.9", "80", false},
        {"", "::1", "80", false},
        {"*", "controller.example", "80", false},
        {"10.0.0.1", "10.0.0.1", "8080", false},
        {"10.0.0.1:8080", "10.0.0.1", "8080", false},
        {"10.0.0.1:9090", "10.0.0.1", "8080", true},
        {"10.0.0.0/8", "10.1.2.3", "8080", false},
        {"10.0.0.0/8", "11.1.2.3", "8080", true},
        {"fd00::/8", "fd12::1", "80", false},
        {"[fd00::1]:80", "fd00::1", "80", false},
        {"example.com", "example.com", "80", false},
        {"example.com", "ctl.example.com", "80", false},
        {"example.com", "badexample.com", "80", true},
        {".example.com", "example.com", "80", true},
        {".example.com", "ctl.example.com", "80", false},
        {"*.example.com", "ctl.example.com", "80", false},
        {"example.com:8080", "ctl.example.com", "80", true},
        {" other.org , EXAMPLE.com ", "Ctl.Example.COM", "80", false},
        {"10.0.0.0/8", "ctl.example.com", "80", true},
    };
    for (const auto& c : cases) {
        ws::ProxyEnv env{.httpProxy = "http://proxy.example:3128", .noProxy = c.noProxy, .cgi = false};
        auto proxy = ws::proxyFor(env, c.host, c.port);
        ASSERT_TRUE(proxy) << proxy.error().text;
        EXPECT_EQ(proxy->has_value(), c.proxied) << "NO_PROXY=" << c.noProxy << " host " << c.host << ":" << c.port;
    }
}

TEST(WebSocketProxyChoice, ProxyValueForms) {
    struct Case {
        std::string value;
        std::string scheme, hostname, port, user, password;
    };
    const std::vector<Case> cases = {
        {"proxy.example:3128", "http", "proxy.example", "3128", "", ""},
        {"10.0.0.9", "http", "10.0.0.9", "", "", ""},
        {"http://u:p%40ss@proxy:8080", "http", "proxy", "8080", "u", "p@ss"},
        {"socks5://proxy", "socks5", "proxy", "", "", ""},
        {"socks5h://user:pw@[fd00::9]:1081", "socks5h", "fd00::9", "1081", "user", "pw"},
        {"https://proxy:443", "https", "proxy", "443", "", ""},
    };
    for (const auto& c : cases) {
        auto proxy = ws::proxyFor({.httpProxy = c.value, .noProxy = "", .cgi = false}, "10.0.0.1", "80");
        ASSERT_TRUE(proxy && *proxy) << c.value;
        const ws::URL& u = **proxy;
        EXPECT_EQ(u.scheme, c.scheme) << c.value;
        EXPECT_EQ(u.hostname, c.hostname) << c.value;
        EXPECT_EQ(u.port, c.port) << c.value;
        EXPECT_EQ(u.user, c.user) << c.value;
        EXPECT_EQ(u.password, c.password) << c.value;
    }
    // No value, and one that does not parse even as "http://" + value: a direct connection,
    // as Go's httpproxy rules have it (its config ignores a value it cannot parse).
    for (const char* value : {"", "http://%zz", "http://proxy\x7f:3128", "pro%zzxy:3128"}) {
        auto none = ws::proxyFor({.httpProxy = value, .noProxy = "", .cgi = false}, "10.0.0.1", "80");
        ASSERT_TRUE(none) << value;
        EXPECT_FALSE(none->has_value()) << value;
    }
}

TEST(WebSocketProxyChoice, CgiEnvironmentRefusesANamedProxy) {
    auto refused = ws::proxyFor({.httpProxy = "proxy:3128", .noProxy = "", .cgi = true}, "10.0.0.1", "80");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "refusing to use HTTP_PROXY value in CGI environment");
    auto secure = ws::proxyFor({.httpProxy = "", .httpsProxy = "proxy:3128", .noProxy = "", .cgi = true},
                               "10.0.0.1", "443", true);
    ASSERT_FALSE(secure);
    EXPECT_EQ(secure.error().text, "refusing to use HTTPS_PROXY value in CGI environment");
    auto noProxyNamed = ws::proxyFor({.httpProxy = "", .noProxy = "", .cgi = true}, "10.0.0.1", "80");
    ASSERT_TRUE(noProxyNamed);
    EXPECT_FALSE(noProxyNamed->has_value());
}

TEST(WebSocketProxyChoice, SecureDestinationsTakeTheHttpsProxyUnderTheSameRules) {
    const ws::ProxyEnv env{.httpProxy = "http://plain:3128", .httpsProxy = "socks5://secure:1080",
                           .noProxy = "10.9.0.0/16,ctl.example:443", .cgi = false};
    struct Case {
        std::string host, port;
        bool secure;
        std::string proxy;  // the proxy's host, empty for none
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "443", true, "secure"},
        {"10.0.0.1", "80", false, "plain"},
        {"localhost", "443", true, ""},
        {"127.0.0.1", "443", true, ""},
        {"10.9.1.1", "443", true, ""},
        {"ctl.example", "443", true, ""},
        {"ctl.example", "8443", true, "secure"},
        {"ctl.example", "", true, ""},  // no port: 443 for a secure destination
    };
    for (const auto& c : cases) {
        auto proxy = ws::proxyFor(env, c.host, c.port, c.secure);
        ASSERT_TRUE(proxy) << proxy.error().text;
        EXPECT_EQ(*proxy ? (*proxy)->hostname : "", c.proxy) << c.host << ":" << c.port << " secure " << c.secure;
    }
    // HTTP_PROXY alone names no proxy for a secure destination.
    auto none = ws::proxyFor({.httpProxy = "http://plain:3128", .noProxy = "", .cgi = false}, "10.0.0.1", "443", true);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(WebSocketProxyChoice, EnvironmentVariablesInOrder) {
    struct Case {
        const char *upper, *lower, *noUpper, *noLower;
        std::string proxy, noProxy;
    };
    const std::vector<Case> cases = {
        {"a:1", "b:2", "x", "y", "a:1", "x"},
        {"", "b:2", "", "y", "b:2", "y"},
        {nullptr, "b:2", nullptr, "y", "b:2", "y"},
        {nullptr, nullptr, nullptr, nullptr, "", ""},
    };
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const auto& c : cases) {
        set("HTTP_PROXY", c.upper);
        set("http_proxy", c.lower);
        set("NO_PROXY", c.noUpper);
        set("no_proxy", c.noLower);
        auto env = ws::proxyEnvFromEnvironment();
        EXPECT_EQ(env.httpProxy, c.proxy);
        EXPECT_EQ(env.noProxy, c.noProxy);
    }
    for (const auto& c : cases) {
        set("HTTPS_PROXY", c.upper);
        set("https_proxy", c.lower);
        EXPECT_EQ(ws::proxyEnvFromEnvironment().httpsProxy, c.proxy);
    }
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
        unsetenv(name);
    }
}

TEST(WebSocketURL, UnusableAddressesFailBeforeAnyNetworkUse) {
    struct Case {
        std::string url, error;
    };
    const std::vector<Case> cases = {
        {"ws://user@10.0.0.1:8080/ws", "malformed ws or wss URL"},
        {"ws://user:pw@10.0.0.1/ws", "malformed ws or wss URL"},
        {"http://10.0.0.1/ws", "malformed ws or wss URL: scheme \"http\" is neither ws nor wss"},
        {"HTTPS://10.0.0.1/ws", "malformed ws or wss URL: scheme \"https\" is neither ws nor wss"},
        {"wss://user@10.0.0.1/ws", "malformed ws or wss URL"},
        {"wss:10.0.0.1", "malformed ws or wss URL"},
        {"wss://host:70000/ws", "dial tcp: address 70000: invalid port"},
        {"ws://a b/ws", "parse \"ws://a b/ws\": invalid character \" \" in host name"},
        {"ws://host:80x/ws", "parse \"ws://host:80x/ws\": invalid port \":80x\" after host"},
        {"ws://[::1/ws", "parse \"ws://[::1/ws\": missing ']' in host"},
        {"ws://host/w\ns", "parse \"ws://host/w\\ns\": net/url: invalid control character in URL"},
        {"ws://host/%zz", "parse \"ws://host/%zz\": invalid URL escape \"%zz\""},
        {"10.0.0.1:8080/ws", "parse \"10.0.0.1:8080/ws\": first path segment in URL cannot contain colon"},
        {"ws://host:70000/ws", "dial tcp: address 70000: invalid port"},
    };
    for (const auto& c : cases) {
        auto conn = ws::dial(c.url, {.timeout = std::chrono::milliseconds(100)});
        ASSERT_FALSE(conn) << c.url;
        EXPECT_EQ(conn.error().text, c.error) << c.url;
    }
}

TEST(WebSocketURL, RequestTargetAndHostAsWritten) {
    struct Case {
        std::string url, host, hostname, port, target;
    };
    const std::vector<Case> cases = {
        {"ws://localhost:8080/ws", "localhost:8080", "localhost", "8080", "/ws"},
        {"ws://10.0.0.1:8080/base/ws", "10.0.0.1:8080", "10.0.0.1", "8080", "/base/ws"},
        {"ws://ctl/ws", "ctl", "ctl", "", "/ws"},
        {"ws://[fd00::1]:80/ws", "[fd00::1]:80", "fd00::1", "80", "/ws"},
        {"ws://ctl/a b/ws?x=1#frag", "ctl", "ctl", "", "/a%20b/ws?x=1"},
        {"ws://ctl", "ctl", "ctl", "", "/"},
    };
    for (const auto& c : cases) {
        auto u = ws::parseURL(c.url);
        ASSERT_TRUE(u) << u.error().text;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->hostname, c.hostname) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->requestURI(), c.target) << c.url;
    }
}

TEST(WebSocketSHA1, KnownDigests) {
    auto hex = [](const std::array<uint8_t, 20>& d) {
        std::string out;
        for (uint8_t b : d) out += fmt::format("{:02x}", b);
        return out;
    };
    EXPECT_EQ(hex(ws::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(ws::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes: the padding spills into a second block.
    EXPECT_EQ(hex(ws::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // RFC 6455's own handshake example.
    EXPECT_EQ(hex(ws::sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
              "b37a4f2cc0624f1690f64606cf385945b2bec4ea");
}

}  // namespace
