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
#include "internal/websocket/payload.h"

namespace wgnode::websocket {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A byte stream under the frame codec: a TCP socket, or a TLS session over one. The codec
// never knows which. One thread may read while another writes, and shutdown() is safe from
// any thread at any time.
class Stream {
public:
    virtual ~Stream() = default;

    // Reads what is there (at most n bytes), waiting for some; 0 means the peer ended the
    // stream.
    virtual Result<size_t> readSome(char* buf, size_t n, Deadline deadline) = 0;
    // Writes all n bytes. `written` receives how many went out, also on failure.
    virtual Result<void> writeAll(const char* buf, size_t n, Deadline deadline, size_t* written = nullptr) = 0;

    // Ends both directions at once and wakes every waiting read and write.
    virtual void shutdown() = 0;

    // Makes a read that waits for bytes until a deadline give up at once, as if its deadline
    // had passed, and every such read after it, until clearWake(). Reads without a deadline
    // and all writes wait on. Safe from any thread.
    virtual void wakeTimedReads() = 0;
    virtual void clearWake() = 0;
};

class Socket final : public Stream {
public:
    Socket(int fd, std::string local, std::string remote);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Result<size_t> readSome(char* buf, size_t n, Deadline deadline) override;
    Result<void> writeAll(const char* buf, size_t n, Deadline deadline, size_t* written = nullptr) override;

    // The descriptor stays allocated until destruction so that no other thread's call can
    // reach a reused number.
    void shutdown() override;
    void wakeTimedReads() override;
    void clearWake() override;
    bool isShutdown() const { return shut_.load(std::memory_order_acquire); }

    // For a layer above that does its own reads and writes on the descriptor (TLS): the
    // non-blocking descriptor, the wait and the error texts of this socket.
    int fd() const { return fd_; }
    // Waits until `events` are ready; fails with a time-out past the deadline.
    Result<void> wait(short events, Deadline deadline, std::string_view op);
    Error opError(std::string_view op, std::string_view reason, int code) const;
    Error closedError(std::string_view op) const;

private:
    int fd_;
    // An eventfd that wakeTimedReads() makes readable; -1 if none could be had, and then a
    // timed read simply runs to its deadline.
    int wakeFd_ = -1;
    std::string local_, remote_;
    std::atomic<bool> shut_{false};
};

// A read buffer of 4096 bytes over a socket, shared by the proxy exchange, the handshake
// and the frame reader so that bytes read ahead are never lost between them.
class Reader {
public:
    explicit Reader(std::shared_ptr<Stream> stream) : socket_(std::move(stream)) {}

    // Reads exactly n bytes, appending them to out. The stream ending before the first
    // byte fails with kEOF, after it with kUnexpectedEOF.
    Result<void> readFull(std::string& out, size_t n, Deadline deadline);
    Result<void> readFull(Payload& out, size_t n, Deadline deadline);
    // Reads up to and including "\r\n\r\n" (at most `limit` bytes); the head without
    // its terminator.
    // `partial`, when given, receives what was read of the head when the read fails.
    Result<std::string> readHead(Deadline deadline, size_t limit, std::string* partial = nullptr);

    // The stream under the buffer (named for the TCP socket it once always was).
    Stream& socket() { return *socket_; }
    // Bytes read ahead and not yet taken.
    size_t buffered() const { return end_ - pos_; }
    // Hands the stream on to a layer that wraps it; only when nothing is buffered.
    std::shared_ptr<Stream> release() { return std::move(socket_); }

    static constexpr size_t kSize = 4096;

private:
    Result<void> fill(Deadline deadline);
    template <class Out>
    Result<void> readInto(Out& out, size_t n, Deadline deadline);

    std::shared_ptr<Stream> socket_;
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

// strerror with a lowercase first letter, which is how Go spells the same errno values.
std::string errnoText(int code);

// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace wgnode::websocket
