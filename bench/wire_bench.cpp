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
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "controller.h"
#include "fixture.h"
#include "peer_lists.h"
#include "report.h"
#include "standin.h"

namespace {

using namespace wgnode;
using namespace benchkit;

double statusMB(pid_t pid, std::string_view field) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(std::string(field) + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return -1;
}

void resetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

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
    enterOwnNetwork();
    const std::string ifname = fmt::format("wgw{}", getpid());
    check(runQuiet({"ip", "link", "add", ifname, "type", "bridge"}) == 0, "stand-in interface");

    const ScratchDir scratch("bench-wire");
    const std::string& tmp = scratch.path();
    std::vector<PeerList> lists;
    for (int n : sizes) lists.push_back(makePeerList(n, tmp));

    benchsupport::StandIn standIn(ifname);
    standIn.setHold(std::chrono::milliseconds(holdMs));

    if (callgrind) {
        if (cgDir.empty()) cgDir = tmp;
        std::vector<Row> rows;
        auto agentRun = [&](const PeerList* list, const std::string& out) {
            Session s = startSession(wgnode, ifname, {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out});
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

    Session s = startSession(wgnode, ifname, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double idleRss = statusMB(s.agent->pid(), "VmRSS");
    std::vector<Row> rows;
    std::vector<std::string> memory, pings;
    for (const PeerList& list : lists) {
        std::vector<double> pongDelays;
        resetPeak(s.agent->pid());
        int round = 0;
        auto runOurs = [&] {
            const int r = round++;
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
            const double ms = millis(standIn.lastEnd() - t0);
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
            return ms;
        };
        auto runRef = [&] {
            const uint64_t before = standIn.requests();
            const auto t0 = Clock::now();
            check(runQuiet({"wg", "setconf", ifname, list.setconfPath}) == 0, "wg setconf");
            check(standIn.requests() > before, "the stand-in saw no request from wg");
            return millis(standIn.lastEnd() - t0);
        };
        rows.push_back(
            sideBySide(runs, runOurs, runRef).row("peers frame -> stand-in UAPI request (vs wg setconf)", list.n));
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
