// Subnet routes: the agent routes other routers' active subnets through the interface with
// its own protocol marker, reconciles them with the routing table as it finds it on every
// update, removes only its own stale routes, never routes what the host already routes, and
// validates every text.
#include <gtest/gtest.h>

#include "tests/unit/client_agent_fixture.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;

const Lines flush = {"ip -4 route flush table main proto 87 dev wg0", "ip -6 route flush table main proto 87 dev wg0"};

std::string subnetUpdate(const std::string& routes) {
    return R"({"type":"subnet_update","payload":{"subnet_routes":[)" + routes + "]}}";
}

std::string route(const Lines& subnets, bool active = true) {
    std::string out = R"({"node_id":"r","node_name":"gw","subnets":[)";
    for (size_t i = 0; i < subnets.size(); ++i) out += (i ? ",\"" : "\"") + subnets[i] + "\"";
    return out + "],\"active\":" + (active ? "true" : "false") + "}";
}

Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Routing : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        wg->addDevice("wg0");
    }

    // Destinations of the marked routes on wg0, in table order.
    Lines ours() const {
        Lines out;
        for (const auto& r : runner->table)
            if (r.protocol == client::RouteProtocol && r.device == "wg0") out.push_back(r.destination.toString());
        return out;
    }

    // An update that installs `subnets`, with the first update's flush and its log taken.
    void installed(const Lines& subnets) {
        receive(subnetUpdate(route(subnets)));
        ASSERT_EQ(ours(), subnets);
        events->take();
        logs.take();
    }
};

TEST_F(Routing, AddsValidatedDedupedSubnetsThroughTheInterface) {
    agent->isSubnetRouter = true;
    agent->subnets = {"192.168.1.0/24"};
    receive(subnetUpdate(route({"10.1.0.0/16", "10.1.5.7/16", "default", "-6", "0.0.0.0/0 dev eth0", "192.168.1.9/24",
                                "fd00:1::/64", ""}) +
                         "," + route({"10.2.0.0/16", "not-a-prefix"}, false) + "," + route({"10.1.0.0/16", "10.3.0.0/16"})));
    EXPECT_EQ(events->take(), concat({"wg device wg0"}, concat(flush, {
                                                                          "ip route add 10.1.0.0/16 dev wg0 proto 87",
                                                                          "ip route add fd00:1::/64 dev wg0 proto 87",
                                                                          "ip route add 10.3.0.0/16 dev wg0 proto 87",
                                                                      })));
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Received subnet update: 3 routes");
    const Lines invalid = {"default", "-6", "0.0.0.0/0 dev eth0", ""};
    for (size_t i = 0; i < invalid.size(); ++i)
        EXPECT_TRUE(lines[i + 1].starts_with("Warning: Invalid subnet " + invalid[i] + ": ")) << lines[i + 1];
}

TEST_F(Routing, DefaultRoutesAreNeverInstalled) {
    // Even a default route that an earlier run left behind goes.
    runner->addRoute("0.0.0.0/0", "wg0", client::RouteProtocol);
    receive(subnetUpdate(route({"0.0.0.0/0", "10.1.0.0/16", "::/0", "1.2.3.4/0"})));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes",
                                  "Warning: Failed to add route for 0.0.0.0/0: a default route is left to the host",
                                  "Warning: Failed to add route for ::/0: a default route is left to the host",
                                  "Warning: Failed to add route for 0.0.0.0/0: a default route is left to the host"}));
    EXPECT_EQ(ours(), Lines{"10.1.0.0/16"});
}

