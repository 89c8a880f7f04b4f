// Proxy choice from the environment, with the rules of Go's net/http ProxyFromEnvironment,
// and the two tunnels the dial can ask a proxy for: HTTP CONNECT and SOCKS5.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/result/result.h"
#include "internal/websocket/netconn.h"
#include "internal/websocket/url.h"

namespace wgnode::websocket {

struct ProxyEnv {
    std::string httpProxy;     // HTTP_PROXY, else http_proxy
    std::string httpsProxy{};  // HTTPS_PROXY, else https_proxy
    std::string noProxy;    // NO_PROXY, else no_proxy
    bool cgi = false;       // REQUEST_METHOD is set
};

ProxyEnv proxyEnvFromEnvironment();

// The proxy for a destination `hostname` on `port`, or none when the destination is reached
// directly: the HTTP proxy for a plain destination, the HTTPS proxy for a `secure` one (the
// tunnel then carries TLS end to end). Fails only in a CGI environment that names a proxy.
Result<std::optional<URL>> proxyFor(const ProxyEnv& env, std::string_view hostname, std::string_view port,
                                    bool secure = false);

// Connects to `proxy` and has it open a tunnel to host:port. The reader holds whatever the
// proxy sent past its answer.
Result<std::unique_ptr<Reader>> dialThroughProxy(const URL& proxy, const std::string& host,
                                                 const std::string& port, Deadline deadline);

struct StatusLine {
    int code = 0;
    std::string text;  // what follows the code, without the separating blank
};

// "HTTP/1.1 200 Connection established" → {200, "Connection established"}.
Result<StatusLine> parseStatusLine(std::string_view line);

}  // namespace wgnode::websocket
