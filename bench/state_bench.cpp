// The network map file against the apply it follows. For each size, the same peer list:
//   apply     the agent's path from a "peers" message to a stand-in daemon (as bench_agent's
//             first figure): envelope, conversion, control client, userspace backend, socket;
//   write     MapWriter::offer of a changed map whose turn has come: serialization, comparison
//             and the atomic write (temporary file, fsync, rename, fsync of the directory) in a
//             scratch directory;
//   unchanged MapWriter::offer of the same map again, its turn come: serialization and
//             comparison only (an offer inside the second only keeps the map: no cost);
//   read      readNetworkMap: what a start from the map costs before the first apply.
// Wall time and the calling thread's CPU time (the stand-in runs on its own thread, so the
// apply's CPU figure is the agent's own), medians; the file's size.
//
// Then in the agent, changed lists through the message handler of an agent that keeps nothing,
// of one that holds the desired peers (as self-heal does) and of one that also keeps the map
// (one new peer, 1 % of the peers changed, and a stream of such lists long enough to fold the
// journal into the map twice), and a start from the map with a journal half its size.
// Needs root (the stand-in's socket lives in /var/run/wireguard).
//
// usage: bench_state [--runs N] [--sizes 10000,50000]
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/client/agent.h"
#include "internal/state/files.h"
#include "internal/state/map_writer.h"
#include "internal/log/log.h"
#include "internal/types/json.h"
#include "internal/wgctrl/backend.h"
#include "peer_lists.h"
#include "report.h"
#include "standin.h"