TEST_F(Routing, LaterUpdatesRemoveOnlyOwnStaleRoutes) {
    // Another agent's marked route on its own interface, and a host route through ours.
    runner->addRoute("10.9.0.0/16", "wg1", client::RouteProtocol);
    runner->addRoute("10.8.0.0/16", "wg0", 4);
    const auto othersBefore = runner->table;
    installed({"10.1.0.0/16", "10.2.0.0/16"});

    receive(subnetUpdate(route({"10.2.0.0/16", "10.3.0.0/16"})));
    EXPECT_EQ(events->take(), (Lines{
                                  "wg device wg0",
                                  "ip route del 10.1.0.0/16 dev wg0 proto 87",
                                  "ip route add 10.3.0.0/16 dev wg0 proto 87",
                              }));

    // Unchanged: nothing to do. Inactive: its routes go.
    receive(subnetUpdate(route({"10.3.0.0/16", "10.2.0.0/16"})));
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
    receive(subnetUpdate(route({"10.2.0.0/16"}) + "," + route({"10.3.0.0/16"}, false)));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route del 10.3.0.0/16 dev wg0 proto 87"}));
    receive(subnetUpdate(""));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route del 10.2.0.0/16 dev wg0 proto 87"}));
    for (const auto& line : logs.take()) EXPECT_FALSE(line.starts_with("Warning")) << line;
    EXPECT_EQ(runner->table.size(), othersBefore.size());
}

TEST_F(Routing, TheTableDecidesNotMemory) {
    installed({"10.1.0.0/16", "10.2.0.0/16"});

    // A link bounce took every route through the interface; an operator deleted one by hand.
    for (const auto& lost : {Lines{"10.1.0.0/16", "10.2.0.0/16"}, Lines{"10.2.0.0/16"}}) {
        std::erase_if(runner->table, [&](const host::TableRoute& r) {
            return std::find(lost.begin(), lost.end(), r.destination.toString()) != lost.end();
        });
        receive(subnetUpdate(route({"10.1.0.0/16", "10.2.0.0/16"})));
        EXPECT_EQ(ours(), (Lines{"10.1.0.0/16", "10.2.0.0/16"}));
    }
    events->take();

    // An update that came while the device could not be read, then a withdrawal: the route goes.
    wg->devices.clear();
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    wg->addDevice("wg0");
    receive(subnetUpdate(""));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "wg device wg0", "ip route del 10.1.0.0/16 dev wg0 proto 87",
                                     "ip route del 10.2.0.0/16 dev wg0 proto 87"}));
    EXPECT_TRUE(ours().empty());
}

TEST_F(Routing, AHostRouteForThePrefixWinsWhateverItsMetric) {
    // The host's routes: a LAN, a DHCP default, a blackhole, another agent's marked route.
    runner->addRoute("10.1.0.0/16", "eth0");
    runner->addRoute("0.0.0.0/0", "eth0", 16);
    runner->table.push_back({.destination = *netip::parsePrefix("10.2.0.0/16"), .protocol = 4, .type = 6, .outputIndex = 0, .device = ""});
    runner->addRoute("10.3.0.0/16", "wg1", client::RouteProtocol);
    receive(subnetUpdate(route({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"})));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes",
                                  "Warning: Failed to add route for 10.1.0.0/16: the host already routes it via dev eth0",
                                  "Warning: Failed to add route for 10.2.0.0/16: the host already routes it a blackhole route",
                                  "Warning: Failed to add route for 10.3.0.0/16: the host already routes it via dev wg1"}));
    EXPECT_EQ(ours(), Lines{"10.4.0.0/16"});
    events->take();

    // A host route that appears after ours: ours gives way.
    runner->addRoute("10.4.0.0/16", "eth1", 4);
    receive(subnetUpdate(route({"10.4.0.0/16"})));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route del 10.4.0.0/16 dev wg0 proto 87"}));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes",
                                  "Warning: Failed to add route for 10.4.0.0/16: the host already routes it via dev eth1"}));
}

TEST_F(Routing, FailedCommandsAreRetriedByTheNextUpdate) {
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip route add 10.1.0.0/16")) return fail("exit status 2");
        return {};
    };
    receive(subnetUpdate(route({"10.1.0.0/16", "10.2.0.0/16"})));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes", "Warning: Failed to add route for 10.1.0.0/16: exit status 2"}));
    events->take();
    runner->respond = nullptr;
    receive(subnetUpdate(route({"10.1.0.0/16", "10.2.0.0/16"})));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route add 10.1.0.0/16 dev wg0 proto 87"}));
    logs.take();

    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip route del 10.2.0.0/16")) return fail("exit status 2");
        return {};
    };
    receive(subnetUpdate(""));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 0 routes",
                                  "Warning: Failed to remove route for 10.2.0.0/16: exit status 2"}));
    events->take();
    runner->respond = nullptr;
    receive(subnetUpdate(""));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route del 10.2.0.0/16 dev wg0 proto 87"}));
}

