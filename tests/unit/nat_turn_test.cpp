// The TURN client's messages: the digests against their RFCs' vectors, RFC 5769's sample
// messages (MESSAGE-INTEGRITY with short- and long-term keys, FINGERPRINT), what the builder
// writes, a table of malformed messages, ChannelData in its datagram and stream forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/nat/digest.h"
#include "internal/nat/turn.h"

namespace wgnode::nat {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns a hex dump into bytes, pairing digits across whatever separates them, so "4001 0003" gives
// 40 01 00 03. Every character other than 0-9 and a-f is skipped without an error, capital A-F
// included, so vectors must be written in lower case. An unpaired last digit is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        // -1 means that no first digit is waiting. For "4f" the '4' is kept in `high`, then the
        // 'f' completes the byte as 4 << 4 | 15 = 0x4f and the slot is cleared for the next pair.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Two digits per byte, with a leading zero, so a 16-byte digest gives 32 characters and a 20-byte
// one 40, ready to compare with the published strings.
template <size_t N>
std::string toHex(const std::array<uint8_t, N>& digest) {
    std::string s;
    for (uint8_t b : digest) s += fmt::format("{:02x}", b);
    return s;
}

// A view, not a copy: the string behind it must live as long as the span is read. The calls here
// use it within one expression, or on literals and constants.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(NatDigest, Md5AgainstRfc1321AndBlockEdges) {
    // MD5 appends at least one marker byte and an 8-byte length to fill 64-byte blocks: 55 + 1 + 8
    // is exactly 64, while 56 spills into another block.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The padding's edges: the length still fits the last block (55), no longer (56), a
        // whole block (64), and a tail that needs a second padding block (119).
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    };
    // The size is enough to tell which case failed, as no two inputs have the same length.
    for (const auto& [input, want] : cases) EXPECT_EQ(toHex(md5(input)), want) << input.size() << " bytes";
}

TEST(NatDigest, HmacSha1AgainstRfc2202AndCrc32) {
    struct Case {
        Bytes key;
        std::string data;
        std::string want;
    };
    // The keys are 20, 4, 20 and 80 bytes against SHA-1's block of 64, so only the last one takes
    // the path that hashes the key before use.
    const std::vector<Case> cases = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        // A key longer than the block is hashed first.
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(hmacSha1(c.key, bytesOf(c.data))), c.want) << c.want;
    // "123456789" is the customary check input for this CRC. The empty input gives 0 because the
    // initial all-ones value and the final inversion cancel out.
    EXPECT_EQ(crc32(bytesOf("123456789")), 0xcbf43926u);
    EXPECT_EQ(crc32({}), 0u);
}

