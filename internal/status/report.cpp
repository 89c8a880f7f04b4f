/*
 * Turns one Report, the agent's own state plus an optional reading of the WireGuard device, into
 * either a JSON object or an aligned text table. Both renderers follow the same path: agent fields
 * first, then the peers are moved out of the report, sorted, counted by state and written one by
 * one. Times are judged against report.now rather than a clock read here, so the ages and states
 * within one answer agree with each other. The small helpers at the top write JSON members that
 * end in a comma, and the renderer turns the last comma of an object into its closing brace.
 */
#include "internal/status/report.h"

#include <time.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "internal/flag/quote.h"
#include "internal/types/json.h"

namespace wgnode::status {

namespace {

// Indexed by the numeric value of PeerState, so the order must follow the enum's. The counts[0],
// counts[1] and counts[2] in both renderers rest on the same order: never, stale, up.
constexpr std::array<std::string_view, 3> kStateNames{"never", "stale", "up"};

// The key is written without escaping, so pass only plain names; texts from outside go through
// appendJsonString instead.
void key(std::string& out, std::string_view k) {
    out.push_back('"');
    out.append(k);
    out.append("\":");
}

// Leaves a comma after the member. Whoever closes the object must overwrite that comma or follow
// it with another member, or the JSON is broken.
void text(std::string& out, std::string_view k, std::string_view value) {
    key(out, k);
    types::appendJsonString(out, value);
    out.push_back(',');
}

// An empty text is "not known": null rather than a string a script would have to test.
void textOrNull(std::string& out, std::string_view k, std::string_view value) {
    if (value.empty()) {
        key(out, k);
        out.append("null,");
        return;
    }
    text(out, k, value);
}

// Zero stands for "not known" and becomes null, so a script never sees 1970 in its place.
void timeOrNull(std::string& out, std::string_view k, int64_t unixSeconds) {
    if (unixSeconds == 0) {
        key(out, k);
        out.append("null,");
        return;
    }
    text(out, k, rfc3339(unixSeconds));
}

// Column widths for a table of rows of cells; the last column is never padded.
std::string table(const std::vector<std::vector<std::string>>& rows, std::string_view indent) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length. As i rises by one, widths is never more than one column
            // short, so a single push is enough.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        out.append(indent);
        for (size_t i = 0; i < row.size(); ++i) {
            out.append(row[i]);
            // Pads to the widest cell plus two spaces: in a column 5 wide, "up" is followed by 5 -
            // 2 + 2 = 5 spaces. Widths are counted in bytes.
            if (i + 1 < row.size()) out.append(widths[i] - row[i].size() + 2, ' ');
        }
        out.push_back('\n');
    }
    return out;
}

// Joined by commas without spaces, which keeps the list one unbroken cell of the table.
std::string allowedText(const wgctrl::Peer& peer) {
    if (peer.allowedIps.empty()) return "(none)";
    std::string out;
    for (const auto& prefix : peer.allowedIps) {
        if (!out.empty()) out.push_back(',');
        out.append(prefix.toString());
    }
    return out;
}

}  // namespace

// Gives the text bare when quoting only put a quote mark at each end, and the quoted form
// otherwise. For wg0 the quoted form is 3 + 2 = 5 long with the same middle, so wg0 is returned.
// An empty text stays quoted, so that it remains visible in a message.
std::string printable(std::string_view t) {
    std::string quoted = flag::quote(t);
    if (quoted.size() == t.size() + 2 && std::string_view(quoted).substr(1, t.size()) == t && !t.empty())
        return std::string(t);
    return quoted;
}

// at() throws on a value outside the three states instead of reading past the array.
std::string_view name(PeerState state) { return kStateNames.at(static_cast<size_t>(state)); }

// A handshake of zero or less means there was none. The limit itself is already stale: only an age
// strictly below RejectAfterSeconds counts as up.
PeerState classify(int64_t handshake, int64_t now) {
    if (handshake <= 0) return PeerState::Never;
    return now - handshake < RejectAfterSeconds ? PeerState::Up : PeerState::Stale;
}

