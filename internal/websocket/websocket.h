// An RFC 6455 client for ws:// URLs, shaped for the agent's threads: one thread blocks in
// readMessage(), another writes whole messages, and any thread may close() at any time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/result/result.h"
#include "internal/websocket/payload.h"

namespace wgnode::websocket {

struct Message {
    bool binary = false;
    Payload data;
};

struct DialOptions {
    // The whole dial — name resolution, TCP connect, proxy exchange and the handshake's
    // answer — must finish within this time.
    std::chrono::milliseconds timeout{45000};
};

class Conn {
public:
    virtual ~Conn() = default;

    // Reads one whole message (text or binary, fragments joined, no size limit). Pings are
    // answered and pongs ignored on the way. Once a read has failed, every later read fails
    // at once with the same error.
    virtual Result<Message> readMessage() = 0;

    // While the caller handles the message readMessage() gave, control frames that follow it
    // on the stream (ping, pong, close) are taken and answered on a thread of the
    // connection's own, up to the first data frame, whose bytes stay for the next
    // readMessage(). A close or a failure met there is what the next readMessage() returns.
    // The next readMessage() ends the watch (at once between frames) and reads on
    // itself, so the thread lives only while a message is handled. Only the reading thread
    // calls it.
    virtual void watchControlFrames() {}

    // Writes one text message as frames of at most 4096 payload bytes. The caller must hold
    // messageLock() for the whole call, so that two messages never interleave.
    virtual Result<void> writeText(std::string_view payload) = 0;

    // The per-connection message write lock. A caller may hold it across several steps (the
    // agent holds it from making a connection current until its first message is written).
    virtual std::mutex& messageLock() = 0;

    // Shuts the socket down at once without a close frame; a read or write blocked on it
    // fails at once. Safe from any thread, any number of times.
    virtual void close() = 0;

    // The same after a close frame with status 1001 (going away), written between frames of
    // other messages and given at most a second; the controller's answer is not awaited.
    virtual void closeGoingAway() { close(); }
};

// Dials `url` ("ws://host[:port]/path"), honouring HTTP_PROXY/http_proxy,
// NO_PROXY/no_proxy and REQUEST_METHOD from the environment.
Result<std::shared_ptr<Conn>> dial(std::string_view url, const DialOptions& options = {});

}  // namespace wgnode::websocket
