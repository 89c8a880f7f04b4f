// TURN messages (RFC 8656 over RFC 8489's STUN framing) as far as a client relaying UDP
// needs them: building Allocate, Refresh, CreatePermission and ChannelBind requests and Send
// indications, reading their responses and Data indications, the long-term credential's
// MESSAGE-INTEGRITY, FINGERPRINT, and ChannelData in its datagram and its stream form.
//
// Reading is strict and bounded: every length is checked against what is left before it is
// used, and nothing is read outside the given bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netip/netip.h"
#include "internal/result/result.h"
#include "internal/stun/message.h"

namespace wgnode::nat {

using stun::TransactionID;

enum class Method : uint16_t {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
};

enum class MessageClass : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// The 14-bit message type with the class bits woven in (RFC 8489 section 5).
uint16_t messageType(Method method, MessageClass cls);

namespace attr {
inline constexpr uint16_t Username = 0x0006;
inline constexpr uint16_t MessageIntegrity = 0x0008;
inline constexpr uint16_t ErrorCode = 0x0009;
inline constexpr uint16_t ChannelNumber = 0x000C;
inline constexpr uint16_t Lifetime = 0x000D;
inline constexpr uint16_t XorPeerAddress = 0x0012;
inline constexpr uint16_t Data = 0x0013;
inline constexpr uint16_t Realm = 0x0014;
inline constexpr uint16_t Nonce = 0x0015;
inline constexpr uint16_t XorRelayedAddress = 0x0016;
inline constexpr uint16_t RequestedTransport = 0x0019;
inline constexpr uint16_t DontFragment = 0x001A;
inline constexpr uint16_t XorMappedAddress = 0x0020;
inline constexpr uint16_t Software = 0x8022;
inline constexpr uint16_t Fingerprint = 0x8028;
}  // namespace attr

inline constexpr size_t kIntegritySize = 20;
// RFC 8489's bounds: REALM and NONCE fewer than 128 characters (at most 763 bytes of UTF-8),
// USERNAME fewer than 509 bytes, an error's reason fewer than 128 characters.
inline constexpr size_t kMaxRealmBytes = 763;
inline constexpr size_t kMaxNonceBytes = 763;
inline constexpr size_t kMaxUsernameBytes = 508;
inline constexpr size_t kMaxReasonBytes = 763;
inline constexpr uint8_t kProtocolUdp = 17;

// The long-term credential's key: MD5(username ":" realm ":" password).
std::array<uint8_t, 16> longTermKey(std::string_view username, std::string_view realm, std::string_view password);

// Builds one message: the header, then attributes in the order added, then (when a key is
// given) MESSAGE-INTEGRITY and always FINGERPRINT, each over what precedes it with the
// length field covering it, as RFC 8489 section 14.5 asks.
class MessageBuilder {
public:
    MessageBuilder(Method method, MessageClass cls, const TransactionID& id);

    MessageBuilder& add(uint16_t type, std::span<const uint8_t> value);
    MessageBuilder& addString(uint16_t type, std::string_view value);
    MessageBuilder& addU32(uint16_t type, uint32_t value);
    // XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS, XOR-MAPPED-ADDRESS.
    MessageBuilder& addXorAddress(uint16_t type, const netip::Endpoint& endpoint);
    MessageBuilder& addChannelNumber(uint16_t channel);
    MessageBuilder& addRequestedTransport(uint8_t protocol = kProtocolUdp);
    MessageBuilder& addErrorCode(int code, std::string_view reason);

    // The finished message; `integrityKey` empty means no MESSAGE-INTEGRITY.
    std::vector<uint8_t> finish(std::span<const uint8_t> integrityKey = {}, bool fingerprint = true);

private:
    void setLength(size_t bodySize);
    std::vector<uint8_t> bytes_;
    TransactionID id_;
};

// What a TURN message says, as far as the client acts on it. Of each attribute only the first
// counts; the ones after MESSAGE-INTEGRITY are ignored except FINGERPRINT (RFC 8489 14.5).
// `data` points into the bytes that were read.
struct Message {
    Method method = Method::Binding;
    MessageClass cls = MessageClass::Request;
    TransactionID id{};
    std::optional<netip::Endpoint> xorRelayed, xorMapped, xorPeer;
    std::optional<uint32_t> lifetime;
    std::optional<uint16_t> channel;
    int errorCode = 0;  // 300..699 for an error response that names one
    std::string errorReason;
    std::optional<std::string> realm, nonce, username;
    std::optional<std::span<const uint8_t>> data;
    // Where MESSAGE-INTEGRITY starts (its attribute header), when there is one.
    std::optional<size_t> integrityAt;
    bool fingerprinted = false;
};

// Refused: wrong framing (size, padding, cookie, leading bits), an attribute that overruns the
// message or has the wrong size for its kind, an unknown method, an unknown
// comprehension-required attribute, a FINGERPRINT that is not last or does not match, an
// over-long REALM, NONCE, USERNAME or reason, an ERROR-CODE out of range.
Result<Message> parseMessage(std::span<const uint8_t> bytes);

// Whether `message` (read by parseMessage into `parsed`) carries a MESSAGE-INTEGRITY made with
// `key`. Compares in constant time.
bool checkIntegrity(std::span<const uint8_t> message, const Message& parsed, std::span<const uint8_t> key);

// ChannelData (RFC 8656 section 12.5): a 4-byte header (channel number, payload length), then
// the payload; over a stream, padded to a multiple of 4. Channel numbers are 0x4000..0x4FFF.
inline constexpr uint16_t kFirstChannel = 0x4000;
inline constexpr uint16_t kLastChannel = 0x4FFF;
inline constexpr size_t kChannelHeaderSize = 4;

struct ChannelData {
    uint16_t channel = 0;
    std::span<const uint8_t> payload;
};

// One ChannelData datagram. Up to 3 bytes past the payload are taken as padding (allowed over
// UDP, required over streams); more, or a length past the end, refuse it.
Result<ChannelData> parseChannelData(std::span<const uint8_t> bytes);

// Writes the header for a payload of `length` bytes into `out`.
void writeChannelHeader(uint8_t* out, uint16_t channel, uint16_t length);

// The whole frame: header, payload and, for a stream, the zero padding.
std::vector<uint8_t> channelDataFrame(uint16_t channel, std::span<const uint8_t> payload, bool stream);

// Over TCP or TLS, STUN messages and ChannelData share one byte stream; this cuts it into
// frames. Only one incomplete frame is ever held, so the buffer is bounded by the largest frame
// (4 + 65535 + 3 bytes) plus what one feed adds.
class StreamFramer {
public:
    enum class Kind { Stun, ChannelData };
    struct Frame {
        Kind kind;
        // A STUN message whole, or a ChannelData header and payload without the padding.
        std::span<const uint8_t> bytes;
    };

    void feed(std::span<const uint8_t> bytes);
    // The next whole frame (valid until the next feed or next call), nothing while the frame in
    // front is incomplete, or an error once the stream cannot be cut any more (a first byte that
    // starts neither kind, a STUN length that is no multiple of 4): the connection is then lost.
    Result<std::optional<Frame>> next();
    size_t buffered() const { return buf_.size() - start_; }

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
};

}  // namespace wgnode::nat
