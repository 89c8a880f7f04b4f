// Address, prefix and endpoint texts. What must hold, for any text:
// - parseAddr agrees with the C library's inet_pton (AF_INET for texts without ':', else
//   AF_INET6) on what it accepts and on the bytes, and what it prints parses back to itself;
// - parsePrefix accepts only "<address>/<bits>" with bits in the family's range, its error
//   names the text, and the network form prints and parses back to itself;
// - resolveUdpEndpoint never asks a resolver (no_resolver.cpp refuses every name), and an
//   endpoint it gives prints as a text that resolves to the same endpoint (an IPv4-mapped
//   address to its IPv4 form, as addresses do).
#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/netip/netip.h"

using namespace wgnode::netip;

extern std::atomic<unsigned long> wgnodeFuzzRefusedLookups;

namespace {

void checkAddr(std::string_view text) {
    auto a = parseAddr(text);
    if (text.find('\0') == std::string_view::npos) {
        std::string s(text);
        unsigned char buf[16];
        bool v6 = s.find(':') != std::string::npos;
        bool accepted = inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), buf) == 1;
        check(a.has_value() == accepted);
        if (a) {
            check(a->is6() == v6);
            check(std::memcmp(a->bytes.data(), buf, v6 ? 16 : 4) == 0);
        }
    }
    if (!a) return;
    auto back = parseAddr(a->toString());
    check(back.has_value());
    // IPv4-mapped IPv6 prints dotted, so it comes back as IPv4.
    check(a->isV4Mapped() ? *back == a->to4() : *back == *a);
    check(a->to16().is6() && a->to16().to4().valid() == (a->is4() || a->isV4Mapped()));
}

void checkPrefix(std::string_view text) {
    auto p = parsePrefix(text);
    if (!p) {
        check(p.error().text == "invalid CIDR address: " + std::string(text));
        return;
    }
    size_t slash = text.rfind('/');
    check(slash != std::string_view::npos);
    auto addr = parseAddr(text.substr(0, slash));
    check(addr.has_value() && *addr == p->addr);
    check(p->bits >= 0 && p->bits <= (p->addr.is4() ? 32 : 128));
    Prefix net = p->masked();
    check(net.masked() == net && net.contains(p->addr) && net.contains(net.addr));
    auto back = parsePrefix(net.toString());
    check(back.has_value() && *back == net);
}

void checkEndpoint(std::string_view text) {
    const unsigned long refusedBefore = wgnodeFuzzRefusedLookups.load();
    auto e = resolveUdpEndpoint(text);
    if (!e) {
        check(!e.error().text.empty());
        // A refused name reads as an unknown host.
        if (wgnodeFuzzRefusedLookups.load() != refusedBefore) check(e.error().text.ends_with(": no such host"));
        return;
    }
    check(wgnodeFuzzRefusedLookups.load() == refusedBefore);
    check(e->addr.valid());
    auto back = resolveUdpEndpoint(e->toString());
    // As for addresses: an IPv4-mapped one prints dotted, so it comes back as IPv4.
    const Endpoint expected{e->addr.isV4Mapped() ? e->addr.to4() : e->addr, e->port};
    check(back.has_value() && *back == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkAddr(text);
    checkPrefix(text);
    checkEndpoint(text);
    return 0;
}
