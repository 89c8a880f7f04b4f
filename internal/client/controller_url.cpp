#include "internal/client/controller_url.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/websocket/url.h"

namespace wgnode::client {

namespace {

// RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::string controllerURL(std::string_view addr) {
    // A host[:port] value never holds "://" after a scheme's characters alone: a host, a
    // port and a path cannot form one, so this form keeps its specified URL.
    size_t sep = addr.find("://");
    if (sep == std::string_view::npos || !isScheme(addr.substr(0, sep))) return fmt::format("ws://{}/ws", addr);
    std::string_view scheme = addr.substr(0, sep);
    if (!websocket::equalFold(scheme, "ws") && !websocket::equalFold(scheme, "wss")) return std::string(addr);

    std::string_view rest = addr.substr(sep + 3);
    size_t pathStart = std::min(rest.find_first_of("/?#"), rest.size());
    size_t pathEnd = std::min(rest.find_first_of("?#", pathStart), rest.size());
    std::string_view path = rest.substr(pathStart, pathEnd - pathStart);
    if (path.empty() || path == "/") path = "/ws";
    return fmt::format("{}://{}{}{}", scheme, rest.substr(0, pathStart), path, rest.substr(pathEnd));
}

}  // namespace wgnode::client