StateCounts countStates(const std::vector<wgctrl::Peer>& peers, int64_t now) {
    StateCounts counts{};
    for (const auto& peer : peers) ++counts[static_cast<size_t>(classify(peer.lastHandshakeSeconds, now))];
    return counts;
}

// Never comes first, then stale, then up, by the enum's order; within a state the oldest handshake
// leads. The public key breaks ties, as among peers that never had a handshake, so the same peers
// are listed in the same order each time.
void sortWorstFirst(std::vector<wgctrl::Peer>& peers, int64_t now) {
    std::ranges::sort(peers, [now](const wgctrl::Peer& a, const wgctrl::Peer& b) {
        auto rank = [now](const wgctrl::Peer& p) {
            return std::tuple(classify(p.lastHandshakeSeconds, now), p.lastHandshakeSeconds);
        };
        auto ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        return a.publicKey < b.publicKey;
    });
}

// Once a unit is shown, the smaller ones follow even when zero: 3605 seconds give "1h0m5s ago" and
// 86400 give "1d0h0m0s ago". A time later than now counts as 0 seconds.
std::string age(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    std::string out;
    if (d) out += fmt::format("{}d", d);
    if (d || h) out += fmt::format("{}h", h);
    if (d || h || m) out += fmt::format("{}m", m);
    out += fmt::format("{}s ago", s);
    return out;
}

// Always UTC, hence the fixed Z; empty when the time cannot be broken down into a date.
std::string rfc3339(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm utc {};
    if (!::gmtime_r(&t, &utc)) return "";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string base64Key(const wgctrl::Key& k) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(44);
    for (size_t i = 0; i < k.size(); i += 3) {
        // Three bytes make 24 bits, read off as four 6-bit digits. A 32-byte key ends in a group
        // of two bytes, whose missing third is read as 0 and written as "=", giving 44 characters.
        const uint32_t n = (uint32_t{k[i]} << 16) | (i + 1 < k.size() ? uint32_t{k[i + 1]} << 8 : 0) |
                           (i + 2 < k.size() ? uint32_t{k[i + 2]} : 0);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < k.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < k.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

std::string hexKey(const wgctrl::Key& k) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : k) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string bytes(uint64_t n) {
    static constexpr std::array<std::string_view, 4> units{"KiB", "MiB", "GiB", "TiB"};
    if (n < 1024) return fmt::format("{} B", n);
    double value = static_cast<double>(n) / 1024;
    size_t unit = 0;
    // Stops at the last unit however big the value: 1536 bytes give "1.50 KiB", while 2048 TiB
    // stays "2048.00 TiB".
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, units[unit]);
}

// A peer counts as relayed when its endpoint is one of the relay's loopback endpoints; a peer
// without an endpoint is reported as direct.
std::string_view peerPath(const RelayStatus& relay, const std::optional<netip::Endpoint>& endpoint) {
    if (endpoint && std::find(relay.loopbacks.begin(), relay.loopbacks.end(), *endpoint) != relay.loopbacks.end())
        return "relayed";
    return "direct";
}

