// The dial through real proxies (tinyproxy for HTTP CONNECT, danted for SOCKS5) and through
// scripted ones for the exact bytes. Loopback is never proxied, so the servers listen on
// 10.200.0.1, an address that exists only inside this test's own network namespace.
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "internal/websocket/websocket.h"
#include "support/websocket_peers.h"

namespace ws = wgnode::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wstest::Child;
using wstest::Listener;
using wstest::ScriptedPeer;

namespace {

constexpr const char* kAddr = "10.200.0.1";

const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new wstest::PrivateNetwork({std::string(kAddr) + "/32"}));

// Sets proxy variables for one test and clears them after.
class ProxyEnv {
public:
    ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
        clear();
        for (const auto& [name, value] : vars) setenv(name, value.c_str(), 1);
    }
    ~ProxyEnv() { clear(); }

private:
    static void clear() {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                 "REQUEST_METHOD"}) {
            unsetenv(name);
        }
    }
};

uint16_t freePort() {
    Listener l(kAddr);
    return l.port();
}

bool waitForPort(const std::string& addr, uint16_t port) {
    auto deadline = wstest::Clock::now() + 10s;
    while (wstest::Clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wgnode-ws-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The WebSocket server behind the proxies; with TLS when given a certificate and its key.
class EchoServer {
public:
    EchoServer(const std::string& cert = "", const std::string& key = "") : child_(argv(cert, key)) {
        auto line = child_.readLine();
        if (!line || !line->starts_with("port ")) throw std::runtime_error("library server did not start");
        port_ = uint16_t(std::stoi(line->substr(5)));
        scheme_ = cert.empty() ? "ws" : "wss";
    }
    uint16_t port() const { return port_; }
    std::string url(const std::string& host = kAddr) const {
        return scheme_ + "://" + host + ":" + std::to_string(port_) + "/echo";
    }

private:
    static std::vector<std::string> argv(const std::string& cert, const std::string& key) {
        std::vector<std::string> a = {"/usr/bin/python3", wstest::supportPath("ws_library_server.py"), kAddr};
        if (!cert.empty()) a.insert(a.end(), {"--tls", cert, key});
        return a;
    }
    Child child_;
    uint16_t port_ = 0;
    std::string scheme_;
};

void expectEcho(const std::string& url) {
    auto conn = ws::dial(url, {.timeout = 10s});
    ASSERT_TRUE(conn) << url << ": " << conn.error().text;
    {
        std::lock_guard lock((*conn)->messageLock());
        ASSERT_TRUE((*conn)->writeText("through"));
    }
    auto echo = (*conn)->readMessage();
    ASSERT_TRUE(echo) << echo.error().text;
    EXPECT_EQ(echo->data, "through");
}

std::string dialError(const std::string& url) {
    auto conn = ws::dial(url, {.timeout = 10s});
    if (conn) return "(dial succeeded)";
    return conn.error().text;
}

// ---- HTTP CONNECT -----------------------------------------------------------------------

class Tinyproxy {
public:
    explicit Tinyproxy(const std::string& auth = "") : port_(freePort()) {
        std::ofstream conf(dir_.path() / "tinyproxy.conf");
        conf << "Port " << port_ << "\nListen " << kAddr << "\nTimeout 30\nLogLevel Info\n"
             << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n";
        if (!auth.empty()) conf << "BasicAuth " << auth << "\n";
        conf.close();
        child_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_.path() / "tinyproxy.conf").string()});
        if (!waitForPort(kAddr, port_)) throw std::runtime_error("tinyproxy did not start");
    }
    uint16_t port() const { return port_; }
    std::string log() const { return readFile(dir_.path() / "tinyproxy.log"); }

private:
    TempDir dir_;
    uint16_t port_;
    std::optional<Child> child_;
};

TEST(WebSocketHttpProxy, TinyproxyTunnelsTheConnection) {
    EchoServer server;
    Tinyproxy proxy;
    for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
        ProxyEnv env{{var, std::string(kAddr) + ":" + std::to_string(proxy.port())}};  // no scheme: http
        expectEcho(server.url());
    }
    EXPECT_THAT(proxy.log(), ::testing::HasSubstr("CONNECT " + std::string(kAddr) + ":" +
                                                  std::to_string(server.port()) + " HTTP/1.1"));
}

