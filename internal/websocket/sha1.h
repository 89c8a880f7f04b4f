// SHA-1, needed only to check the server's Sec-WebSocket-Accept during the opening
// handshake (RFC 6455 fixes the hash); libsodium does not offer it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace wgnode::websocket {

std::array<uint8_t, 20> sha1(std::string_view data);

}  // namespace wgnode::websocket
