// Peer lists two ways on the same bytes: the agent's streamed path (PeerReader, the settings
// built as the control client takes them) against the path it replaced, kept here as the
// oracle: toPeers into a whole list of records, then each record turned into a setting with
// the general parsers. Both must give the same records, the same settings in the same order
// and the same log lines in the same order.
//
// The first input byte chooses how the control client behaves: it takes every setting and
// succeeds, or fails once it has taken as many settings as the byte's upper bits say (the
// agent must still read and log the rest of the list). The rest is a message when it reads
// as one (also read as a registration reply whose peers stay text), and is also tried as the
// payload of a "peers" message. No name is ever resolved
// (no_resolver.cpp); names fail alike on both paths.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/netip/netip.h"
#include "internal/types/json.h"

using namespace wgnode;

namespace {

constexpr int64_t kMaxKeepalive = 65535;

struct Outcome {
    std::vector<wgctrl::PeerConfig> settings;
    std::vector<std::string> logs;
};

// Log records as bare messages, as the logger writes them (escapes included), while alive.
class Logs {
public:
    explicit Logs(std::vector<std::string>& into) {
        log::setSink([&into](std::string_view record) {
            std::string message(record.substr(std::min<size_t>(20, record.size())));
            if (!message.empty() && message.back() == '\n') message.pop_back();
            into.push_back(std::move(message));
        });
    }
    ~Logs() { log::setSink({}); }
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;
};

// The replaced conversion, verbatim in its rules and texts.
Outcome oracle(types::JsonValue payload, std::optional<size_t> failAfter) {
    Outcome out;
    Logs capture(out.logs);
    for (const types::Peer& peer : types::toPeers(payload)) {
        auto bytes = client::hexToBytes(peer.PublicKey);
        if (!bytes) {
            log::printf("Invalid peer public key: {}", bytes.error().text);
            continue;
        }
        auto key = client::keyFromBytes(*bytes);
        if (!key) {
            log::printf("Failed to create peer key: {}", key.error().text);
            continue;
        }
        wgctrl::PeerConfig setting;
        setting.publicKey = *key;
        for (const std::string& text : peer.AllowedIPs) {
            auto prefix = netip::parsePrefix(text);
            if (!prefix) {
                log::printf("Invalid allowed IP: {}", prefix.error().text);
                continue;
            }
            setting.allowedIps.push_back(prefix->masked());
        }
        if (!peer.Endpoint.empty()) {
            auto endpoint = netip::resolveUdpEndpoint(peer.Endpoint);
            if (endpoint)
                setting.endpoint = *endpoint;
            else
                log::printf("Invalid endpoint: {}", endpoint.error().text);
        }
        if (peer.KeepAlive >= 0 && peer.KeepAlive <= kMaxKeepalive)
            setting.persistentKeepaliveSeconds = static_cast<uint16_t>(peer.KeepAlive);
        else
            log::printf("Invalid keepalive: {} seconds is outside 0 to {}", peer.KeepAlive, kMaxKeepalive);
        out.settings.push_back(std::move(setting));
    }
    if (failAfter) {
        if (*failAfter < out.settings.size()) out.settings.resize(*failAfter);
        log::print("failed to update peers: device busy");
    } else {
        log::printf("Updated {} peers", out.settings.size());
    }
    return out;
}

// Takes the settings one at a time, as the userspace backend does, and keeps copies; fails
// after `failAfter` of them when set.
class Recorder final : public wgctrl::Client {
public:
    explicit Recorder(std::optional<size_t> failAfter) : failAfter_(failAfter) {}
    std::vector<wgctrl::PeerConfig> taken;

