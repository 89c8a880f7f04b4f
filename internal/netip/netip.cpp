#include "internal/netip/netip.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/sdnotify/sdnotify.h"

namespace wgnode::netip {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four decimal fields 0..255; a field of more than one digit may not start with
// "0", because some parsers read such a field as octal and others as decimal.
bool parse4(std::string_view s, uint8_t out[4]) {
    int field = 0;
    size_t i = 0;
    while (field < 4) {
        size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (i - start == 3) return false;
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
        out[field++] = static_cast<uint8_t>(value);
        if (field < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return i == s.size();
}

// RFC 4291 text: up to eight groups of one to four hex digits, at most one "::" standing
// for at least one zero group, and an optional dotted IPv4 tail in the last 32 bits.
bool parse6(std::string_view s, std::array<uint8_t, 16>& ip) {
    ip.fill(0);
    int ellipsis = -1;
    int i = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return true;
    }
    while (i < 16) {
        size_t off = 0;
        unsigned acc = 0;
        while (off < s.size()) {
            int v = hexValue(s[off]);
            if (v < 0) break;
            if (off == 4) return false;
            acc = acc * 16 + static_cast<unsigned>(v);
            ++off;
        }
        if (off == 0) return false;
        if (off < s.size() && s[off] == '.') {
            if (ellipsis < 0 && i != 12) return false;
            if (i + 4 > 16) return false;
            uint8_t v4[4];
            if (!parse4(s, v4)) return false;
            std::memcpy(&ip[static_cast<size_t>(i)], v4, 4);
            i += 4;
            s = {};
            break;
        }
        ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
        ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
        i += 2;
        s.remove_prefix(off);
        if (s.empty()) break;
        if (s[0] != ':' || s.size() == 1) return false;
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) return false;
            ellipsis = i;
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }
    if (!s.empty()) return false;
    if (i < 16) {
        if (ellipsis < 0) return false;
        int n = 16 - i;
        for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
        for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
    } else if (ellipsis >= 0) {
        return false;  // "::" must stand for at least one group
    }
    return true;
}

std::string format6(const std::array<uint8_t, 16>& b) {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(b[2 * g] << 8 | b[2 * g + 1]);
    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int start = g;
        while (g < 8 && groups[g] == 0) ++g;
        if (g - start > bestLen) {
            bestStart = start;
            bestLen = g - start;
        }
    }
    if (bestLen < 2) bestStart = -1;
    std::string out;
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            out += "::";
            g += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[g]);
    }
    return out;
}

}  // namespace

bool Addr::isV4Mapped() const {
    return is6() && std::memcmp(bytes.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0;
}

Addr Addr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    Addr r;
    r.family = Family::V4;
    r.bytes[0] = a;
    r.bytes[1] = b;
    r.bytes[2] = c;
    r.bytes[3] = d;
    return r;
}

Addr Addr::to16() const {
    if (!is4()) return *this;
    Addr r;
    r.family = Family::V6;
    std::memcpy(r.bytes.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size());
    std::memcpy(r.bytes.data() + 12, bytes.data(), 4);
    return r;
}

Addr Addr::to4() const {
    if (is4()) return *this;
    if (isV4Mapped()) return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
    return Addr{};
}

std::string Addr::toString() const {
    if (is4()) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    if (isV4Mapped()) return to4().toString();
    if (is6()) return format6(bytes);
    return "<nil>";
}

std::optional<Addr> parseAddr(std::string_view text) {
    size_t sep = text.find_first_of(".:");
    if (sep == std::string_view::npos) return std::nullopt;
    Addr a;
    if (text[sep] == '.') {
        if (!parse4(text, a.bytes.data())) return std::nullopt;
        a.family = Addr::Family::V4;
    } else {
        if (!parse6(text, a.bytes)) return std::nullopt;
        a.family = Addr::Family::V6;
    }
    return a;
}

Prefix Prefix::masked() const {
    Prefix p = *this;
    size_t total = addr.is4() ? 4 : 16;
    for (size_t i = 0; i < total; ++i) {
        int keep = bits - static_cast<int>(i * 8);
        if (keep >= 8) continue;
        p.addr.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(p.addr.bytes[i] & (0xff << (8 - keep)));
    }
    return p;
}

