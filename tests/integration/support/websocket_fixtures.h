// What the WebSocket client's suites share over plain TCP and over TLS: the library peer,
// a dial that must work, a whole-message write and a recognisable payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/websocket/websocket.h"
#include "websocket_peers.h"

namespace wstest {

// A python3-websockets server (ws_library_server.py); its first line names its port.
// `options` go to the script: "--tls CERT KEY" serves wss://, and its URLs then name
// localhost, the name the test certificates carry; "--report-sni" reports each handshake's
// server name.
class LibraryServer {
public:
    explicit LibraryServer(std::vector<std::string> options = {})
        : tls_(std::ranges::find(options, "--tls") != options.end()), child_(argv(std::move(options))) {
        auto line = child_.readLine();
        if (!line || !line->starts_with("port ")) throw std::runtime_error("library server did not start");
        port_ = uint16_t(std::stoi(line->substr(5)));
    }
    uint16_t port() const { return port_; }
    std::string url(std::string_view path, std::string_view host = {}) const {
        if (host.empty()) host = tls_ ? "localhost" : "127.0.0.1";
        return (tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    std::optional<std::string> report() { return child_.readLine(); }

private:
    static std::vector<std::string> argv(std::vector<std::string> options) {
        std::vector<std::string> a = {"/usr/bin/python3", supportPath("ws_library_server.py")};
        a.insert(a.end(), options.begin(), options.end());
        return a;
    }
    bool tls_;
    Child child_;
    uint16_t port_ = 0;
};

inline std::shared_ptr<wgnode::websocket::Conn> mustDial(const std::string& u,
                                                         wgnode::websocket::DialOptions options = {}) {
    auto conn = wgnode::websocket::dial(u, options);
    if (!conn) throw std::runtime_error("dial " + u + ": " + conn.error().text);
    return *conn;
}

inline wgnode::Result<void> writeText(wgnode::websocket::Conn& conn, std::string_view text) {
    std::lock_guard lock(conn.messageLock());
    return conn.writeText(text);
}

// `n` bytes of the alphabet over and over: any lost, doubled or shifted byte shows.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
}

}  // namespace wstest