    Result<wgctrl::Device> device(std::string_view) override { return fail("unused", wgctrl::NoSuchDevice); }
    Result<void> configure(std::string_view, const wgctrl::Config&) override {
        check(false);  // the peer path streams
        return {};
    }
    Result<void> configureFrom(std::string_view name, const wgctrl::Config& config,
                               wgctrl::PeerSource& more) override {
        check(name == "wg0" && config.peers.empty() && !config.privateKey);
        for (;;) {
            if (failAfter_ && taken.size() == *failAfter_) return fail("device busy");
            const wgctrl::PeerConfig* peer = more.next();
            if (!peer) break;
            taken.push_back(*peer);
        }
        if (failAfter_) return fail("device busy");
        return {};
    }
    Result<void> close() override { return {}; }

private:
    std::optional<size_t> failAfter_;
};

const client::KeyPair& agentKeys() {
    static const client::KeyPair pair = [] {
        auto k = client::generateKeyPair();
        check(k.has_value());
        return *k;
    }();
    return pair;
}

bool samePeer(const types::Peer& a, const types::Peer& b) {
    return a.PublicKey == b.PublicKey && a.AllowedIPs == b.AllowedIPs && a.Endpoint == b.Endpoint &&
           a.KeepAlive == b.KeepAlive && a.IsSubnetRouter == b.IsSubnetRouter && a.Subnets == b.Subnets;
}

bool sameSetting(const wgctrl::PeerConfig& a, const wgctrl::PeerConfig& b) {
    return a.publicKey == b.publicKey && a.endpoint == b.endpoint &&
           a.persistentKeepaliveSeconds == b.persistentKeepaliveSeconds && a.allowedIps == b.allowedIps &&
           a.replaceAllowedIps == b.replaceAllowedIps && a.remove == b.remove && a.updateOnly == b.updateOnly;
}

void compare(types::JsonValue payload, std::optional<size_t> failAfter) {
    // The records, element by element.
    const std::vector<types::Peer> records = types::toPeers(payload);
    {
        types::PeerReader reader(payload);
        size_t i = 0;
        while (const types::Peer* peer = reader.next()) {
            check(i < records.size());
            check(samePeer(*peer, records[i]));
            ++i;
        }
        check(i == records.size());
        check(reader.failure().empty());  // text from envelope reading is always read to its end
    }

    // The settings and the log, through the agent.
    const Outcome want = oracle(payload, failAfter);
    auto recorder = std::make_unique<Recorder>(failAfter);
    Recorder* wg = recorder.get();
    client::Agent agent("127.0.0.1:1", "node-1", "wg0", agentKeys().privateKey, agentKeys().publicKey, std::move(recorder),
                        client::Options{});
    std::vector<std::string> logs;
    {
        Logs capture(logs);
        auto result = agent.streamWireGuardPeers(payload);
        if (!result) log::print(result.error().text);
    }
    check(wg->taken.size() == want.settings.size());
    for (size_t i = 0; i < want.settings.size(); ++i) check(sameSetting(wg->taken[i], want.settings[i]));
    if (logs != want.logs) {
        for (const auto& l : logs) std::fprintf(stderr, "streamed: %s\n", l.c_str());
        for (const auto& l : want.logs) std::fprintf(stderr, "oracle:   %s\n", l.c_str());
    }
    check(logs == want.logs);
}

bool sameRoute(const types::SubnetRoute& a, const types::SubnetRoute& b) {
    return a.NodeID == b.NodeID && a.NodeName == b.NodeName && a.Subnets == b.Subnets && a.Active == b.Active;
}

// The routes the agent keeps of a list: its length, and its active entries in order.
void checkActive(const types::ActiveRoutes& got, const std::vector<types::SubnetRoute>& all) {
    check(got.count == all.size());
    size_t j = 0;
    for (const types::SubnetRoute& route : all) {
        if (!route.Active) continue;
        check(j < got.active.size() && sameRoute(got.active[j], route));
        ++j;
    }
    check(j == got.active.size());
}

// A registration reply with its lists left as text: every other field as the whole
// conversion gives it, and the text's elements the whole conversion's peers.
void compareReply(types::JsonValue payload) {
    const types::RegisterResponse want = types::toRegisterResponse(payload);
    const types::RegisterReply got = types::toRegisterReply(payload);
    check(got.response.NodeID == want.NodeID && got.response.IP == want.IP && got.response.Network == want.Network);
    check(got.response.Peers.empty() && got.response.SubnetRoutes.empty());
    checkActive(types::toActiveRoutes(got.subnetRoutes), want.SubnetRoutes);
    types::PeerReader reader(got.peers);
    size_t i = 0;
    while (const types::Peer* peer = reader.next()) {
        check(i < want.Peers.size());
        check(samePeer(*peer, want.Peers[i]));
        ++i;
    }
    check(i == want.Peers.size());
    check(reader.failure().empty());
}

void compareSubnetUpdate(types::JsonValue payload) {
    checkActive(types::toActiveRoutes(types::subnetUpdateRoutes(payload)), types::toSubnetUpdateRequest(payload).SubnetRoutes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::optional<size_t> failAfter = data[0] & 1 ? std::optional<size_t>(data[0] >> 1) : std::nullopt;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (auto message = types::readEnvelope(rest)) {
        compare(message->Payload, failAfter);
        compareReply(message->Payload);
        compareSubnetUpdate(message->Payload);
    }
    const std::string wrapped = R"({"type":"peers","payload":)" + std::string(rest) + "}";
    if (auto message = types::readEnvelope(wrapped)) compare(message->Payload, failAfter);
    return 0;
}
