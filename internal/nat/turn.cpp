/*
 * Builds and reads the STUN and TURN wire format: messages with their attributes, ChannelData
 * frames, and the cutting of a TCP byte stream into either. MessageBuilder appends attributes
 * behind a fixed header and leaves the length field at zero until finish, which adds the HMAC
 * first and the CRC after it. parseMessage checks structure and CRC but only notes where
 * MESSAGE-INTEGRITY starts, so a caller that needs the sender proven must pass the same bytes and
 * the parsed result to checkIntegrity. For a stream, StreamFramer collects bytes in feed and gives
 * out whole frames from next, marked with their kind.
 */
#include "internal/nat/turn.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/nat/digest.h"

namespace wgnode::nat {
namespace {

// finish XORs the CRC with this before writing it and parseMessage before comparing, so the two
// sides must share the value.
constexpr uint32_t kFingerprintXor = 0x5354554e;

// Big-endian, with no bounds check: the caller must already know that two bytes (four for read32)
// exist at this offset.
uint16_t read16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t read32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
void put16(uint8_t* out, uint16_t v) {
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}
void put32(uint8_t* out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

// Comprehension-required attributes (below 0x8000) that this client knows. Any other one in a
// message makes it unreadable: its meaning could change what the message says.
bool knownRequired(uint16_t type) {
    switch (type) {
        case 0x0001:  // MAPPED-ADDRESS
        case attr::Username:
        case attr::MessageIntegrity:
        case attr::ErrorCode:
        case 0x000A:  // UNKNOWN-ATTRIBUTES
        case attr::ChannelNumber:
        case attr::Lifetime:
        case attr::XorPeerAddress:
        case attr::Data:
        case attr::Realm:
        case attr::Nonce:
        case attr::XorRelayedAddress:
        case 0x0017:  // REQUESTED-ADDRESS-FAMILY
        case 0x0018:  // EVEN-PORT
        case attr::RequestedTransport:
        case attr::DontFragment:
        case 0x001C:  // MESSAGE-INTEGRITY-SHA256
        case 0x001D:  // PASSWORD-ALGORITHM
        case 0x001E:  // USERHASH
        case attr::XorMappedAddress:
        case 0x0022:  // RESERVATION-TOKEN
            return true;
        default:
            return false;
    }
}

bool knownMethod(uint16_t m) {
    // Without a default, a compiler that warns about unhandled enumerators points here when Method
    // gains one.
    switch (Method(m)) {
        case Method::Binding:
        case Method::Allocate:
        case Method::Refresh:
        case Method::Send:
        case Method::Data:
        case Method::CreatePermission:
        case Method::ChannelBind:
            return true;
    }
    return false;
}

// The mask is the magic cookie followed by the transaction ID, 16 bytes as in addXorAddress. IPv4
// uses only its first four bytes, IPv6 all of them.
Result<netip::Endpoint> readXorAddress(std::span<const uint8_t> value, std::span<const uint8_t> mask) {
    if (value.size() < 4) return fail("address attribute too short");
    netip::Endpoint e;
    size_t size;
    if (value[1] == 0x01) {
        size = 4;
        e.addr.family = netip::Addr::Family::V4;
    } else if (value[1] == 0x02) {
        size = 16;
        e.addr.family = netip::Addr::Family::V6;
    } else {
        return fail(fmt::format("unknown address family {:#04x}", value[1]));
    }
    // The length must be exact, 8 bytes for IPv4 and 20 for IPv6, which also keeps the loop below
    // inside value.
    if (value.size() != 4 + size) return fail("address attribute has the wrong length");
    e.port = uint16_t(read16(value, 2) ^ (mask[0] << 8 | mask[1]));
    for (size_t i = 0; i < size; ++i) e.addr.bytes[i] = uint8_t(value[4 + i] ^ mask[i]);
    return e;
}

// Checks the limit before copying, so an oversized field costs no allocation. The bytes are taken
// as they are, with no check of their encoding.
Result<std::string> readText(std::span<const uint8_t> value, size_t limit, std::string_view name) {
    if (value.size() > limit) return fail(fmt::format("{} longer than {} bytes", name, limit));
    return std::string(value.begin(), value.end());
}

}  // namespace

// The two class bits sit between the method's bits, at positions 4 and 8, so the method is split
// into three runs shifted by 0, 1 and 2. Method 0x009 with class 3 gives 0x009 | 0x010 | 0x100 =
// 0x119; parseMessage undoes this.
uint16_t messageType(Method method, MessageClass cls) {
    const auto m = uint16_t(method), c = uint16_t(cls);
    return uint16_t((m & 0x000f) | (m & 0x0070) << 1 | (m & 0x0f80) << 2 | (c & 1) << 4 | (c & 2) << 7);
}

std::array<uint8_t, 16> longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
    std::string joined;
    // Reserving the full size (the 2 is for the colons) keeps the appends from reallocating, which
    // would leave a copy of the password in freed memory that the wipe below does not reach.
    joined.reserve(username.size() + realm.size() + password.size() + 2);
    joined.append(username).append(":").append(realm).append(":").append(password);
    auto key = md5(joined);
    sodium_memzero(joined.data(), joined.size());
    return key;
}

MessageBuilder::MessageBuilder(Method method, MessageClass cls, const TransactionID& id) : id_(id) {
    bytes_.resize(stun::HeaderSize);
    put16(bytes_.data(), messageType(method, cls));
    put32(bytes_.data() + 4, stun::MagicCookie);
    std::memcpy(bytes_.data() + 8, id.data(), id.size());
}

// The length field holds the unpadded size while the value is filled up with zeros to a multiple
// of 4: a 5-byte value is written with length 5 and takes 4 + 8 = 12 bytes. The message's own
// length is left to finish.
MessageBuilder& MessageBuilder::add(uint16_t type, std::span<const uint8_t> value) {
    const size_t at = bytes_.size();
    const size_t padded = (value.size() + 3) & ~size_t(3);
    bytes_.resize(at + 4 + padded, 0);
    put16(bytes_.data() + at, type);
    put16(bytes_.data() + at + 2, uint16_t(value.size()));
    if (!value.empty()) std::memcpy(bytes_.data() + at + 4, value.data(), value.size());
    return *this;
}

MessageBuilder& MessageBuilder::addString(uint16_t type, std::string_view value) {
    return add(type, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

MessageBuilder& MessageBuilder::addU32(uint16_t type, uint32_t value) {
    uint8_t v[4];
    put32(v, value);
    return add(type, v);
}

// Both port and address are XORed with the cookie and this message's transaction ID, so the result
// is valid only in this message. With the cookie 0x2112A442, port 3478 (0x0D96) is written as
// 0x2C84.
MessageBuilder& MessageBuilder::addXorAddress(uint16_t type, const netip::Endpoint& endpoint) {
    uint8_t mask[16];
    put32(mask, stun::MagicCookie);
    std::memcpy(mask + 4, id_.data(), id_.size());
    uint8_t v[20] = {};
    const bool four = endpoint.addr.is4();
    v[1] = four ? 0x01 : 0x02;
    put16(v + 2, uint16_t(endpoint.port ^ (mask[0] << 8 | mask[1])));
    const size_t size = four ? 4 : 16;
    for (size_t i = 0; i < size; ++i) v[4 + i] = uint8_t(endpoint.addr.bytes[i] ^ mask[i]);
    return add(type, std::span(v, 4 + size));
}

MessageBuilder& MessageBuilder::addChannelNumber(uint16_t channel) {
    // The number fills the first two bytes; the other two stay zero.
    uint8_t v[4] = {};
    put16(v, channel);
    return add(attr::ChannelNumber, v);
}

MessageBuilder& MessageBuilder::addRequestedTransport(uint8_t protocol) {
    const uint8_t v[4] = {protocol, 0, 0, 0};
    return add(attr::RequestedTransport, v);
}

MessageBuilder& MessageBuilder::addErrorCode(int code, std::string_view reason) {
    // The code is split into hundreds and remainder: 438 becomes the bytes 4 and 38, which
    // parseMessage joins again.
    std::vector<uint8_t> v = {0, 0, uint8_t(code / 100), uint8_t(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    return add(attr::ErrorCode, v);
}

void MessageBuilder::setLength(size_t bodySize) { put16(bytes_.data() + 2, uint16_t(bodySize)); }

// Call this last and once: it moves the buffer out of the builder. An empty key leaves out
// MESSAGE-INTEGRITY. The fingerprint must come after it, since the CRC covers the HMAC and
// parseMessage accepts FINGERPRINT only at the end.
std::vector<uint8_t> MessageBuilder::finish(std::span<const uint8_t> integrityKey, bool fingerprint) {
    if (!integrityKey.empty()) {
        // The length covers MESSAGE-INTEGRITY itself while the HMAC runs over what precedes it.
        const size_t at = bytes_.size();
        // The length has to be set before hashing, as the header is part of the hashed bytes. With
        // 40 bytes of attributes the HMAC runs over 60 bytes whose length field says 40 + 24 = 64.
        setLength(at - stun::HeaderSize + 4 + kIntegritySize);
        const auto mac = hmacSha1(integrityKey, std::span(bytes_.data(), at));
        add(attr::MessageIntegrity, mac);
    }
    if (fingerprint) {
        const size_t at = bytes_.size();
        // The same applies to the CRC: the 8 bytes of FINGERPRINT are counted in the length before
        // they exist.
        setLength(at - stun::HeaderSize + 8);
        uint8_t v[4];
        put32(v, crc32(std::span(bytes_.data(), at)) ^ kFingerprintXor);
        add(attr::Fingerprint, v);
    }
    // For a message with neither trailer this is the only place the length is written.
    setLength(bytes_.size() - stun::HeaderSize);
    return std::move(bytes_);
}

Result<Message> parseMessage(std::span<const uint8_t> bytes) {
    if (bytes.size() < stun::HeaderSize) return fail("message shorter than a STUN header");
    if (!stun::looksLikeStun(bytes)) return fail("not a STUN message");
    const size_t length = read16(bytes, 2);
    if (length % 4 != 0) return fail("message length is not a multiple of 4");
    // Exactly one message must fill the input; trailing bytes are an error, so stream data has to
    // go through StreamFramer first.
    if (stun::HeaderSize + length != bytes.size()) return fail("message length does not match its size");

    const uint16_t type = read16(bytes, 0);
    Message m;
    // The reverse of messageType: 0x0119 gives method 0x009 here and class 3 below.
    const uint16_t method = uint16_t((type & 0x000f) | (type & 0x00e0) >> 1 | (type & 0x3e00) >> 2);
    if (!knownMethod(method)) return fail(fmt::format("unknown method {:#05x}", method));
    m.method = Method(method);
    m.cls = MessageClass((type >> 4 & 1) | (type >> 7 & 2));
    std::memcpy(m.id.data(), bytes.data() + 8, m.id.size());
    const auto mask = bytes.subspan(4, 16);

    bool seenError = false;
    for (size_t at = stun::HeaderSize; at < bytes.size();) {
        if (bytes.size() - at < 4) return fail("truncated attribute header");
        const uint16_t type = read16(bytes, at);
        const size_t size = read16(bytes, at + 2);
        const size_t padded = (size + 3) & ~size_t(3);
        if (bytes.size() - at - 4 < padded) return fail(fmt::format("attribute {:#06x} overruns the message", type));
        const auto value = bytes.subspan(at + 4, size);
        const size_t start = at;
        // Advancing before the attribute is handled lets the continue and the breaks below move on
        // to the next one.
        at += 4 + padded;

        if (type == attr::Fingerprint) {
            if (at != bytes.size()) return fail("FINGERPRINT is not the last attribute");
            if (size != 4) return fail("FINGERPRINT has the wrong length");
            // The CRC runs over the message up to the attribute, with the length as it stands
            // (covering the attribute), which is the header as received.
            if ((crc32(bytes.first(start)) ^ kFingerprintXor) != read32(value, 0)) return fail("FINGERPRINT does not match");
            m.fingerprinted = true;
            break;
        }
        // This stands before the skip below, so an unknown required attribute is refused even
        // after MESSAGE-INTEGRITY. Types from 0x8000 up are optional and fall through to the
        // switch's default if unknown.
        if (type < 0x8000 && !knownRequired(type))
            return fail(fmt::format("unknown comprehension-required attribute {:#06x}", type));
        if (m.integrityAt) continue;  // after MESSAGE-INTEGRITY, only FINGERPRINT counts

        switch (type) {
            case attr::MessageIntegrity:
                if (size != kIntegritySize) return fail("MESSAGE-INTEGRITY has the wrong length");
                // Only the offset is kept, because the key is not known here; checkIntegrity does
                // the verifying.
                m.integrityAt = start;
                break;
            case attr::XorRelayedAddress:
            case attr::XorMappedAddress:
            case attr::XorPeerAddress: {
                auto& slot = type == attr::XorRelayedAddress ? m.xorRelayed
                             : type == attr::XorMappedAddress ? m.xorMapped
                                                              : m.xorPeer;
                // The first of several equal attributes counts; a repeat is skipped without being
                // parsed.
                if (slot) break;
                auto e = readXorAddress(value, mask);
                if (!e) return wrap(fmt::format("attribute {:#06x}", type), e.error());
                slot = *e;
                break;
            }
            case attr::Lifetime:
                if (size != 4) return fail("LIFETIME has the wrong length");
                if (!m.lifetime) m.lifetime = read32(value, 0);
                break;
            case attr::ChannelNumber:
                if (size != 4) return fail("CHANNEL-NUMBER has the wrong length");
                if (!m.channel) m.channel = read16(value, 0);
                break;
            case attr::ErrorCode: {
                if (seenError) break;
                seenError = true;
                if (size < 4) return fail("ERROR-CODE too short");
                const int cls = value[2] & 0x07, number = value[3];
                // Only classes 3 to 6 and numbers 0 to 99 pass, so errorCode lies between 300 and
                // 699.
                if (cls < 3 || cls > 6 || number > 99) return fail("ERROR-CODE out of range");
                m.errorCode = cls * 100 + number;
                auto reason = readText(value.subspan(4), kMaxReasonBytes, "error reason");
                if (!reason) return std::unexpected(reason.error());
                m.errorReason = std::move(*reason);
                break;
            }
            case attr::Realm:
            case attr::Nonce:
            case attr::Username: {
                auto& slot = type == attr::Realm ? m.realm : type == attr::Nonce ? m.nonce : m.username;
                if (slot) break;
                const size_t limit = type == attr::Realm   ? kMaxRealmBytes
                                     : type == attr::Nonce ? kMaxNonceBytes
                                                           : kMaxUsernameBytes;
                auto text = readText(value, limit, type == attr::Realm ? "REALM" : type == attr::Nonce ? "NONCE" : "USERNAME");
                if (!text) return std::unexpected(text.error());
                slot = std::move(*text);
                break;
            }
            case attr::Data:
                // This refers to the caller's buffer, which must outlive the use of the data.
                if (!m.data) m.data = value;
                break;
            default:
                break;
        }
    }
    if (m.cls == MessageClass::Error && !seenError) return fail("error response without ERROR-CODE");
    return m;
}

// False when the message has no MESSAGE-INTEGRITY, as well as when the HMAC differs. The message
// must be the bytes that parsed came from, since the offset is taken from there.
bool checkIntegrity(std::span<const uint8_t> message, const Message& parsed, std::span<const uint8_t> key) {
    if (!parsed.integrityAt) return false;
    const size_t at = *parsed.integrityAt;
    if (at + 4 + kIntegritySize > message.size() || at < stun::HeaderSize) return false;
    // The HMAC covers the message up to the attribute, with a length that ends right after it.
    std::vector<uint8_t> covered(message.begin(), message.begin() + ptrdiff_t(at));
    // A FINGERPRINT behind the attribute makes the received length 8 larger than the one that was
    // hashed, so the length is recomputed in a copy.
    put16(covered.data() + 2, uint16_t(at - stun::HeaderSize + 4 + kIntegritySize));
    const auto mac = hmacSha1(key, covered);
    // The comparison takes the same time wherever the bytes differ, so it does not reveal how much
    // of a guess matched.
    return sodium_memcmp(mac.data(), message.data() + at + 4, kIntegritySize) == 0;
}

Result<ChannelData> parseChannelData(std::span<const uint8_t> bytes) {
    if (bytes.size() < kChannelHeaderSize) return fail("ChannelData shorter than its header");
    const uint16_t channel = read16(bytes, 0);
    if (channel < kFirstChannel || channel > kLastChannel) return fail(fmt::format("channel number {:#06x} out of range", channel));
    const size_t length = read16(bytes, 2);
    if (length > bytes.size() - kChannelHeaderSize) return fail("ChannelData length past the end");
    // Up to three bytes of padding are tolerated: a payload of 5 may come in 9 to 12 bytes. An
    // empty payload is valid.
    if (bytes.size() - kChannelHeaderSize - length > 3) return fail("ChannelData has bytes past its padding");
    return ChannelData{channel, bytes.subspan(kChannelHeaderSize, length)};
}

// Writes four bytes in place, for a caller that keeps room for them in front of its payload.
// Neither value is checked.
void writeChannelHeader(uint8_t* out, uint16_t channel, uint16_t length) {
    put16(out, channel);
    put16(out + 2, length);
}

// Only a stream needs padding, and the header does not count it: 5 payload bytes make a 9-byte
// datagram, or 12 bytes on a stream with the length still 5. The payload must fit the 16-bit
// length field.
std::vector<uint8_t> channelDataFrame(uint16_t channel, std::span<const uint8_t> payload, bool stream) {
    const size_t size = kChannelHeaderSize + payload.size();
    std::vector<uint8_t> out(stream ? (size + 3) & ~size_t(3) : size, 0);
    writeChannelHeader(out.data(), channel, uint16_t(payload.size()));
    if (!payload.empty()) std::memcpy(out.data() + kChannelHeaderSize, payload.data(), payload.size());
    return out;
}

void StreamFramer::feed(std::span<const uint8_t> bytes) {
    // Consumed bytes are removed here and not in next, because frames given out by next point into
    // buf_. They stay valid only until the following feed.
    if (start_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Answers nullopt while the next frame is incomplete, so call it after each feed until it does. An
// error consumes nothing: the same bytes stay in front and later calls fail again, so the stream
// cannot be resumed.
Result<std::optional<StreamFramer::Frame>> StreamFramer::next() {
    const auto avail = std::span<const uint8_t>(buf_).subspan(start_);
    if (avail.size() < 4) return std::nullopt;
    // The top two bits tell the kinds apart: 00 for a STUN message, 01 for ChannelData, whose
    // first byte is then 0x40 to 0x7F. The exact channel range is left to parseChannelData.
    const uint8_t lead = avail[0] >> 6;
    const size_t length = read16(avail, 2);
    Kind kind;
    size_t whole, used;
    if (lead == 0) {
        if (length % 4 != 0) return fail("STUN message length in the stream is not a multiple of 4");
        kind = Kind::Stun;
        whole = used = stun::HeaderSize + length;
    } else if (lead == 1) {
        kind = Kind::ChannelData;
        used = kChannelHeaderSize + length;
        // The padding must have arrived too before the frame is given out, but is not part of it:
        // a length of 5 waits for 12 bytes and yields 9. Otherwise the next frame would be read
        // from the wrong offset.
        whole = (used + 3) & ~size_t(3);
    } else {
        return fail(fmt::format("stream byte {:#04x} starts neither a STUN message nor ChannelData", avail[0]));
    }
    if (avail.size() < whole) return std::nullopt;
    start_ += whole;
    return Frame{kind, avail.first(used)};
}

}  // namespace wgnode::nat
