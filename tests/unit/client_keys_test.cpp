// Key text: generation, decoding and the 32-byte rule.
#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/client/agent.h"

namespace wgnode::client {
namespace {

struct HexCase {
    std::string text;
    std::vector<uint8_t> bytes;  // when ok
    std::string error;           // empty when ok
};

TEST(HexToBytes, Table) {
    const std::vector<HexCase> cases = {
        {"", {}, ""},
        {"0a", {0x0a}, ""},
        {"Ff", {0xff}, ""},
        {"fF", {0xff}, ""},
        {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}, ""},
        // Odd length wins over invalid characters: no character is examined.
        {"abc", {}, "hex string must have even length"},
        {"zzz", {}, "hex string must have even length"},
        // The first offending byte is named, high half before low half.
        {"0z", {}, "invalid hex character: z"},
        {"z0", {}, "invalid hex character: z"},
        {"00gz", {}, "invalid hex character: g"},
        {"0x12", {}, "invalid hex character: x"},
        {" 0", {}, "invalid hex character:  "},
        {"00 0", {}, "invalid hex character:  "},
        // A byte above 127 prints as the Latin-1 character of that code, in UTF-8: "é" is
        // C3 A9, so the first offending byte C3 prints as "Ã".
        {"\xc3\xa9", {}, "invalid hex character: \xc3\x83"},
        {"0\xff", {}, "invalid hex character: \xc3\xbf"},
        {"0\x80", {}, "invalid hex character: \xc2\x80"},
        // Base64 key text: rejected at its first non-hex character.
        {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=", {}, "invalid hex character: Y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = hexToBytes(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(*got, c.bytes);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, c.error);
        }
    }
}

TEST(HexToByte, EveryByte) {
    for (int c = 0; c < 256; ++c) {
        auto got = hexToByte(static_cast<unsigned char>(c));
        int want = c >= '0' && c <= '9' ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        if (want < 0) {
            ASSERT_FALSE(got.has_value()) << c;
        } else {
            ASSERT_TRUE(got.has_value()) << c;
            EXPECT_EQ(*got, want);
        }
    }
}

TEST(KeyFromBytes, OnlyThirtyTwoBytes) {
    // 62 and 66 digits decode fine and are refused by the length rule, which states the count.
    for (size_t digits : {62u, 66u, 0u}) {
        auto bytes = hexToBytes(std::string(digits, 'a'));
        ASSERT_TRUE(bytes.has_value());
        auto key = keyFromBytes(*bytes);
        ASSERT_FALSE(key.has_value());
        EXPECT_NE(key.error().text.find(std::to_string(digits / 2) + " bytes"), std::string::npos)
            << key.error().text;
    }
    auto bytes = hexToBytes(std::string(64, 'A'));
    ASSERT_TRUE(bytes.has_value());
    auto key = keyFromBytes(*bytes);
    ASSERT_TRUE(key.has_value());
    for (uint8_t b : *key) EXPECT_EQ(b, 0xaa);
}

TEST(GenerateKeyPair, LowercaseHexAndX25519OfUnclampedPrivateKey) {
    auto first = generateKeyPair();
    auto second = generateKeyPair();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->privateKey, second->privateKey);
    for (const auto* text : {&first->privateKey, &first->publicKey}) {
        ASSERT_EQ(text->size(), 64u);
        EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
    }
    auto secret = hexToBytes(first->privateKey);
    ASSERT_TRUE(secret.has_value());
    uint8_t pub[32];
    ASSERT_EQ(crypto_scalarmult_curve25519_base(pub, secret->data()), 0);
    EXPECT_EQ(bytesToHex(pub, 32), first->publicKey);
}

TEST(GenerateKeyPair, PrivateKeyIsNotClamped) {
    // Clamping would always clear the low three bits of byte 0 and the top bit of byte 31;
    // with random keys one of 32 tries shows a set bit with overwhelming probability.
    bool sawUnclamped = false;
    for (int i = 0; i < 32 && !sawUnclamped; ++i) {
        auto pair = generateKeyPair();
        ASSERT_TRUE(pair.has_value());
        auto bytes = hexToBytes(pair->privateKey);
        ASSERT_TRUE(bytes.has_value());
        sawUnclamped = ((*bytes)[0] & 7) != 0 || ((*bytes)[31] & 0x80) != 0 || ((*bytes)[31] & 0x40) == 0;
    }
    EXPECT_TRUE(sawUnclamped);
}

}  // namespace
}  // namespace wgnode::client
