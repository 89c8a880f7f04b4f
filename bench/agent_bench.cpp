// The agent on big peer lists, from the raw bytes of a "peers" message to the daemon, side
// by side with the reference tool `wg` in the same run:
//   stand-in  a UAPI socket that reads a whole set request and answers errno=0. The agent's
//             path is the real one: handleMessage (envelope, dispatch) -> conversion ->
//             updateWireGuardPeers -> control client -> userspace backend -> socket; the
//             reference is `wg setconf` of the same peers from a config file. The figure is
//             the agent's own cost against the tool's own cost.
//   daemon    a real wireguard-go interface in a namespace, fresh (with its private key)
//             before every run: the agent's path against `wg addconf` of the same peers; and
//             re-applying an unchanged list to an interface that already holds it.
//   kernel    (--kernel, instead of the two above) the kernel's WireGuard: the agent's path
//             through the control client as the agent opens it (kernel backend first) against
//             `wg setconf` of the same peers, each run on a fresh interface with the device's
//             private key. For a kernel that has WireGuard, e.g. the test VM (scripts/bench-kernel).
// Times run until the daemon's answer (after the last byte of the request). Prints medians
// and the ratio agent / wg. Needs root (namespace, /var/run/wireguard).
//
// usage: bench_agent [--runs N] [--sizes 1000,10000,50000] [--daemon-runs N]
//                    [--daemon-sizes 10000,50000] [--no-daemon]
//        bench_agent --kernel [--runs 3] [--sizes 1000,10000]
// (--daemon-runs defaults to 3 up to 10,000 peers and 1 above.)
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "fixture.h"
#include "internal/client/agent.h"
#include "internal/wgctrl/backend.h"
#include "peer_lists.h"
#include "report.h"
#include "standin.h"
#include "support/wireguard_go.h"

namespace {

using namespace wgnode;
using namespace benchkit;

// Garbage-collection cycles that the daemon's Go runtime has finished so far, from the trace
// that GODEBUG=gctrace=1 writes to its standard error: one "gc N @..." line a cycle.
double gcCycles(const std::string& tracePath) {
    std::ifstream in(tracePath);
    double n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("gc ", 0) == 0) ++n;
    return n;
}

// The heap sizes of the last collection in the trace ("live->...->... MB" and its goal).
std::string lastHeap(const std::string& tracePath) {
    std::ifstream in(tracePath);
    std::string last = "no collection traced";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("gc ", 0) != 0) continue;
        const auto cpu = line.find(" ms cpu, ");
        const auto goal = line.find(" MB goal");
        if (cpu != std::string::npos && goal != std::string::npos)
            last = "heap " + line.substr(cpu + 9, goal + 8 - cpu - 9) + " at its last collection";
    }
    return last;
}

