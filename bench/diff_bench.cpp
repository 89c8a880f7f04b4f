// A list that writes only what it changes (WGNODE_SELF_HEAL=true), on the whole path a user
// pays for: the real wgnode binary, a real WebSocket from a controller of our own on
// loopback, a real WireGuard; each figure runs from the first byte of the "peers" frame to
// the agent's "Updated N peers" line (as read from its standard error). Beside it, in the
// same run and on the same kind of interface, the references:
//   unchanged   the same N-peer list re-sent to an agent that holds it
//               vs  `wg addconf` of the same peers on an interface that holds them
//   1% changed  the list with N/100 endpoints changed
//               vs  `wg syncconf` of the new configuration (with the interface's own key)
//   first       the first apply of the list by the agent with the setting
//               vs  the agent without it, each with no other interface up
// Every case alternates which side goes first between runs. Peers: random keys, one /32 each, endpoint
// 127.0.0.1:port, keepalive 25. Every interface is up and keyed before its first peer.
// After each case the interfaces are read back and must hold exactly the list (the changed
// endpoints included). Beside each wall figure: the CPU time the agent spent on it (all its
// threads, /proc/<pid>/task/*/schedstat: /proc/<pid>/stat counts in 10 ms ticks, coarser
// than an unchanged list), and for `wg` its own CPU time (the work it asks for is the
// daemon's or the kernel's, as the agent's is). Medians over --runs, load average at start
// and end.
//   default    wireguard-go interfaces, made by the bench, in a network namespace of its own
//              that the bench and the agents run in; the agents get `-interface` of them.
//   --kernel   the kernel's WireGuard (the test VM, scripts/bench-kernel diff): the agents
//              make their own interfaces, the reference is `ip link add ... type wireguard`;
//              the process moves into a network namespace of its own first.
// Settings named WGNODE_* in the bench's environment are not passed on: the agent without
// the setting has none. Needs root.
//
// usage: bench_diff [--peers 10000] [--runs 3] [--kernel] [--wgnode PATH]
//        (wgnode: $WGNODE_BIN, else next to the bench's build directory or the bench itself)
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "controller.h"
#include "fixture.h"
#include "internal/client/agent.h"
#include "internal/wgctrl/backend.h"
#include "peer_lists.h"
#include "report.h"
#include "support/wireguard_go.h"

namespace {

using namespace wgnode;
using namespace benchkit;

std::string allowedIp(int i) { return fmt::format("10.{}.{}.{}/32", 100 + i / 65536, (i / 256) % 256, i % 256); }
int basePort(int i) { return 20000 + i % 10000; }
// One endpoint in a hundred moved.
int movedPort(int i) { return basePort(i) + (i % 100 == 0 ? 1 : 0); }
using PortOf = int (*)(int);

// The list's peers, their keys also by hex for reading a device back.
struct Peers {
    int n = 0;
    std::vector<wgctrl::Key> keys;
    std::unordered_map<std::string, int> index;
};

Peers makePeers(int n) {
    Peers p;
    p.n = n;
    p.keys.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        randombytes_buf(p.keys[size_t(i)].data(), p.keys[size_t(i)].size());
        p.index.emplace(client::bytesToHex(p.keys[size_t(i)].data(), 32), i);
    }
    check(p.index.size() == size_t(n), "two random keys alike");
    return p;
}

std::string listMessage(const Peers& p, PortOf port) {
    std::vector<std::string> entries;
    entries.reserve(size_t(p.n));
    for (int i = 0; i < p.n; ++i)
        entries.push_back(fmt::format(
            R"({{"public_key":"{}","allowed_ips":["{}"],"endpoint":"127.0.0.1:{}","keep_alive":25,)"
            R"("is_subnet_router":false}})",
            client::bytesToHex(p.keys[size_t(i)].data(), 32), allowedIp(i), port(i)));
    return peersMessage(entries);
}

// The same peers for wg, headed by the interface's key when one is given (syncconf makes the
// interface match the whole file, key included).
void writeConfig(const std::string& path, const Peers& p, PortOf port, const wgctrl::Key* privateKey) {
    std::string text;
    if (privateKey) text = fmt::format("[Interface]\nPrivateKey = {}\n", wgtest::base64(*privateKey));
    for (int i = 0; i < p.n; ++i)
        text += fmt::format("[Peer]\nPublicKey = {}\nAllowedIPs = {}\nEndpoint = 127.0.0.1:{}\nPersistentKeepalive = 25\n",
                            wgtest::base64(p.keys[size_t(i)]), allowedIp(i), port(i));
    std::ofstream out(path);
    out << text;
    check(bool(out.flush()), fmt::format("cannot write {}", path));
}

