/*
 * Derives a radio's four-digit code from its key with a bitwise CRC, and draws new keys from
 * random bytes without bias.
 */
#include "azkbbs/tessera.hpp"

#include <stdexcept>

#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/crypto.hpp"

namespace azk {

uint16_t crc16(std::string_view text) {
    uint16_t crc = 0xFFFF;
    auto feed = [&crc](unsigned char byte) {
        // The byte enters the high half because bits leave from the top: for 'A', 0xFFFF ^ 0x4100
        // gives 0xBEFF before the eight shifts.
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    };
    for (char byte : a_latin1(text)) feed(static_cast<unsigned char>(byte));
    return crc;
}

std::string crc4(std::string_view text) { return fmt::sprintf("%04X", crc16(text)); }

std::string new_key() {
    static_assert(std::char_traits<char>::length(KEY_ALPHABET) == 36);
    // 256 % 36 is 4, so LIMIT is 252, seven whole runs of the alphabet; 252 to 255 are skipped.
    constexpr unsigned LIMIT = 256 - 256 % 36;  // bytes at or above would favour the first letters
    std::string key;
    unsigned char buf[32];
    while (key.size() < static_cast<size_t>(KEY_LEN)) {
        crypto::random_bytes(buf, sizeof buf);
        for (unsigned char c : buf) {
            if (c >= LIMIT) continue;
            key += KEY_ALPHABET[c % 36];
            if (key.size() == static_cast<size_t>(KEY_LEN)) break;
        }
    }
    return key;
}

}  // namespace azk
