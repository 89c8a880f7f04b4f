/*
 * Runs a small poll-driven server on a thread of its own, which reads one request per connection,
 * sends one answer and closes. `start` binds an address and speaks HTTP, `serve` takes a listening
 * socket and a protocol from its caller, and both end in `launch`, which starts the thread. The
 * loop in `run` moves each connection from Reading through Writing to Draining, and asks the
 * protocol's `respond` what the bytes so far amount to. The list of connections is local to that
 * loop, so it needs no lock. The destructor stops the loop through an eventfd and joins the thread
 * before it closes the descriptors.
 */
#include "internal/metrics/server.h"

#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "internal/netip/netip.h"

namespace wgnode::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from an answered client before it is cut off anyway.
constexpr size_t kDrainLimit = 64 * 1024;
// Connections taken from the backlog per turn of the loop, so that a flood cannot keep the
// loop from serving those it has.
constexpr int kAcceptsPerTurn = 64;
// A request to the kernel, which on Linux silently lowers it to net.core.somaxconn when that is
// smaller.
constexpr int kBacklog = 1024;
// How long the listener rests after running out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

constexpr std::string_view kText = "text/plain; charset=utf-8";
// The version names the exposition format that scrapers parse by; it must match what the metrics
// callback writes.
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

// strerror's text with a lowercase first letter, as the agent's other socket errors read.
std::string errnoText(int err) {
    std::string text = std::error_code(err, std::system_category()).message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// One accepted client. Its state only moves forward, and a step can end in a close at once.
struct Connection {
    enum class State { Reading, Writing, Draining };

    // -1 marks a closed connection. The entry stays in the list until the loop sweeps it out, so
    // closing does not shift the others.
    int fd = -1;
    uint64_t serial = 0;  // order of acceptance
    // Set once on acceptance and not extended by progress, so a client that trickles bytes cannot
    // hold its slot for longer than one that sends none.
    Clock::time_point deadline;
    State state = State::Reading;
    std::string in;
    std::string out;
    size_t sent = 0;
    size_t drained = 0;
};

// Can be called again on a closed connection without effect. Swapping with an empty string gives
// the memory back, which `clear` need not do.
void closeConnection(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    std::string().swap(c.in);
    std::string().swap(c.out);
}

// Sends what is left of the answer; once it is all out, the write side is shut and the
// client's own close awaited, so the answer is not lost to a reset from unread bytes.
void writeSome(Connection& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL makes a client that has gone away show up as an EPIPE error here, where
        // SIGPIPE would by default end the whole process.
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer is no failure: the state stays Writing, poll waits for POLLOUT,
            // and the next call resumes at `sent`. Any other error ends the connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(c);
            return;
        }
        c.sent += static_cast<size_t>(n);
    }
    // Both buffers are released now, as Draining needs neither and may last until the deadline.
    std::string().swap(c.out);
    std::string().swap(c.in);
    ::shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::Draining;
}

// Throws away what the client still sends, until it closes, fails or goes over the limit.
// `drained` adds up over calls, so sending in small pieces does not get round the limit.
void drain(Connection& c) {
    std::array<char, 4096> buf;
    for (;;) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero is the client's own close, the end being waited for; a negative result here is a
        // real error. Both finish the connection.
        if (n <= 0) return closeConnection(c);
        c.drained += static_cast<size_t>(n);
        if (c.drained > kDrainLimit) return closeConnection(c);
    }
}

// Takes in what has arrived, then hands `respond` everything since the start of the connection, so
// the protocol needs no state of its own between calls.
void readRequest(Connection& c, const Protocol& protocol) {
    std::array<char, 4096> buf;
    bool eof = false;
    // Never more than one buffer beyond the limit: the reader needs no more to say "too large".
    while (c.in.size() <= protocol.maxRequest) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of input and a read error are treated alike: nothing more will come, but what did
        // arrive is still judged below.
        if (n <= 0) {
            eof = true;
            break;
        }
        c.in.append(buf.data(), static_cast<size_t>(n));
    }
    // Asked even after end of input, because a client may send a whole request and shut its write
    // side while it waits for the answer.
    Reply reply = protocol.respond(c.in);
    switch (reply.kind) {
    case Reply::Kind::Incomplete:
        // Without further input an incomplete request can never become whole. Otherwise the
        // connection stays in Reading for the next POLLIN.
        if (eof) closeConnection(c);
        return;
    case Reply::Kind::TooLarge:
        return closeConnection(c);
    case Reply::Kind::Answer:
        // An empty answer is the protocol's way to close without sending a byte.
        if (reply.text.empty()) return closeConnection(c);
        c.out = std::move(reply.text);
        break;
    }
    c.state = Connection::State::Writing;
    // Tried at once without waiting for POLLOUT, as a short answer usually fits the socket buffer.
    // If it all went out, draining starts in the same turn; the check on `fd` is needed because
    // `writeSome` may have closed the connection.
    writeSome(c);
    if (c.fd >= 0 && c.state == Connection::State::Draining) drain(c);
}

