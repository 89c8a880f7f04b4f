// The writer that keeps the network map: paced, whole or as journal lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/result/result.h"
#include "internal/state/network_map.h"

namespace wgnode::state {

// Writes the network map after each successful apply, but only when its content changed and
// never more often than once per `interval`. A map offered inside the interval is held (only
// the latest, as given: it is turned into text only when its turn comes, so a burst of lists
// costs one serialization per interval, not one per list) and written by the first offer()
// or flushDue() after the interval is over. So the last map of a burst is on disk at most one
// interval after it arrived, provided the caller calls flushDue() at dueAt() (or any time
// later); flush() writes it at once (at stop). Starts no thread; safe to call from any.
//
// A map is offered whole (offer) or as the peers changed since the last one offered
// (offerChanges), which are appended to the journal: a list that changes a few peers of a big
// mesh then costs a line, not the whole map. Changes held inside the interval are merged, a
// peer's last change winning. Once the journal outgrows the whole map, or cannot be appended
// to, wantsWhole() asks for the map whole, which starts the journal anew.
class MapWriter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<int64_t()>;

    explicit MapWriter(std::string dir, std::chrono::milliseconds interval = std::chrono::seconds(1),
                       Clock clock = {}, WallClock wallClock = {});

    // True when the map was written now; false when it was unchanged or is held for later.
    // An error leaves the map held, to be tried again an interval later.
    Result<bool> offer(NetworkMap map);
    // The same for changes to the map offered before (or read back: goOnFrom). Changes offered
    // while nothing was ever written are kept until a map is offered whole.
    Result<bool> offerChanges(PeerChanges changes);
    // True when the next map should be offered whole.
    bool wantsWhole() const;
    // The files hold `map` (as readNetworkMap gave it, and as the caller applied it): changes
    // to it go to its journal, after the lines read back.
    void goOnFrom(const NetworkMap& map);
    // Writes a held map whose time has come; true when it wrote one (false also when the
    // held map turned out to say what the file says).
    Result<bool> flushDue();
    // Writes a held map at once, whatever the interval (at stop).
    Result<bool> flush();
    // When the held map is due; none when nothing is held.
    std::optional<std::chrono::steady_clock::time_point> dueAt() const;

    uint64_t writes() const;  // files written so far

private:
    Result<bool> writeHeldLocked();
    Result<bool> writeWholeLocked();
    Result<void> appendLocked(const PeerChanges& changes);
    bool dueLocked() const;

    const std::string path_;
    const std::string journalPath_;
    const std::chrono::milliseconds interval_;
    const Clock clock_;
    const WallClock wallClock_;

    mutable std::mutex mutex_;
    // A hash of the content (without the time) this writer last put on disk: a big map is
    // not held twice just to tell that nothing changed.
    std::optional<std::size_t> writtenHash_;
    std::optional<NetworkMap> held_;  // offered but not yet written
    std::string retryText_;           // when not empty, the held map's text (its write failed)
    PeerChanges heldChanges_;         // offered after held_ (or after the files) and not yet written
    // The files this writer goes on from: none until a map was written whole or read back.
    std::optional<NetworkMap::OnDisk> journal_;
    std::optional<std::chrono::steady_clock::time_point> lastWrite_;
    uint64_t writes_ = 0;
};

}  // namespace wgnode::state
