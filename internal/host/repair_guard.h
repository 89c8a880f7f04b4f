// Self-heal's guard over its repairs, one record per resource: a resource that keeps changing
// under the agent (a second agent, an operator who means it) is left alone for a while
// instead of fought over, and a repair that cannot be made is retried with a back-off and
// said once, never taken for a fight.
//
// Not locked: the watch's pass calls it under the host lock.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/host/desired.h"
#include "internal/metrics/metrics.h"
#include "internal/result/result.h"

namespace wgnode::host {

class RepairGuard {
public:
    using Clock = std::chrono::steady_clock;

    RepairGuard(std::string interfaceName, std::shared_ptr<metrics::Metrics> metrics);

    // Whether `resource` is left alone now: paused after a fight, until the pause is over.
    bool paused(Resource resource, Clock::time_point now);
    // Whether a failed repair of `resource` still waits out its back-off (a change of it that
    // the kernel announced, `changed`, ends the wait).
    bool backingOff(Resource resource, Clock::time_point now, bool changed);
    // Asked just before a repair's first change: once the repairs made within the window
    // reach the budget, the resource is paused and that is said; false then.
    bool permit(Resource resource, Clock::time_point now);
    // A repair that failed: said once while it keeps failing the same way; the next try
    // waits the check interval, then twice that, and so on up to a minute (or the interval).
    void failed(Resource resource, const Error& error, Clock::time_point now, std::chrono::seconds interval);
    // A look that succeeded: `done` is what the repair did, when it did anything (said and
    // counted); a paused resource seen holding again is said to be resumed.
    void succeeded(Resource resource, const std::optional<std::string>& done, Clock::time_point now);
    // When the first paused resource may be repaired again.
    std::optional<Clock::time_point> nextResume() const;

private:
    static constexpr size_t kBudget = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kPause{60};
    static constexpr std::chrono::seconds kRetryCap{60};

    struct Record {
        // Repairs made within the window: each one past the first was needed because the one
        // before it was undone. Failed attempts are not counted; they are no fight.
        std::deque<Clock::time_point> repairs;
        std::optional<Clock::time_point> pausedUntil;
        bool unsteady = false;    // paused, and not seen holding since
        std::string lastFailure;  // the last failed repair's reason, said once
        unsigned failures = 0;    // failed attempts in a row
        std::optional<Clock::time_point> retryAt;  // not tried before
    };

    const std::string interfaceName_;
    const std::shared_ptr<metrics::Metrics> metrics_;
    std::array<Record, ResourceCount> records_;
};

// What a repair did, as its log line says it: the steps, comma-separated.
std::string joinDone(const std::vector<std::string>& steps);

}  // namespace wgnode::host
