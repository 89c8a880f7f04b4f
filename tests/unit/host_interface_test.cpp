// The interface reconciler alone, on the in-memory WireGuard client and the recording runner,
// with no session: what a setup writes, the port it could not take, and each repair.
#include <gtest/gtest.h>

#include "internal/host/interface.h"
#include "tests/support/client_fakes.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;

wgctrl::Key someKey(uint8_t fill) {
    wgctrl::Key k{};
    k.fill(fill);
    return k;
}

class HostInterface : public ::testing::Test {
public:  // the drift table below reaches in

    std::shared_ptr<HostEvents> events = std::make_shared<HostEvents>();
    FakeWireGuard wg{events};
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>(events);
    host::DesiredState desired;
    flag::Settings settings;
    status::DeviceSnapshotHolder snapshot;
    host::LinkState link{.present = true, .up = true, .mtu = 1420};
    host::Interface iface{"wg0", wg, runner, desired, settings, snapshot,
                          [this](const std::string&) { return link; },
                          [this] { return runner->readTable(); }};
    LogCapture logs;

    void SetUp() override {
        runner->respond = [this](const std::string& line) -> Result<void> {
            if (line == "ip link add wg0 type wireguard") wg.addDevice("wg0");
            return {};
        };
    }
};

// A setup makes the interface only when it is missing, and writes the key and port only
// where the device differs; a port that cannot be taken is remembered until one is.
TEST_F(HostInterface, SetupWritesOnlyWhatDiffersAndRemembersAPortNotTaken) {
    settings.listenPort = 51820;
    settings.mtu = 1380;
    ASSERT_TRUE(iface.create().has_value());
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip link add wg0 type wireguard", "ip link set wg0 up"}));

    wg.configureError = Error{"address already in use", EADDRINUSE};
    auto taken = iface.key(someKey(0x40));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text, "failed to configure device: address already in use");
    EXPECT_EQ(iface.unset(), std::optional<std::string>("failed to configure device: address already in use"));
    events->take();

    wg.configureError.reset();
    ASSERT_TRUE(iface.key(someKey(0x40)).has_value());
    EXPECT_FALSE(iface.unset().has_value());
    EXPECT_EQ(events->take(), (Lines{"wg configure wg0 key port 51820", "ip link set dev wg0 mtu 1380"}));

    std::optional<wgctrl::Device> found;
    ASSERT_TRUE(iface.create(&found).has_value());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(logs.take(), (Lines{"Interface wg0 already exists"}));
    events->take();
    ASSERT_TRUE(iface.key(someKey(0x40), found).has_value());
    EXPECT_EQ(events->take(), (Lines{"ip link set dev wg0 mtu 1380"})) << "the key and port were written again";
}

// Each drift of the interface, and what its repair does and says. The permit is asked once,
// before the first change; refused, nothing changes.
TEST_F(HostInterface, RepairPutsBackWhatDrifted) {
    struct Case {
        std::string name;
        std::function<void(HostInterface&)> drift;
        std::string said;
        bool recreated;
        Lines commands;
    };
    const std::vector<Case> cases = {
        {"nothing", [](HostInterface&) {}, "", false, {}},
        {"the link is gone", [](HostInterface& t) { t.wg.devices.clear(); t.link.present = false; },
         "created it, set its private key and listen port", true,
         {"ip link add wg0 type wireguard"}},
        {"the link is down", [](HostInterface& t) { t.link.up = false; }, "brought it up", true, {"ip link set wg0 up"}},
        {"the MTU is the default", [](HostInterface& t) { t.link.mtu = 1420; }, "set its MTU to 1380", false,
         {"ip link set dev wg0 mtu 1380"}},
        {"the daemon lost its key", [](HostInterface& t) { t.wg.devices["wg0"].privateKey = {}; },
         "set its private key and listen port", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wg.devices.clear();
        wg.addDevice("wg0");
        desired.privateKey = someKey(0x40);
        desired.listenPort = 51820;
        desired.mtu = 1380;
        wg.devices["wg0"].privateKey = host::clamped(desired.privateKey);
        wg.devices["wg0"].listenPort = 51820;
        link = {.present = true, .up = true, .mtu = 1380};
        c.drift(*this);

        int refusedAsks = 0;
        bool refusedRecreated = false;
        auto refused = iface.repair([&] { ++refusedAsks; return false; }, refusedRecreated);
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->has_value());
        EXPECT_EQ(refusedAsks, c.said.empty() ? 0 : 1);
        events->take();

        int asks = 0;
        bool recreated = false;
        auto done = iface.repair([&] { ++asks; return true; }, recreated);
        ASSERT_TRUE(done.has_value()) << done.error().text;
        EXPECT_EQ(done->value_or(""), c.said);
        EXPECT_EQ(recreated, c.recreated);
        Lines commands;
        for (auto& line : events->take())
            if (line.starts_with("ip ")) commands.push_back(line);
        EXPECT_EQ(commands, c.commands);
        EXPECT_LE(asks, 1);
    }
}

// The address, and the kernel's route for it: an address that stayed while its route went
// is taken away and added again, the only way the kernel routes it anew.
TEST_F(HostInterface, RepairAddressPutsBackTheAddressOrItsRoute) {
    desired.address = *netip::parseAddr("10.99.0.5");
    ASSERT_TRUE(iface.address(desired.address).has_value());
    EXPECT_EQ(events->take(), (Lines{"ip addr replace 10.99.0.5/24 dev wg0"}));
    // The test's own host has no wg0: the address is missing, and is put back.
    auto done = iface.repairAddress([] { return true; });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->value_or(""), "put back 10.99.0.5/24");
    EXPECT_EQ(events->take(), (Lines{"ip addr replace 10.99.0.5/24 dev wg0"}));
}

}  // namespace
}  // namespace wgnode::testing
