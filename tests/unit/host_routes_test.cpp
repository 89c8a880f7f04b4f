// The route reconciler alone, with the recording runner's table and no session: what it
// changes, what it leaves to the host and to other agents, and pruning's hold-down.
#include <gtest/gtest.h>

#include "internal/host/routes.h"
#include "tests/support/client_fakes.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;
using host::RouteTrigger;

types::SubnetRoute active(Lines subnets, bool isActive = true) {
    return types::SubnetRoute{.NodeID = "r", .NodeName = "gw", .Subnets = std::move(subnets), .Active = isActive};
}

class HostRoutes : public ::testing::Test {
protected:
    std::shared_ptr<HostEvents> events = std::make_shared<HostEvents>();
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>(events);
    int wakes = 0;
    host::Routes routes{"wg0", runner, [this] { return runner->readTable(); }, [this] { ++wakes; }};
    LogCapture logs;

    Lines ours() const {
        Lines out;
        for (const auto& r : runner->table)
            if (r.protocol == host::RouteProtocol && r.device == "wg0") out.push_back(r.destination.toString());
        return out;
    }
};

// A list's texts: only valid prefixes, in network form, once each; never the router's own
// subnets or a default route.
TEST_F(HostRoutes, WantedHoldsOnlyValidForeignPrefixes) {
    routes.configure({"192.168.1.7/24"}, false, std::chrono::seconds(0));
    const Lines wanted = routes.wanted({active({"10.1.2.3/16", "-6", "192.168.1.0/24", "0.0.0.0/0", "10.1.0.0/16"}),
                                        active({"10.9.0.0/16"}, false), active({"fd00::1/64"})});
    EXPECT_EQ(wanted, (Lines{"10.1.0.0/16", "fd00::/64"}));
    const Lines said = logs.take();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_TRUE(said[0].starts_with("Warning: Invalid subnet -6: ")) << said[0];
    EXPECT_EQ(said[1], "Warning: Failed to add route for 0.0.0.0/0: a default route is left to the host");
}

// Against the table as it is: ours that are not wanted go, wanted ones come, the host's own
// routes and other interfaces' marked routes stay, and a prefix the host routes is left to it
// (said at a list, quiet at a repair). A permit that says no stops before the first change.
TEST_F(HostRoutes, ReconcileChangesOnlyOurOwnRoutes) {
    routes.configure({}, false, std::chrono::seconds(0));
    runner->addRoute("10.1.0.0/16", "wg0", host::RouteProtocol);
    runner->addRoute("10.2.0.0/16", "wg0", host::RouteProtocol);
    runner->addRoute("10.3.0.0/16", "wg1", host::RouteProtocol);  // another agent's
    runner->addRoute("10.4.0.0/16", "eth0");                      // the host's

    bool asked = false;
    auto refused = routes.reconcile({"10.5.0.0/16"}, RouteTrigger::Repair, [&] { asked = true; return false; });
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(asked);
    EXPECT_EQ(events->take(), Lines{});

    auto changes = routes.reconcile({"10.2.0.0/16", "10.4.0.0/16", "10.5.0.0/16"}, RouteTrigger::Message);
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(changes->removed, Lines{"10.1.0.0/16"});
    EXPECT_EQ(changes->added, Lines{"10.5.0.0/16"});
    EXPECT_EQ(events->take(), (Lines{"ip route del 10.1.0.0/16 dev wg0 proto 87", "ip route add 10.5.0.0/16 dev wg0 proto 87"}));
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to add route for 10.4.0.0/16: the host already routes it via dev eth0"});
    EXPECT_EQ(ours(), (Lines{"10.2.0.0/16", "10.5.0.0/16"}));

    ASSERT_TRUE(routes.reconcile({"10.2.0.0/16", "10.4.0.0/16", "10.5.0.0/16"}, RouteTrigger::Repair).has_value());
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(logs.take(), Lines{});

    // An unreadable table changes nothing; a list says so, a repair leaves it to its caller.
    runner->tableError = Error{"read routes: netlink receive: No buffer space available"};
    EXPECT_FALSE(routes.reconcile({}, RouteTrigger::Repair).has_value());
    EXPECT_EQ(logs.take(), Lines{});
    EXPECT_FALSE(routes.reconcile({}, RouteTrigger::Message).has_value());
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to read routes: read routes: netlink receive: No buffer space available"});
    EXPECT_EQ(events->take(), Lines{});

    // The stale routes of an earlier run go once, before the first change, and never again.
    routes.flushStale();
    routes.flushStale();
    EXPECT_EQ(events->take(), (Lines{"ip -4 route flush table main proto 87 dev wg0",
                                     "ip -6 route flush table main proto 87 dev wg0"}));
}

// With the hold-down a withdrawn route waits the delay and wakes whoever runs the expiry; a
// prefix named again stops waiting at once (in `wanted`, before any table is read); the
// expiry removes only what is still ours and still unwanted.
TEST_F(HostRoutes, TheHoldDownKeepsAWithdrawnRouteForTheDelay) {
    routes.configure({}, true, std::chrono::seconds(60));
    runner->addRoute("10.1.0.0/16", "wg0", host::RouteProtocol);
    runner->addRoute("10.2.0.0/16", "wg0", host::RouteProtocol);
    runner->addRoute("10.3.0.0/16", "wg0", host::RouteProtocol);

    ASSERT_TRUE(routes.reconcile(routes.wanted({active({"10.1.0.0/16"})}), RouteTrigger::Message).has_value());
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(wakes, 1);
    auto due = routes.nextRemoval();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, std::chrono::steady_clock::now() + std::chrono::seconds(50));
    ASSERT_TRUE(routes.removeExpired({"10.1.0.0/16"}).has_value());
    EXPECT_EQ(events->take(), Lines{}) << "not due yet";

    // Named again by a list that never gets to the table: nothing waits any more.
    (void)routes.wanted({active({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"})});
    EXPECT_FALSE(routes.nextRemoval().has_value());

    // Withdrawn for good: removed once the delay is over, and only then; one that left the
    // table some other way meanwhile is only forgotten, and one wanted again stays.
    ASSERT_TRUE(routes.reconcile(routes.wanted({active({"10.1.0.0/16"})}), RouteTrigger::Message).has_value());
    EXPECT_EQ(wakes, 2);
    std::erase_if(runner->table, [](const host::TableRoute& r) { return r.destination.toString() == "10.2.0.0/16"; });
    routes.configure({}, true, std::chrono::seconds(0));  // as if the delay were over
    ASSERT_TRUE(routes.removeExpired({"10.1.0.0/16"}).has_value());
    EXPECT_EQ(events->take(), Lines{"ip route del 10.3.0.0/16 dev wg0 proto 87"});
    EXPECT_EQ(ours(), Lines{"10.1.0.0/16"});
    EXPECT_FALSE(routes.nextRemoval().has_value());
}

}  // namespace
}  // namespace wgnode::testing
