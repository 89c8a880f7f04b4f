// STUN messages (RFC 8489) as far as learning this host's public endpoint needs them: the
// Binding request, and the reading of a Binding response's mapped address.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/netip/netip.h"
#include "internal/result/result.h"

namespace wgnode::stun {

inline constexpr uint32_t MagicCookie = 0x2112A442;
inline constexpr size_t HeaderSize = 20;

using TransactionID = std::array<uint8_t, 12>;

// 96 random bits from the system's CSPRNG: an off-path sender cannot guess which answer we wait for.
TransactionID newTransactionID();

// A Binding request without attributes: the 20-byte header alone.
std::array<uint8_t, HeaderSize> bindingRequest(const TransactionID& id);

// What a Binding response says. A success carries the mapped endpoint; an error response
// carries its code (class * 100 + number) and reason, which the caller only reports.
struct Response {
    TransactionID id{};
    bool success = false;
    netip::Endpoint mapped;    // success only
    int errorCode = 0;         // error only
    std::string errorReason;   // error only, as the server wrote it
};

// Reads a Binding success or error response. XOR-MAPPED-ADDRESS is taken over
// MAPPED-ADDRESS wherever it stands; of each attribute only the first counts. The message is
// refused when its framing is wrong (size, padding, cookie, the two leading zero bits), when
// it is no Binding response, when a comprehension-required attribute is one we do not know
// (the RFC's rule: its meaning could change the answer), or when a success has no readable
// mapped address. Nothing else is checked here: the transaction ID is the caller's to match.
Result<Response> parseResponse(std::span<const uint8_t> message);

// The STUN-ness of a datagram at a glance: long enough, the two leading zero bits, the cookie.
bool looksLikeStun(std::span<const uint8_t> message);

}  // namespace wgnode::stun