void service(Connection& c, short revents, const Protocol& protocol) {
    // poll reports POLLHUP and POLLERR even though they are not asked for. They lead to the same
    // read or write, which then meets the error and closes; if they were ignored, poll would
    // return at once, again and again, until the deadline.
    if (c.state == Connection::State::Reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
        readRequest(c, protocol);
    } else if (c.state == Connection::State::Writing && (revents & (POLLOUT | POLLHUP | POLLERR))) {
        writeSome(c);
        if (c.fd >= 0 && c.state == Connection::State::Draining) drain(c);
    } else if (c.state == Connection::State::Draining && (revents & (POLLIN | POLLHUP | POLLERR))) {
        drain(c);
    }
}

// The connection that gives way to a newcomer: one already answered, else the oldest.
Connection& victim(std::vector<Connection>& conns) {
    // false sorts before true, so Draining connections come first, and the lowest serial decides
    // within each group. Among 3 (Reading), 5 and 7 (both Draining), 5 is chosen. The list must
    // not be empty, since the result of the search is dereferenced.
    auto rank = [](const Connection& c) {
        return std::pair{c.state != Connection::State::Draining, c.serial};
    };
    return *std::min_element(conns.begin(), conns.end(),
                             [&](const Connection& a, const Connection& b) { return rank(a) < rank(b); });
}

// Returns a listening, non-blocking descriptor that the caller owns, and fills `self` with the
// names by which requests may address this listener.
Result<int> listenOn(std::string_view address, Self& self) {
    auto parts = netip::splitHostPort(address);
    if (!parts) return std::unexpected(parts.error());
    const std::string host(parts->host), service(parts->port);
    const bool bracketed = address.find('[') != std::string_view::npos;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_PASSIVE an empty host means every local address, and with AI_NUMERICSERV the port
    // must be a number, not a service name.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        // Saved first, because for EAI_SYSTEM the cause is in errno, which the calls that build
        // the message could overwrite.
        const int saved = errno;
        return fail(fmt::format("lookup {}: {}", host, netip::resolverErrorText(rc, saved)));
    }
    // IPv4 results go first, unless the address was written with brackets, which puts IPv6 first.
    // The partition is stable, so the resolver's order holds within each family.
    std::vector<const addrinfo*> order;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) order.push_back(ai);
    std::stable_partition(order.begin(), order.end(),
                          [&](const addrinfo* ai) { return (ai->ai_family == AF_INET) != bracketed; });

    // Reported as it stands when there is nothing to try; otherwise it holds the failure of the
    // last candidate.
    Error last{"no address", 0};
    // The first candidate that gets through all steps is the only one listened on, even if the
    // name has several addresses.
    for (const addrinfo* ai : order) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = Error{"socket: " + errnoText(errno), errno};
            continue;
        }
        // Lets a restarted agent bind its port while connections of the previous run are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            last = Error{"bind: " + errnoText(errno), errno};
            ::close(fd);
            continue;
        }
        // A deep backlog: a flood waits there to be let go quickly rather than having its
        // SYNs dropped and retried for seconds, and taking a scrape's SYN down with them.
        if (::listen(fd, kBacklog) != 0) {
            last = Error{"listen: " + errnoText(errno), errno};
            ::close(fd);
            continue;
        }
        // Read back from the socket because port 0 lets the kernel choose, and `named` compares
        // against the real port.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        const bool v4 = bound.ss_family == AF_INET;
        self.port = ntohs(v4 ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
        char text[INET6_ADDRSTRLEN] = "";
        ::inet_ntop(bound.ss_family,
                    v4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(bound).sin_addr)
                       : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(bound).sin6_addr),
                    text, sizeof text);
        // The host as configured is kept beside the numeric address, so that a request may use
        // either.
        self.host = host;
        self.address = text;
        ::freeaddrinfo(list);
        return fd;
    }
    ::freeaddrinfo(list);
    return fail(fmt::format("listen on {}: {}", address, last.text), last.code);
}

}  // namespace