std::string Prefix::toString() const {
    // An IPv4-mapped address takes IPv6 lengths, so it keeps its IPv6 form here: "10.1.2.0/120"
    // would be no prefix at all (and `ip` would refuse it).
    if (addr.isV4Mapped()) return fmt::format("::ffff:{}/{}", addr.toString(), bits);
    return fmt::format("{}/{}", addr.toString(), bits);
}

bool Prefix::contains(const Addr& a) const {
    if (!addr.valid() || a.family != addr.family) return false;
    Prefix probe{a, bits};
    return probe.masked().addr == masked().addr;
}

Result<Prefix> parsePrefix(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("invalid CIDR address: {}", text)); };
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return invalid();
    auto addr = parseAddr(text.substr(0, slash));
    if (!addr) return invalid();
    std::string_view digits = text.substr(slash + 1);
    // Decimal digits only (no sign, no blanks); leading zeros are read as decimal.
    if (digits.empty()) return invalid();
    int bits = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        bits = bits * 10 + (c - '0');
        if (bits > 128) return invalid();
    }
    if (bits > (addr->is4() ? 32 : 128)) return invalid();
    return Prefix{*addr, bits};
}

std::string Endpoint::toString() const {
    std::string host = addr.toString();
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<HostPort> splitHostPort(std::string_view text) {
    auto addrErr = [&](std::string_view why) { return fail(fmt::format("address {}: {}", text, why)); };
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host;
    size_t j = 0, k = 0;
    if (!text.empty() && text[0] == '[') {
        size_t end = text.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == text.size()) return addrErr("missing port in address");
        if (end + 1 != colon) {
            if (text[end + 1] == ':') return addrErr("too many colons in address");
            return addrErr("missing port in address");
        }
        host = text.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    }
    if (text.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (text.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
    return HostPort{host, text.substr(colon + 1)};
}

namespace {

Result<uint16_t> lookupPort(std::string_view port) {
    if (port.empty()) return uint16_t{0};  // as Go's resolver: an empty port is port 0
    bool numeric = true;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            numeric = false;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return fail(fmt::format("address {}: invalid port", port));
    }
    if (numeric) return static_cast<uint16_t>(value);
    std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r(name.c_str(), "udp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return fail(fmt::format("lookup udp/{}: unknown port", port));
    return ntohs(static_cast<uint16_t>(found->s_port));
}

Addr fromSockaddr(const sockaddr* sa) {
    Addr a;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        a.family = Addr::Family::V4;
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a.family = Addr::Family::V6;
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    }
    return a;
}

}  // namespace

Result<Endpoint> resolveUdpEndpoint(std::string_view text) {
    auto parts = splitHostPort(text);
    if (!parts) return std::unexpected(parts.error());
    auto port = lookupPort(parts->port);
    if (!port) return std::unexpected(port.error());
    std::string_view host = parts->host;
    if (host.empty()) return fail(fmt::format("address {}: missing host in address", text));
    if (auto literal = parseAddr(host)) return Endpoint{*literal, *port};
    // A zone names a link of this host; an endpoint address cannot carry one.
    if (host.find('%') != std::string_view::npos)
        return fail(fmt::format("address {}: zones are not supported", text));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::string name(host);
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    int savedErrno = errno;
    sdnotify::noteProgress();  // each lookup of a long list may take its resolver's time-outs
    if (rc != 0) return fail(fmt::format("lookup {}: {}", host, resolverErrorText(rc, savedErrno)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

    // An IPv6 literal in brackets asks for IPv6; otherwise IPv4 is preferred. Without an
    // address of the wanted kind the first one serves.
    bool want6 = text.find('[') != std::string_view::npos;
    const addrinfo* chosen = nullptr;
    const addrinfo* first = nullptr;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (!first) first = ai;
        if ((ai->ai_family == AF_INET) != want6) {
            chosen = ai;
            break;
        }
    }
    if (!chosen) chosen = first;
    if (!chosen) return fail(fmt::format("lookup {}: no such host", host));
    return Endpoint{fromSockaddr(chosen->ai_addr), *port};
}

std::string resolverErrorText(int code, int savedErrno) {
    std::string text;
    switch (code) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return "no such host";
        case EAI_SYSTEM:
            text = std::strerror(savedErrno);
            break;
        default:
            text = gai_strerror(code);
            break;
    }
    // Lowercase first letter, as the rest of the error chain is written.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace wgnode::netip