namespace {

using namespace wgnode;
using namespace benchkit;

double threadCpuMillis() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Cost {
    double wall = 0, cpu = 0;
};

Cost measure(const std::function<void()>& f) {
    const double cpu0 = threadCpuMillis();
    const double wall = timeIt(f);
    return {wall, threadCpuMillis() - cpu0};
}

// A start from the map sets the address with `ip`: taken as done. Nothing else is expected.
class NoCommands final : public host::CommandRunner {
public:
    Result<void> run(std::string_view program, const std::vector<std::string>&) override {
        if (program == "ip") return {};
        return fail(fmt::format("bench: unexpected command {}", program));
    }
    Result<void> runWithInput(std::string_view program, const std::vector<std::string>&, std::string_view) override {
        return fail(fmt::format("bench: unexpected command {}", program));
    }
};

std::atomic<int> updatedPeers{-1};

int bench(int argc, char** argv) {
    int runs = 5;
    std::vector<int> sizes = {10000, 50000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
        else if (arg == "--sizes" && i + 1 < argc) sizes = parseSizes(argv[++i]);
        else throw std::runtime_error("usage: bench_state [--runs N] [--sizes 10000,50000]");
    }
    check(sodium_init() >= 0, "libsodium");
    log::setSink([](std::string_view record) {
        int n = -1;
        auto at = record.find("Updated ");
        if (at != std::string_view::npos && std::sscanf(record.data() + at, "Updated %d peers", &n) == 1)
            updatedPeers = n;
    });
    const ScratchDir scratch("bench-state");
    const std::string dir = scratch.path() + "/state";
    check(state::prepareStateDir(dir).has_value(), "state directory");

    benchsupport::StandIn standIn(fmt::format("wgs{}s", getpid()));
    auto keys = client::generateKeyPair();
    check(keys.has_value(), "key pair");
    // An agent as the process makes it; with `stateDir` it keeps the map there (and applies a
    // map found there).
    auto makeAgent = [&](const std::string& stateDir) {
        std::vector<std::unique_ptr<wgctrl::Backend>> backends;
        backends.push_back(wgctrl::makeUserspaceBackend(wgtest::kSocketDir));
        client::Options options;
        options.runner = std::make_shared<NoCommands>();
        auto agent = std::make_shared<client::Agent>("127.0.0.1:1", "bench", standIn.name(), keys->privateKey,
                                                     keys->publicKey, wgctrl::makeClient(std::move(backends)),
                                                     options);
        agent->settings.stateDir = stateDir;
        agent->desired.keepPeers = !stateDir.empty();
        return agent;
    };
    auto agent = makeAgent("");
    std::vector<std::string> inAgent, starts;

    fmt::print("\n| N | map bytes | apply ms (cpu) | write ms (cpu) | unchanged ms (cpu) | read ms (cpu) | "
               "write/apply cpu |\n|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int n : sizes) {
        std::vector<std::string> entries;
        for (int i = 0; i < n; ++i) entries.push_back(makePeer(i, true).json);
        const std::string message = peersMessage(entries);
        auto envelope = types::readEnvelope(message);
        check(envelope.has_value(), "envelope");

        state::NetworkMap map;
        map.publicKey = keys->publicKey;
        map.interfaceName = standIn.name();
        map.nodeID = "bench-0123abcd";
        map.address = "10.100.0.7";
        map.network = "10.100.0.0/24";
        map.peers = types::toPeers(envelope->Payload);
        check(int(map.peers.size()) == n, "peer conversion");

        std::vector<double> applyWall, applyCpu, writeWall, writeCpu, sameWall, sameCpu, readWall, readCpu;
        for (int r = 0; r < runs; ++r) {
            updatedPeers = -1;
            Cost apply = measure([&] { agent->handleMessage(message); });
            check(updatedPeers == n, "the agent did not update every peer");
            applyWall.push_back(apply.wall), applyCpu.push_back(apply.cpu);

            // A fresh writer each run, so the first offer always writes; no pacing, so the
            // second offer is looked at at once. The copies are made outside the timing: the
            // caller hands its map over.
            state::MapWriter writer(dir, std::chrono::milliseconds(0));
            map.nodeID = fmt::format("bench-{}", r);
            state::NetworkMap first = map, again = map;
            Cost write = measure([&] { check(writer.offer(std::move(first)).value_or(false), "map not written"); });
            writeWall.push_back(write.wall), writeCpu.push_back(write.cpu);
            Cost same = measure([&] { check(!writer.offer(std::move(again)).value_or(true), "unchanged map written"); });
            sameWall.push_back(same.wall), sameCpu.push_back(same.cpu);

            Cost read = measure([&] {
                auto back = state::readNetworkMap(dir, map.publicKey, map.interfaceName);
                check(back && *back && int((*back)->peers.size()) == n, "map not read back");
            });
            readWall.push_back(read.wall), readCpu.push_back(read.cpu);
        }
        // In the agent: changed lists through handleMessage, by an agent without a state
        // directory and by one with it, which keeps the map as part of the apply (its writer
        // unpaced, so that every list writes: the worst case of a stream of lists). First one
        // peer new per list, then 1 % of the peers with a new endpoint per list; then a long
        // stream of 1 % changes, summed, so that the journal is folded into the map a few
        // times and its cost is in the sum. Then starts from what that left (the map and its
        // journal): openStateDir reads them and puts the peers on the device.
        {
            const std::string keptDir = fmt::format("{}/kept-{}", scratch.path(), n);
            check(state::prepareStateDir(keptDir).has_value(), "state directory");
            auto plain = makeAgent("");
            // The desired peers held without a map (as self-heal holds them): what keeping
            // the map adds on top of that is the map's own cost.
            auto holding = makeAgent("");
            holding->desired.keepPeers = true;
            auto kept = makeAgent(keptDir);
            check(!kept->openStateDir(), "no map yet");
            kept->mapWriter = std::make_unique<state::MapWriter>(keptDir, std::chrono::milliseconds(0));
            updatedPeers = -1;
            plain->handleMessage(message);
            holding->handleMessage(message);
            kept->handleMessage(message);
            check(updatedPeers == n, "the agent did not update every peer");
            check(kept->mapWriter->writes() == 1, "the first list did not write the map");

            int port = 51821, added = 0;
            auto changeOnePercent = [&] {
                for (int i = 0; i < std::max(1, n / 100); ++i) {
                    auto& entry = entries[size_t((port * 7919 + i * 101) % n)];
                    const auto at = entry.find(":5");
                    entry.replace(at + 1, 5, std::to_string(port));
                }
                ++port;
            };
            struct Figures {
                std::vector<double> plain, holding, kept;
            };
            auto runList = [&](Figures& f, int r) {
                const std::string changed = peersMessage(entries);
                const uint64_t before = kept->mapWriter->writes();
                f.holding.push_back(measure([&] { holding->handleMessage(changed); }).cpu);
                alternate(r, [&] { f.plain.push_back(measure([&] { plain->handleMessage(changed); }).cpu); },
                          [&] { f.kept.push_back(measure([&] { kept->handleMessage(changed); }).cpu); });
                check(updatedPeers == int(entries.size()), "the agent did not update every peer");
                check(kept->mapWriter->writes() == before + 1, "the list did not write the map");
            };
            auto journalBytes = [&] {
                std::ifstream in(keptDir + "/network.journal", std::ios::binary | std::ios::ate);
                return in ? int64_t(in.tellg()) : int64_t(0);
            };

            Figures one, pct, stream;
            for (int r = 0; r < runs; ++r) {
                entries.push_back(makePeer(n + added++, true).json);
                runList(one, r);
            }
            for (int r = 0; r < runs; ++r) {
                changeOnePercent();
                runList(pct, r);
            }
            // The stream: long enough for the journal to outgrow the map twice.
            int folds = 0, lists = 0;
            for (int64_t last = journalBytes(); folds < 2 && lists < 1000; ++lists) {
                changeOnePercent();
                runList(stream, lists);
                const int64_t now = journalBytes();
                if (now < last) ++folds;
                last = now;
            }
            check(folds == 2, "the journal was never folded into the map");
            auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
            // A start finds the journal anywhere between empty and as big as the map: halfway.
            std::ifstream mapFile(keptDir + "/network.json", std::ios::binary | std::ios::ate);
            const int64_t mapBytes = int64_t(mapFile.tellg());
            for (Figures more; journalBytes() < mapBytes / 2;) {
                changeOnePercent();
                runList(more, 0);
            }
            const int64_t leftInJournal = journalBytes();

            std::vector<double> startWall, startCpu;
            for (int r = 0; r < runs; ++r) {
                auto fresh = makeAgent(keptDir);
                updatedPeers = -1;
                bool applied = false;
                Cost start = measure([&] { applied = fresh->openStateDir(); });
                check(applied && updatedPeers == int(entries.size()), "the kept map was not applied whole");
                startWall.push_back(start.wall), startCpu.push_back(start.cpu);
            }
            auto row = [&](const std::string& what, double plainMs, double holdingMs, double keptMs) {
                inAgent.push_back(fmt::format("| {} | {} | {:.2f} | {:.2f} | {:.2f} | {:+.1f} % | {:+.1f} % |", n, what,
                                              plainMs, holdingMs, keptMs, (keptMs - holdingMs) / holdingMs * 100,
                                              (keptMs - plainMs) / plainMs * 100));
            };
            row("1 peer new", median(one.plain), median(one.holding), median(one.kept));
            row("1 % changed", median(pct.plain), median(pct.holding), median(pct.kept));
            row(fmt::format("1 % changed, a stream of {} lists with {} folds (mean)", lists, folds),
                sum(stream.plain) / lists, sum(stream.holding) / lists, sum(stream.kept) / lists);
            starts.push_back(fmt::format("| {} | {} | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) |", n, leftInJournal,
                                         median(startWall), median(startCpu), median(applyWall), median(applyCpu)));
        }
        const std::size_t bytes = state::serialize(map).size();
        fmt::print("| {} | {} | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) | {:.3f} |\n", n,
                   bytes, median(applyWall), median(applyCpu), median(writeWall), median(writeCpu), median(sameWall),
                   median(sameCpu), median(readWall), median(readCpu), median(writeCpu) / median(applyCpu));
        std::fflush(stdout);
    }
    fmt::print("\nIn the agent: a changed list through handleMessage, the calling thread's CPU ms (medians, or "
               "the mean over a stream), without and with a state directory (the map kept as part of it)\n\n"
               "| N | list | list cpu | list cpu, desired peers held | list cpu, map kept | map's share | "
               "over no state dir |\n|---:|---|---:|---:|---:|---:|---:|\n");
    for (const auto& row : inAgent) fmt::print("{}\n", row);
    fmt::print("\nA start from the map and a journal half its size (openStateDir: both read, the journal's lines "
               "applied, the peers put on the device) against the first apply of the list from a message, ms "
               "(cpu)\n\n"
               "| N | journal bytes | start from map | first apply from message |\n|---:|---:|---:|---:|\n");
    for (const auto& row : starts) fmt::print("{}\n", row);
    fmt::print("\nruns per figure: {} (medians); ms of wall time, the calling thread's CPU ms in parentheses\n",
               runs);
    log::setSink({});
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runMain("bench_state", bench, argc, argv); }
