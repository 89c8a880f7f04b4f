#include "internal/flag/settings.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "internal/flag/flag.h"
#include "internal/flag/quote.h"
#include "internal/netip/netip.h"

namespace wgnode::flag {
namespace {

std::optional<uint16_t> parsePort(std::string_view v) {
    if (v.empty() || v.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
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
                                std::pair{"WGNODE_MASQUERADE", &Settings::masquerade},
                                std::pair{"WGNODE_STATUS", &Settings::status}}) {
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
    if (auto v = get("WGNODE_TEST_STATUS_CLOCK_SKEW"); !v.empty()) {
        int64_t skew = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), skew);
        if (ec != std::errc() || end != v.data() + v.size() || skew < 0 || skew > 1'000'000'000)
            return invalid("WGNODE_TEST_STATUS_CLOCK_SKEW", v, "must be a number of seconds");
        settings.testStatusClockSkew = skew;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> inForce(const Settings& s) {
    std::vector<std::pair<std::string, std::string>> out;
    if (s.listenPort) out.emplace_back("WGNODE_LISTEN_PORT", std::to_string(*s.listenPort));
    if (!s.endpoint.empty()) out.emplace_back("WGNODE_ENDPOINT", s.endpoint);
    if (s.prunePeers) out.emplace_back("WGNODE_PRUNE_PEERS", "true");
    if (s.masquerade) out.emplace_back("WGNODE_MASQUERADE", "true");
    if (!s.metricsAddr.empty()) out.emplace_back("WGNODE_METRICS_ADDR", s.metricsAddr);
    if (s.status) out.emplace_back("WGNODE_STATUS", "true");
    if (s.testStatusClockSkew) out.emplace_back("WGNODE_TEST_STATUS_CLOCK_SKEW", std::to_string(s.testStatusClockSkew));
    return out;
}

}  // namespace wgnode::flag