TEST(WebSocketHttpProxy, TinyproxyWithBasicAuth) {
    EchoServer server;
    Tinyproxy proxy("alice s3cret");
    std::string at = std::string(kAddr) + ":" + std::to_string(proxy.port());
    {
        ProxyEnv env{{"HTTP_PROXY", "http://alice:s3cret@" + at}};
        expectEcho(server.url());
    }
    // The refusal's text is whatever follows tinyproxy's status code.
    std::vector<std::pair<std::string, std::string>> refusals = {
        {"", "Proxy Authentication Required"},
        {"alice@", "Proxy Authentication Required"},  // no password: no credentials sent
        {"alice:wrong@", "Unauthorized"},
    };
    for (const auto& [creds, text] : refusals) {
        ProxyEnv env{{"HTTP_PROXY", "http://" + creds + at}};
        EXPECT_EQ(dialError(server.url()), text) << creds;
    }
}

TEST(WebSocketHttpProxy, ConnectRequestBytesAndRefusalTexts) {
    struct Case {
        std::string proxyUser, answer, error;
    };
    std::vector<Case> cases = {
        {"bob:pa:ss@", "HTTP/1.1 403 Forbidden by rule\r\nContent-Length: 0\r\n\r\n", "Forbidden by rule"},
        {"", "HTTP/1.1 407\r\n\r\n", ""},
        {"", "HTTP/1.0 502 Bad Gateway\r\n\r\n", "Bad Gateway"},
    };
    for (const auto& c : cases) {
        Listener listener(kAddr);
        std::string head;
        {
            ScriptedPeer peer(listener, [&](int fd) {
                head = wstest::readRequestHead(fd);
                wstest::writeAll(fd, c.answer);
            });
            ProxyEnv env{{"HTTP_PROXY", "http://" + c.proxyUser + kAddr + ":" + std::to_string(listener.port())}};
            EXPECT_EQ(dialError("ws://10.0.0.1:8080/ws"), c.error);
        }
        std::string expected = "CONNECT 10.0.0.1:8080 HTTP/1.1\r\nHost: 10.0.0.1:8080";
        if (!c.proxyUser.empty()) expected += "\r\nProxy-Authorization: Basic Ym9iOnBhOnNz";  // bob:pa:ss
        EXPECT_EQ(head, expected);
    }
}

// ---- SOCKS5 -------------------------------------------------------------------------------