// The interface holds exactly the list: every key once, its /32, its endpoint, keepalive 25.
void checkDevice(wgctrl::Backend& backend, const std::string& name, const Peers& p, PortOf port,
                 std::string_view when) {
    auto device = backend.device(name);
    check(device.has_value(), fmt::format("{}: cannot read {}: {}", when, name, device ? "" : device.error().text));
    check(device->peers.size() == size_t(p.n),
          fmt::format("{}: {} holds {} peers, not {}", when, name, device->peers.size(), p.n));
    std::vector<bool> seen(size_t(p.n));
    for (const wgctrl::Peer& peer : device->peers) {
        auto it = p.index.find(client::bytesToHex(peer.publicKey.data(), peer.publicKey.size()));
        check(it != p.index.end(), fmt::format("{}: {} holds a peer not in the list", when, name));
        const int i = it->second;
        check(!seen[size_t(i)], fmt::format("{}: {} holds peer {} twice", when, name, i));
        seen[size_t(i)] = true;
        const std::string endpoint = fmt::format("127.0.0.1:{}", port(i));
        check(peer.endpoint && peer.endpoint->toString() == endpoint,
              fmt::format("{}: {}'s peer {} has endpoint {}, not {}", when, name, i,
                          peer.endpoint ? peer.endpoint->toString() : "none", endpoint));
        check(peer.persistentKeepaliveSeconds == 25,
              fmt::format("{}: {}'s peer {} has keepalive {}", when, name, i, peer.persistentKeepaliveSeconds));
        check(peer.allowedIps.size() == 1 && peer.allowedIps[0].toString() == allowedIp(i),
              fmt::format("{}: {}'s peer {} does not have allowed IPs {} alone", when, name, i, allowedIp(i)));
    }
}

// CPU time (ms) that every live thread of `pid` has run so far, from the scheduler's
// nanosecond counts. The agent's threads live as long as its connection, so none of the
// time between two readings is lost to a thread that ended.
double cpuMs(pid_t pid) {
    const std::string dir = fmt::format("/proc/{}/task", pid);
    DIR* d = opendir(dir.c_str());
    check(d != nullptr, fmt::format("cannot read {}", dir));
    double ns = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(fmt::format("{}/{}/schedstat", dir, e->d_name));
        double run = 0;
        if (f >> run) ns += run;
    }
    closedir(d);
    return ns / 1e6;
}

// CPU time (ms) of the children waited for so far: around one `wg`, its own.
double childrenCpuMs() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Figure {
    double wall = 0, cpu = 0;
};

struct Series {
    std::vector<double> wall, cpu;
    void add(Figure f) {
        wall.push_back(f.wall);
        cpu.push_back(f.cpu);
    }
};

// A registered agent on `ifname`; with self-heal when `heal`.
Session startAgent(const std::string& wgnode, const std::string& ifname, bool heal) {
    std::vector<std::string> wrap;
    if (heal) wrap = {"env", "WGNODE_SELF_HEAL=true", "WGNODE_HEAL_INTERVAL=1h"};
    return startSession(wgnode, ifname, wrap);
}

// From the frame's first byte to the agent's "Updated N peers", and the agent's CPU meanwhile.
Figure sendList(Session& s, const std::string& message, int n) {
    const size_t from = s.agent->lineCount();
    const double cpu0 = cpuMs(s.agent->pid());
    const auto t0 = s.controller->send(0x1, message);
    const size_t at = s.agent->waitLine(fmt::format("Updated {} peers", n), from, 900);
    const auto t1 = s.agent->lineTime(at);
    return {millis(t1 - t0), cpuMs(s.agent->pid()) - cpu0};
}

Figure wgTimed(const std::vector<std::string>& argv) {
    const double cpu0 = childrenCpuMs();
    const auto t0 = Clock::now();
    runWg(argv);
    const auto t1 = Clock::now();
    return {millis(t1 - t0), childrenCpuMs() - cpu0};
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

std::string defaultWgnode() {
    if (const char* bin = getenv("WGNODE_BIN"); bin && *bin) return bin;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string dir(self, size_t(n));
    dir.erase(dir.rfind('/'));
    for (const std::string& candidate : {dir + "/../wgnode", dir + "/wgnode"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    return "";
}

// Drops the WGNODE_* settings from the environment the agents inherit.
void clearSettings() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.rfind("WGNODE_", 0) == 0) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) unsetenv(name.c_str());
}