// Takes the report by value because the peers are moved out of it and sorted. The reference to
// report.agent stays good, as only the device's peers are moved.
std::string renderJson(Report report) {
    const AgentState& a = report.agent;
    std::string out = "{";
    text(out, "version", a.version);
    text(out, "interface", a.interfaceName);
    text(out, "controller", a.controller);
    key(out, "connected");
    out.append(a.connected ? "true," : "false,");
    timeOrNull(out, "connection_since", a.connectionSince);
    textOrNull(out, "node_id", a.nodeID);
    textOrNull(out, "address", a.address);
    text(out, "public_key", hexKey(a.publicKey));
    key(out, "listen_port");
    out.append(report.device ? fmt::format("{},", report.device->listenPort) : std::string("null,"));
    textOrNull(out, "endpoint", a.endpoint);
    text(out, "config_source", a.configSource);
    key(out, "subnets");
    out.push_back('[');
    for (size_t i = 0; i < a.subnets.size(); ++i) {
        if (i) out.push_back(',');
        types::appendJsonString(out, a.subnets[i]);
    }
    out.append("],");
    key(out, "settings");
    out.push_back('{');
    for (size_t i = 0; i < a.settings.size(); ++i) {
        if (i) out.push_back(',');
        types::appendJsonString(out, a.settings[i].first);
        out.push_back(':');
        types::appendJsonString(out, a.settings[i].second);
    }
    out.append("},");
    key(out, "last_message");
    if (a.lastMessageTime == 0) {
        out.append("null,");
    } else {
        out.push_back('{');
        text(out, "type", a.lastMessageType);
        text(out, "time", rfc3339(a.lastMessageTime));
        // Overwrites the comma left by the last member with the closing brace; the comma pushed
        // next separates this object from the member after it. The other nested objects are closed
        // the same way.
        out.back() = '}';
        out.push_back(',');
    }
    // Without self-heal or a relay the member is left out altogether, unlike the unknown values
    // above, which are null.
    if (a.selfHeal) {
        key(out, "self_heal");
        out.append(fmt::format("{{\"repairs\":{},\"paused\":{},", a.selfHeal->repairs, a.selfHeal->paused));
        textOrNull(out, "paused_reason", a.selfHeal->pausedReason);
        out.back() = '}';
        out.push_back(',');
    }
    if (a.relay) {
        const RelayStatus& r = *a.relay;
        key(out, "relay");
        out.push_back('{');
        text(out, "server", r.server);
        text(out, "mode", r.mode);
        out.append(fmt::format("\"relaying\":{},", r.relaying));
        textOrNull(out, "state", r.state);
        textOrNull(out, "relayed", r.relayed);
        timeOrNull(out, "allocated_since", r.allocatedSince);
        key(out, "allocation_age_seconds");
        // Held at 0 when the allocation is later than now, so the age is never negative.
        out.append(r.allocatedSince ? fmt::format("{},", std::max<int64_t>(0, report.now - r.allocatedSince))
                                    : std::string("null,"));
        textOrNull(out, "last_fault", r.lastFault);
        out.back() = '}';
        out.push_back(',');
    }
    textOrNull(out, "interface_error", report.device ? std::string_view() : std::string_view(report.deviceError));
    timeOrNull(out, "device_as_of", report.deviceAsOf);
    key(out, "device_age_seconds");
    out.append(report.deviceAsOf ? fmt::format("{},", std::max<int64_t>(0, report.now - report.deviceAsOf))
                                 : std::string("null,"));

    std::vector<wgctrl::Peer> peers;
    // Without a device reading the list stays empty, so the counts are zero and "peers" is an
    // empty list.
    if (report.device) peers = std::move(report.device->peers);
    sortWorstFirst(peers, report.now);
    const StateCounts counts = countStates(peers, report.now);
    key(out, "peers_by_state");
    out.append(fmt::format("{{\"up\":{},\"stale\":{},\"never\":{}}},", counts[2], counts[1], counts[0]));
    key(out, "peers");
    out.push_back('[');
    for (size_t i = 0; i < peers.size(); ++i) {
        const wgctrl::Peer& p = peers[i];
        if (i) out.push_back(',');
        out.push_back('{');
        text(out, "public_key", hexKey(p.publicKey));
        textOrNull(out, "endpoint", p.endpoint ? p.endpoint->toString() : std::string());
        key(out, "allowed_ips");
        out.push_back('[');
        for (size_t j = 0; j < p.allowedIps.size(); ++j) {
            if (j) out.push_back(',');
            types::appendJsonString(out, p.allowedIps[j].toString());
        }
        out.append("],");
        // Negative times become 0 and so null, matching classify, which calls such a peer never.
        timeOrNull(out, "latest_handshake", p.lastHandshakeSeconds > 0 ? p.lastHandshakeSeconds : 0);
        out.append(fmt::format("\"rx_bytes\":{},\"tx_bytes\":{},\"persistent_keepalive\":{},", p.rxBytes, p.txBytes,
                               p.persistentKeepaliveSeconds));
        text(out, "state", name(classify(p.lastHandshakeSeconds, report.now)));
        if (a.relay) text(out, "path", peerPath(*a.relay, p.endpoint));
        out.back() = '}';
    }
    out.append("]}\n");
    return out;
}

