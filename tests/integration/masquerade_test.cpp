// The masquerade table against the real nft in a private network namespace: read back with
// `nft -j list table inet wgnode` after each subnet-routing setup, rewritten whole when the
// subnets change, and a table that someone else owns left exactly as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "internal/client/agent.h"
#include "tests/support/client_fakes.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace wgnode::testing {
namespace {

const auto* privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// What the table holds, in terms that do not depend on handles: each chain's type, hook and
// priority, and each rule as "chain: iifname==X ip daddr <sorted prefixes> masquerade" (or
// the MSS clamp's matches and statement).
struct Table {
    std::set<std::string> chains;
    std::vector<std::string> rules;
    bool operator==(const Table&) const = default;
};

std::string prefixText(const Json& p) { return p.at("addr").get<std::string>() + "/" + std::to_string(p.at("len").get<int>()); }

std::string describeRule(const Json& rule) {
    std::string out = rule.at("chain").get<std::string>() + ":";
    for (const Json& e : rule.at("expr")) {
        if (e.contains("match")) {
            const Json& m = e["match"];
            const Json& left = m.at("left");
            const Json& right = m.at("right");
            if (left.contains("meta")) {
                out += " " + left["meta"].at("key").get<std::string>() + "==" + right.get<std::string>();
            } else if (left.contains("payload")) {
                out += " " + left["payload"].at("protocol").get<std::string>() + " daddr";
                if (right.contains("set")) {
                    std::set<std::string> sorted;  // nft keeps a set in its own order
                    for (const Json& el : right["set"]) sorted.insert(prefixText(el.at("prefix")));
                    for (const auto& p : sorted) out += " " + p;
                } else {
                    out += " " + prefixText(right.at("prefix"));
                }
            } else if (left.contains("&")) {
                // "tcp flags & (syn|rst) == syn", as "tcp flags&syn,rst==syn"
                const Json& payload = left["&"].at(0).at("payload");
                out += " " + payload.at("protocol").get<std::string>() + " " + payload.at("field").get<std::string>() + "&";
                const Json& mask = left["&"].at(1);
                for (size_t i = 0; i < mask.size(); ++i) out += (i ? "," : "") + mask[i].get<std::string>();
                out += "==" + right.get<std::string>();
            } else {
                out += " ?" + m.dump();
            }
        } else if (e.contains("mangle") && e["mangle"].at("key").contains("tcp option")) {
            const Json& option = e["mangle"]["key"]["tcp option"];
            out += " tcp option " + option.at("name").get<std::string>() + " " + option.at("field").get<std::string>() +
                   " set rt " + e["mangle"].at("value").at("rt").at("key").get<std::string>();
        } else if (e.contains("masquerade")) {
            out += " masquerade";
        } else {
            out += " ?" + e.dump();
        }
    }
    return out;
}

std::optional<Table> readTable() {
    std::string text = runOutput({"nft", "-j", "list", "table", "inet", "wgnode"});
    if (text.empty()) return std::nullopt;
    Table t;
    const Json doc = Json::parse(text);
    for (const Json& item : doc.at("nftables")) {
        if (item.contains("chain")) {
            const Json& c = item["chain"];
            t.chains.insert(c.at("name").get<std::string>() + " " + c.at("type").get<std::string>() + " " +
                            c.at("hook").get<std::string>() + " " + std::to_string(c.at("prio").get<int>()) + " " +
                            c.at("policy").get<std::string>());
        } else if (item.contains("rule")) {
            t.rules.push_back(describeRule(item["rule"]));
        }
    }
    return t;
}

const std::set<std::string> kChains = {"postrouting nat postrouting 100 accept", "forward filter forward -150 accept"};
// The MSS clamp for handshakes that leave through the tunnel, in every table.
const std::string kClamp = "forward: oifname==wgm0 tcp flags&syn,rst==syn tcp option maxseg size set rt mtu";

class Masquerade : public ::testing::Test {
protected:
    void SetUp() override {
        auto events = std::make_shared<HostEvents>();
        auto wg = std::make_unique<FakeWireGuard>(events);
        client::Options options;
        options.runner = std::make_shared<host::HostCommandRunner>();
        auto keys = client::generateKeyPair();
        ASSERT_TRUE(keys);
        agent = std::make_shared<client::Agent>("127.0.0.1:1", "r", "wgm0", keys->privateKey, keys->publicKey,
                                                std::move(wg), options);
        agent->isSubnetRouter = true;
        agent->settings.masquerade = true;
        runQuiet({"nft", "delete", "table", "inet", "wgnode"});
    }

