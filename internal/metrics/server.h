// The metrics listener: one thread, one poll() loop, a handful of connections, each with a
// bounded buffer and a deadline. A client that is slow, sends too much or sends garbage
// costs only its own connection; the agent's workers never wait for this thread, and it
// never touches their state beyond the atomic counters it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/metrics/http.h"
#include "internal/result/result.h"

namespace wgnode::metrics {

struct Health {
    bool ok = false;
    std::string reason;  // one line, without its newline; empty when ok
};

// What the two paths show; called on the listener's thread for each request.
struct Endpoints {
    std::function<std::string()> metrics;
    std::function<Health()> health;
};

// The listener as a request may name it.
struct Self {
    std::string host;     // as given in its address: a name or an address (IPv6 without brackets)
    std::string address;  // the address it is bound to
    uint16_t port = 0;    // the port it is bound to

    // Whether an authority ("host[:port]", no port meaning 80) names this listener: its host
    // or its bound address in any letter case, and its port.
    bool named(std::string_view authority) const;
};

// The whole response to one complete request: /metrics, /healthz, 404 for any other path,
// 405 for a method other than GET or HEAD on either path. A target in absolute form is
// answered the same when its authority names `self`, and is 404 otherwise.
std::string answer(const http::Request& request, const Endpoints& endpoints, const Self& self = {});

// One request and its answer over a stream connection: what a listener serves. The HTTP
// endpoints are one protocol; the local status socket is another.
struct Reply {
    enum class Kind { Incomplete, TooLarge, Answer };
    Kind kind = Kind::Incomplete;
    std::string text;  // with Answer: the whole answer; empty closes without one
};

struct Protocol {
    size_t maxRequest = 0;  // bytes read before a request is too large
    // The bytes received so far (from the start of the connection): more needed, too large
    // (closed), or the answer.
    std::function<Reply(std::string_view received)> respond;
    // Asked once per accepted connection, before anything is read; false closes it at once.
    std::function<bool(int fd)> admit;
};

// The HTTP/1.x protocol of the metrics endpoint served as `self`.
Protocol httpProtocol(Endpoints endpoints, Self self = {});

struct ServerOptions {
    // Connections held at once. When one more arrives, an answered connection that is
    // still open gives way, else the oldest.
    size_t maxConnections = 4;
    // From accept to close: reading the request, writing the answer, seeing the client go.
    std::chrono::milliseconds deadline{5000};
};

class Server {
public:
    // Binds "host:port" (a name is looked up; of several addresses the first IPv4 one is
    // taken unless the host is written in brackets), listens, and serves on a thread of its
    // own that takes no signals. Port 0 takes a free port (tests).
    static Result<std::unique_ptr<Server>> start(std::string_view address, Endpoints endpoints,
                                                 ServerOptions options = {});

    // Serves `protocol` on a socket that is already listening (any family; it is made
    // non-blocking here and owned from now on, closed also on failure).
    static Result<std::unique_ptr<Server>> serve(int listenFd, Protocol protocol, ServerOptions options = {});

    // Stops the thread, closing every connection and the listener.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }

private:
    Server(int listenFd, int wakeFd, uint16_t port, Protocol protocol, ServerOptions options);
    static Result<std::unique_ptr<Server>> launch(int listenFd, uint16_t port, Protocol protocol,
                                                  ServerOptions options);
    void run();

    int listenFd_;
    int wakeFd_;
    uint16_t port_;
    Protocol protocol_;
    ServerOptions options_;
    std::thread thread_;
};

}  // namespace wgnode::metrics
