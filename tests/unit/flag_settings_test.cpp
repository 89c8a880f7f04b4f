// The opt-in settings as main reads them: a table of values per variable, each either taken
// or refused with the one line that names the variable and the value.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "internal/flag/quote.h"
#include "internal/flag/settings.h"

namespace wgnode::flag {
namespace {

// Reads the settings from `env` alone; gives the refusal, or "" with the settings.
std::string readFrom(const std::map<std::string, std::string>& env, Settings& settings) {
    auto why = readSettings(settings, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    return why.value_or("");
}

TEST(Settings, EndpointIsAnAddressOrADnsNameWithAPort) {
    const std::string name63(63, 'a'), name64(64, 'a');
    // 4 labels of 63 and the dots: 255 characters; one fewer in the last label is 254.
    const std::string long253 = name63 + "." + name63 + "." + name63 + "." + std::string(61, 'b');
    const std::string long254 = long253 + "b";
    const std::vector<std::string> taken = {
        "198.51.100.7:51820",
        "[2001:db8::1]:51820",
        "[::ffff:198.51.100.7]:1",
        "node-1.example.net:65535",
        "node-1.example.net.:51820",
        "Node1.EXAMPLE:51820",
        "localhost:51820",
        "x:1",
        "3com.example:51820",
        name63 + ".example:51820",
        long253 + ":51820",
        long253 + ".:51820",
    };
    for (const std::string& value : taken) {
        SCOPED_TRACE(value);
        Settings settings;
        EXPECT_EQ(readFrom({{"WGNODE_ENDPOINT", value}}, settings), "");
        EXPECT_EQ(settings.endpoint, value);
    }

    const std::string range = "port must be a number from 1 to 65535";
    struct Refused {
        std::string value, why;
    };
    const std::vector<Refused> refused = {
        {"198.51.100.7", "address 198.51.100.7: missing port in address"},
        {"2001:db8::1:51820", "address 2001:db8::1:51820: too many colons in address"},
        {":51820", "missing host"},
        {"[]:51820", "missing host"},
        {"[2001:db8::1]:0", range},
        {"node.example:wireguard", range},
        {"node.example:65536", range},
        {"node.example:", range},
        {"[198.51.100.7]:51820", "host \"198.51.100.7\" in brackets is not an IPv6 address"},
        {"[fe80::1%eth0]:51820", "host \"fe80::1%eth0\" in brackets is not an IPv6 address"},
        {"[node.example]:51820", "host \"node.example\" in brackets is not an IPv6 address"},
        {"198.51.100.300:51820", "host \"198.51.100.300\" is not a valid IP address"},
        {"010.1.1.1:51820", "host \"010.1.1.1\" is not a valid IP address"},
        {"node.123:51820", "host \"node.123\" is not a valid IP address"},
        {"no\"de:51820", "host \"no\\\"de\" is neither an IP address nor a DNS name"},
        {"a,b:51820", "host \"a,b\" is neither an IP address nor a DNS name"},
        {"a b:51820", "host \"a b\" is neither an IP address nor a DNS name"},
        {"node\x01:51820", "host \"node\\x01\" is neither an IP address nor a DNS name"},
        {"node_1.example:51820", "host \"node_1.example\" is neither an IP address nor a DNS name"},
        {"n\xc3\xa9.example:51820", "host \"n\xc3\xa9.example\" is neither an IP address nor a DNS name"},
        {"a/b:51820", "host \"a/b\" is neither an IP address nor a DNS name"},
        {"-node.example:51820", "host \"-node.example\" has a label that begins or ends with '-'"},
        {"node-.example:51820", "host \"node-.example\" has a label that begins or ends with '-'"},
        {"a..b:51820", "host \"a..b\" has an empty label"},
        {".a:51820", "host \".a\" has an empty label"},
        {".:51820", "host \".\" has an empty label"},
        {"a.b..:51820", "host \"a.b..\" has an empty label"},
        {name64 + ".example:51820", "host \"" + name64 + ".example\" has a label longer than 63 characters"},
        {long254 + ":51820", "host name longer than 253 characters"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.value);
        Settings settings;
        EXPECT_EQ(readFrom({{"WGNODE_ENDPOINT", c.value}}, settings),
                  "invalid value " + quote(c.value) + " for WGNODE_ENDPOINT: " + c.why);
        EXPECT_EQ(settings.endpoint, "");
    }

    // Unset and empty are the same: no endpoint.
    Settings settings;
    EXPECT_EQ(readFrom({{"WGNODE_ENDPOINT", ""}}, settings), "");
    EXPECT_EQ(settings.endpoint, "");
}

TEST(Settings, CloseOnStopIsASwitch) {
    Settings s;
    EXPECT_EQ(readFrom({}, s), "");
    EXPECT_FALSE(s.closeOnStop);
    EXPECT_EQ(readFrom({{"WGNODE_CLOSE_ON_STOP", "true"}}, s), "");
    EXPECT_TRUE(s.closeOnStop);
    EXPECT_EQ(inForce(s), (std::vector<std::pair<std::string, std::string>>{{"WGNODE_CLOSE_ON_STOP", "true"}}));
    Settings refused;
    EXPECT_EQ(readFrom({{"WGNODE_CLOSE_ON_STOP", "yes"}}, refused),
              R"(invalid value "yes" for WGNODE_CLOSE_ON_STOP: must be true or false)");
}

// Every variable readSettings reads is known without a list of its own; so are the unit's
// option variables. A misspelt one gets one warning naming its nearest known neighbour.
TEST(Settings, UnknownVariablesAreWarnedAboutWithTheNearestKnownOne) {
    const std::vector<std::string> known = knownVariables();
    std::vector<std::string> asked;
    Settings ignored;
    (void)readSettings(ignored, [&](const char* name) -> const char* {
        asked.emplace_back(name);
        return nullptr;
    });
    ASSERT_FALSE(asked.empty());
    for (const std::string& name : asked)
        EXPECT_TRUE(std::binary_search(known.begin(), known.end(), name)) << name;
    for (const char* name : {"WGNODE_CONTROLLER", "WGNODE_NAME", "WGNODE_INTERFACE", "WGNODE_SUBNET_ROUTER",
                             "WGNODE_SUBNETS", "WGNODE_SELF_HEAL", "WGNODE_STATE_DIR", "WGNODE_STATUS"})
        EXPECT_TRUE(std::binary_search(known.begin(), known.end(), std::string(name))) << name;

    std::vector<std::string_view> environment = {
        "PATH=/usr/bin",
        "WGNODE_SELF_HEAL=true",
        "WGNODE_SELFHEAL=true",
        "WGNODE_LISTENPORT=51820",
        "wgnode_mtu=1400",  // not the agent's prefix
        "WGNODE_STATE_DIRECTORY=/var/lib/wgnode",
        "WGNODE_SUBNET_ROUTERS",  // no "=": the whole entry is the name
        "WGNODE_SELFHEAL=again",  // said once
        "WGNODE_=x",
    };
    EXPECT_EQ(unknownVariableWarnings(environment),
              (std::vector<std::string>{
                  "Warning: unknown setting WGNODE_SELFHEAL is ignored; the nearest known one is WGNODE_SELF_HEAL",
                  "Warning: unknown setting WGNODE_LISTENPORT is ignored; the nearest known one is WGNODE_LISTEN_PORT",
                  "Warning: unknown setting WGNODE_STATE_DIRECTORY is ignored; the nearest known one is WGNODE_STATE_DIR",
                  "Warning: unknown setting WGNODE_SUBNET_ROUTERS is ignored; the nearest known one is WGNODE_SUBNET_ROUTER",
                  "Warning: unknown setting WGNODE_ is ignored; the nearest known one is WGNODE_MTU",
              }));
    std::vector<std::string_view> clean;
    for (const std::string& name : known) clean.push_back(name);
    EXPECT_EQ(unknownVariableWarnings(clean), std::vector<std::string>{});
}

TEST(Settings, ReconnectJitterIsADurationUpToAnHour) {
    const std::vector<std::pair<std::string, int>> taken = {
        {"0", 0}, {"5", 5}, {"5s", 5}, {"2m", 120}, {"1h", 3600}, {"3600", 3600}};
    for (const auto& [value, seconds] : taken) {
        SCOPED_TRACE(value);
        Settings settings;
        EXPECT_EQ(readFrom({{"WGNODE_RECONNECT_JITTER", value}}, settings), "");
        EXPECT_EQ(settings.reconnectJitter.count(), seconds);
    }
    const std::string why = "must be a number of seconds from 0 to 3600 (or with a unit: 90s, 5m, 1h)";
    for (const std::string value : {"3601", "2h", "-1", "5 ", "1.5s", "5ms", "s", "five"}) {
        SCOPED_TRACE(value);
        Settings settings;
        EXPECT_EQ(readFrom({{"WGNODE_RECONNECT_JITTER", value}}, settings),
                  "invalid value " + quote(value) + " for WGNODE_RECONNECT_JITTER: " + why);
        EXPECT_EQ(settings.reconnectJitter.count(), 0);
    }
    // Unset keeps the fixed wait, and the setting is shown only when it is on.
    Settings settings;
    EXPECT_EQ(readFrom({{"WGNODE_RECONNECT_JITTER", ""}}, settings), "");
    EXPECT_EQ(settings.reconnectJitter.count(), 0);
    EXPECT_TRUE(inForce(settings).empty());
    settings.reconnectJitter = std::chrono::seconds(5);
    EXPECT_EQ(inForce(settings), (std::vector<std::pair<std::string, std::string>>{{"WGNODE_RECONNECT_JITTER", "5s"}}));
}

}  // namespace
}  // namespace wgnode::flag
