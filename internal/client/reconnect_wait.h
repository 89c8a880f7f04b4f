// The wait between a lost controller connection and the next dial.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace wgnode::client {

// `base`, plus with a jitter a part up to it (whole milliseconds, uniform) chosen by `random`.
// A fleet that lost its controller at one moment would otherwise dial again at one moment,
// every 5 s, for as long as the controller stays away: the spread breaks that step.
inline std::chrono::milliseconds reconnectWait(std::chrono::milliseconds base, std::chrono::milliseconds jitter,
                                               uint64_t random) {
    if (jitter.count() <= 0) return base;
    return base + std::chrono::milliseconds(random % (static_cast<uint64_t>(jitter.count()) + 1));
}

// The same with a random number of the process's own: seeded once per thread, so agents
// started in the same instant from one image still draw apart.
inline std::chrono::milliseconds reconnectWait(std::chrono::milliseconds base, std::chrono::milliseconds jitter) {
    if (jitter.count() <= 0) return base;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return reconnectWait(base, jitter, generator());
}

}  // namespace wgnode::client
