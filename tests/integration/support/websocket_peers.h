// Test peers for the WebSocket client: a private network and mount namespace for the whole
// test process, child processes (Python servers, proxies) with a line-oriented stdout,
// and a raw TCP listener for byte-level scripted servers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/websocket/sha1.h"
#include "tests/support/process.h"

extern char** environ;

namespace wstest {

using Clock = std::chrono::steady_clock;

inline std::string sourceDir() {
    const char* dir = std::getenv("WGNODE_SOURCE_DIR");
    return dir ? dir : ".";
}

inline std::string supportPath(const std::string& name) {
    return sourceDir() + "/tests/integration/support/" + name;
}

// Runs argv to completion with stdio on the null device; gives the exit status.
inline int run(const std::vector<std::string>& argv) { return wgnode::testing::runQuiet(argv); }

// Moves the whole test process into a network namespace of its own (and a mount namespace,
// so that files may be bound over system files for the children). Both vanish with the
// process, also when a test crashes. Must run before any thread starts.
class PrivateNetwork : public ::testing::Environment {
public:
    explicit PrivateNetwork(std::vector<std::string> addresses = {}) : addresses_(std::move(addresses)) {}
    void SetUp() override {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            FAIL() << "unshare(CLONE_NEWNET|CLONE_NEWNS): " << std::strerror(errno) << " (these tests need root)";
        }
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
        for (const auto& a : addresses_) ASSERT_EQ(run({"ip", "addr", "add", a, "dev", "lo"}), 0) << a;
    }

private:
    std::vector<std::string> addresses_;
};

// A child process whose stdout is read line by line; ended (SIGTERM, then SIGKILL) when
// the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        out_ = fds[0];
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
        for (const auto& e : env) envStrings.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto deadline = Clock::now() + std::chrono::seconds(3);
            int status;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output, or nullopt when none comes in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, size_t(n));
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

// A raw TCP listener on addr (port 0 picks a free one).
class Listener {
public:
    explicit Listener(const std::string& addr = "127.0.0.1", uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0) {
            throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
        }
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // An accepted connection, or -1 when none comes in time.
    int accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Exactly n bytes, or fewer when the peer ends the stream or the time runs out.
inline std::string readExact(int fd, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char chunk[65536];
        ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
        if (got <= 0) break;
        out.append(chunk, size_t(got));
    }
    return out;
}

inline void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(size_t(n));
    }
}

// The request head up to the blank line (without it).
inline std::string readRequestHead(int fd) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        std::string c = readExact(fd, 1);
        if (c.empty()) return head;
        head += c;
    }
    head.resize(head.size() - 4);
    return head;
}

inline std::string base64(const unsigned char* bytes, size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

inline std::string headerValue(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

inline std::string acceptFor(const std::string& key) {
    auto digest = wgnode::websocket::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return base64(digest.data(), digest.size());
}

inline std::string switchingProtocols(const std::string& requestHead) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + acceptFor(headerValue(requestHead, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    int lengthForm = 0;  // 7, 16 or 64 bits
    std::string mask;
    std::string payload;  // unmasked
    bool complete = false;
};

inline Frame readFrame(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Frame f;
    std::string h = readExact(fd, 2, timeout);
    if (h.size() < 2) return f;
    f.fin = uint8_t(h[0]) & 0x80;
    f.opcode = uint8_t(h[0]) & 0x0f;
    f.masked = uint8_t(h[1]) & 0x80;
    uint64_t len = uint8_t(h[1]) & 0x7f;
    f.lengthForm = 7;
    if (len >= 126) {
        std::string ext = readExact(fd, len == 126 ? 2 : 8, timeout);
        f.lengthForm = len == 126 ? 16 : 64;
        len = 0;
        for (char c : ext) len = len << 8 | uint8_t(c);
    }
    if (f.masked) f.mask = readExact(fd, 4, timeout);
    f.payload = readExact(fd, len, timeout);
    if (f.payload.size() != len) return f;
    if (f.masked) {
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i % 4];
    }
    f.complete = true;
    return f;
}

// An unmasked server frame.
inline std::string serverFrame(uint8_t first, std::string_view payload) {
    std::string out(1, char(first));
    if (payload.size() <= 125) {
        out.push_back(char(payload.size()));
    } else if (payload.size() <= 0xffff) {
        out.push_back(char(126));
        out.push_back(char(payload.size() >> 8));
        out.push_back(char(payload.size()));
    } else {
        out.push_back(char(127));
        for (int i = 7; i >= 0; --i) out.push_back(char(uint64_t(payload.size()) >> (8 * i)));
    }
    out.append(payload);
    return out;
}

inline std::string closePayload(int code, std::string_view reason = {}) {
    std::string out{char(code >> 8), char(code & 0xff)};
    out.append(reason);
    return out;
}

// Runs `script` on the first connection accepted by `listener`, on its own thread.
class ScriptedPeer {
public:
    template <typename Script>
    ScriptedPeer(Listener& listener, Script script)
        : thread_([&listener, script] {
              int fd = listener.accept();
              if (fd < 0) return;
              script(fd);
              ::close(fd);
          }) {}
    ~ScriptedPeer() { thread_.join(); }

private:
    std::thread thread_;
};

}  // namespace wstest