// RFC 5769 2.2 and 2.3: Binding responses signed with the short-term password.
const Bytes kSampleIpv4 = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
// The second 16-bit word is the length after the 20-byte header: 0x48 = 72, made of 16 for the
// padded text, 24 for the address, 24 for the integrity and 8 for the fingerprint. Changing an
// attribute's size means changing this too.
const Bytes kSampleIpv6 = hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");
// RFC 5769 2.4: a request with a long-term credential (no FINGERPRINT).
const Bytes kSampleLongTerm = hex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e 00060012 e3839ee3 8388e383 aae38383"
    "e382afe3 82b90000 0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679"
    "36347341 0014000b 6578616d 706c652e 6f726700 00080014 f6702465 6dd64a3e 02b8e071"
    "2e85c9a2 8ca89666");
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(TurnMessage, Rfc5769Samples) {
    // The loop goes by pointer so that the sample's address can choose the expected text below.
    for (const Bytes* sample : {&kSampleIpv4, &kSampleIpv6}) {
        auto m = parseMessage(*sample);
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->method, Method::Binding);
        EXPECT_EQ(m->cls, MessageClass::Success);
        EXPECT_TRUE(m->fingerprinted);
        ASSERT_TRUE(m->xorMapped);
        // Shows that the XOR is undone. The port 0xa147 ^ 0x2112 is 0x8055 = 32853, and the IPv4
        // address 0xe112a643 ^ 0x2112a442 is 0xc0000201 = 192.0.2.1. For IPv6 the last 12 bytes
        // are XORed with the transaction id instead of the cookie, so this sample also covers the
        // id's part.
        EXPECT_EQ(m->xorMapped->toString(), sample == &kSampleIpv4 ? "192.0.2.1:32853"
                                                                   : "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
        // With a short-term credential the password's bytes are the HMAC key themselves; the
        // long-term sample below needs a key derived from user, realm and password. The second
        // check changes just the last letter.
        EXPECT_TRUE(checkIntegrity(*sample, *m, bytesOf(kShortTermPassword)));
        EXPECT_FALSE(checkIntegrity(*sample, *m, bytesOf("VOkJxbRl1RmTxUk/WvJxBu")));
    }

    auto m = parseMessage(kSampleLongTerm);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->cls, MessageClass::Request);
    EXPECT_FALSE(m->fingerprinted);
    EXPECT_EQ(m->realm, "example.org");
    EXPECT_EQ(m->nonce, "f//499k954d6OL34oL9FSTvy64sA");
    // Six characters of three UTF-8 bytes each, 18 in all, matching the 0x0012 length in the
    // sample. The two padding bytes after them must not show up in the parsed name.
    const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
    EXPECT_EQ(m->username, user);
    // The password is "TheMatrIX" once SASLprep has taken out U+00AD and mapped U+00AA.
    EXPECT_TRUE(checkIntegrity(kSampleLongTerm, *m, longTermKey(user, "example.org", "TheMatrIX")));
    // Differs from the right password only in the case of its last letter.
    EXPECT_FALSE(checkIntegrity(kSampleLongTerm, *m, longTermKey(user, "example.org", "TheMatrix")));

    // One bit flipped anywhere before the integrity's value: integrity fails; before the
    // fingerprint: the message is refused.
    Bytes tampered = kSampleLongTerm;
    // Byte 50 is the third byte of the nonce's text (header 20, user name attribute 24, nonce
    // header 4). No type or length changes and this sample has no fingerprint, so parsing still
    // succeeds and only the integrity check can notice.
    tampered[50] ^= 1;
    auto t = parseMessage(tampered);
    ASSERT_TRUE(t);
    EXPECT_FALSE(checkIntegrity(tampered, *t, longTermKey(user, "example.org", "TheMatrIX")));
    Bytes broken = kSampleIpv4;
    // Byte 30 lies in the text attribute at the front. This sample does carry a fingerprint, so
    // the change is caught while parsing, before a key comes into it.
    broken[30] ^= 1;
    EXPECT_EQ(parseMessage(broken).error().text, "FINGERPRINT does not match");
}

TEST(TurnMessage, TypesOfTheTurnMethods) {
    // The class sits in two bits among the method's: 0x010 for an indication, 0x100 for a success
    // and both for an error. So ChannelBind, 0x009, as an error is 0x009 | 0x110 = 0x0119, and
    // Send, 0x006, as an indication is 0x0016.
    EXPECT_EQ(messageType(Method::Binding, MessageClass::Request), 0x0001);
    EXPECT_EQ(messageType(Method::Allocate, MessageClass::Request), 0x0003);
    EXPECT_EQ(messageType(Method::Allocate, MessageClass::Success), 0x0103);
    EXPECT_EQ(messageType(Method::Allocate, MessageClass::Error), 0x0113);
    EXPECT_EQ(messageType(Method::Refresh, MessageClass::Request), 0x0004);
    EXPECT_EQ(messageType(Method::Send, MessageClass::Indication), 0x0016);
    EXPECT_EQ(messageType(Method::Data, MessageClass::Indication), 0x0017);
    EXPECT_EQ(messageType(Method::CreatePermission, MessageClass::Success), 0x0108);
    EXPECT_EQ(messageType(Method::ChannelBind, MessageClass::Error), 0x0119);
}

