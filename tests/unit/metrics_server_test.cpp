// The metrics endpoint on its own: the request reader, the answers, the exposition text,
// and the listener against real sockets on loopback, hostile clients included.
#include "internal/metrics/agent.h"
#include "internal/metrics/http.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wgnode::metrics {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using http::Status;

// ---------------------------------------------------------------- the request reader

TEST(HttpParse, Table) {
    // The defaults let rows for Incomplete, Bad and TooLarge stop after the status. The loop
    // compares method and path for Complete rows and ignores them elsewhere.
    struct Case {
        std::string input;
        Status status;
        std::string method = {}, path = {};
    };
    // Filler for the size rows. In those built on a header "A: ", the request line with its CRLF
    // takes 23 bytes, "A: " takes 3 and the final two CRLFs take 4, 30 in all. So MaxRequest - 30
    // filler bytes make a head of exactly MaxRequest, and MaxRequest - 29 make it one byte longer.
    const std::string big(http::MaxRequest, 'a');
    // A plain "\n" ends a line as well as "\r\n", and a query is cut from the path, so
    // "/healthz?verbose=1" gives "/healthz". The row with a NUL inside a header value needs the s
    // suffix: as a plain literal it would end at the NUL, leaving a valid unfinished head that is
    // Incomplete instead of Bad.
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Status::Complete, "GET", "/metrics"},
        {"GET /metrics HTTP/1.0\r\n\r\n", Status::Complete, "GET", "/metrics"},
        {"HEAD /healthz?verbose=1 HTTP/1.1\nHost: x\n\n", Status::Complete, "HEAD", "/healthz"},
        {"GET /metrics HTTP/1.1\r\nA:\r\nB: \x80\xff\t v\r\n\r\n", Status::Complete, "GET", "/metrics"},
        {"", Status::Incomplete},
        {"GE", Status::Incomplete},
        {"GET /metrics HTTP/1.", Status::Incomplete},
        {"GET /metrics HTTP/1.1\r", Status::Incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", Status::Incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", Status::Incomplete},
        // Garbage is refused on its first wrong byte, not after 8 KiB or 5 s.
        {"\x16\x03\x01\x02\x00", Status::Bad},
        {"\r\nGET / HTTP/1.1\r\n\r\n", Status::Bad},
        {"GET  /metrics HTTP/1.1\r\n\r\n", Status::Bad},
        {"GET /met\x01rics HTTP/1.1\r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/2.0\r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.2\r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.1 \r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.1\rX\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.1\r\nNo colon\r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.1\r\n: empty name\r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", Status::Bad},
        {"GET /metrics HTTP/1.1\r\nA: x\0y\r\n\r\n"s, Status::Bad},
        // Exactly 8 KiB is taken; one byte more without the end of the head is not.
        {"GET /metrics HTTP/1.1\r\nA: " + big.substr(0, http::MaxRequest - 30) + "\r\n\r\n", Status::Complete, "GET",
         "/metrics"},
        {"GET /metrics HTTP/1.1\r\nA: " + big.substr(0, http::MaxRequest - 29) + "\r\n\r\n", Status::TooLarge},
        {"GET /" + big + " HTTP/1.1\r\n\r\n", Status::TooLarge},
        {"GET /metrics HTTP/1.1\r\nA: " + big, Status::TooLarge},
    };
    for (const Case& c : cases) {
        // Some inputs are longer than 8 KiB, so a failure shows just their first 60 bytes.
        SCOPED_TRACE(c.input.substr(0, 60));
        http::Parsed p = http::parseRequest(c.input);
        EXPECT_EQ(p.status, c.status);
        if (c.status == Status::Complete) {
            EXPECT_EQ(p.request.method, c.method);
            EXPECT_EQ(p.request.path, c.path);
            EXPECT_LE(p.request.size, http::MaxRequest);
        }
    }
}

