// What the readers (`wgnode status`, the metrics scrape) show of the WireGuard device: the
// last read of it that anyone made, kept here so that a request does not dump the whole
// device again. A dump of 50,000 peers costs the agent and a userspace daemon hundreds of
// milliseconds; the agent already reads the device where it changes it (a pruned list, the
// periodic check of self-heal), and those reads are published here. A reader reads the device
// itself only when what is here is older than MaxAge or was outdated by a change the agent
// made without reading the device back, and then one reader reads while the others take the
// snapshot that is here.
//
// Peer states are not kept: they are classified from the handshake times against the clock at
// the moment of the answer, so an older snapshot still tells up from stale rightly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/result/result.h"
#include "internal/wgctrl/wgctrl.h"

namespace wgnode::status {

// One read of the device, as published. Never holds a secret: the private key and the
// preshared keys are cleared before it is kept.
struct DeviceSnapshot {
    std::optional<wgctrl::Device> device;  // none when it could not be read
    std::string error;                     // why, when it could not
    int64_t readAtUnix = 0;                // Unix seconds of the read
    std::chrono::steady_clock::time_point readAt;
};

class DeviceSnapshotHolder {
public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<Result<wgctrl::Device>()>;

    // A reader reads the device itself when the snapshot is this old.
    static constexpr std::chrono::seconds MaxAge{5};
    // Rows are kept only while someone reads them: a writer that publishes when no reader
    // came for this long lets the snapshot go, so an agent nobody asks does not hold a copy
    // of a big mesh's peers.
    static constexpr std::chrono::minutes KeepUnread{10};

    explicit DeviceSnapshotHolder(std::function<Clock::time_point()> now = Clock::now);
    DeviceSnapshotHolder(const DeviceSnapshotHolder&) = delete;
    DeviceSnapshotHolder& operator=(const DeviceSnapshotHolder&) = delete;

    // A writer read the device after its own changes of it.
    void publish(wgctrl::Device device);
    // A writer changed the device without reading it back: the next reader reads it.
    void outdate();

    // The snapshot to answer from: the one held when it is fresh, else a new read through
    // `read`, made by this caller unless another one is making it (then the held one, or
    // the new one when none is held yet). Never null.
    std::shared_ptr<const DeviceSnapshot> current(const Read& read);

private:
    bool freshLocked(Clock::time_point now) const;
    bool wantedLocked(Clock::time_point now) const;

    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::condition_variable refreshed_;
    std::shared_ptr<const DeviceSnapshot> held_;
    uint64_t changes_ = 0;      // outdate() calls so far
    uint64_t heldChanges_ = 0;  // changes_ when held_'s read began
    bool refreshing_ = false;   // a reader is reading the device
    std::optional<Clock::time_point> lastReader_;
};

}  // namespace wgnode::status
