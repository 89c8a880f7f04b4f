// The notification settings as systemd passes them, and the escaping of notice values.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/sdnotify/sdnotify.h"

namespace {

using wgnode::sdnotify::escapeValue;
using wgnode::sdnotify::readConfig;

// A variable missing from env reads as null, which is not the same input as an empty one. The
// socket and watchdog fields count only when present is true.
struct ConfigCase {
    std::map<std::string, std::string> env;
    bool present;
    std::string socket;
    long long watchdogUsec;
};

// Without a usable socket there is no config at all, even with a watchdog set. A bad watchdog
// value costs just the watchdog, which becomes 0, and the socket is kept.
TEST(SdNotify, ReadsWhatTheManagerPasses) {
    // Plays the process's own pid: WATCHDOG_PID must be exactly this number or be unset, otherwise
    // the watchdog is meant for another process.
    const long self = 4242;
    const ConfigCase cases[] = {
        {{}, false, "", 0},
        {{{"NOTIFY_SOCKET", ""}}, false, "", 0},
        {{{"NOTIFY_SOCKET", "relative/path"}}, false, "", 0},
        {{{"NOTIFY_SOCKET", "vsock:2:1234"}}, false, "", 0},
        {{{"NOTIFY_SOCKET", "@"}}, false, "", 0},
        {{{"NOTIFY_SOCKET", "/" + std::string(107, 'x')}}, false, "", 0},  // longer than sun_path holds
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true, "/run/systemd/notify", 0},
        {{{"NOTIFY_SOCKET", "@/org/freedesktop/systemd1/notify/42"}}, true, "@/org/freedesktop/systemd1/notify/42", 0},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "60000000"}}, true, "/n", 60000000},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "4242"}}, true, "/n", 60000000},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "1"}}, true, "/n", 0},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "4242x"}}, true, "/n", 0},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "0"}}, true, "/n", 0},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "-5"}}, true, "/n", 0},
        {{{"NOTIFY_SOCKET", "/n"}, {"WATCHDOG_USEC", "10s"}}, true, "/n", 0},
        {{{"WATCHDOG_USEC", "60000000"}}, false, "", 0},
    };
    for (const auto& c : cases) {
        auto config = readConfig(
            [&](const char* name) -> const char* {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            },
            self);
        std::string label = c.env.count("NOTIFY_SOCKET") ? c.env.at("NOTIFY_SOCKET") : "(unset)";
        ASSERT_EQ(config.has_value(), c.present) << label;
        if (!config) continue;
        EXPECT_EQ(config->socket, c.socket) << label;
        EXPECT_EQ(config->watchdog.count(), c.watchdogUsec) << label;
    }
}

TEST(SdNotify, ValuesStayOneLine) {
    EXPECT_EQ(escapeValue("Connected to wss://ctl.example/ws"), "Connected to wss://ctl.example/ws");
    // A raw newline would end the value and let READY=1 pass as an assignment of its own.
    EXPECT_EQ(escapeValue("bye\nREADY=1"), "bye\\nREADY=1");
    EXPECT_EQ(escapeValue("a\rb\tc\x1b\x7f"), "a\\rb\\tc\\x1b\\x7f");
    // The length is given because a plain literal would stop at the NUL: three letters, the NUL
    // and two more make 6.
    EXPECT_EQ(escapeValue(std::string("nul\0in", 6)), "nul\\x00in");
    EXPECT_EQ(escapeValue("caf\xc3\xa9"), "caf\xc3\xa9");  // UTF-8 passes as it is
}

}  // namespace
