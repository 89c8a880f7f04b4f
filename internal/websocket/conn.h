// The framing half of the client: a Conn over a socket whose opening handshake is done.
#pragma once

#include <memory>

#include "internal/websocket/netconn.h"
#include "internal/websocket/websocket.h"

namespace wgnode::websocket {

// `reader` may already hold the first bytes of the frame stream.
std::shared_ptr<Conn> newConn(std::unique_ptr<Reader> reader);

// "websocket: close 1001 (going away): bye" for a close frame with that code and reason.
std::string closeErrorText(int code, std::string_view reason);

}  // namespace wgnode::websocket
