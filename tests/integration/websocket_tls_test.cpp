// The WebSocket client over TLS (wss://) against real peers: the python3-websockets library
// serving TLS with a certificate authority made for the run (python3-cryptography), trusted
// through SSL_CERT_FILE. The frame conduct must be the plain transport's; verification
// failures must fail the dial with texts that say why; a close from another thread must wake
// a read or a write blocked inside the TLS session. Runs in a network namespace of its own.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>

#include "internal/websocket/websocket.h"
#include "support/websocket_fixtures.h"
#include "support/websocket_peers.h"

namespace ws = wgnode::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using wstest::Child;
using wstest::LibraryServer;
using wstest::mustDial;
using wstest::pattern;
using wstest::writeText;
using wstest::Listener;
using wstest::ScriptedPeer;

namespace {

const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new wstest::PrivateNetwork());

// The test CA and its server certificates (see test_ca.py), made once for the whole run.
class Certificates {
public:
    static const Certificates& get() {
        static Certificates certs;
        return certs;
    }
    std::string cert(const std::string& kind) const { return (dir_ / (kind + ".pem")).string(); }
    std::string key(const std::string& kind) const { return (dir_ / (kind + ".key")).string(); }
    std::string ca() const { return cert("ca"); }

private:
    Certificates() {
        std::string tmpl = (fs::temp_directory_path() / "wgnode-tls-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        if (wstest::run({"/usr/bin/python3", wstest::supportPath("test_ca.py"), dir_.string()}) != 0) {
            throw std::runtime_error("test_ca.py failed (python3-cryptography missing?)");
        }
    }
    ~Certificates() { fs::remove_all(dir_); }
    fs::path dir_;
};

// Trusts only the test CA for the test's life: no other certificate of the host counts.
class TrustTestCA {
public:
    TrustTestCA() {
        setenv("SSL_CERT_FILE", Certificates::get().ca().c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
    }
    ~TrustTestCA() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

// The library peer serving TLS with certificate `kind` of the test CA; `more` options after.
std::vector<std::string> tls(const std::string& kind, std::vector<std::string> more = {}) {
    const auto& certs = Certificates::get();
    std::vector<std::string> options = {"--tls", certs.cert(kind), certs.key(kind)};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// ---- conduct over TLS -------------------------------------------------------------------

TEST(WebSocketTLS, EchoesEverySizeUpToOneMegabyteByNameAndAddress) {
    TrustTestCA trust;
    LibraryServer server(tls("good"));
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto conn = mustDial(server.url("/echo", host));
        for (size_t size : {0u, 5u, 4096u, 4097u, 1u << 20}) {
            std::string text = pattern(size);
            ASSERT_TRUE(writeText(*conn, text)) << host << " " << size;
            auto echo = conn->readMessage();
            ASSERT_TRUE(echo) << host << " " << size << ": " << echo.error().text;
            EXPECT_EQ(echo->data.size(), size);
            EXPECT_TRUE(std::string_view(echo->data) == text) << size;
        }
    }
}

TEST(WebSocketTLS, PingCloseAndDropConductAsOverPlainTCP) {
    TrustTestCA trust;
    LibraryServer server(tls("good"));
    {
        auto conn = mustDial(server.url("/ping"));
        auto message = conn->readMessage();
        ASSERT_TRUE(message) << message.error().text;
        EXPECT_EQ(message->data, "done");
        EXPECT_EQ(server.report(), "pong x");
    }
    {
        auto conn = mustDial(server.url("/close"));
        auto read = conn->readMessage();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, "websocket: close 1001 (going away): bye");
        auto write = writeText(*conn, "late");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().text, "websocket: close sent");
        conn->close();
        EXPECT_EQ(server.report(), "close-reply 1001 ''");
    }
    {
        // The server's TLS ends with the TCP connection, without close_notify or close frame.
        auto conn = mustDial(server.url("/drop"));
        ASSERT_TRUE(writeText(*conn, "hello"));
        auto read = conn->readMessage();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, "websocket: close 1006 (abnormal closure): unexpected EOF");
        EXPECT_EQ(server.report(), "dropped");
    }
}

// ---- verification -----------------------------------------------------------------------

