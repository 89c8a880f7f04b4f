// A list that writes only its changes (self-heal on) against one that writes every entry (the
// agent without the setting): the same sequence of peer lists goes through both agents, each
// onto a device of its own that applies settings as WireGuard does (an allowed IP belongs to
// one peer; giving it to another moves it). After every list the two devices must hold the
// same peers with the same allowed IPs and keepalives. Endpoints are left out of the
// comparison: the controller's endpoint is a hint that the agent which writes only changes
// sets for a new peer or a changed hint, never over one the device moved.
//
// Input: the first byte says whether pruning is on (bit 0) and whether it holds left-out peers
// back for a delay (bit 1); then lists (sent as "peers" messages), each a count byte followed
// by that many entries of five bytes (key, two allowed IPs, endpoint, keepalive). Between
// lists, a byte with its top bit set moves the endpoint of one peer on both devices, as a
// roaming peer would, or, from 0xf0 up, lets the delay pass (the watch's expiry runs on both).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/types/json.h"

using namespace wgnode;

namespace {

// A device as WireGuard keeps one, for the part the lists change.
class Device final : public wgctrl::Client {
public:
    std::map<wgctrl::Key, wgctrl::Peer> peers;

    Result<wgctrl::Device> device(std::string_view name) override {
        wgctrl::Device dev;
        dev.name = std::string(name);
        for (const auto& [key, peer] : peers) dev.peers.push_back(peer);
        return dev;
    }

    Result<void> configure(std::string_view, const wgctrl::Config& config) override {
        for (const auto& pc : config.peers) apply(pc);
        return {};
    }

    Result<void> close() override { return {}; }

private:
    void apply(const wgctrl::PeerConfig& pc) {
        if (pc.remove) {
            peers.erase(pc.publicKey);
            return;
        }
        auto it = peers.find(pc.publicKey);
        if (it == peers.end()) {
            if (pc.updateOnly) return;
            it = peers.emplace(pc.publicKey, wgctrl::Peer{}).first;
            it->second.publicKey = pc.publicKey;
        }
        wgctrl::Peer& peer = it->second;
        if (pc.endpoint) peer.endpoint = pc.endpoint;
        if (pc.persistentKeepaliveSeconds) peer.persistentKeepaliveSeconds = *pc.persistentKeepaliveSeconds;
        if (pc.replaceAllowedIps) peer.allowedIps.clear();
        for (const auto& prefix : pc.allowedIps) {
            for (auto& [key, other] : peers)
                if (key != pc.publicKey) std::erase(other.allowedIps, prefix);
            if (std::find(peer.allowedIps.begin(), peer.allowedIps.end(), prefix) == peer.allowedIps.end())
                peer.allowedIps.push_back(prefix);
        }
    }
};

// A client that lets the agent keep its own device and the test see it too.
class Shared final : public wgctrl::Client {
public:
    explicit Shared(Device& device) : device_(device) {}
    Result<wgctrl::Device> device(std::string_view name) override { return device_.device(name); }
    Result<void> configure(std::string_view name, const wgctrl::Config& config) override {
        return device_.configure(name, config);
    }
    Result<void> close() override { return {}; }

private:
    Device& device_;
};

class NoCommands final : public host::CommandRunner {
public:
    Result<void> run(std::string_view, const std::vector<std::string>&) override { return {}; }
    Result<void> runWithInput(std::string_view, const std::vector<std::string>&, std::string_view) override {
        return {};
    }
};

std::shared_ptr<client::Agent> makeAgent(Device& device, bool onlyChanges, bool prune, bool delay) {
    client::Options options;
    options.runner = std::make_shared<NoCommands>();
    options.readRoutes = [] { return Result<std::vector<host::TableRoute>>(std::vector<host::TableRoute>{}); };
    auto keys = client::generateKeyPair();
    check(keys.has_value());
    auto agent = std::make_shared<client::Agent>("127.0.0.1:1", "fuzz", "wg0", keys->privateKey, keys->publicKey,
                                                 std::make_unique<Shared>(device), options);
    agent->settings.prunePeers = prune;
    agent->settings.pruneDelay = std::chrono::seconds(delay ? 3600 : 0);
    agent->settings.selfHeal = onlyChanges;
    agent->desired.keepPeers = onlyChanges;
    return agent;
}

types::Peer entry(const uint8_t* b) {
    types::Peer p;
    p.PublicKey = std::string(64, "0123456789abcdef"[b[0] % 6]);
    for (int i = 1; i <= 2; ++i) {
        if (b[i] == 0) continue;
        p.AllowedIPs.push_back(b[i] & 1 ? "10.0." + std::to_string(b[i] % 8) + ".0/24"
                                        : "10.0.0." + std::to_string(b[i] % 8) + "/32");
    }
    if (b[3] % 4) p.Endpoint = "127.0.0." + std::to_string(b[3] % 4) + ":51820";
    p.KeepAlive = b[4] % 3 == 0 ? 0 : 25 * (b[4] % 3);
    return p;
}

void same(const Device& a, const Device& b) {
    check(a.peers.size() == b.peers.size());
    for (const auto& [key, pa] : a.peers) {
        auto it = b.peers.find(key);
        check(it != b.peers.end());
        const wgctrl::Peer& pb = it->second;
        check(pa.persistentKeepaliveSeconds == pb.persistentKeepaliveSeconds);
        auto ia = pa.allowedIps, ib = pb.allowedIps;
        auto byText = [](const netip::Prefix& x, const netip::Prefix& y) { return x.toString() < y.toString(); };
        std::sort(ia.begin(), ia.end(), byText);
        std::sort(ib.begin(), ib.end(), byText);
        check(ia == ib);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    log::setSink([](std::string_view) {});
    const bool prune = data[0] & 1;
    const bool delay = data[0] & 2;
    Device changesOnly, everything;
    auto a = makeAgent(changesOnly, true, prune, delay);
    auto b = makeAgent(everything, false, prune, delay);
    size_t i = 1;
    while (i < size) {
        if (data[i] >= 0xf0) {
            // The delay is over for every peer waiting: the expiry removes them on both alike.
            ++i;
            for (auto* agent : {a.get(), b.get()}) {
                const auto held = agent->settings.pruneDelay;
                agent->settings.pruneDelay = std::chrono::seconds(0);
                check(agent->removeExpiredPeers().has_value());
                agent->settings.pruneDelay = held;
            }
            same(changesOnly, everything);
            continue;
        }
        if (data[i] & 0x80) {
            // A peer roams: WireGuard moves its endpoint on both devices alike.
            const size_t n = (data[i] & 0x7f) % 7;
            ++i;
            for (Device* d : {&changesOnly, &everything}) {
                if (d->peers.empty()) continue;
                auto it = std::next(d->peers.begin(), long(n % d->peers.size()));
                it->second.endpoint = netip::Endpoint{netip::Addr::v4(192, 0, 2, 9), uint16_t(40000 + n)};
            }
            continue;
        }
        // As a "peers" message, so that a list sent again byte for byte takes the path that
        // knows it without reading it.
        const size_t count = data[i++] % 6;
        std::string message = R"({"type":"peers","payload":[)";
        for (size_t k = 0; k < count && i + 5 <= size; ++k, i += 5) {
            if (k) message.push_back(',');
            types::appendPeer(message, entry(data + i));
        }
        message.append("]}");
        a->handleMessage(message);
        b->handleMessage(message);
        same(changesOnly, everything);
    }
    log::setSink({});
    return 0;
}