// Tells whether an authority such as "localhost:9476" means this listener: the port must be equal,
// and the host must match the configured name or the bound address, ignoring ASCII case.
bool Self::named(std::string_view authority) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; };
    auto same = [&](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                                  [&](char x, char y) { return lower(x) == lower(y); });
    };
    std::string_view hostText = authority, portText;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:9476" gives host
    // "::1" and port "9476". After the closing bracket only a colon or the end is accepted.
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        hostText = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) portText = after.substr(1);
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostText = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    // No port, or an empty one, is HTTP's own (RFC 9110 section 4.2.1).
    unsigned value = portText.empty() ? 80 : 0;
    // Five digits reach 99999 at most, so the sum below cannot overflow; a value above 65535
    // simply equals no port.
    if (portText.size() > 5) return false;
    for (char c : portText) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    // The port is checked before the wildcard case, so a listener on all addresses still refuses
    // an authority with another port.
    if (value != port || hostText.empty()) return false;
    // Bound to every address of the host: whichever one the client named is this listener's.
    if (address == "0.0.0.0" || address == "::") return true;
    return same(hostText, host) || same(hostText, address);
}

std::string answer(const http::Request& request, const Endpoints& endpoints, const Self& self) {
    // A request in absolute form is for the resource its authority names: here only when
    // that is this listener.
    if (request.absolute && !self.named(request.authority))
        return http::response(404, kText, "404 page not found\n");
    // Exact comparison, with the query already cut off by the parser: "/metrics?x=1" matches and
    // "/metrics/" does not. The path is judged before the method, so a POST to an unknown path
    // gets 404 and not 405.
    const bool metricsPath = request.path == "/metrics";
    const bool healthPath = request.path == "/healthz";
    if (!metricsPath && !healthPath) return http::response(404, kText, "404 page not found\n");
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET")
        return http::response(405, kText, "method not allowed\n", false, "Allow: GET, HEAD\r\n");
    // HEAD runs the same callback as GET, because the length of the body has to be stated even
    // though the body is left out.
    if (metricsPath) return http::response(200, kExposition, endpoints.metrics(), head);
    const Health health = endpoints.health();
    if (health.ok) return http::response(200, kText, "ok\n", head);
    return http::response(503, kText, health.reason + "\n", head);
}

// Wraps the HTTP parser and `answer` as a Protocol. The lambda owns the endpoints and `self`, so
// they outlive `start`, and it runs on the server's thread, which is therefore where the endpoint
// callbacks are called.
Protocol httpProtocol(Endpoints endpoints, Self self) {
    Protocol protocol;
    protocol.maxRequest = http::MaxRequest;
    protocol.respond = [endpoints = std::move(endpoints), self = std::move(self)](std::string_view received) {
        const http::Parsed parsed = http::parseRequest(received);
        switch (parsed.status) {
        case http::Status::Incomplete: return Reply{Reply::Kind::Incomplete, {}};
        case http::Status::TooLarge: return Reply{Reply::Kind::TooLarge, {}};
        // Malformed input is worth an answer, whereas an oversized head is passed on as TooLarge,
        // which the loop closes without one.
        case http::Status::Bad: return Reply{Reply::Kind::Answer, http::response(400, kText, "bad request\n")};
        case http::Status::Complete: break;
        }
        // The parsed request only views into `received`; the answer is a string of its own, so
        // nothing points into the buffer after the return.
        return Reply{Reply::Kind::Answer, answer(parsed.request, endpoints, self)};
    };
    return protocol;
}

Result<std::unique_ptr<Server>> Server::start(std::string_view address, Endpoints endpoints, ServerOptions options) {
    Self self;
    auto listening = listenOn(address, self);
    if (!listening) return std::unexpected(listening.error());
    // Copied beforehand because `self` is moved away in the call below, whose arguments have no
    // fixed order of evaluation.
    const uint16_t port = self.port;
    return launch(*listening, port, httpProtocol(std::move(endpoints), std::move(self)), options);
}

// The socket must already be listening. Its port is not looked up, so the server is given 0, and
// the descriptor belongs to the server from this call on, even if it fails.
Result<std::unique_ptr<Server>> Server::serve(int listenFd, Protocol protocol, ServerOptions options) {
    return launch(listenFd, 0, std::move(protocol), options);
}

Result<std::unique_ptr<Server>> Server::launch(int listenFd, uint16_t port, Protocol protocol, ServerOptions options) {
    // The loop accepts until the queue is empty, so a blocking socket would hang it there. A
    // descriptor handed to `serve` may still be in blocking mode.
    const int flags = ::fcntl(listenFd, F_GETFL);
    if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // Kept before `close`, which may change errno.
        const int err = errno;
        ::close(listenFd);
        return fail("fcntl: " + errnoText(err), err);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(listenFd);
        return fail("eventfd: " + errnoText(err), err);
    }
    // From here the Server owns both descriptors. If the thread cannot start, its destructor
    // closes them and skips the join.
    std::unique_ptr<Server> server(new Server(listenFd, wake, port, std::move(protocol), options));

    // The thread takes no signal: SIGINT and SIGTERM belong to the main thread's wait.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before it exists; blocking
    // them inside the thread would leave a short gap.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    Result<std::unique_ptr<Server>> result;
    try {
        // The raw pointer stays good when the unique_ptr is moved on the next line, since the
        // Server itself does not move.
        server->thread_ = std::thread([s = server.get()] { s->run(); });
        result = std::move(server);
    } catch (const std::system_error& e) {
        result = fail(fmt::format("failed to start thread: {}", e.what()));
    }
    // Reached after a failed start as well, so the caller gets its own mask back either way.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

