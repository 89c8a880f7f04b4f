// Real userspace WireGuard for tests and benchmarks: a network namespace, wireguard-go
// interfaces inside it, and `wg` to look at them. Everything is started by PID and ended
// by PID; the namespace and the UAPI sockets go away when their owners do.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace wgtest {

inline const std::string kSocketDir = "/var/run/wireguard";

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
};

// Runs argv (PATH search, no shell), standard input from the null device, standard output
// collected, standard error passed through for diagnostics unless `stderrFile` names where
// it goes instead.
inline RunResult run(const std::vector<std::string>& argv, const std::string& stdinFile = "/dev/null",
                     const std::string& stderrFile = "") {
    RunResult result;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdinFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    if (!stderrFile.empty()) posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return result;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipefd[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A network namespace named "<prefix><pid>", removed by the destructor.
class Netns {
public:
    explicit Netns(std::string_view prefix) : name_(fmt::format("{}{}", prefix, getpid())) {
        ok_ = run({"ip", "netns", "add", name_}).status == 0;
    }
    ~Netns() {
        if (ok_) run({"ip", "netns", "del", name_});
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // `wg args...` inside the namespace.
    RunResult wg(std::vector<std::string> args) const {
        std::vector<std::string> argv{"ip", "netns", "exec", name_, "wg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

private:
    std::string name_;
    bool ok_ = false;
};

// `wireguard-go -f <name>` inside a namespace. `ip netns exec` execs its command, so the
// PID we hold is wireguard-go's own.
class WireguardGo {
public:
    // `stderrPath` takes the daemon's standard error (its log, and the Go runtime's traces
    // when GODEBUG asks for them).
    WireguardGo(const Netns& ns, std::string name, const std::string& stderrPath = "/dev/null")
        : name_(std::move(name)) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv{"ip", "netns", "exec", ns.name(), "wireguard-go", "-f", name_};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~WireguardGo() { stop(); }
    WireguardGo(const WireguardGo&) = delete;
    WireguardGo& operator=(const WireguardGo&) = delete;

    const std::string& name() const { return name_; }
    std::string socketPath() const { return fmt::format("{}/{}.sock", kSocketDir, name_); }

    // The socket file appears at bind(), before listen(): only a connection shows that the
    // daemon takes requests.
    bool accepting() const {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    // Waits until the UAPI socket takes connections; false when the daemon died or 10 s passed.
    bool waitReady() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (accepting()) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // SIGTERM, then SIGKILL if it lingers; the socket file goes in any case.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pid_ = -1;
        }
        unlink(socketPath().c_str());
    }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Fresh wireguard-go interfaces in one network namespace of their own, for a test suite: the
// namespace lives as long as this, each interface as long as its holder. Names are
// "<prefix><pid>n<k>", unique across processes because every namespace shares the socket
// directory.
class Devices {
public:
    explicit Devices(std::string_view prefix) : prefix_(prefix), ns_(prefix) {}

    bool ok() const { return ns_.ok(); }
    const Netns& ns() const { return ns_; }

    // A new interface that takes requests; null when wireguard-go did not come up.
    std::unique_ptr<WireguardGo> start() {
        auto device = std::make_unique<WireguardGo>(ns_, fmt::format("{}{}n{}", prefix_, getpid(), next_++));
        if (!device->waitReady()) return nullptr;
        return device;
    }

private:
    std::string prefix_;
    Netns ns_;
    int next_ = 0;
};

inline std::string base64(const std::array<uint8_t, 32>& key) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(44);
    for (size_t i = 0; i < key.size(); i += 3) {
        uint32_t v = uint32_t(key[i]) << 16;
        if (i + 1 < key.size()) v |= uint32_t(key[i + 1]) << 8;
        if (i + 2 < key.size()) v |= key[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < key.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < key.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The tab-separated fields of each line of `wg show <if> dump`.
inline std::vector<std::vector<std::string>> parseDump(std::string_view text) {
    std::vector<std::vector<std::string>> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        auto& fields = lines.emplace_back();
        while (true) {
            size_t tab = line.find('\t');
            fields.emplace_back(line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line = line.substr(tab + 1);
        }
    }
    return lines;
}

}  // namespace wgtest
