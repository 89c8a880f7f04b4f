// The dial: URL, proxy choice, TCP (direct or tunnelled), TLS for wss:// and the opening
// handshake, all inside one deadline.
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/websocket/conn.h"
#include "internal/websocket/netconn.h"
#include "internal/websocket/proxy.h"
#include "internal/websocket/sha1.h"
#include "internal/websocket/tls.h"
#include "internal/websocket/url.h"
#include "internal/websocket/websocket.h"

namespace wgnode::websocket {

namespace {

constexpr std::string_view kUserAgent = "wgnode/0.1";
// The fixed string of RFC 6455 that both ends append to the key before hashing; with one character
// changed, no conforming server's accept value would match.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kMalformedURL = "malformed ws or wss URL";
constexpr std::string_view kBadHandshake = "websocket: bad handshake";
constexpr size_t kMaxResponseHead = 64 * 1024;

// libsodium's encoded length counts the closing NUL, so the last character is dropped at the end:
// 16 nonce bytes give a 25-byte buffer and a 24-character key.
std::string base64(const unsigned char* bytes, size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Both fields are views into the response head, so a Header must not outlive the string that head
// was read into.
struct Header {
    std::string_view name, value;
};

// Whether any `name` header holds `token` in its comma-separated list.
bool hasToken(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
    for (const auto& h : headers) {
        if (!equalFold(h.name, name)) continue;
        std::string_view list = h.value;
        // Each round takes the text before the next comma: "keep-alive, Upgrade" is tried as
        // "keep-alive", then as "Upgrade". Without a comma the whole remainder is the last entry.
        while (!list.empty()) {
            size_t comma = list.find(',');
            if (equalFold(trimBlanks(list.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Returns a pointer into `headers`, good until that vector changes, or null when no name matches.
// Of duplicate headers only the first counts.
const Header* firstHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (equalFold(h.name, name)) return &h;
    }
    return nullptr;
}

// Whether `bytes` begin as a TLS record does: a content type from change_cipher_spec (20) to
// heartbeat (24), then protocol version 3.x.
bool startsAsTLSRecord(std::string_view bytes) {
    if (bytes.size() < 3) return false;
    // The casts matter where char is signed: a minor byte of 0xff would otherwise be -1 and pass
    // the upper bound below.
    const auto type = static_cast<unsigned char>(bytes[0]), major = static_cast<unsigned char>(bytes[1]),
               minor = static_cast<unsigned char>(bytes[2]);
    // Bytes 21, 3, 3 (an alert) pass; an answer starting with "HTTP" fails at once, since 'H' is
    // 72.
    return type >= 20 && type <= 24 && major == 3 && minor <= 4;
}

// A plain upgrade request that a TLS port took: it answers with a TLS record (an alert), or
// many TLS servers just drop the connection. The failure stays what it is; the hint says
// what the operator most likely meant.
std::string plainToTLSHint(std::string_view answered, const Error& error, const URL& url) {
    const std::string secure = "wss://" + url.host + url.requestURI();
    if (startsAsTLSRecord(answered))
        return fmt::format("The controller answered the upgrade request in TLS: it serves wss://, so use -controller {}",
                           secure);
    // Only a connection that ended before any byte came counts as dropped; a timeout or a partial
    // answer gets no hint.
    const bool dropped = answered.empty() && (error.text == kEOF || error.code == ECONNRESET);
    if (dropped)
        return fmt::format("The controller closed the connection without an HTTP answer, as a TLS port does with a "
                           "plain request: if it serves wss://, use -controller {}",
                           secure);
    return {};
}

// Sends the upgrade request and checks the answer. Success leaves `reader` positioned after the
// response head, and bytes it has buffered beyond that belong to the frame stream.
Result<void> handshake(Reader& reader, const URL& url, Deadline deadline) {
    unsigned char nonce[16];
    randombytes_buf(nonce, sizeof nonce);
    std::string key = base64(nonce, sizeof nonce);

    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\n"
        "Host: {}\r\n"
        "User-Agent: {}\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Upgrade: websocket\r\n"
        "\r\n",
        url.requestURI(), url.host, kUserAgent, key);
    if (auto r = reader.socket().writeAll(request.data(), request.size(), deadline); !r) return r;

    std::string partial;
    auto head = reader.readHead(deadline, kMaxResponseHead, &partial);
    if (!head) {
        // Matched by its text, so this wording has to stay in step with the one readHead uses.
        if (head.error().text == "response head too long") return fail(std::string(kBadHandshake));
        Error error = head.error();
        // The hint goes into `detail` alone, leaving the error's text and code as they were for
        // callers that compare them.
        if (url.scheme == "ws") error.detail = plainToTLSHint(partial, error, url);
        return std::unexpected(std::move(error));
    }

    // `rest` and every Header below point into *head, which therefore has to stay alive and
    // unchanged until the checks are done.
    std::string_view rest = *head;
    size_t eol = rest.find("\r\n");
    auto status = parseStatusLine(rest.substr(0, eol));
    // Anything but 101 ends the dial, redirects and authentication demands included; none is
    // followed.
    if (!status || status->code != 101) return fail(std::string(kBadHandshake));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);

    std::vector<Header> headers;
    while (!rest.empty()) {
        eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        size_t colon = line.find(':');
        // An empty line has no colon either and is refused the same way.
        if (colon == std::string_view::npos) return fail(std::string(kBadHandshake));
        headers.push_back({line.substr(0, colon), trimBlanks(line.substr(colon + 1))});
    }

    // The server has to return the base64 of SHA-1 over key and GUID, which shows it handled this
    // very request and is not replaying a stored answer. The hash takes the key's base64 text, not
    // the 16 raw bytes.
    auto digest = sha1(key + std::string(kAcceptGUID));
    std::string expected = base64(digest.data(), digest.size());
    const Header* accept = firstHeader(headers, "Sec-WebSocket-Accept");
    // The two tokens match in any letter case, but the accept value must be identical, since case
    // carries data in base64.
    if (!hasToken(headers, "Upgrade", "websocket") || !hasToken(headers, "Connection", "upgrade") || !accept ||
        accept->value != expected) {
        return fail(std::string(kBadHandshake));
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<Conn>> dial(std::string_view rawURL, const DialOptions& options) {
    // Fixed once, before any work, so that a slow proxy or TLS step leaves less time for the later
    // ones instead of each getting the full timeout.
    Deadline deadline = Clock::now() + options.timeout;
    // Must come before the nonce is drawn in handshake. Repeating it on later dials is harmless:
    // libsodium returns 1 when already initialised, and only a negative result is a failure.
    if (sodium_init() < 0) return fail("websocket: cannot initialise the random source");

    auto url = parseURL(rawURL);
    if (!url) return std::unexpected(url.error());
    const bool secure = url->scheme == "wss";
    // An empty scheme is let through here, to get the plain malformed-URL error below rather than
    // one quoting an empty name.
    if (!secure && url->scheme != "ws" && !url->scheme.empty()) {
        return fail(fmt::format("{}: scheme {} is neither ws nor wss", kMalformedURL, quote(url->scheme)));
    }
    if (url->scheme.empty() || url->opaque || url->hasUser || url->hostname.empty()) {
        return fail(std::string(kMalformedURL));
    }
    std::string port = url->port.empty() ? (secure ? "443" : "80") : url->port;
    unsigned portValue = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portValue);
    // The whole text must be a number: "80x" stops early and is refused, and 70000 parses but is
    // out of range. Unchecked, the uint16_t cast below would turn 70000 into 4464.
    if (ec != std::errc() || end != port.data() + port.size() || portValue > 65535) {
        return fail(fmt::format("dial tcp: address {}: invalid port", port));
    }

    auto proxy = proxyFor(proxyEnvFromEnvironment(), url->hostname, port, secure);
    if (!proxy) return std::unexpected(proxy.error());

    std::unique_ptr<Reader> reader;
    // `proxy` has two layers: the result, checked above, and an optional inside it, which is empty
    // when the connection is to be direct.
    if (*proxy) {
        auto tunnel = dialThroughProxy(**proxy, url->hostname, port, deadline);
        if (!tunnel) return std::unexpected(tunnel.error());
        reader = std::move(*tunnel);
    } else {
        auto sock = dialTCP(url->hostname, uint16_t(portValue), deadline);
        if (!sock) return std::unexpected(sock.error());
        reader = std::make_unique<Reader>(*sock);
    }

    if (secure) {
        // The server speaks second in TLS: anything already read is not from it.
        if (reader->buffered() != 0) return fail("tls: the proxy sent data ahead of the handshake");
        // startTLS needs the TCP socket itself, so it is taken out of the reader; a stream of
        // another type casts to null and ends the dial.
        auto tcp = std::dynamic_pointer_cast<Socket>(reader->release());
        if (!tcp) return fail("tls: no TCP connection to run over");
        auto tls = startTLS(std::move(tcp), url->hostname, deadline);
        if (!tls) return std::unexpected(tls.error());
        reader = std::make_unique<Reader>(std::move(*tls));
    }

    // From here ws and wss, direct or tunnelled, run the same code, because the reader hides which
    // stream lies beneath.
    if (auto r = handshake(*reader, *url, deadline); !r) return std::unexpected(r.error());
    // The same reader moves on into the connection; a fresh one would lose frames that arrived
    // together with the response head.
    return newConn(std::move(reader));
}

}  // namespace wgnode::websocket
