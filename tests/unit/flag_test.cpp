/*
 * Checks how command-line arguments and environment settings turn into values, warnings and
 * one-line errors. Most tests are tables: a row holds an input and the exact text expected, and a
 * small helper flattens the result into one string so that a single comparison covers every
 * printed field. Argument rows go through scan, and the Options it fills are then handed to
 * leftoverWarning; subnet text goes through splitSubnets before it is checked or printed. Settings
 * rows pass readSettings a lookup over a map in place of the process environment, so rows share no
 * state and need no order. quote has its own table and also labels failures in several others.
 */
#include "internal/flag/flag.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <algorithm>

#include <map>
#include <string>
#include <vector>

#include "internal/flag/quote.h"
#include "internal/flag/settings.h"

namespace wgnode::flag {
namespace {

// The scan result in one comparable line: the five values, or HELP, or ERROR: message.
std::string summary(std::vector<std::string> args) {
    // The result holds one of three alternatives. Help and UsageError are ruled out first, because
    // std::get throws if the variant does not hold Options at that point.
    ScanResult r = scan(args);
    if (std::holds_alternative<Help>(r)) return "HELP";
    if (auto* e = std::get_if<UsageError>(&r)) return "ERROR: " + e->message;
    // The values go in without quotes, so blanks show up as they are: a name of two spaces gives
    // three spaces before "interface=".
    const auto& o = std::get<Options>(r);
    return "controller=" + o.controller + " name=" + o.name + " interface=" + o.interfaceName +
           " router=" + (o.subnetRouter ? "on" : "off") + " subnets=" + o.subnets;
}

// What summary prints when no option changes anything. Rows that expect it also cover an option
// given an empty value, such as "-name=", and a switch that was turned on and then off again.
const std::string kDefaults = "controller=localhost:8080 name= interface=wg0 router=off subnets=";

// One dash and two mean the same, and a value follows either "=" or in the next argument. Only the
// first "=" splits, so "-name=a=b" sets the name to "a=b". A string option takes the next argument
// unseen, which is why "-controller --" stores "--" instead of ending the scan. The switch never
// does that: in "-subnet-router false -name x" the word "false" is a non-option, the scan ends
// there, and the result is router=on with an empty name.
TEST(Scan, Forms) {
    // The expected text repeats every field and not just the one under test, so an option that
    // leaks into a neighbouring field fails its row as well.
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{}, kDefaults},
        {{"-name", "n1"}, "controller=localhost:8080 name=n1 interface=wg0 router=off subnets="},
        {{"--name", "n1", "--interface=wg7"}, "controller=localhost:8080 name=n1 interface=wg7 router=off subnets="},
        {{"-name=a=b"}, "controller=localhost:8080 name=a=b interface=wg0 router=off subnets="},
        {{"-name="}, kDefaults},
        {{"-name", "  "}, "controller=localhost:8080 name=   interface=wg0 router=off subnets="},
        // The next argument is the value whatever it looks like.
        {{"-name", "-interface"}, "controller=localhost:8080 name=-interface interface=wg0 router=off subnets="},
        {{"-controller", "--"}, "controller=-- name= interface=wg0 router=off subnets="},
        // The last repeat wins.
        {{"-name", "a", "-name", "b", "--name=c"}, "controller=localhost:8080 name=c interface=wg0 router=off subnets="},
        // The first non-option, a lone "-" or "--" ends scanning; the rest is ignored.
        {{"-name", "n1", "extra", "-interface", "wg1"}, "controller=localhost:8080 name=n1 interface=wg0 router=off subnets="},
        {{"-name", "n1", "-", "-interface", "wg1"}, "controller=localhost:8080 name=n1 interface=wg0 router=off subnets="},
        {{"-name", "n1", "--", "-interface", "wg1"}, "controller=localhost:8080 name=n1 interface=wg0 router=off subnets="},
        {{"--", "-bogus"}, kDefaults},
        {{"extra", "-bogus"}, kDefaults},
        // The switch: alone it turns on; only "=" gives it a value.
        {{"-subnet-router"}, "controller=localhost:8080 name= interface=wg0 router=on subnets="},
        {{"-subnet-router", "false", "-name", "x"}, "controller=localhost:8080 name= interface=wg0 router=on subnets="},
        {{"-subnet-router=false", "-subnets", "10.1.0.0/24"},
         "controller=localhost:8080 name= interface=wg0 router=off subnets=10.1.0.0/24"},
        {{"-subnet-router", "--subnet-router=0"}, kDefaults},
        // Names are case-sensitive.
        {{"-Name", "x"}, "ERROR: flag provided but not defined: -Name"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Brackets keep argument boundaries visible in a failure message: "-name" followed by two
        // blanks prints as [-name][  ], which differs from one argument holding both.
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(summary(c.args), c.want) << joined;
    }
}

// Covers the accepted spellings and the rule that the last repeat wins. Mixed forms such as "tRUE"
// are not among the rows.
TEST(Scan, TheTwelveSwitchSpellings) {
    // The switch is first set to off, so router=on can only come from the spelling under test.
    // Without that first argument the row would not show that an earlier value gets replaced.
    for (std::string v : {"1", "t", "T", "TRUE", "true", "True"})
        EXPECT_EQ(summary({"-subnet-router=0", "-subnet-router=" + v}),
                  "controller=localhost:8080 name= interface=wg0 router=on subnets=")
            << v;
    // The mirror image: the bare switch turns the mode on first, as the default is already off and
    // a spelling that was ignored would otherwise pass unnoticed.
    for (std::string v : {"0", "f", "F", "FALSE", "false", "False"})
        EXPECT_EQ(summary({"-subnet-router", "-subnet-router=" + v}), kDefaults) << v;
}

// Two kinds of message name the argument differently. Once a name has been read, the message shows
// it with a single dash however it was typed, so "--bogus=1" is reported as "-bogus". A syntax
// error has no usable name and shows the whole argument, as with "---x" or "--=x".
TEST(Scan, HelpAndErrors) {
    // Help wins only if the scan gets to it: "-name x -h -bogus" is HELP, while "-bogus -h" is an
    // error. A value attached to help changes nothing. The switch value is compared untrimmed, so
    // " true" is refused, and it is shown escaped, so a line break in it cannot split the message.
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"-h"}, "HELP"},
        {{"-help"}, "HELP"},
        {{"--help"}, "HELP"},
        {{"--h"}, "HELP"},
        {{"-help=no"}, "HELP"},
        {{"-h="}, "HELP"},
        // Scanning stops at the first problem, so help after an error is never reached.
        {{"-bogus", "-h"}, "ERROR: flag provided but not defined: -bogus"},
        {{"-name", "x", "-h", "-bogus"}, "HELP"},
        {{"--bogus=1"}, "ERROR: flag provided but not defined: -bogus"},
        {{"-H"}, "ERROR: flag provided but not defined: -H"},
        {{"---x"}, "ERROR: bad flag syntax: ---x"},
        {{"-=x"}, "ERROR: bad flag syntax: -=x"},
        {{"--=x"}, "ERROR: bad flag syntax: --=x"},
        {{"---"}, "ERROR: bad flag syntax: ---"},
        {{"-name"}, "ERROR: flag needs an argument: -name"},
        {{"-interface", "wg1", "--controller"}, "ERROR: flag needs an argument: -controller"},
        {{"-subnet-router=yes"}, R"(ERROR: invalid boolean value "yes" for -subnet-router: parse error)"},
        {{"-subnet-router="}, R"(ERROR: invalid boolean value "" for -subnet-router: parse error)"},
        {{"--subnet-router= true"}, R"(ERROR: invalid boolean value " true" for -subnet-router: parse error)"},
        {{"-subnet-router=a\"b\\c\n\x01"},
         R"(ERROR: invalid boolean value "a\"b\\c\n\x01" for -subnet-router: parse error)"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(summary(c.args), c.want) << joined;
    }
}