// danted checks user names and passwords against the system's accounts; the test's own
// account lives in copies of passwd and shadow bound over the originals inside this
// process's private mount namespace, and a hosts file names the server "controller.test".
class Danted {
public:
    Danted() : port_(freePort()) {
        auto hash = Child({"/usr/bin/python3", "-W", "ignore", "-c",
                           "import crypt; print(crypt.crypt('pw123', crypt.mksalt(crypt.METHOD_SHA512)))"})
                        .readLine();
        if (!hash) throw std::runtime_error("cannot hash the test password");
        bindCopy("/etc/passwd", "wstest:x:64999:64999::/nonexistent:/usr/sbin/nologin\n");
        bindCopy("/etc/shadow", "wstest:" + *hash + ":19000:0:99999:7:::\n");
        bindCopy("/etc/hosts", std::string(kAddr) + " controller.test\n");
        std::ofstream conf(dir_.path() / "danted.conf");
        conf << "logoutput: " << (dir_.path() / "danted.log").string() << "\n"
             << "internal: " << kAddr << " port = " << port_ << "\n"
             << "external: " << kAddr << "\n"
             << "clientmethod: none\nsocksmethod: username none\n"
             << "user.privileged: root\nuser.unprivileged: nobody\n"
             << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
             << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        conf.close();
        child_.emplace(std::vector<std::string>{"danted", "-f", (dir_.path() / "danted.conf").string()});
        if (!waitForPort(kAddr, port_)) throw std::runtime_error("danted did not start");
    }
    ~Danted() {
        child_.reset();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
    uint16_t port() const { return port_; }

private:
    void bindCopy(const std::string& target, const std::string& extra) {
        fs::path copy = dir_.path() / fs::path(target).filename();
        std::ofstream(copy) << readFile(target) << extra;
        if (mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error("bind " + target + ": " + std::strerror(errno));
        }
        mounts_.push_back(target);
    }

    TempDir dir_;
    uint16_t port_;
    std::vector<std::string> mounts_;
    std::optional<Child> child_;
};

TEST(WebSocketSocksProxy, DantedWithAndWithoutUserPassword) {
    EchoServer server;
    Danted proxy;
    std::string at = std::string(kAddr) + ":" + std::to_string(proxy.port());
    struct Case {
        std::string proxyURL, host;
        bool ok;
    };
    std::vector<Case> cases = {
        {"socks5://" + at, kAddr, true},
        {"socks5h://" + at, "controller.test", true},
        {"socks5://wstest:pw123@" + at, "controller.test", true},
        {"socks5h://wstest:wrong@" + at, kAddr, false},
    };
    for (const auto& c : cases) {
        ProxyEnv env{{"HTTP_PROXY", c.proxyURL}};
        if (c.ok) {
            expectEcho(server.url(c.host));
        } else {
            EXPECT_EQ(dialError(server.url(c.host)), "socks connect tcp " + at + "->" + kAddr + ":" +
                                                         std::to_string(server.port()) +
                                                         ": username/password authentication failed");
        }
    }
}

TEST(WebSocketSocksProxy, NameGoesUnresolvedWithUserPassword) {
    Listener listener(kAddr);
    std::string greeting, auth, request;
    {
        ScriptedPeer peer(listener, [&](int fd) {
            greeting = wstest::readExact(fd, 4);
            wstest::writeAll(fd, std::string("\x05\x02", 2));
            auth = wstest::readExact(fd, 1 + 1 + 3 + 1 + 4);
            wstest::writeAll(fd, std::string("\x01\x00", 2));
            request = wstest::readExact(fd, 4 + 1 + 15 + 2);
            wstest::writeAll(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        });
        ProxyEnv env{{"HTTP_PROXY", "socks5://bob:pass@" + std::string(kAddr) + ":" + std::to_string(listener.port())}};
        EXPECT_EQ(dialError("ws://controller.test:8080/ws"),
                  "socks connect tcp " + std::string(kAddr) + ":" + std::to_string(listener.port()) +
                      "->controller.test:8080: unknown error connection refused");
    }
    EXPECT_EQ(greeting, std::string("\x05\x02\x00\x02", 4));
    EXPECT_EQ(auth, std::string("\x01\x03" "bob" "\x04" "pass"));
    EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0f" "controller.test" "\x1f\x90", 22));
}

// ---- wss:// through both kinds of proxy ----------------------------------------------------

// A test CA (test_ca.py) trusted for the test's life through SSL_CERT_FILE.
class TestCA {
public:
    TestCA() {
        if (wstest::run({"/usr/bin/python3", wstest::supportPath("test_ca.py"), dir_.path().string()}) != 0) {
            throw std::runtime_error("test_ca.py failed");
        }
        setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
    }
    ~TestCA() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
    std::string cert(const std::string& kind) const { return (dir_.path() / (kind + ".pem")).string(); }
    std::string key(const std::string& kind) const { return (dir_.path() / (kind + ".key")).string(); }

private:
    TempDir dir_;
};

TEST(WebSocketSecureProxy, ConnectAndSocks5CarryTheSessionEndToEnd) {
    TestCA ca;
    EchoServer server(ca.cert("good"), ca.key("good"));
    EchoServer impostor(ca.cert("wrong_name"), ca.key("wrong_name"));
    Tinyproxy tinyproxy;
    Danted danted;
    std::string viaConnect = std::string(kAddr) + ":" + std::to_string(tinyproxy.port());
    std::string viaSocks = std::string(kAddr) + ":" + std::to_string(danted.port());
    uint16_t closed = freePort();
    for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
        // HTTP_PROXY names a proxy that is not there: a wss:// dial must not use it.
        ProxyEnv env{{var, "http://" + viaConnect}, {"HTTP_PROXY", "http://" + std::string(kAddr) + ":" + std::to_string(closed)}};
        expectEcho(server.url());
        expectEcho(server.url("controller.test"));
        // Verified at this end, through the tunnel: the proxy cannot vouch for the server.
        EXPECT_EQ(dialError(impostor.url("controller.test")),
                  "tls: failed to verify certificate: x509: certificate is valid for other.test, not controller.test");
    }
    EXPECT_THAT(tinyproxy.log(), ::testing::HasSubstr("CONNECT " + std::string(kAddr) + ":" +
                                                      std::to_string(server.port()) + " HTTP/1.1"));
    EXPECT_THAT(tinyproxy.log(), ::testing::HasSubstr("CONNECT controller.test:" + std::to_string(server.port())));
    for (const std::string& proxy : {"socks5://" + viaSocks, "socks5h://wstest:pw123@" + viaSocks}) {
        ProxyEnv env{{"HTTPS_PROXY", proxy}};
        expectEcho(server.url("controller.test"));
        EXPECT_EQ(dialError(impostor.url("controller.test")),
                  "tls: failed to verify certificate: x509: certificate is valid for other.test, not controller.test");
    }
    {
        // The SOCKS5 proxy alone, under HTTP_PROXY, is not taken for wss://: the dial goes
        // direct and still succeeds.
        ProxyEnv env{{"HTTP_PROXY", "socks5://" + std::string(kAddr) + ":" + std::to_string(closed)}};
        expectEcho(server.url());
    }
}

// ---- the choice -------------------------------------------------------------------------

TEST(WebSocketProxyChoice, NoProxyAndLoopbackGoDirect) {
    EchoServer server;
    uint16_t closed = freePort();  // a proxy that is not there: using it fails the dial
    std::string proxy = "http://" + std::string(kAddr) + ":" + std::to_string(closed);
    std::string refused = "dial tcp " + std::string(kAddr) + ":" + std::to_string(closed) + ": connect: connection refused";

    for (const std::string& noProxy : {std::string(kAddr), std::string("10.200.0.0/24"),
                                       std::string(kAddr) + ":" + std::to_string(server.port()), std::string("*")}) {
        ProxyEnv env{{"HTTP_PROXY", proxy}, {"NO_PROXY", noProxy}};
        expectEcho(server.url());
    }
    {
        ProxyEnv env{{"HTTP_PROXY", proxy}, {"no_proxy", kAddr}};
        expectEcho(server.url());
    }
    for (const std::string& noProxy : {std::string("10.201.0.0/16"), std::string(kAddr) + ":1"}) {
        ProxyEnv env{{"HTTP_PROXY", proxy}, {"NO_PROXY", noProxy}};
        EXPECT_EQ(dialError(server.url()), refused) << noProxy;
    }

    // Loopback never goes through a proxy.
    Listener loopback("127.0.0.1");
    ScriptedPeer peer(loopback, [](int fd) {
        wstest::writeAll(fd, wstest::switchingProtocols(wstest::readRequestHead(fd)));
    });
    ProxyEnv env{{"HTTP_PROXY", proxy}};
    auto conn = ws::dial("ws://127.0.0.1:" + std::to_string(loopback.port()) + "/ws", {.timeout = 10s});
    EXPECT_TRUE(conn) << conn.error().text;
}

TEST(WebSocketProxyChoice, ProxyPortOutsideTheRangeFailsTheDial) {
    for (const char* scheme : {"http", "socks5"}) {
        for (const char* port : {"0", "65536", "70000", "99999999999999999999"}) {
            ProxyEnv env{{"HTTP_PROXY", fmt::format("{}://{}:{}", scheme, kAddr, port)}};
            EXPECT_EQ(dialError("ws://10.200.0.1:8080/ws"), fmt::format("proxy: address {}: invalid port", port)) << scheme;
        }
    }
}

TEST(WebSocketSocksProxy, AuthenticationReplyOfAnotherVersionFails) {
    // RFC 1929's reply starts with its own version, 1; a SOCKS version byte there is a fault.
    for (const std::string& reply : {std::string("\x05\x00", 2), std::string("\x01\x01", 2)}) {
        Listener listener(kAddr);
        ScriptedPeer peer(listener, [&](int fd) {
            if (wstest::readExact(fd, 4).size() != 4) return;  // offers none and user/password
            wstest::writeAll(fd, std::string("\x05\x02", 2));
            if (wstest::readExact(fd, 1 + 1 + 1 + 1 + 2).size() != 6) return;  // version, "u", "pw"
            wstest::writeAll(fd, reply);
        });
        ProxyEnv env{{"HTTP_PROXY", fmt::format("socks5://u:pw@{}:{}", kAddr, listener.port())}};
        EXPECT_EQ(dialError("ws://10.0.0.1:8080/ws"),
                  fmt::format("socks connect tcp {}:{}->10.0.0.1:8080: username/password authentication failed", kAddr,
                              listener.port()));
    }
}

TEST(WebSocketProxyChoice, UnknownSchemeAndCgiEnvironmentFail) {
    {
        ProxyEnv env{{"HTTP_PROXY", "https://" + std::string(kAddr) + ":3128"}};
        EXPECT_EQ(dialError("ws://10.200.0.1:8080/ws"), "proxy: unknown scheme: https");
    }
    {
        ProxyEnv env{{"HTTP_PROXY", "http://" + std::string(kAddr) + ":3128"}, {"REQUEST_METHOD", "GET"}};
        EXPECT_EQ(dialError("ws://10.200.0.1:8080/ws"), "refusing to use HTTP_PROXY value in CGI environment");
    }
}

}  // namespace