// Where the interfaces come from: wireguard-go daemons the bench starts, or the kernel.
class Platform {
public:
    explicit Platform(bool kernel) : kernel_(kernel) {
        if (kernel_) {
            enterOwnNetwork();
            auto probe = wgctrl::openKernelBackend();
            if (!probe) check(false, fmt::format("kernel backend: {}", probe.error().text));
            check(*probe != nullptr, "the kernel has no WireGuard (no generic-netlink family \"wireguard\")");
            backend_ = std::move(*probe);
            return;
        }
        // The bench joins the namespace its daemons run in, so that the agents it starts,
        // their controller and their `ip` commands are all there.
        ns_ = std::make_unique<wgtest::Netns>("wgdb");
        check(ns_->ok(), "cannot create a network namespace");
        const int fd = open(fmt::format("/run/netns/{}", ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0 && setns(fd, CLONE_NEWNET) == 0,
              fmt::format("cannot enter namespace {}: {}", ns_->name(), std::strerror(errno)));
        close(fd);
        check(runQuiet({"ip", "link", "set", "lo", "up"}) == 0, "lo up");
        backend_ = wgctrl::makeUserspaceBackend(wgtest::kSocketDir);
    }
    ~Platform() {
        devices_.clear();
        ns_.reset();
    }

    const char* name() const { return kernel_ ? "kernel WireGuard" : "wireguard-go"; }
    wgctrl::Backend& backend() { return *backend_; }

    // An interface for an agent: a wireguard-go daemon's, up; on the kernel, none (the
    // agent makes its own).
    void forAgent(const std::string& ifname) {
        if (kernel_) return;
        freshDevice(devices_[ifname], *ns_, ifname);
        runWg({"ip", "link", "set", ifname, "up"});
    }

    // The reference interface, keyed and up.
    void reference(const std::string& ifname, const std::string& keyFile) {
        if (kernel_)
            runWg({"ip", "link", "add", ifname, "type", "wireguard"});
        else
            freshDevice(devices_[ifname], *ns_, ifname);
        runWg({"wg", "set", ifname, "private-key", keyFile});
        runWg({"ip", "link", "set", ifname, "up"});
    }

    // Done with an interface (its agent stopped): a daemon ends, and its memory with it. A
    // kernel interface goes down and stays until the namespace goes: removing peers waits
    // an RCU grace period each, which under emulation costs more than the runs. Left up, its
    // peers' handshake attempts (keepalive, endpoints nobody answers) would load every later
    // run more than the one before.
    void drop(const std::string& ifname) {
        if (kernel_)
            check(runQuiet({"ip", "link", "set", ifname, "down"}) == 0, fmt::format("cannot set {} down", ifname));
        devices_.erase(ifname);
    }

private:
    bool kernel_;
    std::unique_ptr<wgtest::Netns> ns_;
    std::unique_ptr<wgctrl::Backend> backend_;
    std::map<std::string, std::unique_ptr<wgtest::WireguardGo>> devices_;
};

int bench(int argc, char** argv) {
    int n = 10000, runs = 3;
    bool kernel = false;
    std::string wgnode = defaultWgnode();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--peers" && i + 1 < argc) {
            n = std::stoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (a == "--wgnode" && i + 1 < argc) {
            wgnode = argv[++i];
        } else if (a == "--kernel") {
            kernel = true;
        } else {
            fmt::print(stderr, "usage: bench_diff [--peers 10000] [--runs 3] [--kernel] [--wgnode PATH]\n");
            return 2;
        }
    }
    check(n >= 100 && runs >= 1, "--peers must be at least 100 (a hundredth of them change) and --runs at least 1");
    check(!wgnode.empty() && access(wgnode.c_str(), X_OK) == 0,
          fmt::format("no wgnode binary at '{}' (give --wgnode PATH or WGNODE_BIN)", wgnode));
    check(sodium_init() >= 0, "libsodium");
    clearSettings();
    signal(SIGPIPE, SIG_IGN);

    Platform platform(kernel);
    const ScratchDir scratch("bench-diff");
    const Peers peers = makePeers(n);
    const std::string baseMessage = listMessage(peers, basePort), movedMessage = listMessage(peers, movedPort);
    const wgctrl::Key refKey = newDeviceKey();
    const std::string keyFile = scratch.path() + "/ref.key", addFile = scratch.path() + "/add.conf",
                      syncFile = scratch.path() + "/sync.conf";
    std::ofstream(keyFile) << wgtest::base64(refKey) << "\n";
    writeConfig(addFile, peers, basePort, nullptr);
    writeConfig(syncFile, peers, movedPort, &refKey);

    fmt::print("bench_diff: {} peers on {}, {} runs; load average at start {}\n", n, platform.name(), runs,
               loadAverage());
    std::fflush(stdout);