// Pins the layout byte for byte: options in alphabetical order, the word "string" after those that
// take a value, and the description on its own line after four blanks and a tab. A default is
// shown only where it is not empty, so -name, -subnets and the switch have none. Changing a
// default or a description means changing this text too.
TEST(Usage, ListingIsExact) {
    EXPECT_EQ(usage("./wgnode"),
              "Usage of ./wgnode:\n"
              "  -controller string\n"
              "    \tController address (default \"localhost:8080\")\n"
              "  -interface string\n"
              "    \tWireGuard interface name (default \"wg0\")\n"
              "  -name string\n"
              "    \tNode name (required)\n"
              "  -subnet-router\n"
              "    \tEnable subnet router mode\n"
              "  -subnets string\n"
              "    \tComma-separated list of subnets to advertise (e.g., 192.168.1.0/24,10.0.1.0/24)\n");
}

// Arguments the scan left unread are ignored as before, and one warning names them; after a
// switch given its value in the next argument it shows the form that works.
TEST(Scan, LeftoverArgumentsGetOneWarning) {
    // The closing hint depends on what stands right before the first leftover word. After a bare
    // switch, a word that is a valid switch value gets the "=" form with that word repeated, so
    // "False" gives -subnet-router=False. Everything else gets the general hint, including "true"
    // after "-subnet-router=true", where the switch already has its value. A "--" that ends the
    // scan is not listed as a leftover, but a lone "-" is: "- x".
    struct Case {
        std::vector<std::string> args;
        std::string want;  // "" for no warning
    } cases[] = {
        {{}, ""},
        {{"-name", "n1", "-subnet-router"}, ""},
        {{"-name", "n1", "--"}, ""},
        {{"-controller", "--", "-name", "x"}, ""},
        {{"-subnet-router", "true", "-subnets", "10.1.0.0/24"},
         R"(Warning: arguments after the options are ignored: [true -subnets 10.1.0.0/24] (a switch takes its value only after "=": -subnet-router=true))"},
        {{"-name", "n", "--subnet-router", "False"},
         R"(Warning: arguments after the options are ignored: [False] (a switch takes its value only after "=": -subnet-router=False))"},
        {{"-name", "n1", "extra", "-interface", "wg1"},
         "Warning: arguments after the options are ignored: [extra -interface wg1] (give every option before them, as -flag=value or -flag value)"},
        // A word after a switch that is no switch value is just an extra argument.
        {{"-subnet-router", "yes"},
         "Warning: arguments after the options are ignored: [yes] (give every option before them, as -flag=value or -flag value)"},
        // Only the switch right before them counts.
        {{"-subnet-router", "-name", "n", "true"},
         "Warning: arguments after the options are ignored: [true] (give every option before them, as -flag=value or -flag value)"},
        {{"-subnet-router=true", "true"},
         "Warning: arguments after the options are ignored: [true] (give every option before them, as -flag=value or -flag value)"},
        {{"-name", "n1", "--", "-interface", "wg1"},
         "Warning: arguments after the options are ignored: [-interface wg1] (give every option before them, as -flag=value or -flag value)"},
        {{"-name", "n1", "-", "x"},
         "Warning: arguments after the options are ignored: [- x] (give every option before them, as -flag=value or -flag value)"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        ScanResult r = scan(c.args);
        // Must stop the test on failure, since std::get below would throw on a result that is Help
        // or an error.
        ASSERT_TRUE(std::holds_alternative<Options>(r)) << joined;
        // No warning is an empty optional, which value_or maps to the empty string the table uses
        // for it.
        EXPECT_EQ(leftoverWarning(std::get<Options>(r)).value_or(""), c.want) << joined;
    }
}

// A warning does not remove the entry: the text says it is advertised as given. The warnings come
// in the order of the entries, one for each bad one.
TEST(Subnets, EntriesThatAreNoPrefixAreWarnedAbout) {
    EXPECT_EQ(subnetWarnings(splitSubnets("192.168.1.0/24, fd00:1::/64,10.1.2.3/16")), std::vector<std::string>{});
    EXPECT_EQ(subnetWarnings(splitSubnets("192.168.600.0/24,10.0.0.0/24,,10.1.0.0,10.2.0.0/33,lan\n1,fd00::/129")),
              (std::vector<std::string>{
                  R"(Warning: -subnets entry "192.168.600.0/24" is not a CIDR prefix; it is advertised as given)",
                  R"(Warning: -subnets entry "" is not a CIDR prefix; it is advertised as given)",
                  R"(Warning: -subnets entry "10.1.0.0" is not a CIDR prefix; it is advertised as given)",
                  R"(Warning: -subnets entry "10.2.0.0/33" is not a CIDR prefix; it is advertised as given)",
                  R"(Warning: -subnets entry "lan\n1" is not a CIDR prefix; it is advertised as given)",
                  R"(Warning: -subnets entry "fd00::/129" is not a CIDR prefix; it is advertised as given)",
              }));
}

// Empty entries are kept, so n commas give n + 1 entries. "a,,b" has three and prints as "[a  b]",
// with two blanks around the empty one.
TEST(Subnets, SplitTrimAndPrint) {
    // The count is checked beside the text because the text alone is ambiguous: one empty entry
    // and an empty list both print as "[]". Some inputs are written as adjacent literals, such as
    // "\xa0" "a", because a hex escape takes in every hex digit that follows and would swallow the
    // "a".
    struct Case {
        std::string in;
        std::string printed;
        size_t count;
    } cases[] = {
        {"10.1.0.0/24", "[10.1.0.0/24]", 1},
        {" 10.1.0.0/24 , 10.2.0.0/24", "[10.1.0.0/24 10.2.0.0/24]", 2},
        {"a,,b", "[a  b]", 3},
        {"a,", "[a ]", 2},
        {" ", "[]", 1},
        {",", "[ ]", 2},
        {"\t\n\v\f\r a \r\n", "[a]", 1},
        // Unicode white space: NEL, no-break space, em space, ideographic space, line separator.
        {"\xc2\x85\xc2\xa0" "a\xe2\x80\x83,\xe3\x80\x80" "b\xe2\x80\xa8", "[a b]", 2},
        // Inner blanks stay; a zero-width space is not white space; broken UTF-8 stops the trim.
        {" a b ,\xe2\x80\x8b" "c", "[a b \xe2\x80\x8b" "c]", 2},
        {"\xa0" "a\xc2", "[\xa0" "a\xc2]", 1},
    };
    for (const auto& c : cases) {
        auto list = splitSubnets(c.in);
        // The input is shown through quote, since white space and broken bytes would be unreadable
        // in the failure message.
        EXPECT_EQ(list.size(), c.count) << quote(c.in);
        EXPECT_EQ(listText(list), c.printed) << quote(c.in);
    }
    // An empty list cannot come from the rows above, where even a blank string gives one entry, so
    // it is printed directly.
    EXPECT_EQ(listText({}), "[]");
}

// The NAT settings from an environment table: what they hold, or the one-line error.
std::string natSettings(const std::map<std::string, std::string>& env) {
    // Starts from the defaults in Settings, so a variable the table does not set shows its default
    // in the result.
    Settings s;
    // The lookup returns nullptr for a name that is absent and a pointer to "" for one that is set
    // but empty; the tests expect both to act as unset. The pointers refer to strings inside env,
    // which stays unchanged during the call.
    auto error = readSettings(s, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (error) return "ERROR: " + *error;
    std::string servers;
    // Joined by blanks, while the variable itself uses commas, so a list that was stored whole
    // instead of split would not match.
    for (const auto& server : s.stunServers) servers += (servers.empty() ? "" : " ") + server;
    // mtu is optional and has no number when it was not given, hence the word "unset"; the
    // interval always has a value, 300 by default.
    return "stun=[" + servers + "] interval=" + std::to_string(s.stunIntervalSeconds) +
           " mtu=" + (s.mtu ? std::to_string(*s.mtu) : "unset");
}

// STUN servers are accepted only together with a listen port, so rows about the server list set
// one, except the row that checks this rule. The MTU and interval rows need no port. An error
// quotes the whole variable first and then the entry at fault, if there is one to name.
TEST(Settings, StunServersIntervalAndMtu) {
    const std::string port = "51820";
    // The limits are tried from both sides for the MTU: 1280 and 9000 are kept, 1279 and 9001
    // refused. Numbers must be bare digits, so a sign, a trailing blank or a unit as in "5m" is
    // refused. 99999999999 does not fit in 32 bits and must give the range message, not a wrapped
    // number.
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {{}, "stun=[] interval=300 mtu=unset"},
        {{{"WGNODE_STUN_SERVERS", ""}, {"WGNODE_MTU", ""}, {"WGNODE_STUN_INTERVAL", ""}}, "stun=[] interval=300 mtu=unset"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "stun.example.net:3478"}},
         "stun=[stun.example.net:3478] interval=300 mtu=unset"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "192.0.2.1:3478,[2001:db8::1]:3478,s.example:19302"},
          {"WGNODE_STUN_INTERVAL", "2"}, {"WGNODE_MTU", "1280"}},
         "stun=[192.0.2.1:3478 [2001:db8::1]:3478 s.example:19302] interval=2 mtu=1280"},
        {{{"WGNODE_MTU", "9000"}, {"WGNODE_STUN_INTERVAL", "86400"}}, "stun=[] interval=86400 mtu=9000"},
        // Malformed values: the variable and the value named, exit status 2 in main.
        {{{"WGNODE_STUN_SERVERS", "192.0.2.1:3478"}},
         "ERROR: invalid value \"192.0.2.1:3478\" for WGNODE_STUN_SERVERS: WGNODE_STUN_SERVERS needs WGNODE_LISTEN_PORT"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "192.0.2.1"}},
         "ERROR: invalid value \"192.0.2.1\" for WGNODE_STUN_SERVERS: server \"192.0.2.1\": address 192.0.2.1: missing port in address"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "a:3478,,b:3478"}},
         "ERROR: invalid value \"a:3478,,b:3478\" for WGNODE_STUN_SERVERS: empty server in the list"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "a:3478,"}},
         "ERROR: invalid value \"a:3478,\" for WGNODE_STUN_SERVERS: empty server in the list"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "a:0"}},
         "ERROR: invalid value \"a:0\" for WGNODE_STUN_SERVERS: server \"a:0\": port must be a number from 1 to 65535"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", ":3478"}},
         "ERROR: invalid value \":3478\" for WGNODE_STUN_SERVERS: server \":3478\": missing host"},
        {{{"WGNODE_LISTEN_PORT", port}, {"WGNODE_STUN_SERVERS", "a b:3478"}},
         "ERROR: invalid value \"a b:3478\" for WGNODE_STUN_SERVERS: server \"a b:3478\": invalid host"},
        {{{"WGNODE_MTU", "1279"}}, "ERROR: invalid value \"1279\" for WGNODE_MTU: MTU must be a number from 1280 to 9000"},
        {{{"WGNODE_MTU", "9001"}}, "ERROR: invalid value \"9001\" for WGNODE_MTU: MTU must be a number from 1280 to 9000"},
        {{{"WGNODE_MTU", "+1400"}}, "ERROR: invalid value \"+1400\" for WGNODE_MTU: MTU must be a number from 1280 to 9000"},
        {{{"WGNODE_MTU", "1400 "}}, "ERROR: invalid value \"1400 \" for WGNODE_MTU: MTU must be a number from 1280 to 9000"},
        {{{"WGNODE_MTU", "99999999999"}},
         "ERROR: invalid value \"99999999999\" for WGNODE_MTU: MTU must be a number from 1280 to 9000"},
        {{{"WGNODE_STUN_INTERVAL", "0"}},
         "ERROR: invalid value \"0\" for WGNODE_STUN_INTERVAL: must be a number of seconds from 1 to 86400"},
        {{{"WGNODE_STUN_INTERVAL", "5m"}},
         "ERROR: invalid value \"5m\" for WGNODE_STUN_INTERVAL: must be a number of seconds from 1 to 86400"},
    };
    for (const auto& c : cases) {
        std::string env;
        // Prints the row's variables in quoted form, so a trailing blank as in "1400 " can be seen
        // when the row fails.
        for (const auto& [k, v] : c.env) env += k + "=" + quote(v) + " ";
        EXPECT_EQ(natSettings(c.env), c.want) << env;
    }
}

