// The station's node on any answer of the central server, with any status: the announce, the poll
// with its jobs and mail, the directory look-ups and the mail desk, and the first registration.
// Every call either works or throws its error; the station keeps running.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "azkbbs/nodo.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static azk::fuzz::Sito* sito = new azk::fuzz::Sito;
    static azk::fuzz::Stazione* st = new azk::fuzz::Stazione(sito->url() + "/");
    static azk::NodoRemoto* nodo = [] {
        auto* n = new azk::NodoRemoto(*st->engine, sito->url(), "token", 60);
        n->riavvia = [] {};  // a "restart" job must not end the run
        return n;
    }();
    // A "restart" job waits a second before it restarts: inputs that hold one only slow the run.
    std::string all(reinterpret_cast<const char*>(data), size);
    std::transform(all.begin(), all.end(), all.begin(), [](unsigned char c) { return std::tolower(c); });
    if (all.find("restart") != std::string::npos) return -1;

    FuzzedDataProvider in(data, size);
    const int op = in.ConsumeIntegralInRange<int>(0, 11);
    // Each request of the round gets the next answer: the poll, then its jobs' results, the mail
    // receipts, a new announce.
    std::vector<azk::fuzz::Sito::Risposta> answers;
    while (in.remaining_bytes() > 0 && answers.size() < 4)
        answers.push_back({azk::fuzz::stato_da(in.ConsumeIntegral<unsigned char>()), in.ConsumeRandomLengthString(4096)});
    if (answers.empty()) answers.push_back({200, ""});
    sito->rispondi(answers);
    try {
        switch (op) {
            case 0: (void)nodo->annuncia(); break;
            case 1: (void)nodo->giro(); break;
            case 2: (void)nodo->cerca_nominativo("IK0ABC", "1A2B"); break;
            case 3: (void)nodo->registra_nominativo("IK0ABC"); break;
            case 4: (void)nodo->chiedi_call(); break;
            case 5: (void)nodo->chi_e_attivo(24); break;
            case 6: (void)nodo->manda_posta("IK0ABC@NB0001", "IK0SYS", "s", "t", false); break;
            case 7: (void)nodo->nodi_rete(); break;
            case 8: nodo->conferma_nominativo("IK0ABC"); break;
            case 9: nodo->libera_nominativo("IK0ABC"); break;
            case 10: nodo->visto("IK0ABC"); break;
            case 11: (void)azk::iscrivi(sito->url(), "TEST1", "IK0SYS", "linux", "1.0", "127.0.0.1", 0); break;
        }
    } catch (const std::exception&) {
        // Every call of the node may fail with its reason; what matters is that it fails cleanly.
    }
    return 0;
}