// Bytes after the blank line are not part of the request: size counts the head with its closing
// blank line, and what follows neither changes the status nor the fields.
TEST(HttpParse, HeadEndsWhereTheBlankLineEnds) {
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string data = head + "body bytes that are never read";
    http::Parsed p = http::parseRequest(data);
    ASSERT_EQ(p.status, Status::Complete);
    EXPECT_EQ(p.request.size, head.size());
    EXPECT_EQ(p.request.target, "/metrics");
    EXPECT_EQ(p.request.version, "HTTP/1.1");
}

// ---------------------------------------------------------------- answers

Endpoints fixedEndpoints(std::string body, Health health) {
    // Both lambdas hold their own copies, so the result stays usable after the arguments are gone,
    // also when a server calls it later.
    return Endpoints{.metrics = [body] { return body; }, .health = [health] { return health; }};
}

http::Request request(std::string_view method, std::string_view path) {
    // Target and path get the same text, as for a request without a query. The fields not named
    // here, absolute among them, keep their defaults, so this builds an ordinary request with a
    // plain path.
    return http::Request{.method = method, .target = path, .path = path, .version = "HTTP/1.1"};
}

TEST(Answer, PathsAndMethods) {
    const Endpoints healthy = fixedEndpoints("m 1\n", {true, ""});
    const Endpoints sick = fixedEndpoints("m 1\n", {false, "interface wg0 does not exist"});
    // The pointer refers to one of the two Endpoints above, which must outlive the table.
    struct Case {
        const Endpoints* endpoints;
        std::string method, path, want;
    };
    // The order of the checks shows in the rows: an unknown path gives 404 even for DELETE, and
    // the method matters just for known paths. Methods are case-sensitive, so "get" is refused.
    // HEAD keeps the Content-Length of the GET answer, 4 for "m 1\n", but sends no body. The
    // health reason has 28 characters, and the newline added to it makes 29.
    const std::vector<Case> cases = {
        {&healthy, "GET", "/metrics",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nm 1\n"},
        {&healthy, "HEAD", "/metrics",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\n"},
        {&healthy, "GET", "/healthz",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
         "Connection: close\r\n\r\nok\n"},
        {&sick, "GET", "/healthz",
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
         "Connection: close\r\n\r\ninterface wg0 does not exist\n"},
        {&healthy, "GET", "/", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"},
        {&healthy, "GET", "/metrics/", "HTTP/1.1 404 "},
        {&healthy, "GET", "/Metrics", "HTTP/1.1 404 "},
        {&healthy, "DELETE", "/nothing", "HTTP/1.1 404 "},
        {&healthy, "POST", "/metrics",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
         "Allow: GET, HEAD\r\nConnection: close\r\n\r\nmethod not allowed\n"},
        {&healthy, "get", "/healthz", "HTTP/1.1 405 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        std::string got = answer(request(c.method, c.path), *c.endpoints);
        // A bare status line stands for any response that begins with it.
        EXPECT_EQ(c.want.ends_with("\n") ? got : got.substr(0, c.want.size()), c.want);
    }
}

// A target in absolute form (RFC 9112 section 3.2.2) is served when it names this listener.
TEST(Answer, AbsoluteFormForThisListenerOnly) {
    const Endpoints healthy = fixedEndpoints("m 1\n", {true, ""});
    const Self byAddress{"127.0.0.1", "127.0.0.1", 9476}, byName{"localhost", "127.0.0.1", 9476},
        v6{"::1", "::1", 9476}, http{"127.0.0.1", "127.0.0.1", 80}, everywhere{"", "0.0.0.0", 9476};
    struct Case {
        const Self* self;
        std::string line, want;
    };
    // A URL without a port, or with an empty one, means port 80: it matches the listener on 80 and
    // gives 404 on 9476. Scheme and host name are compared without regard to case, but the path is
    // not, so "/Metrics" is unknown. User information, an empty host and broken brackets are all
    // answered with 404, not 400, since the parser has already accepted the head.
    const std::vector<Case> cases = {
        {&byAddress, "GET http://127.0.0.1:9476/healthz", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                                          "Content-Length: 3\r\nConnection: close\r\n\r\nok\n"},
        {&byAddress, "GET HTTP://127.0.0.1:9476/metrics?x=1", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4"},
        {&byAddress, "HEAD http://127.0.0.1:9476/metrics", "HTTP/1.1 200 OK\r\n"},
        {&byAddress, "POST http://127.0.0.1:9476/metrics", "HTTP/1.1 405 "},
        {&byName, "GET http://LocalHost:9476/metrics", "HTTP/1.1 200 "},
        {&byName, "GET http://127.0.0.1:9476/metrics", "HTTP/1.1 200 "},
        {&v6, "GET http://[::1]:9476/metrics", "HTTP/1.1 200 "},
        {&http, "GET http://127.0.0.1/metrics", "HTTP/1.1 200 "},
        {&http, "GET http://127.0.0.1:/metrics", "HTTP/1.1 200 "},
        {&everywhere, "GET http://192.0.2.7:9476/metrics", "HTTP/1.1 200 "},
        {&byAddress, "GET http://127.0.0.1:9476", "HTTP/1.1 404 "},
        {&byAddress, "GET http://127.0.0.1:9476/Metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://127.0.0.1/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://127.0.0.1:9477/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://127.0.0.1:09476x/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://127.0.0.2:9476/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://localhost:9476/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://user@127.0.0.1:9476/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET http://:9476/metrics", "HTTP/1.1 404 "},
        {&byAddress, "GET https://127.0.0.1:9476/metrics", "HTTP/1.1 404 "},
        {&v6, "GET http://[::1/metrics", "HTTP/1.1 404 "},
        {&v6, "GET http://[::1]x:9476/metrics", "HTTP/1.1 404 "},
        {&everywhere, "GET http://192.0.2.7:80/metrics", "HTTP/1.1 404 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The Host header says "x" in every row, also in those that expect 200, so the decision
        // rests on the URL in the request line.
        const std::string head = c.line + " HTTP/1.1\r\nHost: x\r\n\r\n";
        // The local variable named http does not get in the way here: the lookup of a name before
        // :: skips variables and finds the namespace.
        const http::Parsed parsed = http::parseRequest(head);
        ASSERT_EQ(parsed.status, http::Status::Complete);
        // The flag says just that the target is an http URL. Whether the URL names this listener
        // is decided later, in answer, which is why rows with a foreign host are also expected to
        // have it set.
        EXPECT_EQ(parsed.request.absolute, c.line.find("https:") == std::string::npos);  // another scheme: a path
        const std::string got = answer(parsed.request, healthy, *c.self);
        // Here each row is compared as a prefix, so a row may stop after the status or go on as
        // far as it needs.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    }
}

// The reasons have an order: "not set up yet" wins even when the interface is present and up, and
// a missing interface is reported as missing, not as down.
TEST(Health, SetUpPresentAndUp) {
    // The pair passed to health is present, then up. A fresh Metrics counts as not set up until
    // interfaceSetUp is called.
    Metrics m;
    EXPECT_EQ(health(m, "wg0", {true, true}).reason, "interface wg0 not set up yet");
    m.interfaceSetUp();
    EXPECT_TRUE(health(m, "wg0", {true, true}).ok);
    EXPECT_EQ(health(m, "wg0", {false, false}).reason, "interface wg0 does not exist");
    EXPECT_EQ(health(m, "wg0", {true, false}).reason, "interface wg0 is down");
    // The controller's state does not enter.
    m.disconnected();
    EXPECT_TRUE(health(m, "wg0", {true, true}).ok);
}

TEST(Health, ReadsTheHostsInterfaces) {
    // The loopback interface stands in for one that exists on the host. The long name has 27
    // characters, more than the 15 that fit into IFNAMSIZ with its terminating NUL. It and the
    // empty name must be reported as absent.
    EXPECT_TRUE(readInterface("lo").present);
    EXPECT_FALSE(readInterface("wgnode-none0").present);
    EXPECT_FALSE(readInterface("a-name-longer-than-ifnamsiz").present);
    EXPECT_FALSE(readInterface("").present);
}

// ---------------------------------------------------------------- exposition

// name{labels} -> value, from the text; every sample's family has HELP and TYPE first.
std::map<std::string, std::string> samples(const std::string& text) {
    // Keys keep their labels, so two series of one family are two entries. The checks below are
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void.
    std::map<std::string, std::string> out;
    std::map<std::string, std::string> types;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        EXPECT_NE(end, std::string::npos) << "text ends with a newline";
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.starts_with("# TYPE ")) {
            // Skips the 7 characters of "# TYPE " and splits at the next space: "# TYPE x gauge"
            // gives types["x"] = "gauge". A sample is looked up in this map when its line is read,
            // so the TYPE line has to come before it.
            auto rest = line.substr(7);
            types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
            continue;
        }
        if (line.starts_with("#")) continue;
        // The value starts after the last space, because a label value may contain spaces itself.
        auto space = line.rfind(' ');
        std::string key = line.substr(0, space);
        // Without a "{" find returns npos and the family is the whole key.
        std::string family = key.substr(0, key.find('{'));
        bool known = types.contains(family);
        // A histogram has one TYPE line for its base name, while its samples carry a suffix. For
        // "wgnode_peer_list_apply_seconds_bucket" the suffix is removed and the rest must have the
        // type "histogram"; another type with such a suffix is not accepted.
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (!known && family.ends_with(suffix))
                known = types[family.substr(0, family.size() - std::string(suffix).size())] == "histogram";
        EXPECT_TRUE(known) << line;
        EXPECT_FALSE(out.contains(key)) << "duplicate " << key;
        out[key] = line.substr(space + 1);
    }
    return out;
}

TEST(Exposition, FiguresFollowEvents) {
    Metrics m;
    // Before any event the series read here already exist, with zeros. A missing one would read as
    // an empty string through operator[] and fail its comparison.
    auto s = samples(m.render("1.2.3", {}));
    EXPECT_EQ(s["wgnode_build_info{version=\"1.2.3\"}"], "1");
    EXPECT_EQ(s["wgnode_connected"], "0");
    EXPECT_EQ(s["wgnode_peers"], "0");
    EXPECT_EQ(s["wgnode_last_message_timestamp_seconds"], "0.000");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_count"], "0");
    EXPECT_EQ(s["wgnode_interface_up"], "0");
    // An upper limit on the number of series in one scrape. The reads above add no entries as long
    // as their keys are present.
    EXPECT_LE(s.size(), 31u);

    m.connectionOpened();
    m.registered();
    m.reconnectFailed();
    m.reconnectFailed();
    // Seven messages of which two fall under "other": "Register", because the match is
    // case-sensitive, and "update", which is no known type.
    for (auto t : {"register", "peers", "peers", "subnet_update", "pong", "Register", "update"})
        m.messageReceived(messageType(t));
    m.messageFailed();
    m.setPeers(50000);
    // The four durations feed the histogram checks below. Buckets are cumulative: 3 ms and 5 ms
    // give 2 at 0.005 and still 2 at 0.5, 700 ms makes it 3 at 1 and at 30, and 45 s appears just
    // in +Inf, which gives 4. The sum is 0.003 + 0.005 + 0.7 + 45 = 45.708.
    m.peerListApplied(3ms);        // <= 0.005
    m.peerListApplied(5ms);        // <= 0.005: the bound is inclusive
    m.peerListApplied(700ms);      // <= 1
    m.peerListApplied(std::chrono::seconds(45));  // above every bound
    // Taken after the messages, from the wall clock, because the exported timestamps are seconds
    // since the epoch. The 5 s tolerance below covers the time between the two readings.
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    // The second argument is present, up and the number of installed routes.
    s = samples(m.render("1.2.3", {true, true, 3}));
    EXPECT_EQ(s["wgnode_connected"], "1");
    EXPECT_EQ(s["wgnode_connections_total"], "1");
    EXPECT_EQ(s["wgnode_reconnect_failures_total"], "2");
    EXPECT_EQ(s["wgnode_messages_received_total{type=\"register\"}"], "1");
    EXPECT_EQ(s["wgnode_messages_received_total{type=\"peers\"}"], "2");
    EXPECT_EQ(s["wgnode_messages_received_total{type=\"subnet_update\"}"], "1");
    EXPECT_EQ(s["wgnode_messages_received_total{type=\"pong\"}"], "1");
    EXPECT_EQ(s["wgnode_messages_received_total{type=\"other\"}"], "2");
    EXPECT_EQ(s["wgnode_message_errors_total"], "1");
    EXPECT_NEAR(std::stod(s["wgnode_last_message_timestamp_seconds"]), now, 5);
    EXPECT_EQ(s["wgnode_peers"], "50000");
    // This test's own process started moments ago, never after now.
    EXPECT_LE(std::stod(s["process_start_time_seconds"]), now);
    EXPECT_NEAR(std::stod(s["process_start_time_seconds"]), now, 600);
    EXPECT_EQ(s["wgnode_routes_installed"], "3");
    EXPECT_EQ(s["wgnode_interface_up"], "1");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_bucket{le=\"0.005\"}"], "2");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_bucket{le=\"0.5\"}"], "2");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_bucket{le=\"1\"}"], "3");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_bucket{le=\"30\"}"], "3");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_bucket{le=\"+Inf\"}"], "4");
    EXPECT_EQ(s["wgnode_peer_list_apply_seconds_count"], "4");
    // Compared with a tolerance because the sum is added up in floating point.
    EXPECT_NEAR(std::stod(s["wgnode_peer_list_apply_seconds_sum"]), 45.708, 1e-9);

    m.disconnected();
    // An interface that is present but down counts as 0, the same as a missing one.
    EXPECT_EQ(samples(m.render("1.2.3", {true, false}))["wgnode_interface_up"], "0");
    EXPECT_EQ(samples(m.render("1.2.3", {}))["wgnode_connected"], "0");
}