    Series firstHeal, firstPlain, sameAgent, sameWg, movedAgent, movedWg;
    const std::string tag = kernel ? "" : std::to_string(getpid());
    for (int r = 0; r < runs; ++r) {
        const std::string plainIf = fmt::format("wgp{}n{}", tag, r), refIf = fmt::format("wgr{}n{}", tag, r);
        std::string healIf = fmt::format("wgh{}n{}", tag, r);
        // Each agent's first apply runs with no other interface up: a loaded interface's
        // keepalive peers try handshakes with endpoints nobody answers, and that work would
        // slow whichever side went second (under emulation by many times).
        auto firstApply = [&](const std::string& ifname, bool withSetting, Series* into) {
            platform.forAgent(ifname);
            Session s = startAgent(wgnode, ifname, withSetting);
            const Figure f = sendList(s, baseMessage, n);
            if (into) into->add(f);
            checkDevice(platform.backend(), ifname, peers, basePort,
                        withSetting ? "first apply with the setting" : "first apply without the setting");
            return s;
        };
        auto plainOnce = [&] {
            Session plain = firstApply(plainIf, false, &firstPlain);
            plain.agent->stop();
            platform.drop(plainIf);
        };
        std::optional<Session> heal;
        if (r % 2 == 0) {
            // The agent with the setting goes first; the one that goes on to the other cases
            // applies the list again on an interface of its own, untimed, after the other's.
            firstApply(healIf, true, &firstHeal).agent->stop();
            platform.drop(healIf);
            plainOnce();
            healIf = fmt::format("wgh{}m{}", tag, r);
            heal = firstApply(healIf, true, nullptr);
        } else {
            plainOnce();
            heal = firstApply(healIf, true, &firstHeal);
        }

        platform.reference(refIf, keyFile);
        runWg({"wg", "addconf", refIf, addFile});
        checkDevice(platform.backend(), refIf, peers, basePort, "the reference loaded");

        alternate(r, [&] { sameAgent.add(sendList(*heal, baseMessage, n)); },
                  [&] { sameWg.add(wgTimed({"wg", "addconf", refIf, addFile})); });
        checkDevice(platform.backend(), healIf, peers, basePort, "unchanged list");
        checkDevice(platform.backend(), refIf, peers, basePort, "wg addconf of the same peers");

        alternate(r, [&] { movedAgent.add(sendList(*heal, movedMessage, n)); },
                  [&] { movedWg.add(wgTimed({"wg", "syncconf", refIf, syncFile})); });
        checkDevice(platform.backend(), healIf, peers, movedPort, "1% changed");
        checkDevice(platform.backend(), refIf, peers, movedPort, "wg syncconf of the new configuration");

        fmt::print(stderr,
                   "run {}: first {:.1f} ms (CPU {:.1f}) vs without the setting {:.1f} ms (CPU {:.1f}); "
                   "unchanged {:.1f} ms (CPU {:.1f}) vs wg addconf {:.1f} ms; "
                   "1% changed {:.1f} ms (CPU {:.1f}) vs wg syncconf {:.1f} ms\n",
                   r + 1, firstHeal.wall.back(), firstHeal.cpu.back(), firstPlain.wall.back(), firstPlain.cpu.back(),
                   sameAgent.wall.back(), sameAgent.cpu.back(), sameWg.wall.back(), movedAgent.wall.back(),
                   movedAgent.cpu.back(), movedWg.wall.back());
        heal->agent->stop();
        platform.drop(healIf);
        platform.drop(refIf);
    }

    struct Line {
        const char* what;
        const Series& ours;
        const char* reference;
        const Series& ref;
    };
    const Line lines[] = {
        {"unchanged", sameAgent, "wg addconf of the same peers", sameWg},
        {"1% changed", movedAgent, "wg syncconf of the new configuration", movedWg},
        {"first", firstHeal, "the agent without the setting", firstPlain},
    };
    fmt::print("\n| case | N | agent ms | agent CPU ms | reference | reference ms | reference CPU ms | ratio |\n"
               "|---|---:|---:|---:|---|---:|---:|---:|\n");
    for (const Line& l : lines) {
        const double ours = median(l.ours.wall), ref = median(l.ref.wall);
        fmt::print("| {} | {} | {:.1f} | {:.1f} | {} | {:.1f} | {:.1f} | {:.3f} |\n", l.what, n, ours,
                   median(l.ours.cpu), l.reference, ref, median(l.ref.cpu), ours / ref);
    }
    fmt::print("\n{} on {}, {} runs (medians; agent: self-heal on, heal interval 1h); load average at end {}\n",
               n, platform.name(), runs, loadAverage());
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchkit::runMain("bench_diff", bench, argc, argv); }