// The interface was down: the warning stays as it was, and what ip said follows it.
TEST_F(Routing, AFailedRouteCommandsOwnMessageFollowsItsWarning) {
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip -6")) return commandFailed(2, "ip", "Error: ipv6 disabled\n");
        if (line.starts_with("ip route add 192.168.60.0/24"))
            return commandFailed(2, "ip", "Error: Device for nexthop is not up.\n");
        return {};
    };
    receive(subnetUpdate(route({"192.168.60.0/24", "10.2.0.0/16"})));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes", "Warning: Failed to flush routes: exit status 2",
                                  "ip said: Error: ipv6 disabled",
                                  "Warning: Failed to add route for 192.168.60.0/24: exit status 2",
                                  "ip said: Error: Device for nexthop is not up."}));
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip route del")) return commandFailed(2, "ip", "RTNETLINK answers: No such process\n");
        return {};
    };
    receive(subnetUpdate(""));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 0 routes",
                                  "Warning: Failed to remove route for 10.2.0.0/16: exit status 2",
                                  "ip said: RTNETLINK answers: No such process"}));
}

TEST_F(Routing, AnUnreadableTableChangesNothing) {
    runner->tableError = Error{"read routes: netlink receive: No buffer space available"};
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes",
                                  "Warning: Failed to read routes: read routes: netlink receive: No buffer space available"}));
    EXPECT_EQ(events->take(), concat({"wg device wg0"}, flush));
    runner->tableError.reset();
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(ours(), Lines{"10.1.0.0/16"});
}

TEST_F(Routing, FlushFailureIsAWarningAndHappensOnce) {
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip -6")) return fail("exit status 2");
        return {};
    };
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(logs.take(), (Lines{"Received subnet update: 1 routes", "Warning: Failed to flush routes: exit status 2"}));
    EXPECT_EQ(events->take(), concat({"wg device wg0"}, concat(flush, {"ip route add 10.1.0.0/16 dev wg0 proto 87"})));
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
}

TEST_F(Routing, MissingInterfaceDefersRoutesToTheNextSuccessfulSetup) {
    wg->devices.clear();
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
    EXPECT_EQ(logs.take(), Lines{"Received subnet update: 1 routes"});

    // A reply without routes changes none, but the interface it brings up gets the waiting ones.
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[]}})");
    EXPECT_EQ(events->take(), concat({
                                         "wg device wg0",
                                         "ip link add wg0 type wireguard",
                                         "ip link set wg0 up",
                                         "wg configure wg0 key",
                                         "ip addr replace 10.0.0.5/24 dev wg0",
                                         "wg configure wg0 peers 0",
                                         "wg device wg0",
                                     },
                                     concat(flush, {"ip route add 10.1.0.0/16 dev wg0 proto 87"})));

    // Applied once: a further reply leaves the routes alone.
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[]}})");
    for (const auto& line : events->take()) EXPECT_FALSE(line.starts_with("ip route")) << line;
}

TEST_F(Routing, RegistrationReplyRoutesAppliedOnlyAfterSuccessfulSetup) {
    const std::string withRoutes = R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[],"subnet_routes":[)" +
                                   route({"10.1.0.0/16"}) + "]}}";
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip addr")) return fail("exit status 2");
        return {};
    };
    receive(withRoutes);
    for (const auto& line : events->take()) EXPECT_FALSE(line.starts_with("ip route") || line.starts_with("ip -")) << line;
    EXPECT_EQ(agent->subnetRoutes.size(), 1u);

    // The next successful setup applies them even though its own reply carries none.
    runner->respond = nullptr;
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[]}})");
    auto host = events->take();
    EXPECT_EQ(Lines(host.end() - 4, host.end()),
              concat({"wg device wg0"}, concat(flush, {"ip route add 10.1.0.0/16 dev wg0 proto 87"})));
    EXPECT_TRUE(agent->subnetRoutes.empty());

    // A reply with routes after a successful setup applies them at once.
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[],"subnet_routes":[)" +
            route({"10.4.0.0/16"}) + "]}}");
    host = events->take();
    EXPECT_EQ(Lines(host.end() - 3, host.end()), (Lines{"wg device wg0", "ip route del 10.1.0.0/16 dev wg0 proto 87",
                                                         "ip route add 10.4.0.0/16 dev wg0 proto 87"}));

    // A list of inactive and empty entries still carries routes: none of them is wanted.
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[],"subnet_routes":[{},0,null,)" +
            route({"10.4.0.0/16"}, false) + "]}}");
    host = events->take();
    EXPECT_EQ(host.back(), "ip route del 10.4.0.0/16 dev wg0 proto 87");
    EXPECT_TRUE(agent->subnetRoutes.empty());
}

