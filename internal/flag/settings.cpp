#include "internal/flag/settings.h"

#include <algorithm>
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
    if (auto v = get("WGNODE_STATE_DIR"); !v.empty()) {
        // Surrounding blanks are an editing slip in the settings file, not part of a path.
        std::string_view path = v;
        constexpr std::string_view blanks = " \t\r\n";
        path.remove_prefix(std::min(path.size(), path.find_first_not_of(blanks)));
        path = path.substr(0, path.find_last_not_of(blanks) + 1);
        // A relative path would depend on the working directory, which systemd sets to "/".
        if (path.empty() || path.front() != '/') return invalid("WGNODE_STATE_DIR", v, "must be an absolute path");
        settings.stateDir = path;
    }
    return std::nullopt;
}

}  // namespace wgnode::flag
