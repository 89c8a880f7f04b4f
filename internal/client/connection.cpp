// The controller connection: dial and register, the receive loop with its reconnection,
// and Stop. The connection lock covers only the copy or store of conn and nodeID.
#include <fmt/format.h>
#include <malloc.h>

#include <thread>

#include "internal/client/agent.h"
#include "internal/client/controller_url.h"
#include "internal/client/reconnect_wait.h"
#include "internal/state/map_writer.h"
#include "internal/log/log.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/types/json.h"

namespace wgnode::client {

namespace {

// A message from this size on (a peer list of about a thousand peers) is followed by giving
// freed memory back to the system; below it the cost would outweigh the gain.
constexpr size_t kLargeMessage = 256 * 1024;

}  // namespace

std::shared_ptr<websocket::Conn> Agent::currentConn() {
    std::lock_guard lock(connMutex_);
    return conn_;
}

void Agent::setConn(std::shared_ptr<websocket::Conn> conn) {
    std::lock_guard lock(connMutex_);
    conn_ = std::move(conn);
}

void Agent::answerControlFramesMeanwhile() {
    if (auto conn = currentConn()) conn->watchControlFrames();
}

std::string Agent::currentNodeID() {
    std::lock_guard lock(connMutex_);
    return nodeID_;
}

Result<void> Agent::connect() {
    auto dialed = websocket::dial(controllerURL(controllerAddr), websocket::DialOptions{.timeout = options.dialTimeout});
    if (!dialed) return std::unexpected(dialed.error());
    std::shared_ptr<websocket::Conn> conn = std::move(*dialed);

    // Held from before the connection becomes visible to the status worker until "register"
    // is written, so no update can go out ahead of it.
    std::lock_guard writeLock(conn->messageLock());
    std::shared_ptr<websocket::Conn> previous;
    {
        std::lock_guard lock(connMutex_);
        previous = std::exchange(conn_, conn);
    }
    previous.reset();  // released outside the lock
    if (auto r = registerNode(conn); !r) return r;
    metrics->connectionOpened();
    sdnotify::status("Connected to " + controllerURL(controllerAddr));
    return {};
}

Result<void> Agent::registerNode(const std::shared_ptr<websocket::Conn>& conn) {
    types::RegisterRequest request{
        .NodeName = nodeName,
        .PublicKey = publicKey,
        .Endpoint = advertisedEndpoint(),
        .IsSubnetRouter = isSubnetRouter,
        .Subnets = subnets,
    };
    auto text = types::writeEnvelope(types::TypeRegister, request);
    if (!text) return std::unexpected(text.error());
    return conn->writeText(*text);
}

void Agent::handleMessages() {
    while (!stopSignal.isSet()) {
        auto conn = currentConn();
        Result<websocket::Message> message =
            conn ? conn->readMessage() : Result<websocket::Message>(fail("no connection"));
        if (!message && conn) {
            // The failed connection stays current (a later read fails the same way), but its
            // socket is ended now, not at the next dial: the controller sees it go at once.
            conn->close();
        }
        conn.reset();
        if (message) {
            const size_t size = message->data.size();
            {
                sdnotify::Busy busy;  // the watchdog's view of a handler that never returns
                handleMessage(message->data);
            }
            if (size >= kLargeMessage) {
                // glibc keeps what a big message's records and settings freed, as free space in
                // the worker's arena; handing it back brings the agent's RSS down to idle.
                websocket::Payload().swap(message->data);
                malloc_trim(0);
            }
            continue;
        }
        // Without a connection at all (the kept map was applied while the controller was away)
        // there was no read to fail: only the wait and the dial follow.
        if (conn || message.error().text != "no connection") {
            log::printf("WebSocket read error: {}", message.error().text);
            sdnotify::status("Reconnecting: " + message.error().text);
            metrics->disconnected();
            statusSource.connected(false);
        }
        // The wait is a plain sleep: a stop during it is followed by the process's end.
        std::this_thread::sleep_for(reconnectWait(options.reconnectDelay, settings.reconnectJitter));
        // A stop that came during the wait must not dial again.
        if (stopSignal.isSet()) return;
        if (auto r = connect(); !r) {
            log::printf("Failed to reconnect: {}", r.error().text);
            log::printDetail(r.error());
            sdnotify::status("Reconnecting: " + r.error().text);
            metrics->reconnectFailed();
        }
    }
}

void Agent::stop() {
    stopSignal.set();
    // The allocation is released (waiting at most a second for the server), not left to expire.
    if (relay) relay->stop();
    wakeWatch();
    // A map held back inside its second is written now, not lost with the process.
    if (mapWriter) {
        if (auto r = mapWriter->flush(); !r) log::printf("Warning: Failed to keep the network map: {}", r.error().text);
    }
    if (auto conn = currentConn()) {
        if (settings.closeOnStop) conn->closeGoingAway();
        else conn->close();
    }
    if (!wgClient) return;
    // Not under a handler or a repair of the watch's, which would fail half done and say so:
    // only while neither holds the host lock, and neither starts a change after the stop
    // signal. A change that takes longer than the wait keeps the client; the process ends
    // right after and closes it then. The lock is only tried, never waited for.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
        if (hostMutex.try_lock()) {
            (void)wgClient->close();
            hostMutex.unlock();
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace wgnode::client
