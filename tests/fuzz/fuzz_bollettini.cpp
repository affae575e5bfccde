// The bulletins on any answer of the weather, space-weather and earthquake services: each download
// gives its lines or fails with a reason, and an earthquake as the list and the alert see it has
// a place of at most one screen's width.
#include <fuzzer/FuzzedDataProvider.h>

#include "azkbbs/bulletins.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static azk::fuzz::Sito* sito = new azk::fuzz::Sito;
    static azk::fuzz::Cartella* dir = new azk::fuzz::Cartella;
    static azk::Bulletins* b = [] {
        azk::fuzz::zitto();
        auto* bul = new azk::Bulletins(dir->path().string(), "41.64", "13.34", "Roma", [](const std::string&) {});
        bul->meteo_url = bul->swpc_url = bul->ingv_url = sito->url();
        bul->timeout = 5;
        return bul;
    }();
    FuzzedDataProvider in(data, size);
    const int op = in.ConsumeIntegralInRange<int>(0, 3);
    // The space weather takes three documents in a row; the others one.
    std::vector<azk::fuzz::Sito::Risposta> answers;
    while (in.remaining_bytes() > 0 && answers.size() < 3) answers.push_back({200, in.ConsumeRandomLengthString(8192)});
    if (answers.empty()) answers.push_back({200, ""});
    sito->rispondi(answers);
    try {
        if (op < 3) {
            auto lines = b->sorgenti()[static_cast<size_t>(op)].fetch();
            for (const auto& l : lines)
                if (azk::utf8_fault(l) != std::string::npos) rotto("a bulletin line that is not UTF-8");
        } else {
            for (const auto& s : b->eventi_ingv(3, {}))
                if (azk::utf8_length(s.dove) > azk::COLS) rotto("an earthquake's place wider than the screen");
        }
    } catch (const std::exception&) {
        // A download that fails keeps the old bulletin; the reason goes to the log.
    }
    return 0;
}
