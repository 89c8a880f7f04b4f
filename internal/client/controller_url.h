// The WebSocket URL for a `-controller` value. The plain form host[:port] is put into
// "ws://%s/ws" verbatim. A value that begins with a URL scheme is a URL: ws:// and wss://
// are dialled as written, with the path "/ws" when the URL gives none (or only "/");
// any other scheme is passed on unchanged for the dial to refuse by name.
#pragma once

#include <string>
#include <string_view>

namespace wgnode::client {

std::string controllerURL(std::string_view controllerAddr);

}  // namespace wgnode::client