TEST_F(Routing, RecreatedInterfaceGetsItsRoutesAgain) {
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    events->take();
    // The interface vanished, and its routes with it; the next reply recreates it.
    wg->devices.clear();
    runner->table.clear();
    receive(R"({"type":"register","payload":{"node_id":"n","ip":"10.0.0.5","peers":[],"subnet_routes":[)" +
            route({"10.1.0.0/16"}) + "]}}");
    auto host = events->take();
    EXPECT_EQ(host.back(), "ip route add 10.1.0.0/16 dev wg0 proto 87");
}

// With pruning's hold-down, a withdrawn route waits for the delay (a restarted controller's
// first lists lack the routers that have not registered again yet); one named again stays.
class RouteHoldDown : public Routing {
protected:
    void SetUp() override {
        Routing::SetUp();
        agent->settings.prunePeers = true;
        agent->settings.pruneDelay = std::chrono::seconds(60);
        installed({"10.1.0.0/16", "10.2.0.0/16"});
    }
    // The watch's expiry once the delay is over.
    Result<void> delayOver() {
        agent->settings.pruneDelay = std::chrono::seconds(0);
        auto r = agent->removeExpiredRoutes();
        agent->settings.pruneDelay = std::chrono::seconds(60);
        return r;
    }
};

TEST_F(RouteHoldDown, AWithdrawnRouteWaitsAndANamedOneStays) {
    // The restarted controller knows only the first router yet.
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
    EXPECT_EQ(logs.take(), Lines{"Received subnet update: 1 routes"});
    EXPECT_EQ(ours(), (Lines{"10.1.0.0/16", "10.2.0.0/16"}));
    auto due = agent->nextRouteRemoval();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, std::chrono::steady_clock::now() + std::chrono::seconds(50));
    // Not due yet: the expiry neither reads nor removes.
    ASSERT_TRUE(agent->removeExpiredRoutes().has_value());
    EXPECT_EQ(events->take(), Lines{});
    // Left out again: it keeps the time it was first withdrawn.
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
    EXPECT_EQ(agent->nextRouteRemoval(), due);

    // The second router is back, with a new subnet: added at once, and nothing waits.
    receive(subnetUpdate(route({"10.1.0.0/16"}) + "," + route({"10.2.0.0/16", "10.3.0.0/16"})));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route add 10.3.0.0/16 dev wg0 proto 87"}));
    EXPECT_FALSE(agent->nextRouteRemoval().has_value());
    ASSERT_TRUE(delayOver().has_value());
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(ours(), (Lines{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));

    // Withdrawn for good (an inactive entry, then no entry): it goes once the delay is over,
    // with the commands and lines of an immediate removal.
    receive(subnetUpdate(route({"10.1.0.0/16", "10.3.0.0/16"}) + "," + route({"10.2.0.0/16"}, false)));
    EXPECT_EQ(events->take(), Lines{"wg device wg0"});
    logs.take();
    ASSERT_TRUE(delayOver().has_value());
    EXPECT_EQ(events->take(), Lines{"ip route del 10.2.0.0/16 dev wg0 proto 87"});
    EXPECT_EQ(logs.take(), Lines{});
    EXPECT_EQ(ours(), (Lines{"10.1.0.0/16", "10.3.0.0/16"}));
    EXPECT_FALSE(agent->nextRouteRemoval().has_value());
}

