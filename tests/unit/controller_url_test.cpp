// The URL the agent dials for each form of the -controller value.
#include <gtest/gtest.h>

#include "internal/client/controller_url.h"

namespace {

TEST(ControllerURL, PlainFormStaysVerbatimAndURLsKeepTheirPath) {
    struct Case {
        std::string value, url;
    };
    const std::vector<Case> cases = {
        // host[:port]: put into "ws://%s/ws" as it stands, whatever it holds.
        {"localhost:8080", "ws://localhost:8080/ws"},
        {"10.0.0.1", "ws://10.0.0.1/ws"},
        {"[::1]:8080", "ws://[::1]:8080/ws"},
        {"10.0.0.1:8080/base", "ws://10.0.0.1:8080/base/ws"},
        {"", "ws:///ws"},
        {"host/a://b", "ws://host/a://b/ws"},
        {"1host://x", "ws://1host://x/ws"},
        // ws:// and wss://: "/ws" only for an empty path or "/"; path and query as given.
        {"wss://ctl.example.net", "wss://ctl.example.net/ws"},
        {"wss://ctl.example.net/", "wss://ctl.example.net/ws"},
        {"wss://ctl.example.net:8443", "wss://ctl.example.net:8443/ws"},
        {"wss://ctl.example.net/mesh/ws", "wss://ctl.example.net/mesh/ws"},
        {"wss://ctl.example.net/mesh/", "wss://ctl.example.net/mesh/"},
        {"wss://ctl.example.net?token=a/b", "wss://ctl.example.net/ws?token=a/b"},
        {"wss://ctl.example.net/?x", "wss://ctl.example.net/ws?x"},
        {"wss://ctl.example.net/p?x#f", "wss://ctl.example.net/p?x#f"},
        {"ws://10.0.0.1:8080", "ws://10.0.0.1:8080/ws"},
        {"WSS://[fd00::1]:8443", "WSS://[fd00::1]:8443/ws"},
        // Any other scheme goes to the dial unchanged, which refuses it by name.
        {"https://ctl.example.net", "https://ctl.example.net"},
        {"http://ctl.example.net:8080/ws", "http://ctl.example.net:8080/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(wgnode::client::controllerURL(c.value), c.url) << c.value;
}

}  // namespace