TEST(WebSocketTLS, VerificationFailuresFailTheDialAndSayWhy) {
    TrustTestCA trust;
    struct Case {
        std::string kind, host, error;
    };
    const std::string prefix = "tls: failed to verify certificate: x509: ";
    const std::vector<Case> cases = {
        {"unknown_ca", "localhost", prefix + "certificate signed by unknown authority"},
        {"self_signed", "localhost", prefix + "certificate signed by unknown authority"},
        {"wrong_name", "localhost", prefix + "certificate is valid for other.test, not localhost"},
        {"wrong_ip", "127.0.0.1", prefix + "certificate is valid for 127.0.0.2, not 127.0.0.1"},
        {"wrong_name", "127.0.0.1",
         prefix + "cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
        {"expired", "localhost", prefix + "certificate has expired or is not yet valid: current time "},
        {"not_yet", "127.0.0.1", prefix + "certificate has expired or is not yet valid: current time "},
    };
    for (const auto& c : cases) {
        LibraryServer server(tls(c.kind));
        auto conn = ws::dial(server.url("/echo", c.host), {.timeout = 10s});
        ASSERT_FALSE(conn) << c.kind;
        EXPECT_THAT(conn.error().text, ::testing::StartsWith(c.error)) << c.kind << " " << c.host;
    }

    // Without the test CA in the trust store the good certificate is refused too: the host's
    // own store is what counts.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    LibraryServer server(tls("good"));
    auto conn = ws::dial(server.url("/echo"), {.timeout = 10s});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text, prefix + "certificate signed by unknown authority");
}

// Names held only by the subject's common name never count: a certificate is valid for a
// name through its alternative names alone.
TEST(WebSocketTLS, ANameHoldsThroughTheAlternativeNamesAlone) {
    TrustTestCA trust;
    // The wildcard's names, in this process's private mount namespace only.
    const fs::path hosts = fs::path(Certificates::get().ca()).parent_path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 ctl.wild.test a.ctl.wild.test wild.test\n";
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Case {
        std::string kind, host, error;  // no error: accepted
    };
    const std::string prefix = "tls: failed to verify certificate: x509: ";
    const std::vector<Case> cases = {
        {"cn_only", "localhost", prefix + "certificate relies on legacy Common Name field, use SANs instead"},
        {"cn_only", "127.0.0.1",
         prefix + "cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
        {"cn_ip", "localhost", prefix + "certificate is not valid for any names, but wanted to match localhost"},
        {"cn_ip", "127.0.0.1", ""},
        {"good", "localhost", ""},
        {"good", "LocalHost", ""},
        {"wildcard", "ctl.wild.test", ""},
        {"wildcard", "a.ctl.wild.test", prefix + "certificate is valid for *.wild.test, not a.ctl.wild.test"},
        {"wildcard", "wild.test", prefix + "certificate is valid for *.wild.test, not wild.test"},
    };
    std::map<std::string, std::unique_ptr<LibraryServer>> servers;  // one per certificate
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " for " + c.host);
        auto& server = servers[c.kind];
        if (!server) server = std::make_unique<LibraryServer>(tls(c.kind));
        auto conn = ws::dial(server->url("/echo", c.host), {.timeout = 10s});
        if (c.error.empty()) {
            ASSERT_TRUE(conn) << conn.error().text;
            ASSERT_TRUE(writeText(**conn, "hello"));
            auto echo = (*conn)->readMessage();
            ASSERT_TRUE(echo) << echo.error().text;
            EXPECT_EQ(echo->data, "hello");
        } else {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error().text, c.error);
        }
    }
    umount2("/etc/hosts", MNT_DETACH);
}

// A name goes out as the server name (SNI), so that a TLS front serving several names can
// pick the certificate; an address literal never does (RFC 6066).
TEST(WebSocketTLS, ANameIsSentAsServerNameAnAddressIsNot) {
    TrustTestCA trust;
    LibraryServer server(tls("good", {"--report-sni"}));
    for (auto [host, sent] : {std::pair<std::string, std::string>{"localhost", "sni localhost"}, {"127.0.0.1", "sni none"}}) {
        auto conn = mustDial(server.url("/echo", host));
        EXPECT_EQ(server.report(), sent) << host;
    }
}

TEST(WebSocketTLS, PlainServerAndStalledHandshakeFailNamingTLS) {
    TrustTestCA trust;
    {
        // A plain WebSocket server on the port the agent expects TLS on.
        LibraryServer plain;
        auto conn = ws::dial("wss://localhost:" + std::to_string(plain.port()) + "/echo", {.timeout = 10s});
        ASSERT_FALSE(conn);
        EXPECT_THAT(conn.error().text, HasSubstr("tls: ")) << conn.error().text;
    }
    {
        // Accepts the TCP connection, reads the ClientHello and never answers: the one dial
        // deadline ends the handshake.
        Listener listener("127.0.0.1");
        std::promise<void> done;
        ScriptedPeer peer(listener, [&done](int fd) {
            (void)wstest::readExact(fd, 1);
            done.get_future().wait_for(10s);
        });
        auto start = wstest::Clock::now();
        auto conn = ws::dial("wss://localhost:" + std::to_string(listener.port()) + "/ws", {.timeout = 400ms});
        auto took = wstest::Clock::now() - start;
        done.set_value();
        ASSERT_FALSE(conn);
        EXPECT_THAT(conn.error().text, HasSubstr("tls: handshake failed: "));
        EXPECT_THAT(conn.error().text, HasSubstr("i/o timeout"));
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 5s);
    }
}