// The relay settings from an environment table: what they hold, or the one-line error.
std::string relaySettings(const std::map<std::string, std::string>& env) {
    // Same pattern as natSettings. The output shows the server text as it was given next to the
    // address taken from it, so both can be compared in one row.
    Settings s;
    auto error = readSettings(s, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (error) return "ERROR: " + *error;
    return fmt::format("mode={} server={} at={} tcp={} tls={} user={} file={}", relayModeName(s.relay),
                       s.relayServer, s.relayHostPort, s.relayTcp, s.relayTls, s.relayUser, s.relayPasswordFile);
}

// Without a server the mode is never; with one and no WGNODE_RELAY it becomes auto. Asking for
// never is accepted without a server, but always is refused. A server is still parsed when the
// mode is never, so a malformed one would not go unnoticed until the mode is changed.
TEST(Settings, RelayServerCredentialAndMode) {
    // What a server needs beside itself: a listen port, a user and a password file. Rows that test
    // a missing one build their table by hand, because with() can add or replace entries but not
    // take one out.
    const std::map<std::string, std::string> base{{"WGNODE_LISTEN_PORT", "51820"},
                                                  {"WGNODE_RELAY_USER", "node1"},
                                                  {"WGNODE_RELAY_PASSWORD_FILE", "/etc/wgnode/relay-password"}};
    // Works on a copy of base, so rows do not affect each other. An entry in more replaces the one
    // in base, which is how a row swaps in a relative password path or a user with a line break.
    auto with = [&](std::map<std::string, std::string> more) {
        auto env = base;
        for (auto& [k, v] : more) env[k] = v;
        return env;
    };
    // The tail shared by the rows that succeed with a server; it matches the user and file in
    // base.
    const std::string cred = " user=node1 file=/etc/wgnode/relay-password";
    // The port in at= comes from the scheme unless the text names one: 3478 for turn, 5349 for
    // turns. turns sets both tcp and tls, and transport=udp is refused with it, while turn is UDP
    // unless transport=tcp is given. An IPv6 host keeps its brackets, so
    // "turn:[2001:db8::1]?transport=udp" becomes [2001:db8::1]:3478.
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {{}, "mode=never server= at= tcp=false tls=false user= file="},
        {{{"WGNODE_RELAY", "never"}}, "mode=never server= at= tcp=false tls=false user= file="},
        {with({{"WGNODE_RELAY_SERVER", "turn:relay.example.net:3478"}}),
         "mode=auto server=turn:relay.example.net:3478 at=relay.example.net:3478 tcp=false tls=false" + cred},
        {with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}, {"WGNODE_RELAY", "always"}}),
         "mode=always server=turn:192.0.2.7 at=192.0.2.7:3478 tcp=false tls=false" + cred},
        {with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7:5000?transport=tcp"}, {"WGNODE_RELAY", "never"}}),
         "mode=never server=turn:192.0.2.7:5000?transport=tcp at=192.0.2.7:5000 tcp=true tls=false" + cred},
        {with({{"WGNODE_RELAY_SERVER", "turn:[2001:db8::1]?transport=udp"}}),
         "mode=auto server=turn:[2001:db8::1]?transport=udp at=[2001:db8::1]:3478 tcp=false tls=false" + cred},
        // TLS over TCP, on TURN's TLS port unless one is named.
        {with({{"WGNODE_RELAY_SERVER", "turns:relay.example.net"}}),
         "mode=auto server=turns:relay.example.net at=relay.example.net:5349 tcp=true tls=true" + cred},
        {with({{"WGNODE_RELAY_SERVER", "turns:192.0.2.7:443?transport=tcp"}, {"WGNODE_RELAY", "always"}}),
         "mode=always server=turns:192.0.2.7:443?transport=tcp at=192.0.2.7:443 tcp=true tls=true" + cred},
        {with({{"WGNODE_RELAY_SERVER", "turns:[2001:db8::1]"}}),
         "mode=auto server=turns:[2001:db8::1] at=[2001:db8::1]:5349 tcp=true tls=true" + cred},
        // Malformed values: the variable and the value named, exit status 2 in main.
        {with({{"WGNODE_RELAY_SERVER", "relay.example.net:3478"}}),
         "ERROR: invalid value \"relay.example.net:3478\" for WGNODE_RELAY_SERVER: must be turn:host:port (or with ?transport=tcp) or turns:host:port"},
        {with({{"WGNODE_RELAY_SERVER", "turn:relay.example.net:0"}}),
         "ERROR: invalid value \"turn:relay.example.net:0\" for WGNODE_RELAY_SERVER: port must be a number from 1 to 65535"},
        {with({{"WGNODE_RELAY_SERVER", "turn:relay_1.example.net:3478"}}),
         "ERROR: invalid value \"turn:relay_1.example.net:3478\" for WGNODE_RELAY_SERVER: host \"relay_1.example.net\" is neither an IP address nor a DNS name"},
        {with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7?transport=sctp"}}),
         "ERROR: invalid value \"turn:192.0.2.7?transport=sctp\" for WGNODE_RELAY_SERVER: unknown parameter \"transport=sctp\" (want transport=udp or transport=tcp)"},
        {with({{"WGNODE_RELAY_SERVER", "turn:"}}),
         "ERROR: invalid value \"turn:\" for WGNODE_RELAY_SERVER: missing host"},
        {with({{"WGNODE_RELAY_SERVER", "turns:[2001:db8::1]?transport=udp"}}),
         "ERROR: invalid value \"turns:[2001:db8::1]?transport=udp\" for WGNODE_RELAY_SERVER: turns: over UDP (DTLS) is not supported; use turns:host:port"},
        {with({{"WGNODE_RELAY_SERVER", "turns:"}}),
         "ERROR: invalid value \"turns:\" for WGNODE_RELAY_SERVER: missing host"},
        {with({{"WGNODE_RELAY_SERVER", "turns:relay_1.example.net"}}),
         "ERROR: invalid value \"turns:relay_1.example.net\" for WGNODE_RELAY_SERVER: host \"relay_1.example.net\" is neither an IP address nor a DNS name"},
        {with({{"WGNODE_RELAY_SERVER", "turns:192.0.2.7?transport=sctp"}}),
         "ERROR: invalid value \"turns:192.0.2.7?transport=sctp\" for WGNODE_RELAY_SERVER: unknown parameter \"transport=sctp\" (want transport=udp or transport=tcp)"},
        {{{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}, {"WGNODE_RELAY_USER", "u"}, {"WGNODE_RELAY_PASSWORD_FILE", "/p"}},
         "ERROR: invalid value \"turn:192.0.2.7\" for WGNODE_RELAY_SERVER: WGNODE_RELAY_SERVER needs WGNODE_LISTEN_PORT"},
        {{{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}, {"WGNODE_LISTEN_PORT", "51820"}, {"WGNODE_RELAY_USER", "u"}},
         "ERROR: invalid value \"turn:192.0.2.7\" for WGNODE_RELAY_SERVER: WGNODE_RELAY_SERVER needs WGNODE_RELAY_USER and WGNODE_RELAY_PASSWORD_FILE"},
        {with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}, {"WGNODE_RELAY", "sometimes"}}),
         "ERROR: invalid value \"sometimes\" for WGNODE_RELAY: must be auto, always or never"},
        {{{"WGNODE_RELAY", "always"}},
         "ERROR: invalid value \"always\" for WGNODE_RELAY: WGNODE_RELAY needs WGNODE_RELAY_SERVER"},
        {with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}, {"WGNODE_RELAY_PASSWORD_FILE", "relay-password"}}),
         "ERROR: invalid value \"relay-password\" for WGNODE_RELAY_PASSWORD_FILE: must be an absolute path"},
        {with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}, {"WGNODE_RELAY_USER", "node\n1"}}),
         "ERROR: invalid value \"node\\n1\" for WGNODE_RELAY_USER: holds a control character"},
    };
    for (const auto& c : cases) {
        std::string env;
        for (const auto& [k, v] : c.env) env += k + "=" + quote(v) + " ";
        EXPECT_EQ(relaySettings(c.env), c.want) << env;
    }
    // Shown in status as given; the password file's path is no secret, its content never read here.
    Settings s;
    auto env = with({{"WGNODE_RELAY_SERVER", "turn:192.0.2.7"}});
    // Ends the test if the settings are refused, since what inForce shows would then mean little.
    ASSERT_FALSE(readSettings(s, [&](const char* n) -> const char* { auto it = env.find(n); return it == env.end() ? nullptr : it->second.c_str(); }));
    // The table leaves WGNODE_RELAY unset, yet "auto" is expected in the list: inForce gives the
    // mode that applies and not just what was set.
    const auto shown = inForce(s);
    EXPECT_NE(std::find(shown.begin(), shown.end(), std::pair<std::string, std::string>{"WGNODE_RELAY", "auto"}), shown.end());
    // binary_search needs a sorted list, so this also depends on the order of knownVariables. A
    // new name put in the wrong place can make a lookup miss a name that is present.
    const auto known = knownVariables();
    for (const char* name : {"WGNODE_RELAY", "WGNODE_RELAY_SERVER", "WGNODE_RELAY_USER", "WGNODE_RELAY_PASSWORD_FILE"})
        EXPECT_TRUE(std::binary_search(known.begin(), known.end(), name)) << name;
}

