#include "azkbbs/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace azk::crypto;

namespace {

const std::string KEY = "Q7XK2MPA9RT4LW3N";

std::string keep_printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        if (c >= 32 && c <= 126) out += static_cast<char>(c);
    return out;
}

}  // namespace

// Worked by hand, step by step, from the masking rules (the radio computes exactly this).
// Key "Q7XK2MPA9RT4LW3N": K[0..3] = 'Q' 0x51, '7' 0x37, 'X' 0x58, 'K' 0x4B.
// Nonce 0x12345678. Seed = 0x12345678 XOR 0x5137584B = 0x43030E33 (1124273715).
// Text "Hi" CR LF "73"; each printable character first advances
//   state = (state * 1664525 + 1013904223) mod 2^32,
// then f = ((state >> 24) XOR K[i]) mod 95, out = 32 + ((c - 32) + f) mod 95.
//  i char c    state before  state*1664525+1013904223   state after           top  K[i] xor   f  out
//  0 'H'  72   1124273715    1871382719364598           1043987958 0x3E39FDF6 0x3E 0x51 111  16  32+(40+16)%95 = 88 'X'
//  1 'i' 105   1043987958    1737745069694173           1301732573 0x4D96DCDD 0x4D 0x37 122  27  32+(73+27)%95 = 37 '%'
//    CR, LF copied; state and i do not move
//  2 '7'  55   1301732573    2166767424977048           3668785304 0xDAAD3898 0xDA 0x58 130  35  32+(23+35)%95 = 90 'Z'
//  3 '3'  51   3668785304    6106785872044823           3802096407 0xE29F6317 0xE2 0x4B 169  74  32+(19+74)%95 = 125 '}'
// Unmasking subtracts f: 'X' gives 32+(56-16)%95 = 72 'H'; '%' gives (5-27) = -22, taken mod 95
// as 73, so 105 'i' (the negative case).
TEST(Crypto, HandWorkedVector) {
    auto [nonce, masked] = encrypt("Hi\r\n73", KEY, 0x12345678u);
    EXPECT_EQ(nonce, 0x12345678u);
    EXPECT_EQ(masked, "X%\r\nZ}");
    EXPECT_EQ(decrypt("X%\r\nZ}", KEY, 0x12345678u), "Hi\r\n73");
}

// A longer reference, computed by a separate script following the same steps: a 4-character key
// (K[4..15] are zero bytes) and more than 16 masked characters, so the key index wraps.
TEST(Crypto, ShortKeyLongTextVector) {
    const std::string plain = "CQ CQ de IZ0ABC\r\nQSL via bureau 73!";
    const std::string masked = ",!<F&;yghO-\\Hh2\r\n`vLq:2t^2TLSf9($ V";
    EXPECT_EQ(encrypt(plain, "K5TX", 0xCAFEF00Du).second, masked);
    EXPECT_EQ(decrypt(masked, "K5TX", 0xCAFEF00Du), plain);
}

TEST(Crypto, RoundTripKeepsEveryByte) {
    std::string all_printable;
    for (int c = 32; c <= 126; ++c) all_printable += static_cast<char>(c);
    const std::vector<std::string> texts = {
        "", "a", "line one\r\nline two\r\n\r\nlast", "lf only\nand\nmore\n", all_printable,
        "tab\there\x01\x7f and caff\xC3\xA8 \xD0\x96", std::string(300, '~'),
    };
    const std::vector<std::string> keys = {KEY, "K5TX", "x", "a key longer than sixteen", "\xC3\xA9t\xC3\xA9"};
    for (const auto& key : keys)
        for (std::uint32_t nonce : {0u, 1u, 0xFFFFFFFFu, 0x80000000u})
            for (const auto& text : texts) {
                auto [n, masked] = encrypt(text, key, nonce);
                EXPECT_EQ(decrypt(masked, key, n), text) << "key " << key << " nonce " << nonce;
            }
}

TEST(Crypto, NonPrintableBytesStayPutAndUseNoKeyStream) {
    // Line ends, controls and bytes beyond ASCII (UTF-8 letters) are copied in place, and the
    // printable characters around them mask exactly as if they were not there.
    const std::string mixed = "ab\r\ncd\x01" "e\xC3\xA8" "f\nghijklmnopqrstuvwxyz";
    const std::string masked = encrypt(mixed, KEY, 77u).second;
    ASSERT_EQ(masked.size(), mixed.size());
    for (size_t i = 0; i < mixed.size(); ++i) {
        const auto c = static_cast<unsigned char>(mixed[i]);
        if (c < 32 || c > 126) {
            EXPECT_EQ(masked[i], mixed[i]) << "at " << i;
        }
    }
    EXPECT_EQ(keep_printable(masked), encrypt(keep_printable(mixed), KEY, 77u).second);
}

