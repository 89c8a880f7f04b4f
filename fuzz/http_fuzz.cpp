// The metrics endpoint's request reader and its answers, on any bytes a client may send.
// What must hold:
// - the verdict never goes back: bytes that are bad stay bad and a complete head stays the
//   same head however many bytes follow; a verdict on a prefix is Incomplete or the final one;
// - a complete head is at most 8 KiB, views inside the input, and its method, target and
//   version have the forms the reader promises;
// - more than 8 KiB without the end of a head is never Incomplete;
// - the answer to any complete head is one whole response: a known status, a Content-Length
//   that matches its body (none for HEAD) and "Connection: close".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/metrics/http.h"
#include "internal/metrics/server.h"

using namespace wgnode::metrics;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkHead(const http::Request& r, std::string_view input) {
    check(r.size > 0 && r.size <= http::MaxRequest && r.size <= input.size());
    check(inside(r.method, input) && inside(r.target, input) && inside(r.version, input));
    check(!r.method.empty() && !r.target.empty());
    check(r.version == "HTTP/1.0" || r.version == "HTTP/1.1");
    check(r.target.find_first_of(" \r\n", 0) == std::string_view::npos);
    if (!r.absolute) {
        check(r.target.starts_with(r.path));
    } else {
        // "http://" (any case), the authority, then the path up to any '?'; "/" when none.
        check(r.target.size() >= 7 + r.authority.size() && inside(r.authority, r.target));
        const std::string_view rest = r.target.substr(7 + r.authority.size());
        check(rest.starts_with(r.path) || (r.path == "/" && (rest.empty() || rest.front() == '?')));
    }
    check(input.substr(r.size - 1, 1) == "\n");
}

void checkAnswer(const http::Request& r) {
    static const Endpoints endpoints{
        .metrics = [] { return std::string("wgnode_connected 1\n"); },
        .health = [] { return Health{false, "interface wg0 does not exist"}; },
    };
    const std::string out = answer(r, endpoints);
    const size_t headEnd = out.find("\r\n\r\n");
    check(headEnd != std::string::npos);
    const std::string_view head(out.data(), headEnd + 4);
    const std::string_view body = std::string_view(out).substr(headEnd + 4);
    check(head.starts_with("HTTP/1.1 200 OK\r\n") || head.starts_with("HTTP/1.1 404 Not Found\r\n") ||
          head.starts_with("HTTP/1.1 405 Method Not Allowed\r\n") ||
          head.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    check(head.ends_with("Connection: close\r\n\r\n"));
    const size_t at = head.find("Content-Length: ");
    check(at != std::string_view::npos);
    const size_t length = std::stoul(std::string(head.substr(at + 16)));
    // The answer here is for a listener that no absolute-form authority names: those are 404.
    const bool served = !r.absolute && (r.path == "/metrics" || r.path == "/healthz");
    check(r.method == "HEAD" && served ? body.empty() : body.size() == length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const http::Parsed full = http::parseRequest(input);

    if (full.status == http::Status::Complete) {
        checkHead(full.request, input);
        checkAnswer(full.request);
    }
    if (size > http::MaxRequest) check(full.status != http::Status::Incomplete);

    // A few prefixes, as the bytes may arrive: each verdict is Incomplete or the final one.
    for (size_t cut : {size / 3, size / 2, size ? size - 1 : 0}) {
        const http::Parsed part = http::parseRequest(input.substr(0, cut));
        if (part.status == http::Status::Incomplete) continue;
        check(part.status == full.status);
        if (part.status == http::Status::Complete) {
            check(part.request.size == full.request.size);
            check(part.request.method == full.request.method && part.request.target == full.request.target);
        }
    }
    return 0;
}