TEST_F(RouteHoldDown, NamedAgainWhileTheTableCannotBeReadStillStays) {
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    runner->tableError = Error{"read routes: netlink receive: No buffer space available"};
    receive(subnetUpdate(route({"10.1.0.0/16", "10.2.0.0/16"})));
    EXPECT_FALSE(agent->nextRouteRemoval().has_value());
    runner->tableError.reset();
    // The interface was missing when the list came: the same.
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    wg->devices.clear();
    receive(subnetUpdate(route({"10.1.0.0/16", "10.2.0.0/16"})));
    wg->addDevice("wg0");
    EXPECT_FALSE(agent->nextRouteRemoval().has_value());
    events->take();
    ASSERT_TRUE(delayOver().has_value());
    EXPECT_EQ(events->take(), Lines{});
    EXPECT_EQ(ours(), (Lines{"10.1.0.0/16", "10.2.0.0/16"}));
}

TEST_F(RouteHoldDown, AFailedRemovalIsSaidAndTriedAgain) {
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    events->take();
    logs.take();
    runner->respond = [](const std::string& line) -> Result<void> {
        if (line.starts_with("ip route del")) return fail("exit status 2");
        return {};
    };
    EXPECT_FALSE(delayOver().has_value());
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to remove route for 10.2.0.0/16: exit status 2"});
    EXPECT_TRUE(agent->nextRouteRemoval().has_value()) << "still waits, to be tried again";
    runner->respond = nullptr;
    ASSERT_TRUE(delayOver().has_value());
    EXPECT_EQ(events->take(), (Lines{"ip route del 10.2.0.0/16 dev wg0 proto 87", "ip route del 10.2.0.0/16 dev wg0 proto 87"}));
    EXPECT_EQ(ours(), Lines{"10.1.0.0/16"});

    // An unreadable table is said as a list says it, and tried again too.
    receive(subnetUpdate(""));
    runner->tableError = Error{"read routes: netlink receive: No buffer space available"};
    logs.take();
    EXPECT_FALSE(delayOver().has_value());
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to read routes: read routes: netlink receive: No buffer space available"});
    runner->tableError.reset();
    EXPECT_TRUE(agent->nextRouteRemoval().has_value());
    ASSERT_TRUE(delayOver().has_value());
    EXPECT_TRUE(ours().empty());
}

TEST_F(RouteHoldDown, TheHostsRouteStillWinsAtOnceAndRepairsWait) {
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    events->take();
    // A repair finds the withdrawn route where it should be for now: nothing to do.
    agent->settings.selfHeal = true;
    agent->desired.interfaceWanted = true;
    std::array<bool, client::ResourceCount> dirty{};
    dirty[size_t(client::Resource::Routes)] = true;
    EXPECT_FALSE(agent->heal(dirty)[size_t(client::Resource::Routes)]);
    EXPECT_EQ(ours(), (Lines{"10.1.0.0/16", "10.2.0.0/16"}));
    // The host now routes the withdrawn prefix itself: ours gives way without waiting.
    runner->addRoute("10.2.0.0/16", "eth1", 4);
    receive(subnetUpdate(route({"10.1.0.0/16"})));
    EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route del 10.2.0.0/16 dev wg0 proto 87"}));
    EXPECT_FALSE(agent->nextRouteRemoval().has_value());
}

// Without pruning, or with a delay of 0, a withdrawn route goes with the list, as ever.
TEST_F(Routing, WithoutTheHoldDownAWithdrawnRouteGoesAtOnce) {
    struct Case {
        bool prune;
        int delay;
    };
    for (const Case c : {Case{false, 60}, Case{true, 0}}) {
        SCOPED_TRACE(::testing::Message() << "prune " << c.prune << ", delay " << c.delay);
        agent->settings.prunePeers = c.prune;
        agent->settings.pruneDelay = std::chrono::seconds(c.delay);
        installed({"10.1.0.0/16", "10.2.0.0/16"});
        receive(subnetUpdate(route({"10.2.0.0/16", "10.3.0.0/16"})));
        EXPECT_EQ(events->take(), (Lines{"wg device wg0", "ip route del 10.1.0.0/16 dev wg0 proto 87",
                                         "ip route add 10.3.0.0/16 dev wg0 proto 87"}));
        EXPECT_EQ(logs.take(), Lines{"Received subnet update: 1 routes"});
        EXPECT_FALSE(agent->nextRouteRemoval().has_value());
        receive(subnetUpdate(""));
        events->take();
    }
}

}  // namespace
}  // namespace wgnode::testing
