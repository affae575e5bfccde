// The single-session driver's line cutting on any bytes in pieces as the port gives them (at most
// 256 bytes a read): lines never hold a line end, and what waits uncut stays bounded.
#include <fuzzer/FuzzedDataProvider.h>

#include "azkbbs/radio.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string buf;
    bool dopo_cr = false;
    while (in.remaining_bytes() > 0) {
        std::string chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 256));
        azk::aggiungi_letto(buf, dopo_cr, chunk);
        while (auto line = azk::taglia_riga(buf, dopo_cr)) {
            if (line->find_first_of("\r\n") != std::string::npos) azk::fuzz::rotto("a line holds a line end");
            if (*line != azk::trim(*line)) azk::fuzz::rotto("a line is not trimmed");
            if (line->size() > 2 * azk::Modem::RIGA_MAX) azk::fuzz::rotto("a line longer than RIGA_MAX");
        }
        if (buf.find_first_of("\r\n") != std::string::npos) azk::fuzz::rotto("a whole line left uncut");
        if (buf.size() > azk::Modem::RIGA_MAX + 256) azk::fuzz::rotto("uncut bytes grow past one line");
    }
    return 0;
}