    Table setup(std::vector<std::string> subnets) {
        agent->subnets = std::move(subnets);
        logs.take();
        (void)agent->setupSubnetRouting();
        auto lines = logs.take();
        for (const auto& l : lines) EXPECT_FALSE(l.starts_with("Warning:")) << l;
        auto t = readTable();
        EXPECT_TRUE(t.has_value()) << "no table inet wgnode";
        return t.value_or(Table{});
    }

    std::shared_ptr<client::Agent> agent;
    LogCapture logs;
};

TEST_F(Masquerade, TableForEachFamilyRewrittenWholeAndOtherTablesUntouched) {
    // Someone else's tables, one in the same family, made before the agent runs.
    ASSERT_EQ(runQuiet({"nft", "add table inet other; add chain inet other post { type nat hook postrouting priority 50; }; "
                               "add rule inet other post oifname \"lo\" ip daddr 10.0.0.0/8 counter accept; "
                               "add table ip legacy; add chain ip legacy in { type filter hook input priority 0; }; "
                               "add rule ip legacy in tcp dport 22 counter accept"}),
              0);
    const std::string others = runOutput({"nft", "-a", "list", "table", "inet", "other"}) +
                               runOutput({"nft", "-a", "list", "table", "ip", "legacy"});
    ASSERT_NE(others.find("10.0.0.0/8"), std::string::npos);

    struct Case {
        std::vector<std::string> subnets;
        std::vector<std::string> rules;
    };
    const std::vector<Case> cases = {
        {{"192.168.50.0/24"}, {"postrouting: iifname==wgm0 ip daddr 192.168.50.0/24 masquerade"}},
        {{"fd50::1/64"}, {"postrouting: iifname==wgm0 ip6 daddr fd50::/64 masquerade"}},
        {{"192.168.50.0/24", "fd50::/64", "172.16.0.0/12", "172.16.5.0/24"},
         {"postrouting: iifname==wgm0 ip daddr 172.16.0.0/12 192.168.50.0/24 masquerade",
          "postrouting: iifname==wgm0 ip6 daddr fd50::/64 masquerade"}},
        // The same setup again changes nothing; a smaller list leaves nothing of the larger one.
        {{"192.168.50.0/24", "fd50::/64", "172.16.0.0/12", "172.16.5.0/24"},
         {"postrouting: iifname==wgm0 ip daddr 172.16.0.0/12 192.168.50.0/24 masquerade",
          "postrouting: iifname==wgm0 ip6 daddr fd50::/64 masquerade"}},
        {{"10.9.0.0/16"}, {"postrouting: iifname==wgm0 ip daddr 10.9.0.0/16 masquerade"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.subnets));
        Table t = setup(c.subnets);
        EXPECT_EQ(t.chains, kChains);
        // Whatever the nft version prints for a single-element set, the prefixes are the same.
        std::vector<std::string> rules = t.rules;
        std::sort(rules.begin(), rules.end());
        std::vector<std::string> want = c.rules;
        want.push_back(kClamp);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rules, want);
        EXPECT_EQ(runOutput({"nft", "-a", "list", "table", "inet", "other"}) +
                      runOutput({"nft", "-a", "list", "table", "ip", "legacy"}),
                  others);
    }
    // Exactly three tables: the agent made one and removed none.
    std::string tables = runOutput({"nft", "list", "tables"});
    EXPECT_EQ(tables, "table inet other\ntable ip legacy\ntable inet wgnode\n");
}

TEST_F(Masquerade, FailureIsAWarningAndTheSetupGoesOn) {
    // A host without nft.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    agent->subnets = {"192.168.50.0/24"};
    (void)agent->setupSubnetRouting();
    ::setenv("PATH", path.c_str(), 1);
    auto lines = logs.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Warning: Failed to set up masquerading: exec: \"nft\": executable file not found in $PATH",
                     "Subnet routing setup complete for: [192.168.50.0/24]"}));
    EXPECT_FALSE(readTable().has_value());
}

}  // namespace
}  // namespace wgnode::testing
