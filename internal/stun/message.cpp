/*
 * Builds STUN Binding requests and reads Binding responses, working on bytes alone without any
 * socket. parseResponse() settles the framing first, through looksLikeStun() and the header's
 * length field, then walks the attributes once and decides on the mapped address only after the
 * last of them. The small read helpers check no bounds, so each caller has to prove the size
 * before it reads.
 */
#include "internal/stun/message.h"

#include <sodium.h>

#include <optional>

#include <fmt/format.h>

namespace wgnode::stun {
namespace {

// The three types share the Binding method and differ only in the two class bits, 0x0100 and
// 0x0010.
constexpr uint16_t BindingRequest = 0x0001;
constexpr uint16_t BindingSuccess = 0x0101;
constexpr uint16_t BindingError = 0x0111;

constexpr uint16_t AttrMappedAddress = 0x0001;
constexpr uint16_t AttrErrorCode = 0x0009;
constexpr uint16_t AttrXorMappedAddress = 0x0020;

// Comprehension-required attributes (below 0x8000) that may appear in a Binding response
// without changing what it says about the mapping. 0x0004 and 0x0005 (SOURCE-ADDRESS,
// CHANGED-ADDRESS) are what classic RFC 3489 servers still send.
bool knownRequired(uint16_t type) {
    switch (type) {
        case AttrMappedAddress:
        case 0x0004:  // SOURCE-ADDRESS (RFC 3489)
        case 0x0005:  // CHANGED-ADDRESS (RFC 3489)
        case 0x0006:  // USERNAME
        case 0x0008:  // MESSAGE-INTEGRITY
        case AttrErrorCode:
        case 0x000A:  // UNKNOWN-ATTRIBUTES
        case 0x0014:  // REALM
        case 0x0015:  // NONCE
        case 0x001C:  // MESSAGE-INTEGRITY-SHA256
        case 0x001D:  // PASSWORD-ALGORITHM
        case 0x001E:  // USERHASH
        case AttrXorMappedAddress:
            return true;
        default:
            return false;
    }
}

// Big-endian, like all STUN fields. The caller must know that `at + 1` is inside the span.
uint16_t read16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t read32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS share a layout: reserved, family, port, address.
// `mask` is what the XOR form is masked with (cookie then transaction ID), all zero for the plain one.
Result<netip::Endpoint> readAddress(std::span<const uint8_t> value, const std::array<uint8_t, 16>& mask) {
    if (value.size() < 4) return fail("address attribute too short");
    const uint8_t family = value[1];
    size_t size = 0;
    netip::Endpoint endpoint;
    if (family == 0x01) {
        size = 4;
        endpoint.addr.family = netip::Addr::Family::V4;
    } else if (family == 0x02) {
        size = 16;
        endpoint.addr.family = netip::Addr::Family::V6;
    } else {
        return fail(fmt::format("unknown address family {:#04x}", family));
    }
    // The length must be exact: 8 bytes for IPv4, 20 for IPv6. This also keeps the loop below
    // within the value.
    if (value.size() != 4 + size) return fail("address attribute has the wrong length");
    // The port is masked with the upper half of the cookie: 0x3326 on the wire becomes 0x3326 ^
    // 0x2112 = 0x1234, port 4660. A zero mask leaves it as it is.
    endpoint.port = uint16_t(read16(value, 2) ^ (mask[0] << 8 | mask[1]));
    // The address starts again at the first mask byte, so IPv4 uses the cookie alone and IPv6 the
    // cookie and the whole transaction ID.
    for (size_t i = 0; i < size; ++i) endpoint.addr.bytes[i] = uint8_t(value[4 + i] ^ mask[i]);
    if (endpoint.port == 0) return fail("mapped port is 0");
    return endpoint;
}

}  // namespace

TransactionID newTransactionID() {
    TransactionID id;
    randombytes_buf(id.data(), id.size());
    return id;
}

std::array<uint8_t, HeaderSize> bindingRequest(const TransactionID& id) {
    std::array<uint8_t, HeaderSize> m{};
    m[0] = BindingRequest >> 8;
    m[1] = BindingRequest & 0xff;
    // Length 0: no attributes.
    m[4] = MagicCookie >> 24;
    m[5] = (MagicCookie >> 16) & 0xff;
    m[6] = (MagicCookie >> 8) & 0xff;
    m[7] = MagicCookie & 0xff;
    std::copy(id.begin(), id.end(), m.begin() + 8);
    return m;
}

bool looksLikeStun(std::span<const uint8_t> message) {
    // The size test has to come first, as read32() touches bytes 4 to 7 unchecked.
    return message.size() >= HeaderSize && (message[0] & 0xC0) == 0 && read32(message, 4) == MagicCookie;
}

Result<Response> parseResponse(std::span<const uint8_t> message) {
    if (message.size() < HeaderSize) return fail("message shorter than a STUN header");
    if (!looksLikeStun(message)) return fail("not a STUN message");
    const size_t length = read16(message, 2);
    if (length % 4 != 0) return fail("message length is not a multiple of 4");
    // Surplus bytes are refused as well as missing ones: a length of 12 fits a datagram of exactly
    // 32 bytes.
    if (HeaderSize + length != message.size()) return fail("message length does not match the datagram");
    const uint16_t type = read16(message, 0);
    if (type != BindingSuccess && type != BindingError) return fail(fmt::format("not a Binding response: type {:#06x}", type));

    Response response;
    std::copy(message.begin() + 8, message.begin() + HeaderSize, response.id.begin());
    response.success = type == BindingSuccess;

    std::array<uint8_t, 16> xorMask{};
    // Bytes 4 to 19 are the cookie and the ID in wire order, which is just the 16-byte mask.
    std::copy(message.begin() + 4, message.begin() + HeaderSize, xorMask.begin());
    const std::array<uint8_t, 16> noMask{};

    std::optional<netip::Endpoint> xorMapped, mapped;
    // The flags make repeated attributes count for nothing: a later copy is skipped without its
    // value being read.
    bool seenXor = false, seenMapped = false, seenError = false;
    for (size_t at = HeaderSize; at < message.size();) {
        // `at` never passes the end, thanks to the overrun check below, so this subtraction cannot
        // wrap.
        if (message.size() - at < 4) return fail("truncated attribute header");
        const uint16_t attr = read16(message, at);
        const size_t size = read16(message, at + 2);
        // Values are padded to a multiple of 4 while `size` excludes the padding: a size of 5
        // takes up 8 bytes.
        const size_t padded = (size + 3) & ~size_t(3);
        if (message.size() - at - 4 < padded) return fail(fmt::format("attribute {:#06x} overruns the message", attr));
        auto value = message.subspan(at + 4, size);
        // `at` moves on before the value is looked at, so an attribute that matches no branch
        // below is simply skipped.
        at += 4 + padded;

        if (attr < 0x8000 && !knownRequired(attr))
            return fail(fmt::format("unknown comprehension-required attribute {:#06x}", attr));
        if (attr == AttrXorMappedAddress && !seenXor) {
            seenXor = true;
            auto e = readAddress(value, xorMask);
            if (!e) return wrap("XOR-MAPPED-ADDRESS", e.error());
            xorMapped = *e;
        } else if (attr == AttrMappedAddress && !seenMapped) {
            seenMapped = true;
            auto e = readAddress(value, noMask);
            if (!e) return wrap("MAPPED-ADDRESS", e.error());
            mapped = *e;
        } else if (attr == AttrErrorCode && !seenError) {
            seenError = true;
            if (value.size() < 4) return fail("ERROR-CODE too short");
            // The hundreds digit sits in the low three bits of the third byte and the rest in the
            // fourth: 4 and 20 make 420.
            const int cls = value[2] & 0x07, number = value[3];
            if (cls < 3 || cls > 6 || number > 99) return fail("ERROR-CODE out of range");
            response.errorCode = cls * 100 + number;
            response.errorReason.assign(value.begin() + 4, value.end());
        }
    }
    if (response.success) {
        // The masked form wins because some NATs rewrite plain addresses they find in a payload.
        if (xorMapped) response.mapped = *xorMapped;
        else if (mapped) response.mapped = *mapped;
        else return fail("Binding success without a mapped address");
    } else if (!seenError) {
        // Addresses in an error response are still parsed, so a malformed one fails the message,
        // but they are not handed on.
        return fail("Binding error without ERROR-CODE");
    }
    return response;
}

}  // namespace wgnode::stun
