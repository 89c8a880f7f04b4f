// A list's entry as a WireGuard peer setting. The common forms (64 hex digits, dotted IPv4
// prefixes and endpoints) are read here directly: a mesh's list is thousands of them, and the
// general parsers word the faults of the rest.
#include "internal/host/peer_setting.h"

#include "internal/keys/keys.h"
#include "internal/log/log.h"

namespace wgnode::host {

namespace {

constexpr int64_t MaxKeepaliveSeconds = 65535;  // WireGuard holds it in 16 bits

// Hex digit values; 0xff for a byte that is none.
constexpr auto kHexValues = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[size_t(c)] = uint8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[size_t(c)] = uint8_t(c - 'A' + 10);
    return t;
}();

// 64 hex digits straight into the key; anything else is for hexToBytes and keyFromBytes,
// which word the fault.
bool decodeKey(std::string_view text, wgctrl::Key& key) {
    if (text.size() != 2 * key.size()) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t bad = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        const uint8_t hi = kHexValues[s[2 * i]], lo = kHexValues[s[2 * i + 1]];
        bad |= hi | lo;
        key[i] = uint8_t(hi << 4 | lo);
    }
    return (bad & 0xf0) == 0;
}

// The dotted IPv4 form netip::parseAddr accepts (four fields 0..255, no leading zeros),
// read from the front of `s`; the rest of `s` is left in it.
bool takeIPv4(std::string_view& s, netip::Addr& addr) {
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (i == s.size() || s[i] != '.') return false;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') value = value * 10 + unsigned(s[i++] - '0');
        const size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
        addr.bytes[size_t(field)] = uint8_t(value);
    }
    addr.family = netip::Addr::Family::V4;
    s.remove_prefix(i);
    return true;
}

// 1 to `maxDigits` decimal digits, the whole of `s`, at most `max`.
bool decimal(std::string_view s, size_t maxDigits, unsigned max, unsigned& value) {
    if (s.empty() || s.size() > maxDigits) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value <= max;
}

// "a.b.c.d/n" (n of one or two digits) in its network form; other texts, IPv6 and faults
// go to netip::parsePrefix.
bool fastPrefix(std::string_view s, netip::Prefix& prefix) {
    netip::Addr addr;
    unsigned bits;
    if (!takeIPv4(s, addr) || s.empty() || s[0] != '/' || !decimal(s.substr(1), 2, 32, bits)) return false;
    const uint32_t value = uint32_t(addr.bytes[0]) << 24 | uint32_t(addr.bytes[1]) << 16 |
                           uint32_t(addr.bytes[2]) << 8 | addr.bytes[3];
    const uint32_t net = bits == 0 ? 0 : value & (~uint32_t(0) << (32 - bits));
    for (int i = 0; i < 4; ++i) addr.bytes[size_t(i)] = uint8_t(net >> (24 - 8 * i));
    prefix.addr = addr;
    prefix.bits = int(bits);
    return true;
}

// "a.b.c.d:port" with a decimal port; names, IPv6 and faults go to the resolver's path.
bool fastEndpoint(std::string_view s, netip::Endpoint& endpoint) {
    netip::Addr addr;
    unsigned port;
    if (!takeIPv4(s, addr) || s.empty() || s[0] != ':' || !decimal(s.substr(1), 5, 65535, port)) return false;
    endpoint.addr = addr;
    endpoint.port = uint16_t(port);
    return true;
}

}  // namespace

bool toSetting(const types::Peer& peer, wgctrl::PeerConfig& setting, bool& byName) {
    setting.replaceAllowedIps = false;
    setting.endpoint.reset();
    setting.persistentKeepaliveSeconds.reset();
    setting.allowedIps.clear();
    if (!decodeKey(peer.PublicKey, setting.publicKey)) {
        auto bytes = keys::hexToBytes(peer.PublicKey);
        if (!bytes) {
            log::printf("Invalid peer public key: {}", bytes.error().text);
            return false;
        }
        auto key = keys::keyFromBytes(*bytes);
        if (!key) {
            log::printf("Failed to create peer key: {}", key.error().text);
            return false;
        }
        setting.publicKey = *key;
    }

    for (const std::string& text : peer.AllowedIPs) {
        netip::Prefix& prefix = setting.allowedIps.emplace_back();
        if (fastPrefix(text, prefix)) continue;
        auto parsed = netip::parsePrefix(text);
        if (!parsed) {
            setting.allowedIps.pop_back();
            log::printf("Invalid allowed IP: {}", parsed.error().text);
            continue;
        }
        prefix = parsed->masked();
    }

    if (!peer.Endpoint.empty()) {
        netip::Endpoint endpoint;
        if (fastEndpoint(peer.Endpoint, endpoint)) {
            setting.endpoint = endpoint;
        } else if (auto resolved = netip::resolveUdpEndpoint(peer.Endpoint)) {
            setting.endpoint = *resolved;
            if (peer.Endpoint.front() != '[') byName = true;
        } else {
            log::printf("Invalid endpoint: {}", resolved.error().text);
        }
    }

    // An interval WireGuard cannot hold is left out like any other faulty field: the
    // peer goes on without it and keeps the interval it had (a new peer has none).
    if (peer.KeepAlive >= 0 && peer.KeepAlive <= MaxKeepaliveSeconds)
        setting.persistentKeepaliveSeconds = static_cast<uint16_t>(peer.KeepAlive);
    else
        log::printf("Invalid keepalive: {} seconds is outside 0 to {}", peer.KeepAlive, MaxKeepaliveSeconds);
    return true;
}


}  // namespace wgnode::host
