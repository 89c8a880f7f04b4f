// Pruning (WGNODE_PRUNE_PEERS) on a real wireguard-go interface, beside `wg syncconf`, the
// reference tool's own "make the interface match this config", in the same run:
//   prune     an interface holding 10,000 peers gets a list of 9,000 of them: the agent
//             applies the list, reads the interface back and removes the 1,000 others;
//             `wg syncconf` of the same 9,000 peers on a twin interface.
//   unchanged an interface holding 10,000 peers gets the same 10,000 again (the controller
//             re-sends its whole list): the agent applies it and finds nothing to remove;
//             `wg syncconf` of the same config.
// The agent's path starts from the raw bytes of the "peers" message (dispatch, conversion,
// control client, UAPI socket) and ends with the daemon's answer to the last request. Each
// run starts both sides from fresh interfaces loaded alike (not timed); both end holding the
// same peers, which is checked. Peers carry a literal endpoint and one or two /32s and no
// keepalive (wireguard-go starts a timer per keepalive peer, which only slows the set-up).
// Prints medians, the ratio wgnode / wg and the load average. Needs root.
//
// usage: bench_prune [--runs N] [--peers 10000] [--keep 9000]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "fixture.h"
#include "internal/client/agent.h"
#include "internal/wgctrl/backend.h"
#include "peer_lists.h"
#include "report.h"
#include "support/wireguard_go.h"

namespace {

using namespace wgnode;
using namespace benchkit;

struct Lists {
    std::string fullMessage, keptMessage;  // "peers" messages: all peers, the first `keep`
    std::string fullConf, keptConf;        // the same as `wg syncconf` files
};

Lists makeLists(int n, int keep, const std::string& dir, const wgctrl::Key& deviceKey) {
    Lists l;
    l.fullConf = dir + "/full.conf";
    l.keptConf = dir + "/kept.conf";
    std::string head = fmt::format("[Interface]\nPrivateKey = {}\n", wgtest::base64(deviceKey));
    std::string full = head, kept = head;
    std::vector<std::string> entries;
    for (int i = 0; i < n; ++i) {
        BenchPeer peer = makePeer(i, false);
        entries.push_back(std::move(peer.json));
        full += peer.section;
        if (i < keep) kept += peer.section;
    }
    l.fullMessage = peersMessage(entries);
    entries.resize(size_t(std::min(keep, n)));
    l.keptMessage = peersMessage(entries);
    std::ofstream(l.fullConf) << full;
    std::ofstream(l.keptConf) << kept;
    return l;
}

int bench(int argc, char** argv) {
    int runs = 5, n = 10000, keep = 9000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (a == "--peers" && i + 1 < argc) {
            n = std::stoi(argv[++i]);
        } else if (a == "--keep" && i + 1 < argc) {
            keep = std::stoi(argv[++i]);
        } else {
            fmt::print(stderr, "usage: bench_prune [--runs N] [--peers 10000] [--keep 9000]\n");
            return 2;
        }
    }
    check(sodium_init() >= 0, "libsodium");
    AgentLog log;
    const ScratchDir scratch("bench-prune");
    const std::string& tmp = scratch.path();
    const wgctrl::Key deviceKey = newDeviceKey();
    const Lists lists = makeLists(n, keep, tmp, deviceKey);

    wgtest::Netns ns("wgpb");
    check(ns.ok(), "cannot create a network namespace");
    const std::string ours = fmt::format("wgp{}o", getpid()), ref = fmt::format("wgp{}r", getpid());
    std::unique_ptr<wgtest::WireguardGo> ourDev, refDev;
    auto backend = wgctrl::makeUserspaceBackend(wgtest::kSocketDir);
    // Both interfaces fresh and holding all peers, loaded by wg alike.
    auto fresh = [&] {
        freshDevice(ourDev, ns, ours);
        freshDevice(refDev, ns, ref);
        runWg({"wg", "setconf", ours, lists.fullConf});
        runWg({"wg", "setconf", ref, lists.fullConf});
    };

    std::vector<Row> rows;
    for (bool pruning : {true, false}) {
        const std::string& message = pruning ? lists.keptMessage : lists.fullMessage;
        const std::string& conf = pruning ? lists.keptConf : lists.fullConf;
        const int want = pruning ? keep : n;
        std::shared_ptr<client::Agent> agent;
        auto before = [&](int) {
            fresh();
            agent = makeAgent(ours);
            agent->settings.prunePeers = true;
            agent->settings.pruneDelay = std::chrono::seconds(0);
        };
        auto after = [&](int r, const Timings& t) {
            check(log.removed == n - want, fmt::format("the agent removed {} peers, not {} (last log: {})",
                                                       log.removed.load(), n - want, log.last()));
            auto got = peerLines(*backend, ours);
            check(got.size() == size_t(want), fmt::format("{} holds {} peers, not {}", ours, got.size(), want));
            check(got == peerLines(*backend, ref), "the two interfaces hold different peers");
            fmt::print(stderr, "{} run {}: wgnode {:.1f} ms, wg syncconf {:.1f} ms\n", pruning ? "prune" : "unchanged",
                       r + 1, t.ours.back(), t.ref.back());
        };
        Timings t = sideBySide(
            runs, [&] { return timeIt([&] { applyMessage(*agent, log, message, want); }); },
            [&] { return timeIt([&] { runWg({"wg", "syncconf", ref, conf}); }); }, before, after);
        rows.push_back(t.row(pruning ? fmt::format("prune {} -> {} peers on wireguard-go (vs wg syncconf)", n, keep)
                                     : fmt::format("unchanged {}-peer list, pruning on (vs wg syncconf)", n),
                             want));
    }
    printRows(rows);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    fmt::print("\nruns per figure: {} (medians); load average {:.2f} {:.2f} {:.2f}\n", runs, load[0], load[1], load[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return benchkit::runMain("bench_prune", bench, argc, argv); }
