/*
 * Decides when self-heal may repair a resource, from one record per resource and the time the
 * caller passes in. A pass asks paused and backingOff first, then permit before it changes
 * anything, and reports the outcome to failed or succeeded. Repairs that were made fill the budget
 * that leads to a pause, while failures only lengthen the back-off.
 */
#include "internal/host/repair_guard.h"

#include <algorithm>

#include "internal/log/log.h"

namespace wgnode::host {

RepairGuard::RepairGuard(std::string interfaceName, std::shared_ptr<metrics::Metrics> metrics)
    : interfaceName_(std::move(interfaceName)), metrics_(std::move(metrics)) {}

bool RepairGuard::paused(Resource resource, Clock::time_point now) {
    Record& record = records_[size_t(resource)];
    if (!record.pausedUntil) return false;
    if (now < *record.pausedUntil) return true;
    // Only the timer ends here: unsteady and the paused metric stay set until succeeded is told
    // that nothing needed repair.
    record.pausedUntil.reset();
    return false;
}

bool RepairGuard::backingOff(Resource resource, Clock::time_point now, bool changed) {
    Record& record = records_[size_t(resource)];
    if (!record.retryAt) return false;
    if (now < *record.retryAt && !changed) return true;
    // The failure count is kept, so another failed try waits longer still.
    record.retryAt.reset();
    return false;
}

bool RepairGuard::permit(Resource resource, Clock::time_point now) {
    Record& record = records_[size_t(resource)];
    while (!record.repairs.empty() && now - record.repairs.front() >= kWindow) record.repairs.pop_front();
    // The five repairs stay recorded, but the pause is as long as the window, so they have aged
    // out when it ends.
    if (record.repairs.size() >= kBudget) {
        record.pausedUntil = now + kPause;
        record.unsteady = true;
        metrics_->setPaused(size_t(resource), true);
        log::printf("Warning: {} of {} keeps changing under the agent: {} repairs needed within {}s; repairs paused for {}s",
                    resourceName(resource), interfaceName_, record.repairs.size() + 1, kWindow.count(), kPause.count());
        return false;
    }
    // Counted once made (in succeeded): an attempt that fails is no sign of a fight.
    return true;
}

void RepairGuard::failed(Resource resource, const Error& error, Clock::time_point now, std::chrono::seconds interval) {
    Record& record = records_[size_t(resource)];
    // Said once while it keeps failing the same way, not at every check.
    if (record.lastFailure != error.text) {
        log::printf("Warning: Failed to repair {} of {}: {}", resourceName(resource), interfaceName_, error.text);
        log::printDetail(error);
        record.lastFailure = error.text;
    }
    const auto step = std::chrono::duration_cast<Clock::duration>(interval);
    const auto cap = std::max<Clock::duration>(step, kRetryCap);
    auto wait = std::max<Clock::duration>(step, std::chrono::seconds(1));
    // With a 10s interval the waits are 10, 20, 40, then 60s. Stopping at the cap keeps the
    // doubling from overflowing, however many failures there are.
    for (unsigned n = 0; n < record.failures && wait < cap; ++n) wait *= 2;
    record.retryAt = now + std::min(wait, cap);
    ++record.failures;
}

void RepairGuard::succeeded(Resource resource, const std::optional<std::string>& done, Clock::time_point now) {
    Record& record = records_[size_t(resource)];
    // Forgetting the text lets the same failure be logged again if it returns later.
    record.lastFailure.clear();
    record.failures = 0;
    if (done) {
        record.repairs.push_back(now);
        log::printf("Repaired {} of {}: {}", resourceName(resource), interfaceName_, *done);
        metrics_->repaired(size_t(resource));
    } else if (record.unsteady && !record.pausedUntil) {
        record.unsteady = false;
        metrics_->setPaused(size_t(resource), false);
        log::printf("Repairs of {} of {} resumed: it holds again", resourceName(resource), interfaceName_);
    }
}

// A deadline already past is still given until paused clears it.
std::optional<RepairGuard::Clock::time_point> RepairGuard::nextResume() const {
    std::optional<Clock::time_point> next;
    for (const Record& record : records_)
        if (record.pausedUntil && (!next || *record.pausedUntil < *next)) next = record.pausedUntil;
    return next;
}

// Steps "a" and "b" give "a, b"; no steps give an empty string.
std::string joinDone(const std::vector<std::string>& steps) {
    std::string out;
    for (const auto& step : steps) out += (out.empty() ? "" : ", ") + step;
    return out;
}

}  // namespace wgnode::host