// Shows the same report for a reader: keys in base64 rather than hex, ages instead of timestamps,
// and "(none)" where JSON has null.
std::string renderText(Report report) {
    const AgentState& a = report.agent;
    auto orNone = [](std::string_view v) { return v.empty() ? std::string("(none)") : std::string(v); };
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"version", a.version});
    rows.push_back({"controller", printable(a.controller)});
    rows.push_back({"connected", fmt::format("{}, since {}", a.connected ? "yes" : "no",
                                             age(report.now - a.connectionSince))});
    rows.push_back({"node id", a.nodeID.empty() ? "(none)" : printable(a.nodeID)});
    rows.push_back({"address", orNone(a.address)});
    rows.push_back({"public key", base64Key(a.publicKey)});
    rows.push_back({"listen port", report.device ? fmt::format("{}", report.device->listenPort) : "(none)"});
    rows.push_back({"endpoint", orNone(a.endpoint)});
    rows.push_back({"config source", a.configSource});
    if (!a.subnets.empty()) {
        std::string list;
        for (const auto& s : a.subnets) list += (list.empty() ? "" : ",") + s;
        rows.push_back({"subnets", printable(list)});
    }
    std::string settings;
    for (const auto& [k, v] : a.settings) settings += fmt::format("{}{}={}", settings.empty() ? "" : " ", k, v);
    rows.push_back({"settings", settings.empty() ? "(none)" : printable(settings)});
    rows.push_back({"last message", a.lastMessageTime == 0 ? std::string("(none)")
                                                          : fmt::format("{}, {}", printable(a.lastMessageType),
                                                                        age(report.now - a.lastMessageTime))});
    if (a.selfHeal) {
        std::string heal = fmt::format("{} repairs", a.selfHeal->repairs);
        if (a.selfHeal->paused)
            heal += a.selfHeal->pausedReason.empty() ? ", paused"
                                                     : fmt::format(", paused: {}", printable(a.selfHeal->pausedReason));
        rows.push_back({"self-heal", heal});
    }
    if (a.relay) {
        const RelayStatus& r = *a.relay;
        std::string line = fmt::format("{} ({})", printable(r.server), r.mode);
        // Three cases: not relaying, relaying without a relayed address yet (the state is shown),
        // and allocated, where the address and its age are shown.
        if (!r.relaying) line += ", not relaying";
        else if (r.relayed.empty()) line += fmt::format(", {}", r.state);
        else line += fmt::format(", {} allocated {}", r.relayed, age(report.now - r.allocatedSince));
        if (!r.lastFault.empty()) line += fmt::format("; last fault: {}", printable(r.lastFault));
        rows.push_back({"relay", line});
    }
    if (!report.device) rows.push_back({"interface error", report.deviceError});
    if (report.deviceAsOf) rows.push_back({"device read", age(report.now - report.deviceAsOf)});

    std::string out = fmt::format("interface {}\n", printable(a.interfaceName));
    out += table(rows, "  ");

    std::vector<wgctrl::Peer> peers;
    if (report.device) peers = std::move(report.device->peers);
    sortWorstFirst(peers, report.now);
    const StateCounts counts = countStates(peers, report.now);
    out += fmt::format("\npeers: {} ({} never, {} stale, {} up)\n", peers.size(), counts[0], counts[1], counts[2]);
    // With no peers the count line ends the output, so no table header stands alone.
    if (peers.empty()) return out;
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"STATE", "PUBLIC KEY", "ENDPOINT", "ALLOWED IPS", "HANDSHAKE", "RECEIVED", "SENT"});
    // The header and each row below gain PATH under the same condition, which keeps the columns
    // matched.
    if (a.relay) cells.back().push_back("PATH");
    for (const auto& p : peers) {
        cells.push_back({std::string(name(classify(p.lastHandshakeSeconds, report.now))), base64Key(p.publicKey),
                         p.endpoint ? p.endpoint->toString() : "(none)", allowedText(p),
                         p.lastHandshakeSeconds > 0 ? age(report.now - p.lastHandshakeSeconds) : "never",
                         bytes(p.rxBytes), bytes(p.txBytes)});
        if (a.relay) cells.back().emplace_back(peerPath(*a.relay, p.endpoint));
    }
    out += table(cells, "  ");
    return out;
}

}  // namespace wgnode::status
