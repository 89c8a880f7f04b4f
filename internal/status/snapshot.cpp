/*
 * Keeps the latest device read behind one mutex and hands it out as a shared pointer to const, so
 * a reader can go on using its snapshot after a newer one has replaced it. Writers push reads in
 * through publish() or merely raise a counter through outdate(); current() compares that counter
 * and the snapshot's age to decide whether a new read is due. Building a snapshot and reading the
 * device both happen with the mutex released.
 */
#include "internal/status/snapshot.h"

#include <ctime>
#include <utility>

namespace wgnode::status {

namespace {

// A failed read becomes a snapshot too, with its error text. It ages like a good one, so a failing
// device is not read again on every request.
std::shared_ptr<const DeviceSnapshot> made(Result<wgctrl::Device> read, DeviceSnapshotHolder::Clock::time_point at) {
    auto snapshot = std::make_shared<DeviceSnapshot>();
    snapshot->readAt = at;
    snapshot->readAtUnix = static_cast<int64_t>(std::time(nullptr));
    if (!read) {
        snapshot->error = read.error().text;
        return snapshot;
    }
    read->privateKey = {};
    for (auto& peer : read->peers) peer.presharedKey = {};
    snapshot->device = std::move(*read);
    return snapshot;
}

}  // namespace

DeviceSnapshotHolder::DeviceSnapshotHolder(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool DeviceSnapshotHolder::freshLocked(Clock::time_point now) const {
    return held_ && heldChanges_ == changes_ && now - held_->readAt < MaxAge;
}

bool DeviceSnapshotHolder::wantedLocked(Clock::time_point now) const {
    return lastReader_ && now - *lastReader_ < KeepUnread;
}

void DeviceSnapshotHolder::publish(wgctrl::Device device) {
    const auto now = now_();
    std::shared_ptr<const DeviceSnapshot> gone;  // let go of outside the lock
    {
        std::lock_guard lock(mutex_);
        if (!wantedLocked(now)) {
            // Moving the pointer into `gone`, declared before the guard, delays freeing the peer
            // list until the mutex is released.
            gone = std::move(held_);
            return;
        }
    }
    auto snapshot = made(std::move(device), now);
    std::lock_guard lock(mutex_);
    gone = std::exchange(held_, std::move(snapshot));
    heldChanges_ = changes_;
}

void DeviceSnapshotHolder::outdate() {
    std::lock_guard lock(mutex_);
    ++changes_;
}

std::shared_ptr<const DeviceSnapshot> DeviceSnapshotHolder::current(const Read& read) {
    std::unique_lock lock(mutex_);
    const auto started = now_();
    lastReader_ = started;
    if (freshLocked(started)) return held_;
    if (refreshing_) {
        // Only a caller with nothing to show waits; the others take the held snapshot even if it
        // is outdated. If there is still none after the wait, this caller goes on to read.
        if (!held_) refreshed_.wait(lock, [this] { return !refreshing_; });
        if (held_) return held_;
    }
    refreshing_ = true;
    // Taken before the read: if outdate() raises the counter from 4 to 5 during it, the snapshot
    // is kept with 4 and the next reader reads again.
    const uint64_t changes = changes_;
    lock.unlock();
    auto snapshot = made(read(), started);
    lock.lock();
    refreshing_ = false;
    std::shared_ptr<const DeviceSnapshot> gone;
    // A writer may have published a later read meanwhile: that one stays.
    if (!held_ || held_->readAt <= started) {
        gone = std::exchange(held_, std::move(snapshot));
        heldChanges_ = changes;
    }
    refreshed_.notify_all();
    auto answer = held_;
    lock.unlock();
    return answer;
}

}  // namespace wgnode::status