TEST(Crypto, PrintableInputGivesPrintableOutput) {
    std::string text;
    for (int round = 0; round < 20; ++round)
        for (int c = 32; c <= 126; ++c) text += static_cast<char>(c);
    for (std::uint32_t nonce : {0u, 12345u, 0xFFFFFFFFu}) {
        const std::string masked = encrypt(text, KEY, nonce).second;
        ASSERT_EQ(masked.size(), text.size());
        for (unsigned char c : masked) EXPECT_TRUE(c >= 32 && c <= 126) << int(c);
        EXPECT_NE(masked, text);
    }
}

TEST(Crypto, EmptyKeyLeavesTextAndStillDrawsNonce) {
    const std::string text = "plain text\r\n";
    EXPECT_EQ(encrypt(text, "", 5u), std::make_pair(5u, text));
    EXPECT_EQ(decrypt(text, "", 5u), text);
    auto a = encrypt(text, "");
    auto b = encrypt(text, "");
    EXPECT_EQ(a.second, text);
    EXPECT_NE(a.first, b.first);  // two draws of 32 random bits
}

TEST(Crypto, NonceDecidesTheOutput) {
    const std::string text = "same body every time";
    EXPECT_EQ(encrypt(text, KEY, 42u), encrypt(text, KEY, 42u));
    EXPECT_NE(encrypt(text, KEY, 42u).second, encrypt(text, KEY, 43u).second);
    auto a = encrypt(text, KEY);
    auto b = encrypt(text, KEY);
    EXPECT_NE(a.first, b.first);
    EXPECT_NE(a.second, b.second);
    EXPECT_EQ(decrypt(a.second, KEY, a.first), text);
}

// The kernel's bytes fill the whole buffer, however large: every byte value shows up in the
// last part too, where a draw cut short would have left the zeros it started with.
TEST(Crypto, RandomBytesFillTheWholeBuffer) {
    std::vector<unsigned char> big(1 << 20, 0);
    random_bytes(big.data(), big.size());
    std::vector<bool> seen(256, false);
    for (size_t i = big.size() - 65536; i < big.size(); ++i) seen[big[i]] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    unsigned char a[16] = {}, b[16] = {};
    random_bytes(a, sizeof a);
    random_bytes(b, sizeof b);
    EXPECT_NE(std::string(a, a + sizeof a), std::string(b, b + sizeof b));
}

TEST(Crypto, KeyBytes) {
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789";
    auto masked = [&](const std::string& key) { return encrypt(text, key, 0xA5A5A5A5u).second; };
    // Only the first 16 characters count.
    EXPECT_EQ(masked(KEY + "EXTRA"), masked(KEY));
    EXPECT_NE(masked(KEY.substr(0, 15) + "Z"), masked(KEY));
    // A short key is padded with zero bytes.
    EXPECT_EQ(masked("K5TX"), masked(std::string("K5TX") + std::string(12, '\0')));
    EXPECT_NE(masked("K5TX"), masked("K5TX            "));
    // Characters are taken as Latin-1 bytes: one beyond Latin-1 counts as '?', a Latin-1 letter
    // as its own byte; they are counted as characters, not as UTF-8 bytes.
    EXPECT_EQ(masked("\xD0\x96" "BCDEFGHIJKLMNOP"), masked("?BCDEFGHIJKLMNOP"));
    EXPECT_NE(masked("\xC3\xA9" "BCDEFGHIJKLMNOP"), masked("?BCDEFGHIJKLMNOP"));
    EXPECT_EQ(masked("\xE2\x82\xAC" "BCDEFGHIJKLMNOPQRS"), masked("?BCDEFGHIJKLMNOP"));
}

TEST(Crypto, Header) {
    EXPECT_EQ(header(255), "^SEC 000000FF");
    EXPECT_EQ(header(0), "^SEC 00000000");
    EXPECT_EQ(header(0xDEADBEEFu), "^SEC DEADBEEF");
    EXPECT_EQ(std::string(MARKER), "^SEC");
}
