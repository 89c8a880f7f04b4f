// The reconnection wait: exactly the fixed delay without a jitter, and with one never below
// the delay nor past delay + jitter, and spread over that whole range.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/client/reconnect_wait.h"

namespace wgnode::client {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectWait, NoJitterKeepsTheFixedDelayWhateverTheDraw) {
    for (uint64_t random : {uint64_t{0}, uint64_t{1}, uint64_t{4999}, std::numeric_limits<uint64_t>::max()}) {
        EXPECT_EQ(reconnectWait(milliseconds(5000), milliseconds(0), random), milliseconds(5000));
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(reconnectWait(milliseconds(5000), milliseconds(0)), milliseconds(5000));
}

TEST(ReconnectWait, JitterStaysWithinItsBoundsAndReachesBoth) {
    const milliseconds base(5000), jitter(2000);
    EXPECT_EQ(reconnectWait(base, jitter, 0), base);
    EXPECT_EQ(reconnectWait(base, jitter, 2000), base + jitter);
    EXPECT_EQ(reconnectWait(base, jitter, 2001), base);
    for (uint64_t random : {uint64_t{1999}, std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63}) {
        const auto wait = reconnectWait(base, jitter, random);
        EXPECT_GE(wait, base) << random;
        EXPECT_LE(wait, base + jitter) << random;
    }
}

TEST(ReconnectWait, DrawsSpreadOverTheWholeRange) {
    // 1,000 agents' first waits: all within bounds, and every tenth of the range taken, so a
    // fleet that lost the controller together comes back spread, not in one burst.
    const milliseconds base(5000), jitter(5000);
    int tenths[10] = {};
    for (int i = 0; i < 1000; ++i) {
        const auto wait = reconnectWait(base, jitter);
        ASSERT_GE(wait, base);
        ASSERT_LE(wait, base + jitter);
        ++tenths[std::min<int64_t>(9, (wait - base).count() * 10 / jitter.count())];
    }
    for (int t = 0; t < 10; ++t) EXPECT_GT(tenths[t], 40) << "tenth " << t;
}

}  // namespace
}  // namespace wgnode::client
