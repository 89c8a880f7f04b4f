// What the peer-list benchmarks share: the peers themselves, in the controller's words and in
// wg's (one by one, or whole lists with their files), a device key, a scratch directory and
// the program's frame.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/wgctrl/wgctrl.h"
#include "report.h"
#include "support/wireguard_go.h"

namespace benchkit {

// Peer i of a list: a random key, the literal endpoint 192.168.b.c:51820, keepalive 25 when
// asked, the allowed IP 10.a.b.c/32 and for every other peer 172.a.b.c/32 as well. `json` is
// its entry in a "peers" payload, `section` its [Peer] section for `wg setconf`.
struct BenchPeer {
    std::string json, section;
};

inline BenchPeer makePeer(int i, bool keepalive) {
    wgnode::wgctrl::Key key;
    randombytes_buf(key.data(), key.size());
    const int a = (i >> 16) & 255, b = (i >> 8) & 255, c = i & 255;
    std::string allowedJson = fmt::format(R"("10.{}.{}.{}/32")", a, b, c);
    std::string allowedConf = fmt::format("10.{}.{}.{}/32", a, b, c);
    if (i % 2) {
        allowedJson += fmt::format(R"(,"172.{}.{}.{}/32")", a, b, c);
        allowedConf += fmt::format(", 172.{}.{}.{}/32", a, b, c);
    }
    return {
        fmt::format(R"({{"public_key":"{}","allowed_ips":[{}],"endpoint":"192.168.{}.{}:51820",{})"
                    R"("is_subnet_router":false}})",
                    wgnode::client::bytesToHex(key.data(), key.size()), allowedJson, b, c,
                    keepalive ? R"("keep_alive":25,)" : ""),
        fmt::format("[Peer]\nPublicKey = {}\nEndpoint = 192.168.{}.{}:51820\n{}AllowedIPs = {}\n",
                    wgtest::base64(key), b, c, keepalive ? "PersistentKeepalive = 25\n" : "", allowedConf),
    };
}

// A "peers" message carrying these entries, in order.
inline std::string peersMessage(const std::vector<std::string>& entries) {
    std::string message = R"({"type":"peers","payload":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) message += ',';
        message += entries[i];
    }
    return message + "]}";
}

// A Curve25519 private key, clamped as wg's own are.
inline wgnode::wgctrl::Key newDeviceKey() {
    wgnode::wgctrl::Key key;
    randombytes_buf(key.data(), key.size());
    key[0] &= 248;
    key[31] = (key[31] & 127) | 64;
    return key;
}

// Peers 0 to n-1 (keepalive 25) as the benches hand them out: the controller's "peers"
// message, and the same peers for `wg` in `dir`: setconf-N.conf, headed by the device's key
// when one is given (setconf sends an all-zero key when the file names none, and a device
// without a key skips the per-peer key agreement), and addconf-N.conf, the peers alone.
struct PeerList {
    int n = 0;
    std::string message;
    std::string setconfPath, addconfPath;
};

inline PeerList makePeerList(int n, const std::string& dir, const wgnode::wgctrl::Key* deviceKey = nullptr) {
    PeerList list;
    list.n = n;
    list.setconfPath = fmt::format("{}/setconf-{}.conf", dir, n);
    list.addconfPath = fmt::format("{}/addconf-{}.conf", dir, n);
    std::vector<std::string> entries;
    std::string sections;
    for (int i = 0; i < n; ++i) {
        BenchPeer peer = makePeer(i, true);
        entries.push_back(std::move(peer.json));
        sections += peer.section;
    }
    list.message = peersMessage(entries);
    std::ofstream setconf(list.setconfPath);
    if (deviceKey) setconf << fmt::format("[Interface]\nPrivateKey = {}\n", wgtest::base64(*deviceKey));
    setconf << sections;
    std::ofstream(list.addconfPath) << sections;
    return list;
}

// A directory under /tmp for the run's files, removed with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view name) {
        std::string tmpl = fmt::format("/tmp/{}-XXXXXX", name);
        check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        path_ = tmpl;
    }
    ~ScratchDir() { wgtest::run({"rm", "-rf", path_}); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// "1000,10000" as {1000, 10000}.
inline std::vector<int> parseSizes(const std::string& s) {
    std::vector<int> sizes;
    for (size_t pos = 0; pos <= s.size();) {
        size_t comma = std::min(s.find(',', pos), s.size());
        sizes.push_back(std::stoi(s.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    return sizes;
}

// A benchmark's main: a failure is one line "<name>: <why>" on standard error and exit 1.
inline int runMain(std::string_view name, int (*bench)(int, char**), int argc, char** argv) {
    try {
        return bench(argc, argv);
    } catch (const std::exception& e) {
        wgnode::log::setSink({});
        fmt::print(stderr, "{}: {}\n", name, e.what());
        return 1;
    }
}

}  // namespace benchkit
