// The update check on any version file of the download site, with any status: it never fails, and
// a version it calls newer is one the comparison calls newer than the running program.
#include <fuzzer/FuzzedDataProvider.h>

#include "azkbbs/aggiorna.hpp"
#include "azkbbs/common.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static azk::fuzz::Sito* sito = new azk::fuzz::Sito;
    FuzzedDataProvider in(data, size);
    const int status = azk::fuzz::stato_da(in.ConsumeIntegral<unsigned char>());
    const std::string body = in.ConsumeRemainingBytesAsString();
    sito->rispondi({{status, body}});
    azk::aggiorna::Installazione inst;
    inst.sito = sito->url() + "/";
    const auto c = azk::aggiorna::controlla("linux", inst);
    if (!c.versione.empty()) {
        if (!c.motivo.empty()) rotto("a newer version with a reason");
        if (!azk::aggiorna::piu_nuova(c.versione)) rotto("a version called newer that is not");
        for (unsigned char ch : c.versione)
            if (ch >= 0x80) rotto("a version that is not ASCII");
    }
    // The comparison itself on the same text: never both ways at once.
    if (azk::aggiorna::piu_nuova(body, azk::VERSION) && azk::aggiorna::piu_nuova(azk::VERSION, body))
        rotto("two versions each newer than the other");
    return 0;
}
