// An Agent wired to the in-memory WireGuard client and the recording command runner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/client/agent.h"
#include "tests/support/client_fakes.h"

namespace wgnode::testing {

// Distinct, valid key texts for peers.
inline std::string keyText(char digit) { return std::string(64, digit); }

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override { makeAgent({}); }

    // Replaces the agent (and its WireGuard fake) with one built on `options`.
    void makeAgent(client::Options options) {
        auto fake = std::make_unique<FakeWireGuard>(events);
        wg = fake.get();
        runner = std::make_shared<RecordingRunner>(events);
        // `ip link add` makes the interface, as on a real host.
        runner->respond = [this](const std::string& line) -> Result<void> {
            if (line == "ip link add wg0 type wireguard") wg->addDevice("wg0");
            return {};
        };
        options.runner = runner;
        options.readRoutes = [table = runner] { return table->readTable(); };
        auto keys = client::generateKeyPair();
        ASSERT_TRUE(keys.has_value());
        agent = std::make_shared<client::Agent>("127.0.0.1:1", "node-1", "wg0", keys->privateKey,
                                                keys->publicKey, std::move(fake), options);
    }

    void receive(const std::string& message) { agent->handleMessage(message); }

    std::shared_ptr<HostEvents> events = std::make_shared<HostEvents>();
    FakeWireGuard* wg = nullptr;
    std::shared_ptr<RecordingRunner> runner;
    std::shared_ptr<client::Agent> agent;
    LogCapture logs;
};

}  // namespace wgnode::testing
