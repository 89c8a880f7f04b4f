// Received messages through the real dispatch and handlers, on the fakes of the Client tests
// (in-memory WireGuard client, recording command runner, log capture). The first input byte
// sets up the agent; the rest is a sequence of messages separated by "\n\x1e\n", each handed
// to handleMessage in turn on one agent, so that state carried between messages (the
// interface, installed routes, routes waiting for the interface) is fuzzed too.
//
// What must hold for any bytes:
// - every log record has one of the agent's own forms, with the parts that come from the
//   agent (numbers, addresses, prefixes, error chains) well formed;
// - every command is one of the agent's command lines, and the only controller-derived
//   arguments are validated addresses and prefixes in their network form;
// - WireGuard settings carry only masked prefixes and valid endpoints;
// - with the opt-in settings on: the listen port goes only with the key, pruning only removes
//   or replaces, and the only ruleset is the masquerade table of the router's own subnets.
// No name is ever resolved: no_resolver.cpp refuses every lookup that is not numeric.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/client/agent.h"
#include "internal/netip/netip.h"
#include "tests/support/client_fakes.h"

using namespace wgnode;

namespace {

constexpr std::string_view kSeparator = "\n\x1e\n";
const std::vector<std::string> kOwnSubnets = {"10.9.0.0/24", "fd00:9::/64"};
constexpr std::string_view kOwnList = "[10.9.0.0/24 fd00:9::/64]";
constexpr std::string_view kCommandError = "exit status 2";
constexpr std::string_view kWireGuardError = "permission denied";
constexpr std::string_view kHostRoute = "10.8.0.0/16";

// settings: the opt-in WGNODE_* settings that change host calls (listen port, pruning,
// masquerade) all on.
struct Setup {
    bool router, deviceExists, commandsFail, wireGuardFails, settings;
    explicit Setup(uint8_t b)
        : router(b & 1), deviceExists(b & 2), commandsFail(b & 4), wireGuardFails(b & 8), settings(b & 16) {}
};

bool isDecimal(std::string_view s, bool allowSign = false) {
    if (allowSign && !s.empty() && s[0] == '-') s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return s.size() == 1 || s[0] != '0';
}

bool isAddrText(std::string_view s) {
    if (s == "<nil>") return true;
    auto a = netip::parseAddr(s);
    return a && a->toString() == s;
}

// A prefix in the network form the agent prints: valid, masked, canonical.
bool isNetwork(std::string_view s) {
    auto p = netip::parsePrefix(s);
    return p && p->masked().toString() == s;
}

std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
}

bool isCommandError(std::string_view s) { return s == kCommandError; }

// The chain below "failed to setup WireGuard".
bool isSetupChain(std::string_view s) {
    if (auto r = after(s, "failed to create interface: ")) {
        if (auto c = after(*r, "failed to create WireGuard interface: ")) return isCommandError(*c);
        if (auto c = after(*r, "failed to bring interface up: ")) return isCommandError(*c);
        return false;
    }
    if (auto r = after(s, "failed to configure interface: ")) {
        if (auto c = after(*r, "failed to configure device: ")) return *c == kWireGuardError || *c == "no such device";
        if (auto c = after(*r, "failed to add IP address: ")) return isCommandError(*c);
        if (auto c = after(*r, "failed to update peers: ")) return *c == kWireGuardError || *c == "no such device";
        if (auto c = after(*r, "failed to remove peers: ")) return *c == kWireGuardError || *c == "no such device";
    }
    return false;
}

