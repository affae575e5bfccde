// The key card: a radio's key (KEY_LEN characters of KEY_ALPHABET) and its tessera, the four
// hexadecimal digits of the key's CRC that the radio shows and sends with its callsign. The
// station computes them as the radio does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace azk {

inline constexpr int KEY_LEN = 16;
inline constexpr const char* KEY_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// CRC-16/CCITT-FALSE of the text as the radio's Latin-1 bytes.
uint16_t crc16(std::string_view text);
// The tessera of a key: its crc16 as four upper-case hexadecimal digits.
std::string crc4(std::string_view text);
// A new random key from a strong random source; throws std::runtime_error without one.
std::string new_key();

}  // namespace azk
