// The controller's side of a benchmark that runs the real wgnode binary: a WebSocket server
// of our own on loopback (handshake, frames out, the agent's frames read on a thread), the
// agent as a child process with its log read line by line, and the two brought together
// up to a registered agent.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/websocket/sha1.h"
#include "report.h"

// Runs the two ends of a benchmark session and collects what the agent does in memory, so figures
// can be computed from times stamped on arrival. One reader thread per connection takes frames off
// the socket and another takes lines off the child's standard error. Both store results under a
// mutex and signal a condition variable that the waiting calls sleep on. A session has a fixed
// order: listen, spawn the agent with the chosen port, accept, wait for its registration, answer
// it, then send frames and wait for log lines.
extern char** environ;

namespace benchkit {

// A write may take only part of the buffer, so the loop advances by what was accepted and retries
// after a signal. With n of 0 it writes nothing, which suits an empty payload.
inline void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        check(w > 0, fmt::format("write to the agent: {}", std::strerror(errno)));
        p += w;
        n -= size_t(w);
    }
}

// An unmasked server frame's header.
inline std::string frameHeader(uint8_t opcode, size_t size) {
    // The length takes the shortest of three forms, high byte first. A size of 300 gives 126,
    // 0x01, 0x2c; a size of 70000 no longer fits 16 bits and gives 127 and eight bytes. The 0x80
    // bit marks the frame as final, so each message goes out in one frame.
    std::string h;
    h.push_back(char(0x80 | opcode));
    if (size <= 125) {
        h.push_back(char(size));
    } else if (size <= 0xffff) {
        h.push_back(char(126));
        h.push_back(char(size >> 8));
        h.push_back(char(size));
    } else {
        h.push_back(char(127));
        for (int i = 7; i >= 0; --i) h.push_back(char(uint64_t(size) >> (8 * i)));
    }
    return h;
}

// The controller's side of one connection: the handshake, frames out, and a reader thread
// that takes the agent's frames (the "register" message, pongs, updates).
class Controller {
public:
    Controller() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_, 4) == 0,
              "controller socket");
        socklen_t len = sizeof addr;
        // The address was bound with port 0, so the kernel picked a free port; it has to be read
        // back before the agent can be told where to connect.
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Controller() {
        // The shutdown wakes a reader blocked in read, so the join can finish. The descriptor is
        // closed only after that, while no thread uses it.
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    int port() const { return port_; }

    // Blocks until the agent connects, answers its upgrade request and only then starts the reader
    // thread.
    void accept() {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        check(conn_ >= 0, "accept");
        int one = 1;
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string head;
        char c;
        // Reading one byte at a time stops exactly after the blank line, so no byte of a first
        // frame is swallowed before the reader thread takes over.
        while (head.find("\r\n\r\n") == std::string::npos) {
            check(read(conn_, &c, 1) == 1, "handshake");
            head += c;
        }
        const std::string field = "Sec-WebSocket-Key: ";
        auto at = head.find(field);
        check(at != std::string::npos, "no Sec-WebSocket-Key");
        std::string key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
        // The WebSocket standard's proof of the handshake: SHA-1 of the key joined to this fixed
        // GUID, in base64. The 20-byte digest becomes 28 characters and a terminator, well within
        // the buffer.
        auto digest = wgnode::websocket::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        char accept[64];
        sodium_bin2base64(accept, sizeof accept, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
        std::string reply = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {}\r\n\r\n",
            accept);
        writeAll(conn_, reply.data(), reply.size());
        reader_ = std::thread([this] { readFrames(); });
    }

    // Sends a whole frame; the time of its first byte is returned.
    Clock::time_point send(uint8_t opcode, std::string_view payload) {
        std::string head = frameHeader(opcode, payload.size());
        // Held over both writes so that frames from two threads can't interleave. The clock is
        // read after the lock is taken, so waiting for another sender isn't counted.
        std::lock_guard lock(writeMu_);
        auto t0 = Clock::now();
        writeAll(conn_, head.data(), head.size());
        writeAll(conn_, payload.data(), payload.size());
        return t0;
    }

    // Searches every text message received so far, so one that arrived before the call also
    // counts.
    void waitText(std::string_view text) {
        std::unique_lock lock(mu_);
        check(cond_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(texts_.begin(), texts_.end(),
                               [&](const std::string& t) { return t.find(text) != std::string::npos; });
        }), fmt::format("no message holding {} from the agent", text));
    }

    // Pong arrival times so far.
    std::vector<std::pair<std::string, Clock::time_point>> pongs() {
        std::lock_guard lock(mu_);
        return pongs_;
    }