// ---------------------------------------------------------------- the listener on loopback

int dial(uint16_t port) {
    // The connect blocks, but on loopback it succeeds once the kernel has queued the connection,
    // which can be before the server accepts it. Tests that depend on the order of acceptance
    // therefore sleep after dialing. The caller owns the descriptor returned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view data) {
    // One send may take just part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
    // matters because the server may already have closed the connection: without it SIGPIPE would
    // end the test process. An error ends the loop silently, and the tests judge by what they read
    // back.
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads until the server closes or `timeout` passes: (bytes, closed).
std::pair<std::string, bool> readAll(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    // One deadline covers the whole read. The time left is computed anew in each round, so a
    // server that sends a few bytes at a time cannot stretch the wait beyond the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {out, false};
        pollfd p{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check, which decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // End of stream and a connection reset both count as closed. On Linux a server that closes
        // a socket with unread input sends a reset, so a refused client may see either.
        if (n <= 0) return {out, true};
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string get(uint16_t port, std::string_view path) {
    int fd = dial(port);
    if (fd < 0) return "dial failed";
    sendAll(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n");
    auto [text, closed] = readAll(fd, 3s);
    ::close(fd);
    // A response counts only when the server has closed the connection after it. Otherwise the
    // prefix makes a starts_with check fail and shows the reason in its message.
    return closed ? text : "not closed: " + text;
}

size_t openDescriptors() {
    // The iterator has a descriptor of its own open while it counts. It is included in every call,
    // so it cancels out when two counts are compared.
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Runs a real server on loopback whose figures the test can change while it serves. Call start
// first, because port_ is 0 until then. Client sockets passed through keep stay open until
// TearDown, so a test can leave connections hanging without closing them itself.
class Listener : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        // Evaluated when a scrape needs the count, not at start, so a later change of routes_
        // shows in the next scrape. The value is read once into n: the sign check and the result
        // then agree even if the test changes routes_ in between.
        auto routes = [this]() -> std::optional<uint64_t> {
            const int64_t n = routes_;
            return n < 0 ? std::nullopt : std::optional<uint64_t>(n);
        };
        // Port 0 lets the kernel choose a free port, which port() reports below, so tests can run
        // side by side. The interface is "lo", which exists on the host, so /healthz turns on
        // whether interfaceSetUp was called.
        auto started = Server::start("127.0.0.1:0", agentEndpoints(metrics_, "lo", routes), options);
        ASSERT_TRUE(started) << started.error().text;
        server_ = std::move(*started);
        port_ = server_->port();
    }
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
    }
    // Returns the descriptor so that it can wrap dial in one expression.
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }

    std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
    std::atomic<int64_t> routes_{7};  // what reading the route table gives; negative: it fails
    // Declared after metrics_ and routes_, and so destroyed before them. The endpoints reach
    // routes_ through the fixture, so the server must be gone first; keep this order.
    std::unique_ptr<Server> server_;
    uint16_t port_ = 0;
    std::vector<int> fds_;
};

TEST_F(Listener, ServesBothPaths) {
    start();
    metrics_->setPeers(1000);
    std::string text = get(port_, "/metrics");
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    // The newlines on both sides tie the match to a whole line: "wgnode_peers 10000" or a longer
    // name ending in the same text would not match.
    EXPECT_NE(text.find("\nwgnode_peers 1000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwgnode_routes_installed 7\n"), std::string::npos) << text;
    // Health is worked out anew for each request: 503 here, and "ok" right after interfaceSetUp,
    // with no restart.
    EXPECT_TRUE(get(port_, "/healthz").starts_with("HTTP/1.1 503 "));
    metrics_->interfaceSetUp();
    EXPECT_TRUE(get(port_, "/healthz").ends_with("\r\n\r\nok\n"));
    EXPECT_TRUE(get(port_, "/nothing").starts_with("HTTP/1.1 404 "));
    // Absolute form, as a client configured with a proxy-style URL sends it.
    const std::string self = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_TRUE(get(port_, self + "/healthz").ends_with("\r\n\r\nok\n"));
    EXPECT_TRUE(get(port_, self + "/metrics").starts_with("HTTP/1.1 200 OK\r\n"));
    // The foreign address appears just in the request line. The connection itself still goes to
    // loopback, and the answer is 404 because the URL does not name this listener.
    EXPECT_TRUE(get(port_, "http://192.0.2.1:" + std::to_string(port_) + "/metrics").starts_with("HTTP/1.1 404 "));
}

// A route table that cannot be read is no count of 0: the series is left out of that scrape
// and the scrape counts an error.
TEST_F(Listener, AnUnreadableRouteCountIsLeftOutAndCounted) {
    start();
    EXPECT_NE(get(port_, "/metrics").find("\nwgnode_scrape_errors_total 0\n"), std::string::npos);
    routes_ = -1;
    // The failing scrape already includes its own error, so the first one reports 1 and the second
    // 2.
    for (int scrape = 1; scrape <= 2; ++scrape) {
        const std::string text = get(port_, "/metrics");
        EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
        EXPECT_EQ(text.find("wgnode_routes_installed"), std::string::npos) << text;
        EXPECT_NE(text.find("\nwgnode_scrape_errors_total " + std::to_string(scrape) + "\n"), std::string::npos)
            << text;
    }
    // Zero is a valid count: the series comes back and the error counter stays at 2.
    routes_ = 0;
    const std::string text = get(port_, "/metrics");
    EXPECT_NE(text.find("\nwgnode_routes_installed 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwgnode_scrape_errors_total 2\n"), std::string::npos) << text;
}

TEST_F(Listener, BindFailureNamesTheAddress) {
    start();
    // The port is still held by the first server, so the start fails at bind and the empty
    // endpoints are not called.
    auto second = Server::start("127.0.0.1:" + std::to_string(port_), {}, {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "listen on 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

// "localhost" comes from /etc/hosts: no query leaves the machine.
TEST(ListenerAddress, ANameTakesItsFirstIPv4Address) {
    auto server = Server::start("localhost:0", fixedEndpoints("m 1\n", {true, ""}));
    ASSERT_TRUE(server) << server.error().text;
    EXPECT_TRUE(get((*server)->port(), "/metrics").ends_with("\r\n\r\nm 1\n"));
}

TEST_F(Listener, HostileClientsDoNotHoldUpAScrape) {
    start();
    // A slowloris, an oversized head still arriving, and garbage: all open at once.
    int slow = keep(dial(port_));
    sendAll(slow, "GET /metrics HTTP/1.1\r\nX-Slow: ");
    int big = keep(dial(port_));
    // 30 bytes of request line and header name plus 6000 make 6030, still below the limit of 8192.
    // The 4000 sent later bring it to 10030.
    sendAll(big, "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(6000, 'b'));
    int garbage = keep(dial(port_));
    // The length is given explicitly because the data begins with a NUL, at which a plain literal
    // would end as an empty string.
    sendAll(garbage, std::string("\x00\xff\x16\x03 binary", 11));

    const auto t0 = Clock::now();
    std::string text = get(port_, "/metrics");
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK")) << text;
    EXPECT_LT(Clock::now() - t0, 2s) << "a scrape waited for the hostile clients";

    // Garbage gets an answer before the close, unlike the oversized head below, which is closed
    // with nothing sent.
    auto [reply, closed] = readAll(garbage, 2s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;

    // The oversized head is cut off as soon as it passes 8 KiB, with no answer.
    sendAll(big, std::string(4000, 'b'));
    auto [bigReply, bigClosed] = readAll(big, 2s);
    EXPECT_TRUE(bigClosed);
    EXPECT_EQ(bigReply, "");
}

TEST_F(Listener, DeadlineEndsASlowClient) {
    start(ServerOptions{.maxConnections = 4, .deadline = 300ms});
    int slow = keep(dial(port_));
    const auto t0 = Clock::now();
    // Three bytes over about 150 ms are a valid start of a method, so the parser keeps waiting and
    // it is the deadline that ends the connection, without an answer.
    for (int i = 0; i < 3; ++i) {
        sendAll(slow, "G");
        std::this_thread::sleep_for(50ms);
    }
    auto [reply, closed] = readAll(slow, 3s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, "");
    // Slightly less than the deadline of 300 ms, because t0 is taken after dial and the server's
    // own count may have started a little earlier.
    EXPECT_GE(Clock::now() - t0, 290ms);
    EXPECT_TRUE(get(port_, "/metrics").starts_with("HTTP/1.1 200"));
}

TEST_F(Listener, ANewcomerTakesTheOldestSlot) {
    // Two slots, and a deadline long enough that a close seen in this test comes from a newcomer
    // and not from the time limit.
    start(ServerOptions{.maxConnections = 2, .deadline = 5000ms});
    int first = keep(dial(port_));
    sendAll(first, "GET /metrics HTTP/1.1\r\n");
    // Gives the server time to accept this client before the next one dials, so that first really
    // is the oldest.
    std::this_thread::sleep_for(50ms);
    int second = keep(dial(port_));
    sendAll(second, "GET /metrics HTTP/1.1\r\n");
    std::this_thread::sleep_for(50ms);
    // A third idle connection pushes out the first; a scrape then pushes out the second.
    int third = keep(dial(port_));
    auto [r1, closed1] = readAll(first, 2s);
    EXPECT_TRUE(closed1);
    EXPECT_TRUE(get(port_, "/metrics").starts_with("HTTP/1.1 200"));
    // The third client is expected to stay open, so this read is meant to run into its short
    // timeout.
    auto [r3, closed3] = readAll(third, 200ms);
    EXPECT_FALSE(closed3) << "the newest idle client was pushed out before an older one";
    (void)second;
}

TEST_F(Listener, AThousandConnectionsAtOnce) {
    start();
    // Without this the /healthz request at the end would get 503 instead of 200.
    metrics_->interfaceSetUp();
    // A thousand client sockets and the server's own in one process: more than a soft limit
    // of 1024 leaves room for.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
        // Raises the soft limit to 4096 or to the hard limit, whichever is lower. An unprivileged
        // process may go up to the hard limit but not beyond.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Counted after start, so the server's own descriptors, such as the listening socket, are
    // already in the baseline.
    const size_t baseline = openDescriptors();
    std::vector<int> flood;
    for (int i = 0; i < 1000; ++i) {
        // Non-blocking, so that connect returns at once even when the backlog is full. The result
        // is ignored, since some of these connections may not be established yet.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "out of descriptors at " << i;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        flood.push_back(keep(fd));
    }
    // An unfinished request keeps each accepted client waiting in its slot instead of being
    // answered and closed.
    for (int fd : flood) sendAll(fd, "GET /metr");
    const auto t0 = Clock::now();
    std::string text = get(port_, "/metrics");
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK")) << text;
    // Linux resends a dropped SYN after about one second, so this limit also fails when the
    // scrape's own connection attempt was dropped from a full backlog.
    EXPECT_LT(Clock::now() - t0, 900ms) << "the scrape waited behind the flood";
    // The server's side of the flood lives in this process too: however many it has taken
    // from the backlog, it holds at most its slots.
    std::this_thread::sleep_for(1s);
    // The 1000 are the client sockets opened above, and the 4 leaves room for the connections the
    // server holds.
    EXPECT_LE(openDescriptors(), baseline + 1000 + 4);
    EXPECT_TRUE(get(port_, "/healthz").starts_with("HTTP/1.1 200 OK")) << "the listener still answers";
}

TEST_F(Listener, CountersWrittenWhileScraped) {
    start();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint64_t n = 0;
        while (!done.load()) {
            metrics_->messageReceived(MessageType::Peers);
            metrics_->setPeers(++n);
            // The durations run from 0 to 9999 microseconds, so they fall on both sides of the
            // 0.005 s bound.
            metrics_->peerListApplied(std::chrono::microseconds(n % 10000));
            n % 2 ? metrics_->registered() : metrics_->disconnected();
        }
    });
    for (int i = 0; i < 50; ++i) {
        std::string text = get(port_, "/metrics");
        ASSERT_TRUE(text.starts_with("HTTP/1.1 200")) << text;
        // The body starts 4 bytes after the beginning of the blank line's "\r\n\r\n"; samples
        // would take the header lines for metrics.
        auto body = text.substr(text.find("\r\n\r\n") + 4);
        auto s = samples(body);
        // The writer keeps adding durations during the scrape. The two figures agree only if the
        // text takes both from one consistent reading of the histogram.
        EXPECT_EQ(s["wgnode_peer_list_apply_seconds_count"], s["wgnode_peer_list_apply_seconds_bucket{le=\"+Inf\"}"]);
    }
    done = true;
    // The writer uses metrics_, so it must have ended before the fixture is destroyed.
    writer.join();
}

TEST_F(Listener, StopsWithClientsStillOpen) {
    start();
    int slow = keep(dial(port_));
    sendAll(slow, "GET /");
    // Lets the server accept the client and read its unfinished request, so that the stop meets an
    // open connection.
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    // Destroying the server must end it promptly and close its clients, without waiting for the
    // unfinished request. The read below confirms that the client sees the close.
    server_.reset();
    EXPECT_LT(Clock::now() - t0, 1s);
    auto [reply, closed] = readAll(slow, 1s);
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace wgnode::metrics
