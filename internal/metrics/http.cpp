#include "internal/metrics/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace wgnode::metrics::http {

namespace {

// RFC 9110 tchar: the characters of a method or a header name.
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isVisible(unsigned char c) { return c > 0x20 && c < 0x7f; }

// A line's end at `pos` ("\n" or "\r\n"): its length, or 0 when `pos` starts no line end.
// A "\r" not followed by "\n" is an error (-1); a "\r" at the very end may still be one (-2).
int lineEnd(std::string_view data, size_t pos) {
    if (data[pos] == '\n') return 1;
    if (data[pos] != '\r') return 0;
    if (pos + 1 == data.size()) return -2;
    return data[pos + 1] == '\n' ? 2 : -1;
}

// The path of an origin-form target ("/metrics?x"), or the authority and the path of an
// absolute-form one ("http://127.0.0.1:9476/metrics", RFC 9112 section 3.2.2; the scheme
// in any letter case). Any other form keeps its text as the path, which names nothing.
void readTarget(Request& request) {
    std::string_view rest = request.target;
    constexpr std::string_view scheme = "http://";
    const bool absolute = rest.size() >= scheme.size() &&
                          std::equal(scheme.begin(), scheme.end(), rest.begin(),
                                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b | 0x20 : b); });
    if (absolute) {
        rest.remove_prefix(scheme.size());
        const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        request.absolute = true;
        request.authority = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    request.path = rest.substr(0, rest.find('?'));
    if (absolute && request.path.empty()) request.path = "/";
}

// The request line from the start of `data`: method SP target SP version line-end. Gives
// the position after its line end, 0 when the bytes so far are a valid beginning, or npos.
size_t readRequestLine(std::string_view data, Request& request) {
    constexpr size_t bad = std::string_view::npos;
    size_t i = 0;
    while (i < data.size() && isTokenChar(static_cast<unsigned char>(data[i]))) ++i;
    if (i == data.size()) return 0;
    if (i == 0 || data[i] != ' ') return bad;
    request.method = data.substr(0, i);

    const size_t targetStart = ++i;
    while (i < data.size() && isVisible(static_cast<unsigned char>(data[i]))) ++i;
    if (i == data.size()) return 0;
    if (i == targetStart || data[i] != ' ') return bad;
    request.target = data.substr(targetStart, i - targetStart);
    readTarget(request);

    const size_t versionStart = ++i;
    constexpr std::string_view prefix = "HTTP/1.";
    for (size_t k = 0; k < prefix.size(); ++k, ++i) {
        if (i == data.size()) return 0;
        if (data[i] != prefix[k]) return bad;
    }
    if (i == data.size()) return 0;
    if (data[i] != '0' && data[i] != '1') return bad;
    ++i;
    request.version = data.substr(versionStart, i - versionStart);
    if (i == data.size()) return 0;
    const int end = lineEnd(data, i);
    if (end == -2) return 0;
    if (end <= 0) return bad;
    return i + static_cast<size_t>(end);
}

}  // namespace

Parsed parseRequest(std::string_view data) {
    // Only the first MaxRequest bytes matter: a head that has not ended by then is too large.
    const bool over = data.size() > MaxRequest;
    if (over) data = data.substr(0, MaxRequest);
    auto incomplete = [&] { return Parsed{over ? Status::TooLarge : Status::Incomplete, {}}; };

    Parsed parsed;
    size_t pos = readRequestLine(data, parsed.request);
    if (pos == std::string_view::npos) return {Status::Bad, {}};
    if (pos == 0) return incomplete();

    // Header lines: name ":" value, until an empty line. Values are not looked at; they may
    // hold any byte but NUL, CR and LF.
    for (;;) {
        if (pos == data.size()) return incomplete();
        const int blank = lineEnd(data, pos);
        if (blank == -2) return incomplete();
        if (blank == -1) return {Status::Bad, {}};
        if (blank > 0) {
            parsed.request.size = pos + static_cast<size_t>(blank);
            parsed.status = Status::Complete;
            return parsed;
        }
        size_t i = pos;
        while (i < data.size() && isTokenChar(static_cast<unsigned char>(data[i]))) ++i;
        if (i == data.size()) return incomplete();
        if (i == pos || data[i] != ':') return {Status::Bad, {}};  // also a folded line
        for (++i;; ++i) {
            if (i == data.size()) return incomplete();
            const char c = data[i];
            if (c == '\0') return {Status::Bad, {}};
            const int end = lineEnd(data, i);
            if (end == -2) return incomplete();
            if (end == -1) return {Status::Bad, {}};
            if (end > 0) {
                pos = i + static_cast<size_t>(end);
                break;
            }
        }
    }
}

std::string_view reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

std::string response(int status, std::string_view contentType, std::string_view body, bool headOnly,
                     std::string_view extraHeaders) {
    std::string out;
    out.reserve(128 + (headOnly ? 0 : body.size()));
    fmt::format_to(std::back_inserter(out),
                   "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                   status, reason(status), contentType, body.size(), extraHeaders);
    if (!headOnly) out += body;
    return out;
}

}  // namespace wgnode::metrics::http
