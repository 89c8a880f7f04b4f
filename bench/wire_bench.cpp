// The whole path a user pays for on a big peer list: the real wgnode binary, a real WebSocket
// from a controller of our own, and a stand-in UAPI socket that only reads a request and
// answers errno=0. Side by side in the same run, `wg setconf` of the same peers from a file
// into the same socket, the rounds alternating.
//   wall     from the first byte of the "peers" frame on the agent's socket to the last byte
//            of the set request at the stand-in; for wg from its start to the same point.
//   memory   the agent's peak VmHWM while it applies each list (reset before each size), and
//            its VmRSS idle after registration.
//   ping     (--ping) the agent's pong delays while it is busy with a list: a ping frame goes
//            out right behind each "peers" frame and every 100 ms after it. The stand-in
//            holds each request for --hold ms before it answers, as a slow daemon would.
//   callgrind (--callgrind) instructions instead of time: wgnode under callgrind registering
//            and applying one list, less the same without the list, against `wg setconf`
//            under callgrind. Repeatable on a busy machine.
// Runs in a network namespace of its own (the agent's `ip addr` lands on a dummy interface
// there); needs root.
//
// usage: bench_wire WGNODE [--runs N] [--sizes 10000,50000] [--ping] [--hold MS] [--callgrind]
//                          [--callgrind-dir DIR]   (keeps callgrind's files for callgrind_annotate)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/client/agent.h"
#include "internal/websocket/sha1.h"
#include "peer_lists.h"
#include "report.h"
#include "standin.h"
#include "support/wireguard_go.h"

namespace {

using namespace wgnode;
using namespace benchkit;

struct PeerList {
    int n = 0;
    std::string message;
    std::string setconfPath;
};

// The peers of bench_agent (see peer_lists.h) and a `wg setconf` file of them.
PeerList makePeers(int n, const std::string& dir) {
    PeerList list;
    list.n = n;
    list.setconfPath = fmt::format("{}/setconf-{}.conf", dir, n);
    std::vector<std::string> entries;
    std::string conf;
    for (int i = 0; i < n; ++i) {
        BenchPeer peer = makePeer(i, true);
        entries.push_back(std::move(peer.json));
        conf += peer.section;
    }
    list.message = peersMessage(entries);
    std::ofstream(list.setconfPath) << conf;
    return list;
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        check(w > 0, fmt::format("write to the agent: {}", std::strerror(errno)));
        p += w;
        n -= size_t(w);
    }
}

// An unmasked server frame's header.
std::string frameHeader(uint8_t opcode, size_t size) {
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
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Controller() {
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    int port() const { return port_; }

    void accept() {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        check(conn_ >= 0, "accept");
        int one = 1;
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            check(read(conn_, &c, 1) == 1, "handshake");
            head += c;
        }
        const std::string field = "Sec-WebSocket-Key: ";
        auto at = head.find(field);
        check(at != std::string::npos, "no Sec-WebSocket-Key");
        std::string key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
        auto digest = websocket::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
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
        std::lock_guard lock(writeMu_);
        auto t0 = Clock::now();
        writeAll(conn_, head.data(), head.size());
        writeAll(conn_, payload.data(), payload.size());
        return t0;
    }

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

    void readFrames() {
        std::string message;
        for (;;) {
            unsigned char h[2];
            if (!readFull(reinterpret_cast<char*>(h), 2)) return;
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
            for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
            const auto now = Clock::now();
            const uint8_t opcode = h[0] & 0x0f;
            std::lock_guard lock(mu_);
            if (opcode == 0xa) {
                pongs_.emplace_back(payload, now);
            } else if (opcode == 0x1 || opcode == 0x0) {
                message += payload;
                if (h[0] & 0x80) texts_.push_back(std::exchange(message, {}));
            }
            cond_.notify_all();
        }
    }

    int listen_ = -1, conn_ = -1, port_ = 0;
    std::mutex writeMu_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cond_;
    std::vector<std::string> texts_;
    std::vector<std::pair<std::string, Clock::time_point>> pongs_;
};

