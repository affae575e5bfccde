/*
 * Shifts each printable character by an amount drawn from a 32-bit generator, which nonce and key
 * seed together. Masking and undoing share one routine and differ only in the sign of the shift,
 * so both sides need the same nonce, which the header line carries. Nonces come from the kernel's
 * random source unless the caller supplies one.
 */
#include "azkbbs/crypto.hpp"

#include "azkbbs/common.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace azk::crypto {

namespace {

constexpr size_t KEY_BYTES = 16;
using KeyBytes = std::array<std::uint8_t, KEY_BYTES>;

// The first 16 characters of the key as Latin-1 bytes, zero-padded. The radio knows only bytes:
// a character beyond Latin-1, or a byte that is not valid UTF-8, stands as '?'.
KeyBytes key_bytes(std::string_view key) {
    KeyBytes k{};
    const std::string bytes = a_latin1(key);
    for (size_t i = 0; i < KEY_BYTES && i < bytes.size(); ++i) k[i] = static_cast<std::uint8_t>(bytes[i]);
    return k;
}

std::string mask(std::string_view text, std::string_view key, std::uint32_t nonce, int direction) {
    std::string out(text);
    if (key.empty()) return out;
    const KeyBytes k = key_bytes(key);
    const std::uint64_t key_word =
        (std::uint64_t{k[0]} << 24) | (std::uint64_t{k[1]} << 16) | (std::uint64_t{k[2]} << 8) | k[3];
    // Only the first four key bytes enter the seed; all sixteen take part below, one per masked
    // character in turn.
    std::uint64_t state = (nonce ^ key_word) & MASK32;
    size_t i = 0;
    for (char& ch : out) {
        const int c = static_cast<unsigned char>(ch);
        // The skip leaves state and i alone. Masked characters stay within 32 to 126, so undoing
        // skips the same positions and keeps in step.
        if (c < PRINTABLE_LO || c >= PRINTABLE_LO + PRINTABLE_N) continue;
        state = (state * 1664525u + 1013904223u) & MASK32;
        const int f = static_cast<int>(((state >> 24) ^ k[i % KEY_BYTES]) % PRINTABLE_N);
        // With f = 3, '~' (index 94) becomes 97 % 95 = 2, a double quote. Undoing gives 2 - 3 =
        // -1, and the added 95 restores 94.
        int shifted = ((c - PRINTABLE_LO) + direction * f) % PRINTABLE_N;
        if (shifted < 0) shifted += PRINTABLE_N;
        ch = static_cast<char>(PRINTABLE_LO + shifted);
        ++i;
    }
    return out;
}

}  // namespace

void random_bytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // Blocks only until the kernel's source is first seeded, early in the boot.
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no strong random source: ") + std::strerror(errno));
        }
        // A call may deliver fewer bytes than asked, so the loop fetches the rest.
        p += got;
        n -= static_cast<size_t>(got);
    }
}

std::uint32_t new_nonce() {
    std::array<unsigned char, 4> b{};
    random_bytes(b.data(), b.size());
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::pair<std::uint32_t, std::string> encrypt(std::string_view text, std::string_view key,
                                              std::optional<std::uint32_t> nonce) {
    const std::uint32_t n = nonce ? *nonce : new_nonce();
    return {n, mask(text, key, n, +1)};
}

std::string decrypt(std::string_view text, std::string_view key, std::uint32_t nonce) {
    return mask(text, key, nonce, -1);
}

// Leading zeros are kept: nonce 42 gives "^SEC 0000002A".
std::string header(std::uint32_t nonce) { return fmt::format("{} {:08X}", MARKER, nonce); }

}  // namespace azk::crypto
