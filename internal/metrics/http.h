// The little HTTP/1.x the metrics endpoint speaks: one request per connection, GET or HEAD,
// a head of at most 8 KiB and no body, answered and closed. Reading is strict and
// incremental, so a client that starts with garbage is turned away on its first bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wgnode::metrics::http {

// The largest request head taken, request line and headers with the blank line that ends it.
inline constexpr size_t MaxRequest = 8 * 1024;

enum class Status {
    Incomplete,  // valid so far; more bytes are needed
    Complete,    // a whole head: `request` views into the bytes given
    Bad,         // not HTTP/1.x: answer 400 and close
    TooLarge,    // more than MaxRequest bytes without the end of the head: close
};

struct Request {
    std::string_view method;
    std::string_view target;       // as sent: "/metrics?x=1", "http://127.0.0.1:9476/metrics"
    std::string_view path;         // the target's path, up to any '?' ("/" when an absolute form has none)
    std::string_view version;      // "HTTP/1.0" or "HTTP/1.1"
    size_t size = 0;               // bytes of the head, through its blank line
    bool absolute = false;         // the target is in absolute form, "http://" and an authority
    std::string_view authority{};  // that authority, "host[:port]" as sent
};

struct Parsed {
    Status status = Status::Incomplete;
    Request request;
};

// Reads the bytes received so far (from the start of the connection).
Parsed parseRequest(std::string_view data);

// A whole response with "Connection: close" and the length of `body`; `headOnly` leaves the
// body out (a HEAD request) but keeps its length. `extraHeaders` are complete lines.
std::string response(int status, std::string_view contentType, std::string_view body, bool headOnly = false,
                     std::string_view extraHeaders = {});

std::string_view reason(int status);

}  // namespace wgnode::metrics::http