// wgnode as a child: standard error read line by line on a thread of its own.
class Agent {
public:
    explicit Agent(const std::vector<std::string>& argv) {
        int fds[2];
        check(pipe2(fds, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        check(rc == 0, fmt::format("cannot start {}", argv[0]));
        fd_ = fds[0];
        reader_ = std::thread([this] { readLines(); });
    }
    ~Agent() { stop(); }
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
            return ended_;
        });
        check(ok && !ended_ && found >= from && lines_.size() > found,
              fmt::format("wgnode logged no {:?}; last lines: {}", text,
                          lines_.empty() ? std::string("-") : lines_.back()));
        return found;
    }
    size_t lineCount() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }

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
            buf.append(chunk, size_t(n));
            std::lock_guard lock(mu_);
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
                lines_.push_back(buf.substr(0, nl));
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
    bool ended_ = false;
};

double statusMB(pid_t pid, std::string_view field) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(std::string(field) + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return -1;
}

void resetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// Spawns and waits; the exit status, -1 when it did not exit normally.
int runQuiet(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The instructions callgrind counted in a run ("totals:" or "summary:" of its output file).
double callgrindTotal(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    double total = -1;
    while (std::getline(f, line)) {
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
            total = std::stod(line.substr(line.find(':') + 1));
    }
    check(total >= 0, fmt::format("no instruction total in {}", path));
    return total;
}

struct Session {
    std::unique_ptr<Controller> controller;
    std::unique_ptr<Agent> agent;
};

// Starts wgnode (under `wrap` when given) against a fresh controller and registers it with
// an empty peer list.
Session start(const std::string& wgnode, const std::string& ifname, const std::vector<std::string>& wrap) {
    Session s;
    s.controller = std::make_unique<Controller>();
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {wgnode, "-controller", fmt::format("127.0.0.1:{}", s.controller->port()), "-name",
                             "bench", "-interface", ifname});
    s.agent = std::make_unique<Agent>(argv);
    s.controller->accept();
    s.controller->waitText("\"register\"");
    s.controller->send(0x1, R"({"type":"register","payload":{"node_id":"n1","ip":"10.77.0.5",)"
                            R"("network":"10.77.0.0/16","peers":[]}})");
    s.agent->waitLine("Updated 0 peers", 0);
    return s;
}

