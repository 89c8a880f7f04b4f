#include "internal/flag/settings.h"

#include <string_view>

#include <fmt/format.h>

#include "internal/flag/flag.h"
#include "internal/flag/quote.h"
#include "internal/netip/netip.h"

namespace wgnode::flag {
namespace {

// A plain decimal number from `low` to `high`: no sign, no blanks.
std::optional<unsigned> parseNumber(std::string_view v, unsigned low, unsigned high) {
    if (v.empty() || v.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<uint16_t> parsePort(std::string_view v) {
    if (v.size() > 5) return std::nullopt;
    auto value = parseNumber(v, 1, 65535);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// "host:port" with a numeric port in 1..65535 and a host that is present; the host is not
// looked up (a name may only resolve later, once the network is up).
std::optional<std::string> checkHostPort(std::string_view v) {
    auto parts = netip::splitHostPort(v);
    if (!parts) return parts.error().text;
    if (parts->host.empty()) return std::string("missing host");
    if (parts->host.find_first_of(" \t\r\n/%") != std::string_view::npos) return std::string("invalid host");
    if (!parsePort(parts->port)) return std::string("port must be a number from 1 to 65535");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readSettings(Settings& settings, const Lookup& lookup) {
    auto invalid = [](std::string_view name, std::string_view value, std::string_view why) {
        return fmt::format("invalid value {} for {}: {}", quote(value), name, why);
    };
    auto get = [&](const char* name) -> std::string_view {
        const char* v = lookup(name);
        return v ? std::string_view(v) : std::string_view();
    };

    if (auto v = get("WGNODE_LISTEN_PORT"); !v.empty()) {
        settings.listenPort = parsePort(v);
        if (!settings.listenPort) return invalid("WGNODE_LISTEN_PORT", v, "port must be a number from 1 to 65535");
    }
    if (auto v = get("WGNODE_ENDPOINT"); !v.empty()) {
        if (auto why = checkHostPort(v)) return invalid("WGNODE_ENDPOINT", v, *why);
        settings.endpoint = v;
    }
    for (auto [name, target] : {std::pair{"WGNODE_PRUNE_PEERS", &Settings::prunePeers},
                                std::pair{"WGNODE_MASQUERADE", &Settings::masquerade}}) {
        if (auto v = get(name); !v.empty()) {
            auto b = parseBool(v);
            if (!b) return invalid(name, v, "must be true or false");
            settings.*target = *b;
        }
    }
    if (auto v = get("WGNODE_METRICS_ADDR"); !v.empty()) {
        if (auto why = checkHostPort(v)) return invalid("WGNODE_METRICS_ADDR", v, *why);
        settings.metricsAddr = v;
    }
    if (auto v = get("WGNODE_MTU"); !v.empty()) {
        auto mtu = parseNumber(v, 1280, 9000);
        if (!mtu) return invalid("WGNODE_MTU", v, "MTU must be a number from 1280 to 9000");
        settings.mtu = static_cast<uint16_t>(*mtu);
    }
    if (auto v = get("WGNODE_STUN_INTERVAL"); !v.empty()) {
        auto seconds = parseNumber(v, 1, 86400);
        if (!seconds) return invalid("WGNODE_STUN_INTERVAL", v, "must be a number of seconds from 1 to 86400");
        settings.stunIntervalSeconds = *seconds;
    }
    if (auto v = get("WGNODE_STUN_SERVERS"); !v.empty()) {
        std::vector<std::string> servers;
        for (size_t start = 0;;) {
            size_t comma = v.find(',', start);
            std::string_view item = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (item.empty()) return invalid("WGNODE_STUN_SERVERS", v, "empty server in the list");
            if (auto why = checkHostPort(item))
                return invalid("WGNODE_STUN_SERVERS", v, fmt::format("server {}: {}", quote(item), *why));
            servers.emplace_back(item);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // The servers are asked about the WireGuard port; without a fixed one there is
        // nothing to ask about.
        if (!settings.listenPort)
            return invalid("WGNODE_STUN_SERVERS", v, "WGNODE_STUN_SERVERS needs WGNODE_LISTEN_PORT");
        settings.stunServers = std::move(servers);
    }
    return std::nullopt;
}

}  // namespace wgnode::flag
