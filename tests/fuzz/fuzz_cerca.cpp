// The LAN announce datagram as `cerca` reads it: only a station's packet is taken, with the host
// and an address built from its own port, and nothing over one datagram's size.
#include <string_view>

#include "azkbbs/discovery.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    auto j = azk::annuncio::oggetto(datagram);
    if (!j) return 0;
    if (size > azk::annuncio::DATAGRAM_MAX) rotto("a datagram over the limit was read");
    auto s = azk::annuncio::stazione(*j, "192.168.1.7");
    if (!s) return 0;
    if ((*s)["service"] != azk::annuncio::DOMANDA || s->contains("q")) rotto("a packet that is no station's was taken");
    if ((*s)["host"] != "192.168.1.7") rotto("the host is not the sender's");
    if ((*s)["url"].get<std::string>().rfind("http://192.168.1.7:", 0) != 0) rotto("the address is not the sender's");
    (void)s->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
