/*
 * Turns environment variables into a checked Settings record and reports on the result. The
 * helpers at the top accept or refuse one piece of text: some return the parsed value, others
 * return nothing for good text and a reason for bad. readSettings fetches the variables through a
 * lookup from the caller, applies the helpers and stops at the first refusal. Run with a lookup
 * that finds nothing, the same function yields the names that unknown variables are compared with.
 */
#include "internal/flag/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "internal/flag/flag.h"
#include "internal/flag/quote.h"
#include "internal/netip/netip.h"

namespace wgnode::flag {
namespace {

// A plain decimal number from `low` to `high`: no sign, no blanks.
std::optional<unsigned> parseNumber(std::string_view v, unsigned low, unsigned high) {
    // Nine digits at most keep the value at 999999999 or less, so a 32-bit unsigned cannot wrap
    // before the range test.
    if (v.empty() || v.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// The length limit refuses longer zero padding: 00080 is read as 80, while 000080 is refused
// although parseNumber alone would take it. The upper bound of 65535 means the cast loses nothing.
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

// A whole number of seconds, bare or with one unit (90, 90s, 5m, 1h), up to a day.
std::optional<std::chrono::seconds> parseDelay(std::string_view v) {
    constexpr long long maxSeconds = 24 * 60 * 60;
    long long unit = 1;
    if (!v.empty()) {
        switch (v.back()) {
            // One unit is dropped, no more: 5ms loses its s, and the m that remains fails the
            // digit test below.
            case 's': unit = 1; v.remove_suffix(1); break;
            case 'm': unit = 60; v.remove_suffix(1); break;
            case 'h': unit = 3600; v.remove_suffix(1); break;
            default: break;
        }
    }
    // A unit without a number, such as a lone m, is empty by now. Five digits are enough for 86400
    // and keep the product at or below 99999 * 3600.
    if (v.empty() || v.size() > 5) return std::nullopt;
    long long value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The limit applies after the unit: 24h gives 86400 and passes, 25h gives 90000 and does not.
    // Zero passes here.
    if (value * unit > maxSeconds) return std::nullopt;
    return std::chrono::seconds(value * unit);
}

// A DNS name as the hosts of a network are named: labels of letters, digits and hyphens
// (none at a label's start or end), 1 to 63 characters each, at most 253 in all, an optional
// final dot. A name whose last label is all digits is no name (RFC 3696): it is a malformed
// address, such as 192.0.2.300.
std::optional<std::string> checkHostName(std::string_view host) {
    std::string_view name = host;
    // Removed from the copy only: messages still show the host as given, and the final dot neither
    // counts towards the 253 nor makes an empty last label.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.size() > 253) return std::string("host name longer than 253 characters");
    bool digitsOnly = false;
    for (size_t start = 0;;) {
        // For the last label find gives npos, which min turns into the end of the name, and that
        // ends the loop. A host of just "." makes one empty label and is refused.
        const size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty()) return fmt::format("host {} has an empty label", quote(host));
        if (label.size() > 63) return fmt::format("host {} has a label longer than 63 characters", quote(host));
        // Starts again for each label, so after the loop it describes the last one alone:
        // 10.example passes, example.10 does not.
        digitsOnly = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-')
                return fmt::format("host {} is neither an IP address nor a DNS name", quote(host));
            digitsOnly = digitsOnly && digit;
        }
        if (label.front() == '-' || label.back() == '-')
            return fmt::format("host {} has a label that begins or ends with '-'", quote(host));
        if (dot == name.size()) break;
        start = dot + 1;
    }
    if (digitsOnly) return fmt::format("host {} is not a valid IP address", quote(host));
    return std::nullopt;
}

// The address other nodes are told to reach this one at: an IP address (IPv6 in brackets)
// or a DNS name, and a port in 1..65535. It goes out in every message, so nothing else passes.
std::optional<std::string> checkEndpoint(std::string_view v) {
    auto parts = netip::splitHostPort(v);
    if (!parts) return parts.error().text;
    const std::string_view host = parts->host;
    if (host.empty()) return std::string("missing host");
    if (!parsePort(parts->port)) return std::string("port must be a number from 1 to 65535");
    // Inside brackets nothing but IPv6 passes; a DNS name or an IPv4 address there is refused here
    // and does not reach the checks below.
    if (v.front() == '[') {
        auto addr = netip::parseAddr(host);
        if (!addr || !addr->is6())
            return fmt::format("host {} in brackets is not an IPv6 address", quote(host));
        return std::nullopt;
    }
    // Whatever is not IPv4 goes on to the name check. That also refuses IPv6 without brackets,
    // since a colon is not allowed in a label.
    if (auto addr = netip::parseAddr(host); addr && addr->is4()) return std::nullopt;
    return checkHostName(host);
}

// A TURN server URI (RFC 7065): "turn:" host [":" port] ["?transport=" ("udp" / "tcp")], or
// "turns:" host [":" port] ["?transport=tcp"] (TLS over TCP; DTLS is not spoken). The host is
// checked for form only, as the other servers' are. Gives the host:port and the transport.
std::optional<std::string> checkTurnServer(std::string_view v, std::string& hostPort, bool& tcp, bool& tls) {
    // The three outputs are written while the text is still being checked, so they count only when
    // no reason is returned; readSettings passes locals and copies them afterwards.
    tls = v.starts_with("turns:");
    if (!tls && !v.starts_with("turn:"))
        return std::string("must be turn:host:port (or with ?transport=tcp) or turns:host:port");
    std::string_view rest = v.substr(tls ? 6 : 5);
    // TLS starts with TCP on. For turn: a parameter can only switch it on, as transport=udp leaves
    // the flag alone.
    tcp = tls;
    if (const size_t query = rest.find('?'); query != std::string_view::npos) {
        const std::string_view param = rest.substr(query + 1);
        if (param == "transport=tcp") tcp = true;
        else if (tls && param == "transport=udp") return std::string("turns: over UDP (DTLS) is not supported; use turns:host:port");
        else if (param != "transport=udp") return fmt::format("unknown parameter {} (want transport=udp or transport=tcp)", quote(param));
        rest = rest.substr(0, query);
    }
    if (rest.empty()) return std::string("missing host");
    // Without a port, TURN's own (RFC 8656; 5349 over TLS): the host alone, an IPv6 one in brackets.
    const bool bracketed = rest.front() == '[';
    // IPv6 text has colons of its own, so after a bracket only "]:" marks a port. For example
    // turn:relay leaves relay, has no colon and becomes relay:3478; turns:relay becomes
    // relay:5349; turn:relay:99 stays relay:99.
    const bool hasPort = bracketed ? rest.find("]:") != std::string_view::npos : rest.find(':') != std::string_view::npos;
    hostPort = hasPort ? std::string(rest) : std::string(rest) + (tls ? ":5349" : ":3478");
    if (auto why = checkEndpoint(hostPort)) return why;
    return std::nullopt;
}

}  // namespace

std::string_view relayModeName(Settings::RelayMode mode) {
    switch (mode) {
        case Settings::RelayMode::Never: return "never";
        case Settings::RelayMode::Auto: return "auto";
        case Settings::RelayMode::Always: return "always";
    }
    return "never";
}

// Works in a fixed order and returns at the first bad value. Fields set before that point keep
// their new values, so `settings` is complete only when nothing is returned. WGNODE_LISTEN_PORT
// has to come before the STUN and relay servers, which test the port already stored. A new setting
// must call get whatever the other settings hold, or knownVariables will miss it.
std::optional<std::string> readSettings(Settings& settings, const Lookup& lookup) {
    auto invalid = [](std::string_view name, std::string_view value, std::string_view why) {
        return fmt::format("invalid value {} for {}: {}", quote(value), name, why);
    };
    // Unset and empty give the same empty view, so both leave the default in place. The view
    // copies nothing: what the lookup returns must stay valid through later lookups, since the
    // relay block holds four values at once.
    auto get = [&](const char* name) -> std::string_view {
        const char* v = lookup(name);
        return v ? std::string_view(v) : std::string_view();
    };

    if (auto v = get("WGNODE_LISTEN_PORT"); !v.empty()) {
        settings.listenPort = parsePort(v);
        if (!settings.listenPort) return invalid("WGNODE_LISTEN_PORT", v, "port must be a number from 1 to 65535");
    }
    if (auto v = get("WGNODE_ENDPOINT"); !v.empty()) {
        if (auto why = checkEndpoint(v)) return invalid("WGNODE_ENDPOINT", v, *why);
        settings.endpoint = v;
    }
    for (auto [name, target] : {std::pair{"WGNODE_PRUNE_PEERS", &Settings::prunePeers},
                                std::pair{"WGNODE_MASQUERADE", &Settings::masquerade},
                                std::pair{"WGNODE_SELF_HEAL", &Settings::selfHeal},
                                std::pair{"WGNODE_STATUS", &Settings::status},
                                std::pair{"WGNODE_CLOSE_ON_STOP", &Settings::closeOnStop}}) {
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
    if (auto v = get("WGNODE_HEAL_INTERVAL"); !v.empty()) {
        auto interval = parseDelay(v);
        // parseDelay accepts 0, so the lower bound of 1 is enforced here.
        if (!interval || interval->count() == 0)
            return invalid("WGNODE_HEAL_INTERVAL", v, "must be a number of seconds from 1 to 86400 (or with a unit: 90s, 5m, 1h)");
        settings.healInterval = *interval;
    }
    if (auto v = get("WGNODE_PRUNE_DELAY"); !v.empty()) {
        auto delay = parseDelay(v);
        if (!delay) return invalid("WGNODE_PRUNE_DELAY", v, "must be a number of seconds from 0 to 86400 (or with a unit: 90s, 5m, 1h)");
        settings.pruneDelay = *delay;
    }
    if (auto v = get("WGNODE_RECONNECT_JITTER"); !v.empty()) {
        auto jitter = parseDelay(v);
        if (!jitter || jitter->count() > 3600)
            return invalid("WGNODE_RECONNECT_JITTER", v, "must be a number of seconds from 0 to 3600 (or with a unit: 90s, 5m, 1h)");
        settings.reconnectJitter = *jitter;
    }
    if (auto v = get("WGNODE_STATE_DIR"); !v.empty()) {
        // Surrounding blanks are an editing slip in the settings file, not part of a path.
        std::string_view path = v;
        constexpr std::string_view blanks = " \t\r\n";
        // With blanks alone, find_first_not_of gives npos, which min cuts to the length;
        // find_last_not_of gives npos too, and adding 1 wraps it to 0. The path ends up empty,
        // which the test below checks before it calls front.
        path.remove_prefix(std::min(path.size(), path.find_first_not_of(blanks)));
        path = path.substr(0, path.find_last_not_of(blanks) + 1);
        // A relative path would depend on the working directory, which systemd sets to "/".
        if (path.empty() || path.front() != '/') return invalid("WGNODE_STATE_DIR", v, "must be an absolute path");
        settings.stateDir = path;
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
        // Collected aside and moved into `settings` only once the items and the listen port have
        // passed.
        std::vector<std::string> servers;
        for (size_t start = 0;;) {
            size_t comma = v.find(',', start);
            std::string_view item = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // Catches a leading, doubled or trailing comma: after "a:1," start equals the length,
            // where substr still gives an empty item.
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
    if (auto v = get("WGNODE_TEST_STATUS_CLOCK_SKEW"); !v.empty()) {
        int64_t skew = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), skew);
        // from_chars stops at the first character it cannot use without calling that an error, so
        // the end is compared too: 12x stops at x. It accepts a minus sign, hence the test for
        // negative values.
        if (ec != std::errc() || end != v.data() + v.size() || skew < 0 || skew > 1'000'000'000)
            return invalid("WGNODE_TEST_STATUS_CLOCK_SKEW", v, "must be a number of seconds");
        settings.testStatusClockSkew = skew;
    }
    {
        // Every relay variable is read whatever the others hold: knownVariables asks them all.
        const std::string_view server = get("WGNODE_RELAY_SERVER");
        const std::string_view user = get("WGNODE_RELAY_USER");
        const std::string_view passwordFile = get("WGNODE_RELAY_PASSWORD_FILE");
        const std::string_view mode = get("WGNODE_RELAY");
        std::optional<Settings::RelayMode> chosen;
        if (!mode.empty()) {
            for (auto m : {Settings::RelayMode::Never, Settings::RelayMode::Auto, Settings::RelayMode::Always})
                if (mode == relayModeName(m)) chosen = m;
            if (!chosen) return invalid("WGNODE_RELAY", mode, "must be auto, always or never");
        }
        if (!user.empty()) {
            // USERNAME is at most 513 bytes of UTF-8 (RFC 8489); control characters would
            // reach the log and the server's.
            if (user.size() > 513) return invalid("WGNODE_RELAY_USER", user, "longer than 513 bytes");
            // The unsigned type matters: as signed chars, the bytes of multi-byte UTF-8 would be
            // negative and count as below 0x20.
            for (unsigned char c : user)
                if (c < 0x20 || c == 0x7f) return invalid("WGNODE_RELAY_USER", user, "holds a control character");
        }
        if (!passwordFile.empty() && passwordFile.front() != '/')
            return invalid("WGNODE_RELAY_PASSWORD_FILE", passwordFile, "must be an absolute path");
        if (!server.empty()) {
            std::string hostPort;
            bool tcp = false, tls = false;
            if (auto why = checkTurnServer(server, hostPort, tcp, tls)) return invalid("WGNODE_RELAY_SERVER", server, *why);
            // The relay delivers to WireGuard's port and advertises the allocation for it.
            if (!settings.listenPort)
                return invalid("WGNODE_RELAY_SERVER", server, "WGNODE_RELAY_SERVER needs WGNODE_LISTEN_PORT");
            if (user.empty() || passwordFile.empty())
                return invalid("WGNODE_RELAY_SERVER", server,
                               "WGNODE_RELAY_SERVER needs WGNODE_RELAY_USER and WGNODE_RELAY_PASSWORD_FILE");
            // The relay fields are assigned together after the last check, so a refused relay
            // leaves none of them changed.
            settings.relayServer = server;
            settings.relayHostPort = std::move(hostPort);
            settings.relayTcp = tcp;
            settings.relayTls = tls;
            settings.relayUser = user;
            settings.relayPasswordFile = passwordFile;
            // A server without WGNODE_RELAY means auto; an explicit never still stores the server,
            // with the mode at Never.
            settings.relay = chosen.value_or(Settings::RelayMode::Auto);
        } else if (chosen && *chosen != Settings::RelayMode::Never) {
            // An explicit never without a server is accepted. A user or password file without a
            // server is checked above but not stored.
            return invalid("WGNODE_RELAY", mode, "WGNODE_RELAY needs WGNODE_RELAY_SERVER");
        }
    }
    return std::nullopt;
}

// The result is sorted and free of duplicates; unknownVariableWarnings needs the order for its
// binary search.
std::vector<std::string> knownVariables() {
    // readSettings looks up every setting it has, whatever the others hold; with none set it
    // reads them all and fails on none.
    std::vector<std::string> names;
    Settings ignored;
    (void)readSettings(ignored, [&names](const char* name) -> const char* {
        names.emplace_back(name);
        return nullptr;
    });
    for (std::string& name : optionVariables()) names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

namespace {

// Edits (insert, delete, replace) between two names, without regard to letter case.
size_t editDistance(std::string_view a, std::string_view b) {
    // One row of the edit-distance table, reused for each character of `a`. row[j] is the cost of
    // turning the part of `a` read so far into the first j characters of `b`; at the start that is
    // j insertions. For MTU against MTUS the rows are 0 1 2 3 4, then 1 0 1 2 3, 2 1 0 1 2 and 3 2
    // 1 0 1, so the result is 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = std::toupper(static_cast<unsigned char>(a[i - 1])) ==
                              std::toupper(static_cast<unsigned char>(b[j - 1]));
            // row[j] still holds the previous row's value (delete), row[j - 1] already the new one
            // (insert), and diagonal the previous row's value one column back (replace, free when
            // the letters match). The next line must save row[j] before it is overwritten.
            const size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = row[j];
            row[j] = next;
        }
    }
    return row[b.size()];
}

}  // namespace

// `known` holds at least the names readSettings asks for, so `nearest` is set before it is
// dereferenced. On equal distances the alphabetically first candidate wins.
std::vector<std::string> unknownVariableWarnings(const std::vector<std::string_view>& environment) {
    constexpr std::string_view prefix = "WGNODE_";
    const std::vector<std::string> known = knownVariables();
    std::vector<std::string> out;
    std::vector<std::string_view> seen;
    for (std::string_view entry : environment) {
        const std::string_view name = entry.substr(0, entry.find('='));
        if (!name.starts_with(prefix) || std::binary_search(known.begin(), known.end(), name)) continue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        const std::string* nearest = nullptr;
        size_t best = 0;
        for (const std::string& candidate : known) {
            const size_t d = editDistance(name, candidate);
            if (!nearest || d < best) {
                nearest = &candidate;
                best = d;
            }
        }
        out.push_back(fmt::format("Warning: unknown setting {} is ignored; the nearest known one is {}", name, *nearest));
    }
    return out;
}

// Leaves out what is unset or switched off, so a default Settings gives an empty list. A setting
// added to readSettings needs its own line here.
std::vector<std::pair<std::string, std::string>> inForce(const Settings& s) {
    std::vector<std::pair<std::string, std::string>> out;
    if (s.listenPort) out.emplace_back("WGNODE_LISTEN_PORT", std::to_string(*s.listenPort));
    if (!s.endpoint.empty()) out.emplace_back("WGNODE_ENDPOINT", s.endpoint);
    if (s.prunePeers) out.emplace_back("WGNODE_PRUNE_PEERS", "true");
    if (s.masquerade) out.emplace_back("WGNODE_MASQUERADE", "true");
    if (!s.metricsAddr.empty()) out.emplace_back("WGNODE_METRICS_ADDR", s.metricsAddr);
    if (s.status) out.emplace_back("WGNODE_STATUS", "true");
    if (s.closeOnStop) out.emplace_back("WGNODE_CLOSE_ON_STOP", "true");
    // Shown whenever pruning is on, even at the default of 60s, and left out when pruning is off,
    // even if a delay was given.
    if (s.prunePeers) out.emplace_back("WGNODE_PRUNE_DELAY", std::to_string(s.pruneDelay.count()) + "s");
    if (s.selfHeal) out.emplace_back("WGNODE_SELF_HEAL", "true");
    if (s.selfHeal) out.emplace_back("WGNODE_HEAL_INTERVAL", std::to_string(s.healInterval.count()) + "s");
    if (s.reconnectJitter.count())
        out.emplace_back("WGNODE_RECONNECT_JITTER", std::to_string(s.reconnectJitter.count()) + "s");
    if (!s.stateDir.empty()) out.emplace_back("WGNODE_STATE_DIR", s.stateDir);
    if (!s.stunServers.empty()) {
        std::string servers;
        for (const auto& server : s.stunServers) servers += (servers.empty() ? "" : ",") + server;
        out.emplace_back("WGNODE_STUN_SERVERS", servers);
        out.emplace_back("WGNODE_STUN_INTERVAL", std::to_string(s.stunIntervalSeconds) + "s");
    }
    if (s.mtu) out.emplace_back("WGNODE_MTU", std::to_string(*s.mtu));
    if (!s.relayServer.empty()) {
        out.emplace_back("WGNODE_RELAY_SERVER", s.relayServer);
        out.emplace_back("WGNODE_RELAY_USER", s.relayUser);
        out.emplace_back("WGNODE_RELAY_PASSWORD_FILE", s.relayPasswordFile);
        out.emplace_back("WGNODE_RELAY", std::string(relayModeName(s.relay)));
    }
    if (s.testStatusClockSkew) out.emplace_back("WGNODE_TEST_STATUS_CLOCK_SKEW", std::to_string(s.testStatusClockSkew));
    return out;
}

}  // namespace wgnode::flag