// The CPU time (user + system, ms) that the daemon behind a UAPI socket has used so far: on a
// shared machine its wall time drifts with the load, its CPU time much less.
double daemonCpuMs(const std::string& socketPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    check(ok, "cannot find the daemon's process");
    std::ifstream stat(fmt::format("/proc/{}/stat", cred.pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold blanks) start at its closing parenthesis;
    // utime and stime are fields 14 and 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// 3. The kernel's WireGuard, each run on two fresh interfaces keyed alike. The process moves
// into a network namespace of its own first: its interfaces never meet the host's, and they
// go away with the namespace. Nothing here removes peers or interfaces: the kernel waits for
// an RCU grace period per removed peer (over a minute for 10,000 under TCG), so resetting a
// device would cost more than the runs; the kernel's namespace cleanup does it after exit.
std::vector<Row> benchKernel(const std::vector<int>& sizes, int runs,
                             const std::function<const PeerList&(int)>& listOf, const wgctrl::Key& deviceKey,
                             AgentLog& log) {
    enterOwnNetwork();
    auto probe = wgctrl::openKernelBackend();
    if (!probe) check(false, fmt::format("kernel backend: {}", probe.error().text));
    check(*probe != nullptr, "the kernel has no WireGuard (no generic-netlink family \"wireguard\")");
    std::unique_ptr<wgctrl::Backend> kernel = std::move(*probe);
    int devices = 0;
    auto fresh = [&] {
        std::string name = fmt::format("wgk{}", devices++);
        runWg({"ip", "link", "add", name, "type", "wireguard"});
        wgctrl::Config key;
        key.privateKey = deviceKey;
        check(kernel->configure(name, key).has_value(), fmt::format("cannot set {}'s private key", name));
        return name;
    };

    std::vector<Row> rows;
    for (int n : sizes) {
        const PeerList& peers = listOf(n);
        std::string ourDevice, refDevice;
        std::shared_ptr<client::Agent> agent;
        auto before = [&](int) {
            ourDevice = fresh();
            refDevice = fresh();
            // The control client as the agent opens it at start: kernel first, then userspace.
            auto wg = wgctrl::open();
            if (!wg) check(false, fmt::format("control client: {}", wg.error().text));
            agent = makeAgent(ourDevice, std::move(*wg));
        };
        auto after = [&](int r, const Timings& t) {
            auto got = peerLines(*kernel, ourDevice);
            check(got.size() == static_cast<size_t>(n),
                  fmt::format("{} holds {} peers, not {}", ourDevice, got.size(), n));
            check(got == peerLines(*kernel, refDevice),
                  fmt::format("{} (wgnode) and {} (wg) hold different peers", ourDevice, refDevice));
            fmt::print(stderr, "kernel N={} run {}: wgnode {:.1f} ms, wg setconf {:.1f} ms\n", n, r + 1,
                       t.ours.back(), t.ref.back());
        };
        Timings t = sideBySide(
            runs, [&] { return timeIt([&] { applyMessage(*agent, log, peers.message, n); }); },
            [&] { return timeIt([&] { runWg({"wg", "setconf", refDevice, peers.setconfPath}); }); }, before, after);
        rows.push_back(t.row("peers message -> kernel WireGuard (vs wg setconf)", n));
    }
    return rows;
}

int bench(int argc, char** argv) {
    // wireguard-go takes seconds per list (about 14 s for 50,000 peers), so by default the
    // daemon figures use 3 runs up to 10,000 peers and 1 above.
    int runs = 5, daemonRuns = 0;
    std::vector<int> sizes = {1000, 10000, 50000};
    std::vector<int> daemonSizes = {10000, 50000};
    bool daemon = true, kernel = false, runsGiven = false, sizesGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
            runsGiven = true;
        } else if (a == "--daemon-runs" && i + 1 < argc) {
            daemonRuns = std::stoi(argv[++i]);
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes = parseSizes(argv[++i]);
            sizesGiven = true;
        } else if (a == "--daemon-sizes" && i + 1 < argc) {
            daemonSizes = parseSizes(argv[++i]);
        } else if (a == "--no-daemon") {
            daemon = false;
        } else if (a == "--kernel") {
            kernel = true;
        } else {
            fmt::print(stderr,
                       "usage: bench_agent [--runs N] [--sizes 1000,10000,50000] [--daemon-runs N] "
                       "[--daemon-sizes 10000,50000] [--no-daemon]\n"
                       "       bench_agent --kernel [--runs 3] [--sizes 1000,10000]\n");
            return 2;
        }
    }
    // Under emulation (the test VM) the kernel's key agreement per peer makes 10,000 peers
    // take seconds a side, so the kernel figures default to fewer runs and lists.
    if (kernel) {
        daemon = false;
        if (!runsGiven) runs = 3;
        if (!sizesGiven) sizes = {1000, 10000};
    }
    check(sodium_init() >= 0, "libsodium");
    AgentLog log;
    const ScratchDir scratch("bench-agent");
    const std::string& tmp = scratch.path();
    const wgctrl::Key deviceKey = newDeviceKey();

    std::vector<Row> rows;
    std::vector<int> all = sizes;
    if (daemon) all.insert(all.end(), daemonSizes.begin(), daemonSizes.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<PeerList> lists;
    for (int n : all) lists.push_back(makePeerList(n, tmp, &deviceKey));
    auto listOf = [&](int n) -> const PeerList& {
        return *std::find_if(lists.begin(), lists.end(), [&](const PeerList& l) { return l.n == n; });
    };

    if (kernel) {
        rows = benchKernel(sizes, runs, listOf, deviceKey, log);
        printRows(rows);
        fmt::print("\nruns per figure: {} (medians), each side on a fresh interface\n", runs);
        return 0;
    }

    // 1. The agent's own cost against a stand-in daemon.
    {
        benchsupport::StandIn standIn(fmt::format("wga{}s", getpid()));
        auto agent = makeAgent(standIn.name());
        for (int n : sizes) {
            const PeerList& peers = listOf(n);
            size_t ourBytes = 0, refBytes = 0;
            Timings t = sideBySide(
                runs,
                [&] {
                    double ms = timeIt([&] { applyMessage(*agent, log, peers.message, n); });
                    ourBytes = standIn.lastBytes();
                    return ms;
                },
                [&] {
                    double ms = timeIt([&] { runWg({"wg", "setconf", standIn.name(), peers.setconfPath}); });
                    refBytes = standIn.lastBytes();
                    return ms;
                });
            fmt::print(stderr, "stand-in N={}: message {} bytes; request bytes wgnode {} / wg {}\n", n,
                       peers.message.size(), ourBytes, refBytes);
            rows.push_back(t.row("peers message -> stand-in daemon (vs wg setconf)", n));
        }
        printRows(rows);
    }

    // 2. End to end on wireguard-go.
    if (daemon) {
        wgtest::Netns ns("wgan");
        check(ns.ok(), "cannot create a network namespace");
        const std::string ifname = fmt::format("wga{}r", getpid());
        auto agent = makeAgent(ifname);
        auto keyOnly = wgctrl::makeUserspaceBackend(wgtest::kSocketDir);
        std::unique_ptr<wgtest::WireguardGo> dev;
        // wireguard-go holds tens of kilobytes per peer (queues, goroutine stacks), so its heap
        // runs to hundreds of megabytes and one collection of it costs as much as a whole
        // re-applied list. The runtime's trace shows which side a collection fell on.
        const std::string trace = tmp + "/wireguard-go.trace";
        setenv("GODEBUG", "gctrace=1", 1);
        // A fresh device with its private key, so both sides start from the same state and
        // pay for the per-peer key agreement alike.
        auto fresh = [&] {
            freshDevice(dev, ns, ifname, trace);
            wgctrl::Config key;
            key.privateKey = deviceKey;
            check(keyOnly->configure(ifname, key).has_value(), "set private key");
        };
        auto peerCount = [&] {
            auto d = keyOnly->device(ifname);
            return d ? static_cast<int>(d->peers.size()) : -1;
        };
        for (int n : daemonSizes) {
            const PeerList& peers = listOf(n);
            struct Side {
                std::vector<double> daemonCpu, againWall, againDaemonCpu, againGc;
            } ours, ref;
            auto ourApply = [&] { applyMessage(*agent, log, peers.message, n); };
            auto refApply = [&] { runWg({"wg", "addconf", ifname, peers.addconfPath}); };
            // One round of a side: its wall time; the daemon's CPU time and the re-applied
            // list's figures go to `side`.
            auto once = [&](auto apply, Side& side) {
                fresh();
                double cpu0 = daemonCpuMs(dev->socketPath());
                const double wall = timeIt(apply);
                side.daemonCpu.push_back(daemonCpuMs(dev->socketPath()) - cpu0);
                check(peerCount() == n, "the device does not hold the list");
                // The controller re-sends the whole list: the same peers once more.
                if (n == 10000) {
                    fmt::print(stderr, "wireguard-go after the fresh list of {}: {}\n", n, lastHeap(trace));
                    // Three times a device: one collection landing in a re-apply is then
                    // outvoted in the median.
                    for (int k = 0; k < 3; ++k) {
                        cpu0 = daemonCpuMs(dev->socketPath());
                        const double gc0 = gcCycles(trace);
                        side.againWall.push_back(timeIt(apply));
                        side.againDaemonCpu.push_back(daemonCpuMs(dev->socketPath()) - cpu0);
                        // A cycle's line comes at its end: give one that overlapped the
                        // apply time to finish.
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                        side.againGc.push_back(gcCycles(trace) - gc0);
                        fmt::print(stderr,
                                   "unchanged list again, N={}, {}: {:.1f} ms, daemon CPU {:.0f} ms, {} collections\n",
                                   n, &side == &ours ? "wgnode" : "wg addconf", side.againWall.back(),
                                   side.againDaemonCpu.back(), side.againGc.back());
                    }
                }
                return wall;
            };
            const int nRuns = daemonRuns > 0 ? daemonRuns : n <= 10000 ? 3 : 1;
            Timings t = sideBySide(nRuns, [&] { return once(ourApply, ours); }, [&] { return once(refApply, ref); });
            rows.push_back(t.row("peers message -> wireguard-go (vs wg addconf)", n));
            rows.push_back({"  wireguard-go CPU time during it", n, median(ours.daemonCpu), median(ref.daemonCpu)});
            if (!ours.againWall.empty()) {
                rows.push_back({"unchanged list again -> wireguard-go (vs wg addconf)", n, median(ours.againWall),
                                median(ref.againWall)});
                rows.push_back({"  wireguard-go CPU time during it", n, median(ours.againDaemonCpu),
                                median(ref.againDaemonCpu)});
                double oursGc = 0, refGc = 0;
                for (double g : ours.againGc) oursGc += g;
                for (double g : ref.againGc) refGc += g;
                fmt::print(stderr, "unchanged list again, N={}: garbage collections in wireguard-go over {} runs: "
                           "wgnode {}, wg addconf {}\n", n, ours.againGc.size(), oursGc, refGc);
            }
            printRows(rows);
        }
        dev.reset();
    }
    fmt::print("\nruns per figure: stand-in {}; wireguard-go {} (medians)\n", runs,
               daemonRuns > 0 ? std::to_string(daemonRuns) : "3 up to 10,000 peers, 1 above");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchkit::runMain("bench_agent", bench, argc, argv); }
