// The agent's NAT settings against the recording runner: the MTU at every interface setup and
// its failure, and an explicit endpoint that turns STUN off.
#include <gtest/gtest.h>

#include "tests/unit/client_agent_fixture.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kReply = R"({"type":"register","payload":{"node_id":"node-1","ip":"10.0.0.5","peers":[]}})";

class NatSettings : public AgentTest {};

TEST_F(NatSettings, MtuAfterTheKeyOnEverySetup) {
    agent->settings.mtu = 1380;
    receive(kReply);
    EXPECT_EQ(events->take(), (Lines{
                                  "wg device wg0",
                                  "ip link add wg0 type wireguard",
                                  "ip link set wg0 up",
                                  "wg configure wg0 key",
                                  "ip link set dev wg0 mtu 1380",
                                  "ip addr replace 10.0.0.5/24 dev wg0",
                                  "wg configure wg0 peers 0",
                              }));
    // An existing interface (every reconnection) gets it again: someone may have changed it.
    // The key it holds already is not written again.
    receive(kReply);
    EXPECT_EQ(events->take(), (Lines{
                                  "wg device wg0",
                                  "ip link set dev wg0 mtu 1380",
                                  "ip addr replace 10.0.0.5/24 dev wg0",
                                  "wg configure wg0 peers 0",
                              }));
    logs.take();

    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip link set dev wg0 mtu")) return fail("exit status 2");
        return {};
    };
    receive(kReply);
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip link set dev wg0 mtu 1380"}));
    EXPECT_EQ(logs.take(), (Lines{
                               "Registered with controller: node-1 at 10.0.0.5",
                               "Interface wg0 already exists",
                               "Failed to setup WireGuard: failed to configure interface: failed to set MTU: exit status 2",
                           }));
}

TEST_F(NatSettings, ExplicitEndpointTurnsStunOff) {
    agent->settings.listenPort = 51820;
    agent->settings.stunServers = {"127.0.0.1:9"};
    EXPECT_TRUE(agent->discoversEndpoint());
    EXPECT_EQ(agent->advertisedEndpoint(), "");

    agent->settings.endpoint = "198.51.100.1:51820";
    EXPECT_FALSE(agent->discoversEndpoint());
    EXPECT_FALSE(agent->discoverEndpoint(false));
    EXPECT_EQ(agent->advertisedEndpoint(), "198.51.100.1:51820");
    EXPECT_EQ(logs.take(), Lines{});
}

}  // namespace
}  // namespace wgnode::testing
