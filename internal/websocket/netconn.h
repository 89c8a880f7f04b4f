// TCP for the WebSocket client: a deadline-bound dial (name resolution included) and a
// non-blocking socket whose reads and writes wait with poll(2), each until a deadline or
// without one. Error texts name the operation, the protocol and the addresses the way Go's
// net package does ("dial tcp 127.0.0.1:8080: connect: connection refused"), because they
// reach the operator's log verbatim.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"

namespace wgnode::websocket {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Socket {
public:
    Socket(int fd, std::string local, std::string remote);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Reads what is there (at most n bytes), waiting for some; 0 means the peer ended the
    // stream.
    Result<size_t> readSome(char* buf, size_t n, Deadline deadline);
    // Writes all n bytes. `written` receives how many went out, also on failure.
    Result<void> writeAll(const char* buf, size_t n, Deadline deadline, size_t* written = nullptr);

    // Ends both directions at once and wakes every waiting read and write; the descriptor
    // stays allocated until destruction so that no other thread's call can reach a reused
    // number.
    void shutdown();
    bool isShutdown() const { return shut_.load(std::memory_order_acquire); }

private:
    Error opError(std::string_view op, std::string_view reason, int code) const;
    // Waits until `events` are ready; fails with a time-out past the deadline.
    Result<void> wait(short events, Deadline deadline, std::string_view op);

    int fd_;
    std::string local_, remote_;
    std::atomic<bool> shut_{false};
};

// A read buffer of 4096 bytes over a socket, shared by the proxy exchange, the handshake
// and the frame reader so that bytes read ahead are never lost between them.
class Reader {
public:
    explicit Reader(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

    // Reads exactly n bytes, appending them to out. The stream ending before the first
    // byte fails with kEOF, after it with kUnexpectedEOF.
    Result<void> readFull(std::string& out, size_t n, Deadline deadline);
    // Reads up to and including "\r\n\r\n" (at most `limit` bytes); the head without
    // its terminator.
    Result<std::string> readHead(Deadline deadline, size_t limit);

    Socket& socket() { return *socket_; }

    static constexpr size_t kSize = 4096;

private:
    Result<void> fill(Deadline deadline);

    std::shared_ptr<Socket> socket_;
    std::vector<char> buf_ = std::vector<char>(kSize);
    size_t pos_ = 0, end_ = 0;
};

// Error texts of an ended stream, as Go's io package words them.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Resolves `host` and connects to it on `port` before `deadline`, trying each address in
// turn. The socket has TCP keep-alive (15 s idle, 15 s interval, 9 probes), no Nagle and
// close-on-exec.
Result<std::shared_ptr<Socket>> dialTCP(const std::string& host, uint16_t port, Deadline deadline);

// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace wgnode::websocket
