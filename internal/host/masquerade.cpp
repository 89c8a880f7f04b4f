// Masquerade for a subnet router: traffic that comes in on the WireGuard interface and
// leaves toward one of this router's advertised subnets is source-NATed to the router's
// address there, so LAN hosts answer through the router without return routes.
//
// The agent owns exactly one nftables table, `inet wgnode`, and nothing else in the ruleset.
// It writes that table whole through `nft -f -`, in one transaction: the table is made to
// exist, deleted and declared again, so whatever it held before is gone and nothing outside
// it is touched. It stays at stop, like the routes and forwarding, so tunnels keep working
// across a restart.
//
// Its forward chain clamps the MSS of TCP handshakes that leave through the tunnel (a LAN
// host's SYN or SYN-ACK) to what the route through the tunnel carries: LAN hosts assume
// their LAN's 1500 bytes, and their big segments would otherwise be dropped inside the tunnel
// where path MTU discovery is often blocked.
//
// The postrouting hook still knows the interface a forwarded packet came in on, so one rule
// per address family matches the tunnel's traffic toward the advertised subnets there; no
// packet mark or any other state outside the table is used.
#include <fmt/format.h>

#include <algorithm>

#include "internal/host/masquerade.h"
#include "internal/log/log.h"
#include "internal/netip/netip.h"

namespace wgnode::host {

namespace {

// Interface names are written into the ruleset inside quotes: only the characters that
// interface names are made of in practice may go there.
bool plainInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

bool covers(const netip::Prefix& outer, const netip::Prefix& inner) {
    return outer.addr.is4() == inner.addr.is4() && outer.bits <= inner.bits && outer.contains(inner.addr);
}

// The networks of `subnets` of one family, with every prefix that another one covers left
// out: nftables refuses overlapping intervals in one set.
std::vector<netip::Prefix> networks(const std::vector<std::string>& subnets, bool v4) {
    std::vector<netip::Prefix> all;
    for (const std::string& text : subnets) {
        auto prefix = netip::parsePrefix(text);
        if (!prefix || prefix->addr.is4() != v4) continue;
        all.push_back(prefix->masked());
    }
    // Compared widest first, so that a prefix only ever meets the wider ones kept before it;
    // what stays keeps the order it was advertised in.
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all[a].bits < all[b].bits; });
    std::vector<bool> keep(all.size(), false);
    std::vector<netip::Prefix> wider;
    for (size_t i : order) {
        if (std::any_of(wider.begin(), wider.end(), [&](const auto& w) { return covers(w, all[i]); })) continue;
        keep[i] = true;
        wider.push_back(all[i]);
    }
    std::vector<netip::Prefix> kept;
    for (size_t i = 0; i < all.size(); ++i)
        if (keep[i]) kept.push_back(all[i]);
    return kept;
}

}  // namespace

Result<std::string> masqueradeRuleset(std::string_view interfaceName, const std::vector<std::string>& subnets) {
    if (!plainInterfaceName(interfaceName))
        return fail(fmt::format("interface name {} cannot be written into a ruleset", interfaceName));
    std::string rules;
    for (bool v4 : {true, false}) {
        auto kept = networks(subnets, v4);
        if (kept.empty()) continue;
        std::string set;
        for (const auto& p : kept) set += (set.empty() ? "" : ", ") + p.toString();
        rules += fmt::format("\t\tiifname \"{}\" {} daddr {{ {} }} masquerade\n", interfaceName, v4 ? "ip" : "ip6", set);
    }
    return fmt::format(
        "table inet wgnode {{}}\n"
        "delete table inet wgnode\n"
        "table inet wgnode {{\n"
        "\tchain postrouting {{\n"
        "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
        "{}"
        "\t}}\n"
        "\tchain forward {{\n"
        "\t\ttype filter hook forward priority mangle; policy accept;\n"
        "\t\toifname \"{}\" tcp flags syn / syn,rst tcp option maxseg size set rt mtu\n"
        "\t}}\n"
        "}}\n",
        rules, interfaceName);
}

Masquerade::Masquerade(std::string interfaceName, std::shared_ptr<CommandRunner> runner)
    : interfaceName_(std::move(interfaceName)), runner_(std::move(runner)) {}

void Masquerade::setUp(const std::vector<std::string>& subnets, bool watched) {
    auto ruleset = masqueradeRuleset(interfaceName_, subnets);
    Result<void> r = ruleset ? runner_->runWithInput("nft", {"-f", "-"}, *ruleset)
                             : Result<void>(std::unexpected(ruleset.error()));
    if (!r) {
        log::printf("Warning: Failed to set up masquerading: {}", r.error().text);
        log::printDetail(r.error());
        return;
    }
    ruleset_ = std::move(*ruleset);
    watched_ = watched;
    noteWritten();
    log::printf("Masquerading traffic from {} to: {}", interfaceName_, log::formatList(subnets));
}

Result<std::optional<std::string>> Masquerade::repair(const std::function<bool()>& permit) {
    if (!ruleset_) return std::optional<std::string>();
    auto listing = runner_->runForOutput("nft", {"list", "table", "inet", "wgnode"});
    // A missing table fails the listing: that is drift like any other.
    if (listing && listing_ && *listing == *listing_) return std::optional<std::string>();
    if (!permit()) return std::optional<std::string>();
    if (auto r = runner_->runWithInput("nft", {"-f", "-"}, *ruleset_); !r)
        return wrap("failed to write table inet wgnode", r.error());
    noteWritten();
    return std::optional<std::string>(listing ? "rewrote the edited table inet wgnode" : "rewrote table inet wgnode");
}

void Masquerade::noteWritten() {
    if (!watched_) return;
    auto listing = runner_->runForOutput("nft", {"list", "table", "inet", "wgnode"});
    if (listing) listing_ = std::move(*listing);
    else listing_.reset();
}

}  // namespace wgnode::host
