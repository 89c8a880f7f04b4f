// Self-heal's guard alone: the budget that pauses a resource someone keeps changing, the
// resumption, and the back-off of a repair that cannot be made.
#include <gtest/gtest.h>

#include "internal/host/repair_guard.h"
#include "tests/support/client_fakes.h"

namespace wgnode::testing {
namespace {

using Lines = std::vector<std::string>;
using host::Resource;
using namespace std::chrono_literals;

class HostRepairGuard : public ::testing::Test {
protected:
    std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
    host::RepairGuard guard{"wg0", metrics};
    LogCapture logs;
    const host::RepairGuard::Clock::time_point t0 = host::RepairGuard::Clock::now();
};

// Five repairs made within a minute are a fight: the sixth is refused, the resource paused
// for a minute and said once; after the pause a look that finds it holding says it resumed.
// Repairs a minute apart never add up.
TEST_F(HostRepairGuard, RepairsThatAreUndoneAgainAndAgainPauseTheResource) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(guard.permit(Resource::Routes, t0 + i * 1s)) << i;
        guard.succeeded(Resource::Routes, "added [10.1.0.0/16]", t0 + i * 1s);
    }
    EXPECT_EQ(logs.take().size(), 5u);
    EXPECT_FALSE(guard.permit(Resource::Routes, t0 + 5s));
    EXPECT_EQ(logs.take(), Lines{"Warning: routes of wg0 keeps changing under the agent: 6 repairs needed within 60s; "
                                 "repairs paused for 60s"});
    EXPECT_EQ(metrics->pausedResource(), size_t(Resource::Routes));
    EXPECT_EQ(guard.nextResume(), t0 + 65s);
    EXPECT_TRUE(guard.paused(Resource::Routes, t0 + 64s));
    EXPECT_FALSE(guard.paused(Resource::Peers, t0 + 10s)) << "one resource's fight is its own";

    EXPECT_FALSE(guard.paused(Resource::Routes, t0 + 65s));
    EXPECT_FALSE(guard.nextResume().has_value());
    guard.succeeded(Resource::Routes, std::nullopt, t0 + 65s);
    EXPECT_EQ(logs.take(), Lines{"Repairs of routes of wg0 resumed: it holds again"});
    EXPECT_FALSE(metrics->pausedResource().has_value());
    guard.succeeded(Resource::Routes, std::nullopt, t0 + 66s);
    EXPECT_EQ(logs.take(), Lines{});

    // Repairs spread out: the window forgets them.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(guard.permit(Resource::Address, t0 + i * 61s)) << i;
        guard.succeeded(Resource::Address, "put back 10.0.0.5/24", t0 + i * 61s);
    }
}

// A repair that fails waits the interval, then twice that, up to a minute; it is said once
// while the reason stays the same, again when it changes, and a kernel event ends a wait.
// Failures never count toward the fight.
TEST_F(HostRepairGuard, AFailingRepairBacksOffAndIsSaidOnce) {
    const Error busy{"failed to configure peers: device busy"};
    std::vector<int> tried;
    for (int second = 0; second <= 200; ++second) {
        const auto now = t0 + std::chrono::seconds(second);
        if (guard.backingOff(Resource::Peers, now, false)) continue;
        tried.push_back(second);
        ASSERT_TRUE(guard.permit(Resource::Peers, now));
        guard.failed(Resource::Peers, busy, now, 5s);
    }
    EXPECT_EQ(tried, (std::vector<int>{0, 5, 15, 35, 75, 135, 195}));
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to repair peers of wg0: failed to configure peers: device busy"});
    EXPECT_FALSE(metrics->pausedResource().has_value());

    EXPECT_TRUE(guard.backingOff(Resource::Peers, t0 + 200s, false));
    EXPECT_FALSE(guard.backingOff(Resource::Peers, t0 + 200s, true)) << "the kernel announced a change";
    guard.failed(Resource::Peers, Error{"failed to read peers: no such device"}, t0 + 200s, 5s);
    EXPECT_EQ(logs.take(), Lines{"Warning: Failed to repair peers of wg0: failed to read peers: no such device"});
    // Success starts the back-off over.
    guard.succeeded(Resource::Peers, "put back 2 peers", t0 + 300s);
    guard.failed(Resource::Peers, busy, t0 + 301s, 5s);
    EXPECT_FALSE(guard.backingOff(Resource::Peers, t0 + 306s, false));
}

}  // namespace
}  // namespace wgnode::testing
