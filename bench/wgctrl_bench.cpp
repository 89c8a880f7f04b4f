// The WireGuard control client on big peer lists, side by side with the reference tool `wg`
// in the same run:
//   stand-in  a UAPI socket that reads a whole set request and answers errno=0, so the
//             figure is the client's own cost (building and sending the request) against
//             `wg setconf` of the same peers from a config file;
//   daemon    a real wireguard-go interface in a namespace (recreated before every run):
//             our configure against `wg setconf`, then reading the device back against
//             `wg show <if> dump`.
// Prints medians and the ratio ours / wg. Needs root (namespace, /var/run/wireguard).
//
// usage: bench_wgctrl [--runs N] [--sizes 1000,10000,50000] [--no-daemon]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/wgctrl/backend.h"
#include "report.h"
#include "standin.h"
#include "support/wireguard_go.h"

namespace {

using namespace wgnode;
using namespace benchkit;
using namespace wgnode::wgctrl;

// N peers as both sides get them: random keys, a literal IPv4 endpoint, keepalive 25, one
// or two allowed /32s.
struct PeerList {
    Config config;
    std::string wgConfigPath;
};

// `wg setconf` sends an all-zero private key when the file names none, and a device without
// a key skips the per-peer key agreement; so the file carries the device's own key, and both
// sides leave the daemon with the same work.
PeerList makePeers(int n, const std::string& path, const Key& deviceKey) {
    PeerList list;
    list.wgConfigPath = path;
    std::string text = fmt::format("[Interface]\nPrivateKey = {}\n", wgtest::base64(deviceKey));
    for (int i = 0; i < n; ++i) {
        PeerConfig p;
        randombytes_buf(p.publicKey.data(), p.publicKey.size());
        netip::Addr ep = netip::Addr{netip::Addr::Family::V4, {}};
        ep.bytes = {192, 168, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0};
        p.endpoint = netip::Endpoint{ep, 51820};
        p.persistentKeepaliveSeconds = 25;
        auto v4 = [&](uint8_t first, int k) {
            netip::Addr a{netip::Addr::Family::V4, {}};
            a.bytes = {first, static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
            return netip::Prefix{a, 32};
        };
        p.allowedIps.push_back(v4(10, i));
        std::string allowed = fmt::format("10.{}.{}.{}/32", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        if (i % 2) {
            p.allowedIps.push_back(v4(172, i));
            allowed += fmt::format(", 172.{}.{}.{}/32", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        }
        text += fmt::format("[Peer]\nPublicKey = {}\nEndpoint = 192.168.{}.{}:51820\nPersistentKeepalive = 25\n"
                            "AllowedIPs = {}\n",
                            wgtest::base64(p.publicKey), (i >> 8) & 255, i & 255, allowed);
        list.config.peers.push_back(std::move(p));
    }
    std::ofstream(path) << text;
    return list;
}

using benchkit::check;

void check(const Result<void>& r, std::string_view what) {
    if (!r) check(false, fmt::format("{}: {}", what, r.error().text));
}

}  // namespace

int bench(int argc, char** argv);

int main(int argc, char** argv) {
    try {
        return bench(argc, argv);
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_wgctrl: {}\n", e.what());
        return 1;
    }
}

int bench(int argc, char** argv) {
    int runs = 5;
    std::vector<int> sizes = {1000, 10000, 50000};
    bool daemon = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::string s = argv[++i];
            for (size_t pos = 0; pos <= s.size();) {
                size_t comma = std::min(s.find(',', pos), s.size());
                sizes.push_back(std::stoi(s.substr(pos, comma - pos)));
                pos = comma + 1;
            }
        } else if (a == "--no-daemon") {
            daemon = false;
        } else {
            fmt::print(stderr, "usage: bench_wgctrl [--runs N] [--sizes 1000,10000,50000] [--no-daemon]\n");
            return 2;
        }
    }
    check(sodium_init() >= 0, "libsodium");
    auto backend = makeUserspaceBackend();
    std::vector<Row> rows;
    char tmpl[] = "/tmp/bench-wgctrl-XXXXXX";
    std::string tmp = mkdtemp(tmpl);

    Key deviceKey;
    randombytes_buf(deviceKey.data(), deviceKey.size());
    deviceKey[0] &= 248;
    deviceKey[31] = (deviceKey[31] & 127) | 64;

    // 1. The client's own cost against a stand-in daemon.
    {
        benchsupport::StandIn standIn(fmt::format("wgb{}s", getpid()));
        for (int n : sizes) {
            PeerList peers = makePeers(n, tmp + "/peers.conf", deviceKey);
            std::vector<double> ours, ref;
            size_t ourBytes = 0, refBytes = 0;
            for (int r = 0; r < runs; ++r) {
                ours.push_back(timeIt([&] { check(backend->configure(standIn.name(), peers.config), "configure"); }));
                ourBytes = standIn.lastBytes();
                ref.push_back(timeIt([&] {
                    check(wgtest::run({"wg", "setconf", standIn.name(), peers.wgConfigPath}).status == 0, "wg setconf");
                }));
                refBytes = standIn.lastBytes();
            }
            fmt::print(stderr, "stand-in N={}: request bytes wgnode {} / wg {}\n", n, ourBytes, refBytes);
            rows.push_back({"set, stand-in daemon", n, median(ours), median(ref)});
        }
        printRows(rows);
    }

    // 2. End to end on wireguard-go, and reading the device back.
    if (daemon) {
        wgtest::Netns ns("wgbn");
        check(ns.ok(), "cannot create a network namespace");
        std::string ifname = fmt::format("wgb{}r", getpid());
        std::unique_ptr<wgtest::WireguardGo> dev;
        // A fresh device with its private key, so both sides start from the same state and
        // pay for the per-peer key agreement alike.
        auto fresh = [&] {
            dev.reset();
            dev = std::make_unique<wgtest::WireguardGo>(ns, ifname);
            check(dev->waitReady(), "wireguard-go did not start");
            Config key;
            key.privateKey = deviceKey;
            check(backend->configure(ifname, key), "set private key");
        };
        for (int n : sizes) {
            PeerList peers = makePeers(n, tmp + "/peers.conf", deviceKey);
            std::vector<double> ours, ref;
            auto runRef = [&] {
                fresh();
                ref.push_back(timeIt(
                    [&] { check(wgtest::run({"wg", "setconf", ifname, peers.wgConfigPath}).status == 0, "wg setconf"); }));
            };
            auto runOurs = [&] {
                fresh();
                ours.push_back(timeIt([&] { check(backend->configure(ifname, peers.config), "configure"); }));
            };
            for (int r = 0; r < runs; ++r) alternate(r, runRef, runOurs);
            rows.push_back({"set, wireguard-go", n, median(ours), median(ref)});
            if (n >= 10000) {
                std::vector<double> readOurs, readRef;
                for (int r = 0; r < runs; ++r) {
                    readOurs.push_back(timeIt([&] {
                        auto d = backend->device(ifname);
                        check(d && d->peers.size() == static_cast<size_t>(n), "device read");
                    }));
                    readRef.push_back(timeIt(
                        [&] { check(wgtest::run({"wg", "show", ifname, "dump"}).out.size() > 0, "wg show dump"); }));
                }
                rows.push_back({"read device vs wg show dump", n, median(readOurs), median(readRef)});
            }
            printRows(rows);
        }
        dev.reset();
    }
    unlink((tmp + "/peers.conf").c_str());
    rmdir(tmp.c_str());
    fmt::print("\nruns per figure: {} (medians)\n", runs);
    return 0;
}