TEST(TurnMessage, BuiltMessagesReadBack) {
    const TransactionID id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto key = longTermKey("alice", "relay.test", "s3cret");
    const netip::Endpoint peer4{netip::Addr::v4(198, 51, 100, 7), 51820};
    netip::Endpoint peer6{*netip::parseAddr("2001:db8::1"), 443};
    // The nonce is 21 bytes long and so needs 3 bytes of padding. Reading it back unchanged shows
    // that the attribute's length leaves the padding out and that what follows still starts on a
    // multiple of 4.
    auto bytes = MessageBuilder(Method::ChannelBind, MessageClass::Request, id)
                     .addChannelNumber(0x4001)
                     .addXorAddress(attr::XorPeerAddress, peer4)
                     .addString(attr::Username, "alice")
                     .addString(attr::Realm, "relay.test")
                     .addString(attr::Nonce, "n0nce-with-odd-length")
                     .finish(key);
    auto m = parseMessage(bytes);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->method, Method::ChannelBind);
    EXPECT_EQ(m->cls, MessageClass::Request);
    EXPECT_EQ(m->id, id);
    EXPECT_EQ(m->channel, 0x4001);
    EXPECT_EQ(m->xorPeer, peer4);
    EXPECT_EQ(m->username, "alice");
    EXPECT_EQ(m->nonce, "n0nce-with-odd-length");
    EXPECT_TRUE(m->fingerprinted);
    EXPECT_TRUE(checkIntegrity(bytes, *m, key));
    EXPECT_FALSE(checkIntegrity(bytes, *m, longTermKey("alice", "relay.test", "s3creT")));
    // MESSAGE-INTEGRITY then FINGERPRINT close the message.
    ASSERT_GE(bytes.size(), 32u);
    // The fingerprint takes the last 8 bytes, 4 of header and 4 of CRC, so its type 0x8028 starts
    // there.
    EXPECT_EQ(bytes[bytes.size() - 8], 0x80);
    EXPECT_EQ(bytes[bytes.size() - 7], 0x28);
    // `integrityAt` is the offset of the attribute's header, not of its value: 24 bytes are 4 of
    // header and 20 of HMAC-SHA1, in front of the 8 of the fingerprint.
    EXPECT_EQ(*m->integrityAt, bytes.size() - 8 - 24);

    // Three bytes of data leave one byte of padding, which must not appear in the payload read
    // back.
    auto data = MessageBuilder(Method::Data, MessageClass::Indication, id)
                    .addXorAddress(attr::XorPeerAddress, peer6)
                    .add(attr::Data, Bytes{0xde, 0xad, 0xbe})
                    .finish({}, false);
    auto d = parseMessage(data);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->xorPeer, peer6);
    ASSERT_TRUE(d->data);
    EXPECT_EQ(Bytes(d->data->begin(), d->data->end()), (Bytes{0xde, 0xad, 0xbe}));
    EXPECT_FALSE(d->integrityAt);

    auto error = MessageBuilder(Method::Allocate, MessageClass::Error, id).addErrorCode(486, "Allocation Quota Reached").finish();
    auto e = parseMessage(error);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorCode, 486);
    EXPECT_EQ(e->errorReason, "Allocation Quota Reached");
}

