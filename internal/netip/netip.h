// IP addresses, prefixes and UDP endpoints: strict parsing, canonical printing, and the
// resolution of "host:port" texts through the system resolver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace wgnode::netip {

// An IPv4 or IPv6 address. IPv4 keeps its four bytes in bytes[0..3]; `family` tells which.
struct Addr {
    enum class Family : uint8_t { None, V4, V6 };
    Family family = Family::None;
    std::array<uint8_t, 16> bytes{};

    bool valid() const { return family != Family::None; }
    bool is4() const { return family == Family::V4; }
    bool is6() const { return family == Family::V6; }
    // An IPv6 address of the form ::ffff:a.b.c.d.
    bool isV4Mapped() const;

    // Dotted decimal for IPv4 and for IPv4-mapped IPv6, RFC 5952 for other IPv6, "<nil>"
    // for an invalid (empty) address.
    std::string toString() const;

    // The 16-byte form: IPv4 as ::ffff:a.b.c.d, IPv6 unchanged.
    Addr to16() const;
    // IPv4 from either form; invalid if the address is neither IPv4 nor IPv4-mapped.
    Addr to4() const;

    static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

    friend bool operator==(const Addr&, const Addr&) = default;
};

// Accepts dotted decimal IPv4 (four fields 0..255, no leading zeros) and RFC 4291 IPv6
// text (with an embedded dotted IPv4 tail allowed). Rejects zones, prefixes, blanks,
// names and the empty text.
std::optional<Addr> parseAddr(std::string_view text);

struct Prefix {
    Addr addr;
    int bits = 0;

    // The network form: every bit beyond `bits` cleared.
    Prefix masked() const;
    // "addr/bits" with the address printed as Addr::toString().
    std::string toString() const;
    bool contains(const Addr& a) const;

    friend bool operator==(const Prefix&, const Prefix&) = default;
};

// "address/bits" in decimal, 0..32 for IPv4 and 0..128 for IPv6. The prefix is returned
// as written (host bits kept); callers call masked(). The error names the text:
// "invalid CIDR address: <text>".
Result<Prefix> parsePrefix(std::string_view text);

struct Endpoint {
    Addr addr;
    uint16_t port = 0;

    // "a.b.c.d:port" or "[v6]:port".
    std::string toString() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct HostPort {
    std::string_view host, port;
};

// Splits "host:port" and "[host]:port" without looking either part up; the messages follow
// the usual wording of Go's net package, which operators of this kind of agent know:
// "address <text>: missing port in address", "... too many colons in address", ...
Result<HostPort> splitHostPort(std::string_view text);

// Splits "host:port" ("[v6]:port" for IPv6 literals) and resolves the host through the
// system resolver (getaddrinfo). Of several addresses the first IPv4 one is taken, unless
// the text holds "[" (then the first non-IPv4); failing that, the first address. Errors
// name the text: a missing port, a bad port, a name that does not resolve.
Result<Endpoint> resolveUdpEndpoint(std::string_view text);

// The text that follows "lookup <host>: " for a getaddrinfo failure (`code`, with the errno
// saved right after the call for EAI_SYSTEM): "no such host" for an unknown name.
std::string resolverErrorText(int code, int savedErrno);

}  // namespace wgnode::netip