bool allowedLog(std::string_view line, const Setup& setup) {
    if (auto r = after(line, "Failed to unmarshal message: ")) return !r->empty();
    if (after(line, "Unknown message type: ")) return true;
    if (auto r = after(line, "Registered with controller: ")) {
        size_t at = r->rfind(" at ");
        return at != std::string_view::npos && isAddrText(r->substr(at + 4));
    }
    if (auto r = after(line, "Subnet router advertising: ")) return setup.router && *r == kOwnList;
    if (auto r = after(line, "Subnet routing setup complete for: ")) return setup.router && *r == kOwnList;
    if (auto r = after(line, "Masquerading traffic from wg0 to: ")) return setup.router && setup.settings && *r == kOwnList;
    if (auto r = after(line, "Warning: Failed to set up masquerading: "))
        return setup.router && setup.settings && isCommandError(*r);
    if (auto r = after(line, "Removed ")) {
        return setup.settings && r->ends_with(" peers") && isDecimal(r->substr(0, r->size() - 6)) && *r != "0 peers";
    }
    if (auto r = after(line, "Failed to update WireGuard peers: failed to remove peers: "))
        return setup.settings && (*r == kWireGuardError || *r == "no such device");
    if (auto r = after(line, "Warning: Failed to enable IP forwarding: ")) return setup.router && isCommandError(*r);
    if (auto r = after(line, "Failed to setup WireGuard: ")) return isSetupChain(*r);
    if (line == "Interface wg0 already exists" || line == "WireGuard interface wg0 configured") return true;
    if (auto r = after(line, "Invalid peer public key: ")) {
        if (*r == "hex string must have even length") return true;
        auto c = after(*r, "invalid hex character: ");
        // One character: a byte, a Latin-1 character in UTF-8, or a control byte as the log
        // escapes it ("\\x7f", "\\t", and "\\n" also as the record's last character).
        return c && (c->size() == 1 || c->size() == 2 || (c->size() == 4 && c->starts_with("\\x")));
    }
    if (auto r = after(line, "Failed to create peer key: wrong key length: got ")) {
        auto n = r->substr(0, r->find(' '));
        return isDecimal(n) && n != "32" && r->substr(n.size()) == " bytes, want 32";
    }
    if (auto r = after(line, "Invalid allowed IP: invalid CIDR address: ")) return true;
    if (auto r = after(line, "Invalid endpoint: ")) return !r->empty();
    if (auto r = after(line, "Invalid keepalive: ")) {
        auto n = r->substr(0, r->find(' '));
        if (!isDecimal(n, true) || r->substr(n.size()) != " seconds is outside 0 to 65535") return false;
        return n[0] == '-' || n.size() > 5 || std::stol(std::string(n)) > 65535;
    }
    if (auto r = after(line, "Updated ")) return r->ends_with(" peers") && isDecimal(r->substr(0, r->size() - 6));
    if (auto r = after(line, "Failed to update WireGuard peers: failed to update peers: "))
        return *r == kWireGuardError || *r == "no such device";
    if (auto r = after(line, "Received subnet update: "))
        return r->ends_with(" routes") && isDecimal(r->substr(0, r->size() - 7));
    if (auto r = after(line, "Warning: Invalid subnet ")) {
        // "<text>: invalid CIDR address: <text>", the same text twice.
        constexpr std::string_view mid = ": invalid CIDR address: ";
        if (r->size() < mid.size() || (r->size() - mid.size()) % 2) return false;
        size_t n = (r->size() - mid.size()) / 2;
        return r->substr(n, mid.size()) == mid && r->substr(0, n) == r->substr(n + mid.size());
    }
    if (auto r = after(line, "Warning: Failed to flush routes: ")) return isCommandError(*r);
    for (std::string_view prefix : {"Warning: Failed to remove route for ", "Warning: Failed to add route for "}) {
        if (auto r = after(line, prefix)) {
            size_t colon = r->find(": ");
            if (colon == std::string_view::npos || !isNetwork(r->substr(0, colon))) return false;
            const std::string_view network = r->substr(0, colon), why = r->substr(colon + 2);
            if (prefix.find("add") != std::string_view::npos) {
                if (why == "a default route is left to the host") return network.ends_with("/0");
                if (why == "the host already routes it via dev eth0") return network == kHostRoute;
            }
            return isCommandError(why);
        }
    }
    return false;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        size_t sp = line.find(' ', start);
        out.push_back(line.substr(start, sp - start));
        if (sp == std::string_view::npos) return out;
        start = sp + 1;
    }
}

bool allowedHostEvent(std::string_view line, const Setup& setup) {
    static const std::vector<std::string_view> fixed = {
        "ip link add wg0 type wireguard",
        "ip link set wg0 up",
        "ip -4 route flush table main proto 87 dev wg0",
        "ip -6 route flush table main proto 87 dev wg0",
        "wg device wg0",
    };
    for (auto f : fixed)
        if (line == f) return true;
    if (line == (setup.settings ? "wg configure wg0 key port 51820" : "wg configure wg0 key")) return true;
    if (setup.router && setup.settings && (line == "nft -f -" || line == "nft list table inet wgnode")) return true;
    if (setup.router && (line == "sysctl -w net.ipv4.ip_forward=1" || line == "sysctl -w net.ipv6.conf.all.forwarding=1"))
        return true;
    auto w = words(line);
    if (w.size() == 5 && line.starts_with("wg configure wg0 peers ")) return isDecimal(w[4]);
    if (w.size() == 5 && line.starts_with("wg configure wg0 remove ")) return setup.settings && isDecimal(w[4]);
    if (w.size() == 6 && line.starts_with("ip addr replace ") && line.ends_with(" dev wg0"))
        return w[3].ends_with("/24") && isAddrText(w[3].substr(0, w[3].size() - 3));
    if (w.size() == 8 && (line.starts_with("ip route add ") || line.starts_with("ip route del ")) &&
        line.ends_with(" dev wg0 proto 87"))
        return isNetwork(w[3]);
    return false;
}

