// A stand-in for a userspace WireGuard daemon: a UAPI socket that reads a whole request and
// answers errno=0, so that a benchmark against it measures the client's side alone.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/wireguard_go.h"

namespace benchsupport {

// Answers every request on its socket with errno=0 once the request's closing empty line
// has arrived; counts the bytes it read.
class StandIn {
public:
    explicit StandIn(std::string name) : name_(std::move(name)) {
        path_ = fmt::format("{}/{}.sock", wgtest::kSocketDir, name_);
        mkdir(wgtest::kSocketDir.c_str(), 0755);
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
            throw std::runtime_error(fmt::format("stand-in socket {}: {}", path_, std::strerror(errno)));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    const std::string& name() const { return name_; }
    size_t lastBytes() const { return last_; }
    // Requests read whole so far, and when the last one's final byte arrived.
    uint64_t requests() const { return requests_; }
    std::chrono::steady_clock::time_point lastEnd() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastEnd_.load()));
    }
    // How long to hold each answer, as a daemon busy applying the request would.
    void setHold(std::chrono::milliseconds hold) { holdMs_ = hold.count(); }

private:
    void serve() {
        std::vector<char> buf(256 * 1024);
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            size_t total = 0;
            char prev = 0;
            bool done = false;
            while (!done) {
                ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                // The request ends at its first empty line (two newlines in a row, possibly
                // split across reads).
                done = (prev == '\n' && buf[0] == '\n') || memmem(buf.data(), n, "\n\n", 2) != nullptr;
                prev = buf[n - 1];
                total += static_cast<size_t>(n);
            }
            last_ = total;  // before the answer, which is when the client's clock stops
            if (done) {
                lastEnd_ = std::chrono::steady_clock::now().time_since_epoch().count();
                ++requests_;
                if (holdMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_.load()));
                send(c, "errno=0\n\n", 9, MSG_NOSIGNAL);
            }
            close(c);
        }
    }

    std::string name_, path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> last_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<std::chrono::steady_clock::rep> lastEnd_{0};
    std::atomic<long> holdMs_{0};
    std::thread thread_;
};

}  // namespace benchsupport
