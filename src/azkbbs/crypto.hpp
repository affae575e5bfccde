// Masking of private message bodies for the radio. The terminal on the user's radio undoes it
// with the same arithmetic, so every step here must stay exactly as it is. It hides the text from
// casual listeners; it is not strong encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace azk::crypto {

inline constexpr int PRINTABLE_LO = 32;                // first printable code
inline constexpr int PRINTABLE_N = 95;                 // printable codes 32 to 126
inline constexpr const char* MARKER = "^SEC";          // first word of the header line
inline constexpr std::uint64_t MASK32 = 0xFFFFFFFFu;   // the generator keeps 32 bits

// A fresh nonce from the system's strong random source (four bytes, big-endian).
std::uint32_t new_nonce();

// Fills `out` with `n` bytes from the kernel's strong random source; throws std::runtime_error
// when it cannot. The kernel's source is used rather than a crypto library's so that the station
// needs no such library for its keys and nonces.
void random_bytes(void* out, size_t n);

// Masks the text with the key: (nonce used, masked text). A nonce is drawn when none is given.
// The text is taken byte by byte: only bytes 32 to 126 are masked and move the key stream;
// line ends, other controls and every byte above 126 (so whole UTF-8 characters beyond ASCII)
// pass unchanged. Bodies are made radio-safe (ASCII) before they are masked.
// An empty key leaves the text as it is.
std::pair<std::uint32_t, std::string> encrypt(std::string_view text, std::string_view key,
                                              std::optional<std::uint32_t> nonce = std::nullopt);

// Undoes `encrypt` with the same key and nonce.
std::string decrypt(std::string_view text, std::string_view key, std::uint32_t nonce);

// The line that announces a masked body: "^SEC" and the nonce as eight hex digits.
std::string header(std::uint32_t nonce);

}  // namespace azk::crypto
