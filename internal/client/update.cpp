// The status worker: one "update" per period on a fixed schedule once a node ID is held.
#include "internal/client/agent.h"
#include "internal/log/log.h"
#include "internal/types/json.h"

namespace wgnode::client {

void Agent::updateRoutine() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(options.updatePeriod);
    // Ticks fall due at start + k*period whatever the sends cost. At most one due tick is
    // held: ticks that fall due while one is already waiting are dropped, not made up.
    Clock::time_point next = Clock::now() + period;
    bool tickWaiting = false;
    for (;;) {
        if (tickWaiting) {
            if (stopSignal.isSet()) return;
            tickWaiting = false;
        } else {
            if (!stopSignal.waitUntil(next)) return;
            next += period;
        }
        sendUpdate();
        const auto now = Clock::now();
        if (now >= next) {
            tickWaiting = true;
            next += ((now - next) / period + 1) * period;
        }
    }
}

void Agent::sendUpdate() {
    std::string nodeID;
    std::shared_ptr<websocket::Conn> conn;
    {
        std::lock_guard lock(connMutex_);
        nodeID = nodeID_;
        conn = conn_;
    }
    if (nodeID.empty() || !conn) return;

    auto text = types::writeEnvelope(types::TypeUpdate, types::UpdateRequest{.NodeID = nodeID, .Endpoint = advertisedEndpoint()});
    if (!text) {
        log::printf("Failed to marshal update message: {}", text.error().text);
        return;
    }
    Result<void> sent;
    {
        std::lock_guard writeLock(conn->messageLock());
        sent = conn->writeText(*text);
    }
    if (!sent) log::printf("Failed to send update: {}", sent.error().text);
}

}  // namespace wgnode::client