// A message of `type` (hex) with `attrs` (hex), the length filled in.
Bytes message(std::string_view type, std::string_view attrs) {
    // `attrs` is taken as it stands, with no padding added, so a case must bring its own. "000d
    // 0002 0000 0000" has two value bytes and two of padding, which keeps the body a multiple of 4
    // and lets the parser get as far as the attribute.
    Bytes body = hex(attrs);
    Bytes m = hex(type);
    // Big-endian, and counting the attributes without the 20-byte header: "000d 0004 00000258"
    // gives 00 08.
    m.push_back(uint8_t(body.size() >> 8));
    m.push_back(uint8_t(body.size()));
    Bytes rest = hex("2112a442 000102030405060708090a0b");
    m.insert(m.end(), rest.begin(), rest.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

TEST(TurnMessage, MalformedMessagesAreRefused) {
    const std::string longRealm = "0014 0300" + std::string(0x300 * 2, '6');  // 768 bytes
    struct Case {
        const char* name;
        Bytes bytes;
        std::string want;
    };
    // The exact text matters, since it shows which check refused the message. ERROR-CODE holds the
    // hundreds and the rest in separate bytes: 00000401 is 401, while 00000464 has 0x64 = 100
    // where 99 is the most. The misplaced fingerprint is also wrong in value, yet its place is
    // what must be reported.
    const std::vector<Case> cases = {
        {"empty", {}, "message shorter than a STUN header"},
        {"ChannelData is no STUN", hex("4000 0000 2112a442 0001020304050607 08090a0b"), "not a STUN message"},
        {"unknown method", message("0005", ""), "unknown method 0x005"},
        {"error without code", message("0113", ""), "error response without ERROR-CODE"},
        {"error code class 2", message("0113", "0009 0004 00000200"), "ERROR-CODE out of range"},
        {"error code number 100", message("0113", "0009 0004 00000464"), "ERROR-CODE out of range"},
        {"short error code", message("0113", "0009 0002 0000 0000"), "ERROR-CODE too short"},
        {"lifetime of 2 bytes", message("0103", "000d 0002 0000 0000"), "LIFETIME has the wrong length"},
        {"channel number of 8 bytes", message("0109", "000c 0008 40000000 00000000"), "CHANNEL-NUMBER has the wrong length"},
        {"integrity of 16 bytes", message("0103", "0008 0010 00000000 00000000 00000000 00000000"),
         "MESSAGE-INTEGRITY has the wrong length"},
        {"relayed address of family 3", message("0103", "0016 0008 0003 a147 e112a643"),
         "attribute 0x0016: unknown address family 0x03"},
        {"relayed v4 with v6 length", message("0103", "0016 0014 0001 a147 e112a643 00000000 00000000 00000000 00000000"),
         "attribute 0x0016: address attribute has the wrong length"},
        {"peer address too short", message("0117", "0012 0002 0001 0000"), "attribute 0x0012: address attribute too short"},
        {"unknown required attribute", message("0103", "0003 0004 00000000"),
         "unknown comprehension-required attribute 0x0003"},
        {"attribute past the end", message("0103", "000d 0008 00000258"), "attribute 0x000d overruns the message"},
        {"realm of 768 bytes", message("0113", "0009 0004 00000401" + longRealm), "REALM longer than 763 bytes"},
        {"fingerprint not last", message("0103", "8028 0004 00000000 000d 0004 00000258"), "FINGERPRINT is not the last attribute"},
        {"fingerprint of 8 bytes", message("0103", "8028 0008 00000000 00000000"), "FINGERPRINT has the wrong length"},
        {"fingerprint that does not match", message("0103", "8028 0004 00000000"), "FINGERPRINT does not match"},
    };
    for (const auto& c : cases) {
        auto r = parseMessage(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.want) << c.name;
    }

    // Framing the length field gets wrong.
    Bytes ok = message("0103", "000d 0004 00000258");
    // The unchanged message has to parse, or the refusals below could come from something other
    // than the one change each makes.
    ASSERT_TRUE(parseMessage(ok));
    Bytes longer = ok;
    longer.push_back(0);
    EXPECT_EQ(parseMessage(longer).error().text, "message length does not match its size");
    Bytes odd = ok;
    // Byte 3 is the low byte of the length, 8 before. A length of 7 also disagrees with the size,
    // so this pins that the multiple of 4 is reported first.
    odd[3] = 7;
    EXPECT_EQ(parseMessage(odd).error().text, "message length is not a multiple of 4");
    Bytes headerOnly = ok;
    // Length and size agree again at 4, so the framing passes and the fault is left to the
    // attribute.
    headerOnly[3] = 4;
    headerOnly.resize(stun::HeaderSize + 4);  // an attribute header that claims 4 more bytes
    EXPECT_EQ(parseMessage(headerOnly).error().text, "attribute 0x000d overruns the message");

    // Every truncation and every single-byte change of a signed message is read or refused
    // without reading outside it (the sanitizer trees check the reads).
    const TransactionID id{};
    const auto key = longTermKey("u", "r", "p");
    const auto signedMessage = MessageBuilder(Method::Allocate, MessageClass::Success, id)
                                   .addXorAddress(attr::XorRelayedAddress, {netip::Addr::v4(192, 0, 2, 9), 50000})
                                   .addU32(attr::Lifetime, 600)
                                   .finish(key);
    size_t accepted = 0;
    for (size_t n = 0; n < signedMessage.size(); ++n)
        accepted += parseMessage(std::span(signedMessage).first(n)).has_value();
    EXPECT_EQ(accepted, 0u) << "a truncated message was accepted";
    for (size_t i = 0; i < signedMessage.size(); ++i) {
        Bytes changed = signedMessage;
        changed[i] ^= 0x40;
        // Refused or failing the integrity, unless the change is in the trailing FINGERPRINT's
        // type (then an unknown optional attribute after MESSAGE-INTEGRITY, which counts for nothing).
        auto r = parseMessage(changed);
        if (r && checkIntegrity(changed, *r, key)) {
            // The message is 72 bytes, so these are bytes 64 to 71. Flipping 0x40 turns type
            // 0x8028 into 0xc028 or 0x8068; both keep the top bit that marks an attribute as
            // optional, so the parser may skip them.
            EXPECT_GE(i, signedMessage.size() - 8) << "byte " << i;
            EXPECT_FALSE(r->fingerprinted);
        }
    }
}

TEST(TurnChannelData, DatagramForm) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string want;  // "channel:payload hex" or the error
    };
    // Both ends of the channel range are tried from either side: 0x4000 and 0x4fff pass, 0x3fff
    // and 0x5000 do not. In the last case a payload of 1 byte allows 3 of padding, and a fourth
    // follows.
    const std::vector<Case> cases = {
        {"plain", hex("4001 0003 aabbcc"), "4001:aabbcc"},
        {"padded", hex("4fff 0003 aabbcc 00"), "4fff:aabbcc"},
        {"empty payload", hex("4000 0000"), "4000:"},
        {"header only", hex("4000 00"), "ChannelData shorter than its header"},
        {"channel below the range", hex("3fff 0000"), "channel number 0x3fff out of range"},
        {"channel above the range", hex("5000 0000"), "channel number 0x5000 out of range"},
        {"length past the end", hex("4001 0004 aabbcc"), "ChannelData length past the end"},
        {"more than padding after", hex("4001 0001 aa 000000 00"), "ChannelData has bytes past its padding"},
    };
    for (const auto& c : cases) {
        auto r = parseChannelData(c.bytes);
        // Success and failure become one string, so a case that wrongly parses, or wrongly fails,
        // shows what came instead.
        std::string got;
        if (r) {
            got = fmt::format("{:04x}:", r->channel);
            for (uint8_t b : r->payload) got += fmt::format("{:02x}", b);
        } else {
            got = r.error().text;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    const Bytes payload = {1, 2, 3, 4, 5};
    // The length field stays 5 in both forms; only the stream form adds 3 zero bytes to reach a
    // multiple of 4.
    EXPECT_EQ(channelDataFrame(0x4002, payload, false), hex("4002 0005 0102030405"));
    EXPECT_EQ(channelDataFrame(0x4002, payload, true), hex("4002 0005 0102030405 000000"));
}

TEST(TurnChannelData, StreamFramingAnyCut) {
    const TransactionID id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const Bytes stunFrame = MessageBuilder(Method::Refresh, MessageClass::Success, id).addU32(attr::Lifetime, 600).finish();
    const Bytes odd = {1, 2, 3, 4, 5};
    const Bytes even = {6, 7, 8, 9};
    // The frames need 3, 0 and 0 bytes of padding, the last being a bare header. The padded one
    // comes before the STUN message on purpose of order: padding left unconsumed would be read as
    // the start of the next frame.
    Bytes stream = channelDataFrame(0x4001, odd, true);
    stream.insert(stream.end(), stunFrame.begin(), stunFrame.end());
    const Bytes second = channelDataFrame(0x4002, even, true);
    stream.insert(stream.end(), second.begin(), second.end());
    const Bytes empty = channelDataFrame(0x4003, {}, true);
    stream.insert(stream.end(), empty.begin(), empty.end());

    // The same frames whatever the reads' sizes.
    for (size_t chunk : {size_t(1), size_t(3), size_t(7), stream.size()}) {
        StreamFramer framer;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            // One feed can complete several frames, as when the whole stream arrives at once, so
            // `next` is called until it has none. Its outer result is an error in the stream,
            // while an empty inner one only means that more bytes are needed.
            for (;;) {
                auto frame = framer.next();
                ASSERT_TRUE(frame) << frame.error().text;
                if (!*frame) break;
                if ((*frame)->kind == StreamFramer::Kind::Stun) {
                    auto m = parseMessage((*frame)->bytes);
                    got.push_back(m ? fmt::format("stun lifetime {}", m->lifetime.value_or(0)) : "bad stun");
                } else {
                    auto d = parseChannelData((*frame)->bytes);
                    got.push_back(d ? fmt::format("channel {:04x} {} bytes", d->channel, d->payload.size()) : "bad channel");
                }
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{"channel 4001 5 bytes", "stun lifetime 600", "channel 4002 4 bytes",
                                                 "channel 4003 0 bytes"}))
            << "chunk " << chunk;
        // Nothing may stay behind, not even padding, or the next frame on the connection would
        // start at the wrong byte.
        EXPECT_EQ(framer.buffered(), 0u);
    }

    // A frame not yet whole waits; its padding is part of it.
    StreamFramer framer;
    // The 4-byte header and all 5 payload bytes are there, but not the 3 of padding, so no frame
    // is given yet and that is no error.
    framer.feed(std::span(stream).first(4 + 5));
    ASSERT_TRUE(framer.next());
    EXPECT_FALSE(*framer.next());

    // Bytes that start neither kind, and a STUN length that cannot be, end the stream.
    StreamFramer bad;
    // The top two bits tell the kinds apart: 00 starts a STUN message and 01 ChannelData, while
    // 0x80 begins with 10.
    bad.feed(hex("8000 0000"));
    EXPECT_EQ(bad.next().error().text, "stream byte 0x80 starts neither a STUN message nor ChannelData");
    StreamFramer badLength;
    // Only 8 of the header's 20 bytes are fed, so the bad length of 6 must be refused without
    // waiting for the rest.
    badLength.feed(hex("0103 0006 2112a442"));
    EXPECT_EQ(badLength.next().error().text, "STUN message length in the stream is not a multiple of 4");
}

}  // namespace
}  // namespace wgnode::nat