Server::Server(int listenFd, int wakeFd, uint16_t port, Protocol protocol, ServerOptions options)
    : listenFd_(listenFd), wakeFd_(wakeFd), port_(port), protocol_(std::move(protocol)), options_(options) {
    // With a limit of 0 the first client would find the list "full" while it is empty, and
    // `victim` would have nothing to choose from.
    if (options_.maxConnections == 0) options_.maxConnections = 1;
}

Server::~Server() {
    if (thread_.joinable()) {
        // An eventfd takes exactly eight bytes. The write makes it readable, which ends the loop's
        // poll even when that has no timeout.
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        // Joined before the descriptors are closed, as the loop could otherwise poll or accept on
        // a number already reused for something else.
        thread_.join();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
}

// Each turn builds the poll set, waits, serves the connections that are ready, drops those that
// are done and only then accepts new ones.
void Server::run() {
    std::vector<Connection> conns;
    conns.reserve(options_.maxConnections);
    std::vector<pollfd> fds;
    uint64_t serial = 0;
    Clock::time_point acceptPausedUntil{};

    for (;;) {
        Clock::time_point now = Clock::now();
        const bool accepting = now >= acceptPausedUntil;
        // Rebuilt every turn in a fixed layout: the wake-up first, the listener second, then
        // connection i at i + 2.
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        // poll skips a negative descriptor, so a resting listener keeps its place and the offset
        // of 2 still holds.
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil;
        for (const Connection& c : conns) {
            fds.push_back({c.fd, static_cast<short>(c.state == Connection::State::Writing ? POLLOUT : POLLIN), 0});
            next = std::min(next, c.deadline);
        }
        int timeout = -1;  // idle: no connection, no wake-up
        if (next != Clock::time_point::max()) {
            // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline
            // passes. An overdue time gives 0, and the cap of a minute merely causes an early turn
            // that works out the wait again.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            // Out of memory for the poll set: rest instead of spinning.
            if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        if (fds[0].revents) break;

        now = Clock::now();
        // Closed entries only get `fd` -1 here and are erased after the loop; erasing inside it
        // would shift the list against `fds`.
        for (size_t i = 0; i < conns.size(); ++i) {
            Connection& c = conns[i];
            if (fds[i + 2].revents) service(c, fds[i + 2].revents, protocol_);
            // Checked after serving, so bytes that arrive just in time still get their turn, but
            // activity does not save a connection that is past its deadline.
            if (c.fd >= 0 && now >= c.deadline) closeConnection(c);
        }
        std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

        if (!(fds[1].revents & POLLIN)) continue;
        for (int k = 0; k < kAcceptsPerTurn; ++k) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // These concern a single attempt, not the listener, so the next one is tried; it
                // still uses up one of the turn's accepts.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // The waiting connection stays in the backlog and would keep the listener
                // readable, so without a pause the loop would fail here over and over at full
                // speed.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPausedUntil = Clock::now() + kAcceptPause;
                break;
            }
            // A refused client is closed before it takes a slot, so it cannot push out another
            // connection.
            if (protocol_.admit && !protocol_.admit(fd)) {
                ::close(fd);
                continue;
            }
            // When all slots are taken the newcomer still gets in, at the cost of one existing
            // connection, so stuck clients cannot lock a scrape out.
            if (conns.size() >= options_.maxConnections) {
                closeConnection(victim(conns));
                std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
            }
            Connection& c = conns.emplace_back();
            c.fd = fd;
            c.serial = serial++;
            c.deadline = Clock::now() + options_.deadline;
            // A client usually sends its request with the connection: answered here, it
            // never has to wait for a slot, however many others keep arriving.
            readRequest(c, protocol_);
            // The new connection is the last entry, so removing it leaves the others in place. `c`
            // must not be used after this.
            if (c.fd < 0) conns.pop_back();
        }
    }
    // Reached only after the wake-up; answers that are not fully sent are dropped so that the
    // destructor need not wait for slow clients.
    for (Connection& c : conns) closeConnection(c);
}

}  // namespace wgnode::metrics