void checkSettings(const testing::FakeWireGuard& wg, const Setup& setup) {
    for (const wgctrl::Config& config : wg.configured) {
        check(!config.replacePeers);
        check(config.listenPort == (setup.settings && config.privateKey ? std::optional<uint16_t>(51820) : std::nullopt));
        std::set<wgctrl::Key> named;
        for (const wgctrl::PeerConfig& peer : config.peers) {
            // Pruning: a peer is removed whole, or has its allowed IPs replaced at its first
            // entry in the list and added to at any later one; never both.
            check(peer.remove ? setup.settings && peer.allowedIps.empty() && !peer.replaceAllowedIps
                              : peer.replaceAllowedIps == (setup.settings && named.insert(peer.publicKey).second));
            for (const netip::Prefix& p : peer.allowedIps) {
                check(p.addr.valid() && p.bits >= 0 && p.bits <= (p.addr.is4() ? 32 : 128));
                check(p.masked() == p);
            }
            if (peer.endpoint) check(peer.endpoint->addr.valid());
        }
    }
}

const client::KeyPair& agentKeys() {
    static const client::KeyPair pair = [] {
        auto k = client::generateKeyPair();
        check(k.has_value());
        return *k;
    }();
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Setup setup(data[0]);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto events = std::make_shared<testing::HostEvents>();
    auto fake = std::make_unique<testing::FakeWireGuard>(events);
    testing::FakeWireGuard* wg = fake.get();
    if (setup.deviceExists) wg->addDevice("wg0");
    if (setup.wireGuardFails) wg->configureError = Error{std::string(kWireGuardError), 0};
    auto runner = std::make_shared<testing::RecordingRunner>(events);
    runner->respond = [&](const std::string& line) -> Result<void> {
        if (setup.commandsFail) return fail(std::string(kCommandError));
        if (line == "ip link add wg0 type wireguard") wg->addDevice("wg0");
        return {};
    };
    // The host routes one prefix itself; the agent's own routes follow its commands.
    runner->addRoute(std::string(kHostRoute), "eth0");
    client::Options options;
    options.runner = runner;
    options.readRoutes = [runner] { return runner->readTable(); };
    client::Agent agent("127.0.0.1:1", "node-1", "wg0", agentKeys().privateKey, agentKeys().publicKey, std::move(fake),
                        options);
    if (setup.router) {
        agent.isSubnetRouter = true;
        agent.subnets = kOwnSubnets;
    }
    if (setup.settings) {
        agent.settings.listenPort = 51820;
        agent.settings.prunePeers = true;
        agent.settings.pruneDelay = std::chrono::seconds(0);
        // Every list also goes through the desired peers that self-heal keeps.
        agent.settings.selfHeal = true;
        agent.desired.keepPeers = true;
        agent.settings.masquerade = true;
    }

    testing::LogCapture logs;
    for (;;) {
        size_t sep = rest.find(kSeparator);
        agent.handleMessage(rest.substr(0, sep));
        for (const std::string& line : logs.take()) {
            if (!allowedLog(line, setup)) std::fprintf(stderr, "unexpected log record: %s\n", line.c_str());
            check(allowedLog(line, setup));
        }
        for (const std::string& line : events->take()) {
            if (!allowedHostEvent(line, setup)) std::fprintf(stderr, "unexpected host call: %s\n", line.c_str());
            check(allowedHostEvent(line, setup));
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + kSeparator.size());
    }
    checkSettings(*wg, setup);
    // The only ruleset is the masquerade table of the router's own subnets.
    for (const std::string& input : runner->takeInputs()) check(input == *client::masqueradeRuleset("wg0", kOwnSubnets));
    return 0;
}
