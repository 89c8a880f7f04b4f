#include "internal/websocket/proxy.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace wgnode::websocket {

namespace {

std::string getenvAny(const char* first, const char* second) {
    for (const char* name : {first, second}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// An IP address in 16 bytes, IPv4 in its mapped form, as Go's net.IP holds it.
using IP = std::array<uint8_t, 16>;

std::optional<IP> parseIP(std::string_view text) {
    std::string s(text);
    IP ip{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        ip[10] = ip[11] = 0xff;
        std::memcpy(ip.data() + 12, &v4, 4);
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
    return std::nullopt;
}

bool isV4(const IP& ip) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const IP& ip) {
    if (isV4(ip)) return ip[12] == 127;
    IP one{};
    one[15] = 1;
    return ip == one;
}

struct CIDR {
    IP ip;
    int bits;  // over the 16-byte form
    bool v4;
    bool contains(const IP& other) const {
        if (v4 != isV4(other)) return false;
        for (int i = 0; i < bits; ++i) {
            int mask = 0x80 >> (i % 8);
            if ((ip[i / 8] & mask) != (other[i / 8] & mask)) return false;
        }
        return true;
    }
};

std::optional<CIDR> parseCIDR(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parseIP(text.substr(0, slash));
    if (!ip) return std::nullopt;
    std::string_view digits = text.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
    return CIDR{*ip, v4 ? bits + 96 : bits, v4};
}

// Go's net.SplitHostPort, enough for NO_PROXY entries: "host:port" or "[v6]:port".
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = std::string(s.substr(1, close - 1));
        port = std::string(s.substr(close + 2));
        return port.find(':') == std::string::npos;
    }
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (s.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
    return true;
}

// Whether NO_PROXY sends `hostname` on `port` straight to its destination.
bool bypassesProxy(std::string_view noProxy, std::string_view rawHost, std::string_view port) {
    std::string host = lower(trim(rawHost));
    if (host == "localhost") return true;
    auto ip = parseIP(host);
    if (ip && isLoopback(*ip)) return true;

    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t comma = noProxy.find(',', start);
        if (comma == std::string_view::npos) comma = noProxy.size();
        std::string entry = lower(trim(noProxy.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;

        if (auto cidr = parseCIDR(entry)) {
            if (ip && cidr->contains(*ip)) return true;
            continue;
        }
        std::string phost, pport;
        if (splitHostPort(entry, phost, pport)) {
            if (phost.empty()) continue;
            if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
        } else {
            phost = entry;
            pport.clear();
        }
        bool portMatches = pport.empty() || pport == port;
        if (auto pip = parseIP(phost)) {
            if (ip && *pip == *ip && portMatches) return true;
            continue;
        }
        if (phost.empty()) continue;
        // "foo.com" matches foo.com and its subdomains; ".foo.com" and "*.foo.com" only
        // the subdomains.
        if (phost.starts_with("*.")) phost.erase(0, 1);
        bool matchHost = false;
        if (phost.front() != '.') {
            matchHost = true;
            phost.insert(0, ".");
        }
        if ((host.ends_with(phost) || (matchHost && host == std::string_view(phost).substr(1))) && portMatches) {
            return true;
        }
    }
    return false;
}

// A proxy value with a scheme is taken as it stands; one without ("proxy:3128") is read
// as an http:// URL. An unusable value names no proxy.
std::optional<URL> parseProxy(const std::string& value) {
    if (value.empty()) return std::nullopt;
    if (value.find("://") != std::string::npos) {
        auto u = parseURL(value);
        if (u) return *u;
        return std::nullopt;
    }
    auto u = parseURL("http://" + value);
    if (u) return *u;
    return std::nullopt;
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

uint16_t portNumber(const std::string& port, uint16_t fallback) {
    if (port.empty()) return fallback;
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    return uint16_t(value);
}

// The proxy's own port: the URL holds digits only, but any number of them.
Result<void> checkProxyPort(const std::string& port) {
    if (port.empty()) return {};
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        return fail(fmt::format("proxy: address {}: invalid port", port));
    return {};
}

Result<std::unique_ptr<Reader>> httpConnect(const URL& proxy, const std::string& target, Deadline deadline) {
    auto sock = dialTCP(proxy.hostname, portNumber(proxy.port, 80), deadline);
    if (!sock) return std::unexpected(sock.error());
    auto reader = std::make_unique<Reader>(*sock);

    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
    if (proxy.hasUser && proxy.hasPassword) {
        request += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(proxy.user + ":" + proxy.password));
    }
    request += "\r\n";
    if (auto r = (*sock)->writeAll(request.data(), request.size(), deadline); !r) return std::unexpected(r.error());

    auto head = reader->readHead(deadline, 1 << 20);
    if (!head) return std::unexpected(head.error());
    auto status = parseStatusLine(std::string_view(*head).substr(0, head->find("\r\n")));
    if (!status) return std::unexpected(status.error());
    if (status->code != 200) return fail(status->text);
    return reader;
}

// RFC 1929 reply texts and RFC 1928 reply codes worded as Go's SOCKS client words them.
std::string socksReply(uint8_t code) {
    switch (code) {
        case 0x01: return "general SOCKS server failure";
        case 0x02: return "connection not allowed by ruleset";
        case 0x03: return "network unreachable";
        case 0x04: return "host unreachable";
        case 0x05: return "connection refused";
        case 0x06: return "TTL expired";
        case 0x07: return "command not supported";
        case 0x08: return "address type not supported";
        default: return fmt::format("unknown code: {}", code);
    }
}

Result<std::unique_ptr<Reader>> socks5Connect(const URL& proxy, const std::string& host, const std::string& port,
                                              Deadline deadline) {
    auto sock = dialTCP(proxy.hostname, portNumber(proxy.port, 1080), deadline);
    if (!sock) return std::unexpected(sock.error());
    Socket& s = **sock;
    auto reader = std::make_unique<Reader>(*sock);
    std::string proxyAddr = joinHostPort(proxy.hostname, std::to_string(portNumber(proxy.port, 1080)));
    std::string target = joinHostPort(host, port);
    auto failure = [&](std::string_view why) {
        return fail(fmt::format("socks connect tcp {}->{}: {}", proxyAddr, target, why));
    };
    auto send = [&](const std::string& bytes) { return s.writeAll(bytes.data(), bytes.size(), deadline); };
    auto recv = [&](size_t n) -> Result<std::string> {
        std::string out;
        if (auto r = reader->readFull(out, n, deadline); !r) return std::unexpected(r.error());
        return out;
    };

    // Greeting: offer "no authentication", and username/password when a user is given.
    std::string greeting = proxy.hasUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (auto r = send(greeting); !r) return failure(r.error().text);
    auto chosen = recv(2);
    if (!chosen) return failure(chosen.error().text);
    if ((*chosen)[0] != 0x05) return failure(fmt::format("unexpected protocol version {}", uint8_t((*chosen)[0])));
    uint8_t method = uint8_t((*chosen)[1]);
    if (method == 0xff) return failure("no acceptable authentication methods");
    if (method == 0x02 && proxy.hasUser) {
        if (proxy.user.empty() || proxy.user.size() > 255 || proxy.password.size() > 255) {
            return failure("invalid username/password");
        }
        std::string auth = "\x01";
        auth.push_back(char(proxy.user.size()));
        auth += proxy.user;
        auth.push_back(char(proxy.password.size()));
        auth += proxy.password;
        if (auto r = send(auth); !r) return failure(r.error().text);
        auto answer = recv(2);
        if (!answer) return failure(answer.error().text);
        // RFC 1929: the sub-negotiation's own version, 1, then the status.
        if ((*answer)[0] != 0x01 || (*answer)[1] != 0x00) return failure("username/password authentication failed");
    } else if (method != 0x00) {
        return failure(fmt::format("unsupported authentication method {}", method));
    }

    // CONNECT with the host name as given, for the proxy to resolve.
    std::string request("\x05\x01\x00", 3);
    std::array<uint8_t, 16> ip6{};
    in_addr ip4{};
    if (inet_pton(AF_INET, host.c_str(), &ip4) == 1) {
        request.push_back('\x01');
        request.append(reinterpret_cast<const char*>(&ip4), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), ip6.data()) == 1) {
        request.push_back('\x04');
        request.append(reinterpret_cast<const char*>(ip6.data()), 16);
    } else {
        if (host.size() > 255) return failure("FQDN too long");
        request.push_back('\x03');
        request.push_back(char(host.size()));
        request += host;
    }
    uint16_t p = portNumber(port, 80);
    request.push_back(char(p >> 8));
    request.push_back(char(p & 0xff));
    if (auto r = send(request); !r) return failure(r.error().text);

    auto reply = recv(4);
    if (!reply) return failure(reply.error().text);
    if ((*reply)[0] != 0x05) return failure(fmt::format("unexpected protocol version {}", uint8_t((*reply)[0])));
    if ((*reply)[1] != 0x00) return failure("unknown error " + socksReply(uint8_t((*reply)[1])));
    size_t boundLength = 0;
    switch ((*reply)[3]) {
        case 0x01: boundLength = 4; break;
        case 0x04: boundLength = 16; break;
        case 0x03: {
            auto len = recv(1);
            if (!len) return failure(len.error().text);
            boundLength = uint8_t((*len)[0]);
            break;
        }
        default: return failure(fmt::format("unknown address type {}", uint8_t((*reply)[3])));
    }
    if (auto bound = recv(boundLength + 2); !bound) return failure(bound.error().text);
    return reader;
}

}  // namespace

ProxyEnv proxyEnvFromEnvironment() {
    ProxyEnv env;
    env.httpProxy = getenvAny("HTTP_PROXY", "http_proxy");
    env.httpsProxy = getenvAny("HTTPS_PROXY", "https_proxy");
    env.noProxy = getenvAny("NO_PROXY", "no_proxy");
    const char* method = std::getenv("REQUEST_METHOD");
    env.cgi = method && *method;
    return env;
}

Result<std::optional<URL>> proxyFor(const ProxyEnv& env, std::string_view hostname, std::string_view port,
                                    bool secure) {
    auto proxy = parseProxy(secure ? env.httpsProxy : env.httpProxy);
    if (!proxy) return std::optional<URL>();
    // A CGI program's HTTP_PROXY may come from the client's "Proxy:" request header; the
    // same caution holds for HTTPS_PROXY.
    if (env.cgi) return fail(fmt::format("refusing to use {} value in CGI environment", secure ? "HTTPS_PROXY" : "HTTP_PROXY"));
    if (bypassesProxy(env.noProxy, hostname, port.empty() ? (secure ? "443" : "80") : port)) return std::optional<URL>();
    return proxy;
}

Result<std::unique_ptr<Reader>> dialThroughProxy(const URL& proxy, const std::string& host, const std::string& port,
                                                 Deadline deadline) {
    if (auto r = checkProxyPort(proxy.port); !r) return std::unexpected(r.error());
    if (proxy.scheme == "http") return httpConnect(proxy, joinHostPort(host, port), deadline);
    if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") return socks5Connect(proxy, host, port, deadline);
    return fail("proxy: unknown scheme: " + proxy.scheme);
}

Result<StatusLine> parseStatusLine(std::string_view line) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return fail("malformed HTTP response " + quote(line));
    std::string_view proto = line.substr(0, space);
    if (!proto.starts_with("HTTP/")) return fail("malformed HTTP version " + quote(proto));
    std::string_view status = line.substr(space + 1);
    while (status.starts_with(' ')) status.remove_prefix(1);
    std::string_view code = status.substr(0, status.find(' '));
    int value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (code.size() != 3 || ec != std::errc() || end != code.data() + code.size() || value < 100) {
        return fail("malformed HTTP status code " + quote(code));
    }
    StatusLine out{value, {}};
    if (status.size() > 3) out.text = std::string(status.substr(4));
    return out;
}

}  // namespace wgnode::websocket
