// The masquerade table's text: one transaction that replaces the table whole, a masquerade
// rule per address family present, the MSS clamp toward the tunnel, and nothing a subnet or interface text could smuggle in.
#include <gtest/gtest.h>

#include "internal/client/agent.h"

namespace wgnode::client {
namespace {

std::string table(const std::string& rules) {
    return "table inet wgnode {}\n"
           "delete table inet wgnode\n"
           "table inet wgnode {\n"
           "\tchain postrouting {\n"
           "\t\ttype nat hook postrouting priority srcnat; policy accept;\n" +
           rules +
           "\t}\n"
           "\tchain forward {\n"
           "\t\ttype filter hook forward priority mangle; policy accept;\n"
           "\t\toifname \"wg0\" tcp flags syn / syn,rst tcp option maxseg size set rt mtu\n"
           "\t}\n"
           "}\n";
}

TEST(MasqueradeRuleset, FamiliesNetworksAndOverlaps) {
    struct Case {
        std::vector<std::string> subnets;
        std::string rules;
    };
    const std::string v4 = "\t\tiifname \"wg0\" ip daddr { ";
    const std::string v6 = "\t\tiifname \"wg0\" ip6 daddr { ";
    const std::string mark = " } masquerade\n";
    const std::vector<Case> cases = {
        {{"192.168.1.0/24"}, v4 + "192.168.1.0/24" + mark},
        {{"fd00:1::/64"}, v6 + "fd00:1::/64" + mark},
        {{"192.168.1.7/24", "fd00:1::1/64", "10.2.0.0/16"}, v4 + "192.168.1.0/24, 10.2.0.0/16" + mark + v6 + "fd00:1::/64" + mark},
        // Covered and repeated prefixes go; nftables refuses overlapping intervals in a set.
        {{"10.1.2.0/24", "10.0.0.0/8", "10.0.0.0/8", "11.0.0.0/8", "fd00::/8", "fd00:1::/64"},
         v4 + "10.0.0.0/8, 11.0.0.0/8" + mark + v6 + "fd00::/8" + mark},
        // Texts that are no prefix never reach the ruleset.
        {{"", "default", "10.0.0.0/8 }; flush ruleset; #", "\"x\"", "10.3.0.0/33"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.subnets));
        auto text = masqueradeRuleset("wg0", c.subnets);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, table(c.rules));
    }
}

TEST(MasqueradeRuleset, OnlyPlainInterfaceNames) {
    for (std::string name : {"wg0", "wg-mesh_1.a", "abcdefghijklmno"}) EXPECT_TRUE(masqueradeRuleset(name, {}).has_value()) << name;
    for (std::string name : {"", "abcdefghijklmnop", "wg\"0", "wg 0", "wg0;", "wg0}", "wg\n0", "wg*"}) {
        auto r = masqueradeRuleset(name, {"10.0.0.0/8"});
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().text, "interface name " + name + " cannot be written into a ruleset");
    }
}

}  // namespace
}  // namespace wgnode::client