// A ws:// dial to a port that speaks TLS: the failure stays the transport's own, and its
// detail line says what the answer showed and which URL would work.
TEST(WebSocketTLS, APlainDialToATLSPortSuggestsWss) {
    {
        // The real library server over TLS: OpenSSL drops a plain request without a word.
        LibraryServer server(tls("good"));
        const std::string plain = "ws://localhost:" + std::to_string(server.port()) + "/echo";
        auto conn = ws::dial(plain, {.timeout = 10s});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().detail,
                  "The controller closed the connection without an HTTP answer, as a TLS port does with a plain "
                  "request: if it serves wss://, use -controller wss://localhost:" + std::to_string(server.port()) + "/echo")
            << conn.error().text;
    }
    struct Case {
        std::string name;
        std::string answer;  // then the peer closes
        std::string text;
        std::string detail;  // with <url> for the wss:// URL
    };
    const std::vector<Case> cases = {
        // An alert record (fatal, unexpected_message), as servers that answer in TLS send it.
        {"alert", std::string("\x15\x03\x03\x00\x02\x02\x0a", 7), "unexpected EOF",
         "The controller answered the upgrade request in TLS: it serves wss://, so use -controller <url>"},
        {"handshake record", std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00", 10), "unexpected EOF",
         "The controller answered the upgrade request in TLS: it serves wss://, so use -controller <url>"},
        {"nothing", "", "EOF",
         "The controller closed the connection without an HTTP answer, as a TLS port does with a plain request: if it "
         "serves wss://, use -controller <url>"},
        // Plain HTTP, or bytes that are no TLS record: no guess.
        {"http 400", "HTTP/1.1 400 Bad Request\r\n\r\n", "websocket: bad handshake", ""},
        {"ssh", "SSH-2.0-OpenSSH_9.2\r\n", "unexpected EOF", ""},
        {"no tls version", std::string("\x15\x02\x03\x00", 4), "unexpected EOF", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener("127.0.0.1");
        ScriptedPeer peer(listener, [&](int fd) {
            (void)wstest::readRequestHead(fd);
            wstest::writeAll(fd, c.answer);
        });
        const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port());
        auto conn = ws::dial("ws://" + hostPort + "/mesh?x=1", {.timeout = 5s});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text, c.text);
        std::string detail = c.detail;
        if (auto at = detail.find("<url>"); at != std::string::npos)
            detail.replace(at, 5, "wss://" + hostPort + "/mesh?x=1");
        EXPECT_EQ(conn.error().detail, detail);
    }
    {
        // Over wss:// the same answer is a TLS failure of its own, with no hint.
        TrustTestCA trust;
        Listener listener("127.0.0.1");
        ScriptedPeer peer(listener, [](int fd) { (void)wstest::readExact(fd, 1); });
        auto conn = ws::dial("wss://localhost:" + std::to_string(listener.port()) + "/ws", {.timeout = 5s});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().detail, "") << conn.error().text;
    }
}

// ---- threads ----------------------------------------------------------------------------

class SilentPeer {
public:
    SilentPeer()
        : child_({"/usr/bin/python3", wstest::supportPath("tls_silent_peer.py"), Certificates::get().cert("good"),
                  Certificates::get().key("good")}) {
        auto line = child_.readLine();
        if (!line || !line->starts_with("port ")) throw std::runtime_error("silent peer did not start");
        url_ = "wss://localhost:" + line->substr(5) + "/ws";
    }
    std::shared_ptr<ws::Conn> dial() {
        auto conn = mustDial(url_);
        if (child_.readLine() != "upgraded") throw std::runtime_error("silent peer did not upgrade");
        return conn;
    }

private:
    Child child_;
    std::string url_;
};

TEST(WebSocketTLSThreads, CloseUnblocksAReadInsideTheSession) {
    TrustTestCA trust;
    SilentPeer peer;
    auto conn = peer.dial();
    auto reading = std::async(std::launch::async, [&] { return conn->readMessage(); });
    ASSERT_EQ(reading.wait_for(300ms), std::future_status::timeout);
    conn->close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().text, HasSubstr("use of closed network connection"));
    EXPECT_FALSE(writeText(*conn, "after"));
}

TEST(WebSocketTLSThreads, CloseUnblocksA64MegabyteWriteToAPeerThatDoesNotRead) {
    TrustTestCA trust;
    SilentPeer peer;
    auto conn = peer.dial();
    std::atomic<bool> started{false};
    auto writing = std::async(std::launch::async, [&] {
        std::string big(64u << 20, 'x');
        started = true;
        return writeText(*conn, big);
    });
    while (!started) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(writing.wait_for(500ms), std::future_status::timeout);
    conn->close();
    ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
    auto write = writing.get();
    ASSERT_FALSE(write);
    EXPECT_THAT(write.error().text, HasSubstr("use of closed network connection"));
}

}  // namespace
