// Reading a large "peers" message: envelope reading plus conversion to the peer list, against
// nlohmann's bare parse of the same bytes (a tree, no records), which is the least any
// tree-based reading costs. Prints median times over interleaved runs, their ratio, and the
// peak heap of each side (counted by replacing operator new, in usable bytes as malloc hands
// them out; ours includes the peer records). Times include freeing what was built.
//
//   bench_protocol [peers=10000] [runs=21]
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/types/json.h"
#include "report.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const std::size_t now = liveBytes += malloc_usable_size(p);
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    liveBytes -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using benchkit::median;
using benchkit::timeIt;
using wgnode::types::readEnvelope;
using wgnode::types::toPeers;

// A controller's peer list: 64-digit hex keys, IPv4 endpoints, keep-alive 25, one /32
// overlay address per peer and a second one for every third peer.
std::string peersMessage(std::size_t count) {
    std::mt19937_64 rng(42);
    std::string out = R"({"type":"peers","payload":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        std::string key;
        for (int j = 0; j < 4; ++j) key += fmt::format("{:016x}", rng());
        const auto r = rng();
        out += fmt::format(R"({{"public_key":"{}","allowed_ips":["10.{}.{}.{}/32")", key, (i >> 16) & 255,
                           (i >> 8) & 255, i & 255);
        if (i % 3 == 0) out += fmt::format(R"(,"172.16.{}.{}/32")", (i >> 8) & 255, i & 255);
        out += fmt::format(R"(],"endpoint":"{}.{}.{}.{}:{}","keep_alive":25,"is_subnet_router":false}})",
                           1 + (r & 127), (r >> 8) & 255, (r >> 16) & 255, 1 + ((r >> 24) & 253),
                           51820 + ((r >> 32) & 1023));
    }
    out += "]}";
    return out;
}

// Peak heap above what was live before, while f runs and its results are held.
template <typename F>
std::size_t peakOf(F&& f) {
    const std::size_t base = liveBytes.load();
    peakBytes = base;
    f();
    return peakBytes.load() - base;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
    const std::string message = peersMessage(count);

    // Sanity: both sides read the same thing.
    {
        auto m = readEnvelope(message);
        if (!m || m->Type != "peers" || toPeers(m->Payload).size() != count) {
            std::fprintf(stderr, "bench: the message does not read back\n");
            return 1;
        }
    }

    std::vector<double> bare, read, convert, total;
    std::size_t checksum = 0;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(timeIt([&] {
            auto j = nlohmann::json::parse(message);
            checksum += j.size();
        }));
        double tRead = 0, tConvert = 0;
        total.push_back(timeIt([&] {
            wgnode::Result<wgnode::types::Message> m;
            tRead = timeIt([&] { m = readEnvelope(message); });
            tConvert = timeIt([&] {
                auto peers = toPeers(m->Payload);
                checksum += peers.size();
            });
        }));
        read.push_back(tRead);
        convert.push_back(tConvert);
    }

    const std::size_t barePeak = peakOf([&] {
        auto j = nlohmann::json::parse(message);
        checksum += j.size();
    });
    const std::size_t ourPeak = peakOf([&] {
        auto m = readEnvelope(message);
        auto peers = toPeers(m->Payload);
        checksum += peers.size();
    });

    const double size = double(message.size());
    fmt::print("message: {} peers, {} bytes; {} interleaved runs, medians\n", count, message.size(), runs);
    fmt::print("nlohmann bare parse (floor):     {:8.2f} ms\n", median(bare));
    fmt::print("readEnvelope:                    {:8.2f} ms\n", median(read));
    fmt::print("toPeers:                         {:8.2f} ms\n", median(convert));
    fmt::print("readEnvelope + toPeers:          {:8.2f} ms  = {:.2f} x the bare parse (target <= 1.50)\n",
               median(total), median(total) / median(bare));
    fmt::print("peak heap, bare parse:           {:8.2f} MB  = {:.2f} x message\n", barePeak / 1e6, barePeak / size);
    fmt::print("peak heap, read + convert:       {:8.2f} MB  = {:.2f} x message (target <= 6; {:.2f} x with the "
               "message itself)\n",
               ourPeak / 1e6, ourPeak / size, (ourPeak + message.capacity()) / size);
    fmt::print("(checksum {})\n", checksum);
    return 0;
}