TEST(Quote, EscapesWhatCouldForgeOrHideText) {
    // The row with a NUL gives its length, as the literal would otherwise end at that byte. In
    // "\xff\xc3(" the byte c3 opens a two-byte sequence that "(" cannot finish, so c3 is escaped
    // alone and "(" is kept as text.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 unchanged
        {"\xff\xc3(", R"("\xff\xc3(")"},                                   // invalid UTF-8 bytes
        {"\xc0\xaf", R"("\xc0\xaf")"},                                     // overlong
        {"\xc2\x85|\xc2\xa0|\xe2\x80\xae|\xef\xbb\xbf", R"("\u0085|\u00a0|\u202e|\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// readSettings over a table in place of the environment.
struct ReadOutcome {
    Settings settings;
    std::optional<std::string> error;
};
// An empty error means the table was accepted. The tests look at the settings only in that case.
ReadOutcome read(const std::map<std::string, std::string>& env) {
    ReadOutcome out;
    out.error = readSettings(out.settings, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    return out;
}

// Both the number of digits and the value are limited: "00001" is 1 and accepted, "000001" has six
// digits and is refused although its value is 1. 4294967297 is 2^32 + 1, which a 32-bit count
// would turn into the valid port 1. Only ASCII digits count, so a digit from another script is
// refused.
TEST(Settings, ListenPortBounds) {
    const std::string range = "port must be a number from 1 to 65535";
    struct Case {
        std::string value;
        std::optional<uint16_t> port;  // nullopt: refused with the range message
    } cases[] = {
        {"1", 1},          {"51820", 51820}, {"65535", 65535}, {"00001", 1},  // at most five digits
        {"0", {}},         {"65536", {}},    {"99999", {}},    {"100000", {}}, {"000001", {}},
        {"4294967297", {}},  // would wrap a 32-bit value to 1
        {"-1", {}},        {"+1", {}},       {" 1", {}},       {"1 ", {}},     {"51820x", {}},
        {"0x10", {}},      {"1e3", {}},      {"\xd9\xa1", {}},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        // Names the value for each check in the body, as several rows expect the same outcome.
        SCOPED_TRACE(quote(c.value));
        auto r = read({{"WGNODE_LISTEN_PORT", c.value}});
        // A row with a port expects success and that number; a row without one expects the refusal
        // text, with the value quoted as in the other settings errors.
        if (c.port) {
            EXPECT_EQ(r.error, std::nullopt);
            EXPECT_EQ(r.settings.listenPort, c.port);
        } else {
            EXPECT_EQ(r.error, "invalid value " + quote(c.value) + " for WGNODE_LISTEN_PORT: " + range);
        }
    }
}

TEST(Settings, EmptyIsUnsetAndGoodValuesAreKept) {
    // The same checks run for a table with no variables and for one where these variables are set
    // to nothing, so an empty value must neither cause an error nor change a default.
    for (const auto& env : {std::map<std::string, std::string>{},
                            std::map<std::string, std::string>{{"WGNODE_LISTEN_PORT", ""},
                                                               {"WGNODE_ENDPOINT", ""},
                                                               {"WGNODE_PRUNE_PEERS", ""},
                                                               {"WGNODE_MASQUERADE", ""},
                                                               {"WGNODE_METRICS_ADDR", ""}}}) {
        auto r = read(env);
        EXPECT_EQ(r.error, std::nullopt);
        EXPECT_EQ(r.settings.listenPort, std::nullopt);
        EXPECT_EQ(r.settings.endpoint, "");
        EXPECT_FALSE(r.settings.prunePeers);
        EXPECT_FALSE(r.settings.masquerade);
        EXPECT_EQ(r.settings.metricsAddr, "");
    }
    // Sets all five at once, so each must land in its own field. The two switches use different
    // spellings, "true" and "1", and both must turn on.
    auto r = read({{"WGNODE_LISTEN_PORT", "51821"},
                   {"WGNODE_ENDPOINT", "[2001:db8::1]:51821"},
                   {"WGNODE_PRUNE_PEERS", "true"},
                   {"WGNODE_MASQUERADE", "1"},
                   {"WGNODE_METRICS_ADDR", "127.0.0.1:9586"}});
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.settings.listenPort, std::optional<uint16_t>(51821));
    EXPECT_EQ(r.settings.endpoint, "[2001:db8::1]:51821");
    EXPECT_TRUE(r.settings.prunePeers);
    EXPECT_TRUE(r.settings.masquerade);
    EXPECT_EQ(r.settings.metricsAddr, "127.0.0.1:9586");
}

}  // namespace
}  // namespace wgnode::flag
