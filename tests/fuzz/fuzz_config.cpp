// The configuration reader on any file: it never fails, and whatever it read survives a rewrite
// and reads back the same.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "azkbbs/config.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace azk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Cartella* dir = new fuzz::Cartella;
    const std::string letto = *dir / "bbs.conf", scritto = *dir / "riscritto.conf";
    std::FILE* f = std::fopen(letto.c_str(), "wb");
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    Conf conf = config::read(letto);
    for (const auto& o : config::SCHEMA())
        if (!conf.count(o.name)) fuzz::rotto("option missing after read: " + o.name);
    (void)config::check(conf);

    conf.erase(config::CONF_ROTTO);
    std::filesystem::remove(scritto);
    try {
        config::write(scritto, conf);
    } catch (const std::invalid_argument&) {
        return 0;  // a key the file could not carry: refused before anything is written
    }
    if (config::read(scritto) != conf) fuzz::rotto("a rewritten configuration reads back different");
    return 0;
}
