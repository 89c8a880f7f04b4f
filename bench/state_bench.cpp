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
// apply's CPU figure is the agent's own), medians; the file's size. Needs root (the stand-in's
// socket lives in /var/run/wireguard).
//
// usage: bench_state [--runs N] [--sizes 10000,50000]
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/client/agent.h"
#include "internal/client/state_dir.h"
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
class NoCommands final : public client::CommandRunner {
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
    check(client::prepareStateDir(dir).has_value(), "state directory");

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
    std::vector<std::string> inAgent;

    fmt::print("\n| N | map bytes | apply ms (cpu) | write ms (cpu) | unchanged ms (cpu) | read ms (cpu) | "
               "write/apply cpu |\n|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int n : sizes) {
        std::vector<std::string> entries;
        for (int i = 0; i < n; ++i) entries.push_back(makePeer(i, true).json);
        const std::string message = peersMessage(entries);
        auto envelope = types::readEnvelope(message);
        check(envelope.has_value(), "envelope");

        client::NetworkMap map;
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
            client::MapWriter writer(dir, std::chrono::milliseconds(0));
            map.nodeID = fmt::format("bench-{}", r);
            client::NetworkMap first = map, again = map;
            Cost write = measure([&] { check(writer.offer(std::move(first)).value_or(false), "map not written"); });
            writeWall.push_back(write.wall), writeCpu.push_back(write.cpu);
            Cost same = measure([&] { check(!writer.offer(std::move(again)).value_or(true), "unchanged map written"); });
            sameWall.push_back(same.wall), sameCpu.push_back(same.cpu);

            Cost read = measure([&] {
                auto back = client::readNetworkMap(dir, map.publicKey, map.interfaceName);
                check(back && *back && int((*back)->peers.size()) == n, "map not read back");
            });
            readWall.push_back(read.wall), readCpu.push_back(read.cpu);
        }
        // In the agent: the same list, one peer new in each run, through handleMessage by an
        // agent without a state directory and by one with it, which writes the map as part of
        // the apply (a second after its last write, so that every run writes). Then starts
        // from that map: openStateDir reads it and puts its peers on the device.
        {
            const std::string keptDir = fmt::format("{}/kept-{}", scratch.path(), n);
            check(client::prepareStateDir(keptDir).has_value(), "state directory");
            auto plain = makeAgent("");
            auto kept = makeAgent(keptDir);
            check(!kept->openStateDir(), "no map yet");
            std::vector<double> plainCpu, keptCpu, startWall, startCpu;
            for (int r = 0; r < runs; ++r) {
                entries[size_t(r)] = makePeer(r, true).json;
                const std::string changed = peersMessage(entries);
                std::this_thread::sleep_for(std::chrono::milliseconds(1050));
                const uint64_t before = kept->mapWriter->writes();
                alternate(r, [&] { plainCpu.push_back(measure([&] { plain->handleMessage(changed); }).cpu); },
                          [&] { keptCpu.push_back(measure([&] { kept->handleMessage(changed); }).cpu); });
                check(updatedPeers == n, "the agent did not update every peer");
                check(kept->mapWriter->writes() == before + 1, "the list did not write the map");
            }
            for (int r = 0; r < runs; ++r) {
                auto fresh = makeAgent(keptDir);
                updatedPeers = -1;
                bool applied = false;
                Cost start = measure([&] { applied = fresh->openStateDir(); });
                // The first list the agent saw already had run 0's new peer: each later run added one.
                check(applied && updatedPeers == n + runs - 1, "the kept map was not applied whole");
                startWall.push_back(start.wall), startCpu.push_back(start.cpu);
            }
            const double share = (median(keptCpu) - median(plainCpu)) / median(plainCpu);
            inAgent.push_back(fmt::format("| {} | {:.1f} | {:.1f} | {:+.1f} % | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) |", n,
                                          median(plainCpu), median(keptCpu), share * 100, median(startWall),
                                          median(startCpu), median(applyWall), median(applyCpu)));
        }
        const std::size_t bytes = client::serialize(map).size();
        fmt::print("| {} | {} | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) | {:.1f} ({:.1f}) | {:.3f} |\n", n,
                   bytes, median(applyWall), median(applyCpu), median(writeWall), median(writeCpu), median(sameWall),
                   median(sameCpu), median(readWall), median(readCpu), median(writeCpu) / median(applyCpu));
        std::fflush(stdout);
    }
    fmt::print("\nIn the agent: a changed list through handleMessage, the calling thread's CPU ms, without and "
               "with a state directory (the map written as part of it); a start from that map (openStateDir) "
               "against the first apply of the list from a message, ms (cpu)\n\n"
               "| N | list cpu | list cpu, map kept | map's share | start from map | first apply from message |\n"
               "|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& row : inAgent) fmt::print("{}\n", row);
    fmt::print("\nruns per figure: {} (medians); ms of wall time, the calling thread's CPU ms in parentheses\n",
               runs);
    log::setSink({});
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runMain("bench_state", bench, argc, argv); }
