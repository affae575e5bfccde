// The radio transliteration on any bytes: what comes out is only what the radio draws (printable
// ASCII and the protocol's control bytes), and passing it again changes nothing.
#include <string_view>

#include "azkbbs/common.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = azk::per_la_radio(in);
    for (unsigned char c : out) {
        bool protocollo = c == 1 || c == 2 || c == 3 || c == 5 || c == 7 || c == 8 || c == 10 || c == 11 || c == 13;
        if (!protocollo && (c < 32 || c > 126)) azk::fuzz::rotto("a byte the radio cannot draw: " + std::to_string(c));
    }
    if (azk::per_la_radio(out) != out) azk::fuzz::rotto("a second pass changed the text");
    return 0;
}