private:
    bool readFull(char* p, size_t n) {
        while (n > 0) {
            ssize_t r = read(conn_, p, n);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    // Ends when the stream closes or a read fails, which is how the destructor stops it.
    void readFrames() {
        std::string message;
        for (;;) {
            unsigned char h[2];
            if (!readFull(reinterpret_cast<char*>(h), 2)) return;
            // The low seven bits are the length itself up to 125; 126 and 127 announce a 2-byte or
            // 8-byte length. Extension bytes 0x01 0x2c give 1 << 8 | 0x2c = 300.
            uint64_t len = h[1] & 0x7f;
            if (len >= 126) {
                unsigned char ext[8];
                size_t k = len == 126 ? 2 : 8;
                if (!readFull(reinterpret_cast<char*>(ext), k)) return;
                len = 0;
                for (size_t i = 0; i < k; ++i) len = len << 8 | ext[i];
            }
            unsigned char mask[4] = {};
            if ((h[1] & 0x80) && !readFull(reinterpret_cast<char*>(mask), 4)) return;
            std::string payload(len, '\0');
            if (!readFull(payload.data(), len)) return;
            // An unmasked frame leaves the mask all zero, and the XOR then changes nothing.
            for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
            // Taken before the lock, so contention with a waiting thread doesn't delay a pong's
            // recorded arrival.
            const auto now = Clock::now();
            const uint8_t opcode = h[0] & 0x0f;
            std::lock_guard lock(mu_);
            if (opcode == 0xa) {
                pongs_.emplace_back(payload, now);
            } else if (opcode == 0x1 || opcode == 0x0) {
                // Fragments gather here until one has the final bit; the exchange then stores the
                // message and leaves the buffer empty for the next. A pong between two fragments
                // doesn't disturb it.
                message += payload;
                if (h[0] & 0x80) texts_.push_back(std::exchange(message, {}));
            }
            cond_.notify_all();
        }
    }

    int listen_ = -1, conn_ = -1, port_ = 0;
    std::mutex writeMu_;
    std::thread reader_;
    // Guards texts_ and pongs_. It is separate from writeMu_ so the reader can keep draining the
    // agent's frames during a long send.
    std::mutex mu_;
    std::condition_variable cond_;
    std::vector<std::string> texts_;
    std::vector<std::pair<std::string, Clock::time_point>> pongs_;
};

// wgnode as a child: standard error read line by line on a thread of its own.
class AgentProcess {
public:
    explicit AgentProcess(const std::vector<std::string>& argv) {
        int fds[2];
        check(pipe2(fds, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        // These pointers refer to the caller's strings, which stay alive until the spawn returns.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its copy of the write end, or the reader would never see end of
        // file after the child exits.
        close(fds[1]);
        check(rc == 0, fmt::format("cannot start {}", argv[0]));
        fd_ = fds[0];
        reader_ = std::thread([this] { readLines(); });
    }
    ~AgentProcess() { stop(); }
    pid_t pid() const { return pid_; }

    // Waits for a log line holding `text` after the first `from` lines; its index.
    size_t waitLine(std::string_view text, size_t from, int seconds = 120) {
        std::unique_lock lock(mu_);
        size_t found = 0;
        bool ok = cond_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) {
                    found = i;
                    return true;
                }
            }
            // A closed log ends the wait at once instead of running out the timeout; the check
            // below then tells this from a match.
            return ended_;
        });
        check(ok && !ended_ && found >= from && lines_.size() > found,
              fmt::format("wgnode logged no {:?}; last lines: {}", text,
                          lines_.empty() ? std::string("-") : lines_.back()));
        return found;
    }
    // Take this before sending and pass it to waitLine as `from`: a re-sent list logs the same
    // text again, and an older line would otherwise match.
    size_t lineCount() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    // When line `i` was read from the agent's pipe: a figure that ends at a log line ends
    // there, not when a waiting thread got round to looking.
    Clock::time_point lineTime(size_t i) {
        std::lock_guard lock(mu_);
        return times_.at(i);
    }

    // The child is reaped first, since its exit closes the pipe and lets the reader finish; the
    // descriptor is closed last. Resetting pid_ and fd_ lets the destructor call this again after
    // an explicit stop.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    void readLines() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            const auto now = Clock::now();
            buf.append(chunk, size_t(n));
            std::lock_guard lock(mu_);
            // Lines completed by the same read share one time. An unfinished line stays in buf
            // until its newline arrives.
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                lines_.push_back(buf.substr(0, nl));
                times_.push_back(now);
            }
            cond_.notify_all();
        }
        std::lock_guard lock(mu_);
        ended_ = true;
        cond_.notify_all();
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;  // of lines_, when each was read
    bool ended_ = false;
};

// Members are destroyed in reverse order, so the agent is stopped while its controller still
// exists.
struct Session {
    std::unique_ptr<Controller> controller;
    std::unique_ptr<AgentProcess> agent;
};

// Starts wgnode (under `wrap` when given) against a fresh controller and registers it with
// an empty peer list.
inline Session startSession(const std::string& wgnode, const std::string& ifname,
                            const std::vector<std::string>& wrap) {
    Session s;
    s.controller = std::make_unique<Controller>();
    // The wrapper comes first on the command line. With `env`, which replaces itself by the
    // command, pid() is still wgnode's own.
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {wgnode, "-controller", fmt::format("127.0.0.1:{}", s.controller->port()), "-name",
                             "bench", "-interface", ifname});
    s.agent = std::make_unique<AgentProcess>(argv);
    // The agent may connect before this call; the listening socket's backlog holds the connection
    // until then.
    s.controller->accept();
    s.controller->waitText("\"register\"");
    s.controller->send(0x1, R"({"type":"register","payload":{"node_id":"n1","ip":"10.77.0.5",)"
                            R"("network":"10.77.0.0/16","peers":[]}})");
    s.agent->waitLine("Updated 0 peers", 0);
    return s;
}

}  // namespace benchkit