int bench(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: bench_wire WGNODE [--runs N] [--sizes 10000,50000] [--ping] [--hold MS] "
                           "[--callgrind] [--callgrind-dir DIR]\n");
        return 2;
    }
    const std::string wgnode = argv[1];
    int runs = 7, holdMs = 0;
    bool ping = false, callgrind = false;
    std::string cgDir;  // where callgrind's files stay for callgrind_annotate (default: removed)
    std::vector<int> sizes = {10000, 50000};
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes = parseSizes(argv[++i]);
        } else if (a == "--hold" && i + 1 < argc) {
            holdMs = std::stoi(argv[++i]);
        } else if (a == "--ping") {
            ping = true;
        } else if (a == "--callgrind") {
            callgrind = true;
        } else if (a == "--callgrind-dir" && i + 1 < argc) {
            callgrind = true;
            cgDir = argv[++i];
        } else {
            fmt::print(stderr, "bench_wire: unknown argument {}\n", a);
            return 2;
        }
    }
    check(sodium_init() >= 0, "libsodium");
    signal(SIGPIPE, SIG_IGN);
    check(unshare(CLONE_NEWNET) == 0, fmt::format("cannot make a network namespace: {}", std::strerror(errno)));
    check(runQuiet({"ip", "link", "set", "lo", "up"}) == 0, "lo up");
    const std::string ifname = fmt::format("wgw{}", getpid());
    check(runQuiet({"ip", "link", "add", ifname, "type", "bridge"}) == 0, "stand-in interface");

    const ScratchDir scratch("bench-wire");
    const std::string& tmp = scratch.path();
    std::vector<PeerList> lists;
    for (int n : sizes) lists.push_back(makePeers(n, tmp));

    benchsupport::StandIn standIn(ifname);
    standIn.setHold(std::chrono::milliseconds(holdMs));

    if (callgrind) {
        if (cgDir.empty()) cgDir = tmp;
        std::vector<Row> rows;
        auto agentRun = [&](const PeerList* list, const std::string& out) {
            Session s = start(wgnode, ifname, {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out});
            if (list) {
                s.controller->send(0x1, list->message);
                s.agent->waitLine(fmt::format("Updated {} peers", list->n), 1, 600);
            }
            s.agent->stop();
            return callgrindTotal(out);
        };
        const double base = agentRun(nullptr, cgDir + "/cg-base.out");
        for (const PeerList& list : lists) {
            const double ours = agentRun(&list, fmt::format("{}/cg-{}.out", cgDir, list.n)) - base;
            const std::string refOut = fmt::format("{}/cg-wg-{}.out", cgDir, list.n);
            check(runQuiet({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + refOut, "wg", "setconf",
                            ifname, list.setconfPath}) == 0,
                  "wg setconf under callgrind");
            const double ref = callgrindTotal(refOut);
            fmt::print(stderr, "callgrind N={}: wgnode {:.0f} (less {:.0f} without the list), wg setconf {:.0f}\n",
                       list.n, ours, base, ref);
            rows.push_back({"instructions (M): peers message -> stand-in (vs wg setconf)", list.n, ours / 1e6,
                            ref / 1e6});
        }
        printRows(rows);
        return 0;
    }

    Session s = start(wgnode, ifname, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double idleRss = statusMB(s.agent->pid(), "VmRSS");
    std::vector<Row> rows;
    std::vector<std::string> memory, pings;
    for (const PeerList& list : lists) {
        std::vector<double> ours, ref, pongDelays;
        resetPeak(s.agent->pid());
        for (int r = 0; r < runs; ++r) {
            auto runOurs = [&] {
                const size_t from = s.agent->lineCount();
                const uint64_t before = standIn.requests();
                std::atomic<bool> done{false};
                std::thread pinger;
                const size_t pongsBefore = s.controller->pongs().size();
                std::vector<std::pair<std::string, Clock::time_point>> sent;
                const auto t0 = Clock::now();
                if (ping) {
                    pinger = std::thread([&] {
                        for (int k = 0; !done; ++k) {
                            std::string id = fmt::format("p{}-{}", r, k);
                            sent.emplace_back(id, s.controller->send(0x9, id));
                            for (int w = 0; w < 10 && !done; ++w)
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                    });
                }
                s.controller->send(0x1, list.message);
                s.agent->waitLine(fmt::format("Updated {} peers", list.n), from, 600);
                done = true;
                if (pinger.joinable()) pinger.join();
                check(standIn.requests() > before, "the stand-in saw no request");
                ours.push_back(millis(standIn.lastEnd() - t0));
                if (ping) {
                    // Pongs of this round: each ping's delay to its pong (the agent answers
                    // them in order); a ping still unanswered counts up to now.
                    auto pongs = s.controller->pongs();
                    const auto now = Clock::now();
                    for (const auto& [id, at] : sent) {
                        auto it = std::find_if(pongs.begin() + long(pongsBefore), pongs.end(),
                                               [&](const auto& p) { return p.first == id; });
                        pongDelays.push_back(millis((it == pongs.end() ? now : it->second) - at));
                    }
                }
            };
            auto runRef = [&] {
                const uint64_t before = standIn.requests();
                const auto t0 = Clock::now();
                check(runQuiet({"wg", "setconf", ifname, list.setconfPath}) == 0, "wg setconf");
                check(standIn.requests() > before, "the stand-in saw no request from wg");
                ref.push_back(millis(standIn.lastEnd() - t0));
            };
            alternate(r, runOurs, runRef);
        }
        rows.push_back({"peers frame -> stand-in UAPI request (vs wg setconf)", list.n, median(ours), median(ref)});
        memory.push_back(fmt::format("| N={} | message {:.2f} MB | peak VmHWM {:.2f} MB | goal <= {:.2f} MB |", list.n,
                                     double(list.message.size()) / 1048576.0, statusMB(s.agent->pid(), "VmHWM"),
                                     2.0 * double(list.message.size()) / 1048576.0 + 4.0));
        if (ping && !pongDelays.empty()) {
            std::sort(pongDelays.begin(), pongDelays.end());
            pings.push_back(fmt::format("| N={} | pings {} | pong delay median {:.1f} ms | max {:.1f} ms |", list.n,
                                        pongDelays.size(), median(pongDelays), pongDelays.back()));
        }
        printRows(rows);
    }
    fmt::print("\nidle VmRSS after registration: {:.2f} MB\n", idleRss);
    for (const auto& m : memory) fmt::print("{}\n", m);
    for (const auto& p : pings) fmt::print("{}\n", p);
    fmt::print("\nruns per figure: {} (medians), stand-in hold {} ms\n", runs, holdMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchkit::runMain("bench_wire", bench, argc, argv); }
