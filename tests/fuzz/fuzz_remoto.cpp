// The console's client of a remote station on any answer the station gives, with any status: no
// operation raises but the one that says it does.
#include <fuzzer/FuzzedDataProvider.h>

#include "azkbbs/client.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static azk::fuzz::Sito* sito = new azk::fuzz::Sito;
    static azk::Remoto* r = new azk::Remoto("127.0.0.1:" + std::to_string(sito->port()), "pw");
    FuzzedDataProvider in(data, size);
    const int op = in.ConsumeIntegralInRange<int>(0, 17);
    const int status = azk::fuzz::stato_da(in.ConsumeIntegral<unsigned char>());
    sito->rispondi({{status, in.ConsumeRemainingBytesAsString()}});
    switch (op) {
        case 0: (void)r->messages(); break;
        case 1: (void)r->message(1); break;
        case 2: (void)r->users(); break;
        case 3: (void)r->user("IK0ABC"); break;
        case 4: (void)r->board(); break;
        case 5: (void)r->heard(); break;
        case 6: (void)r->log_after(0); break;
        case 7: (void)r->add_message("IK0ABC", "ALL", "s", "t"); break;
        case 8: (void)r->purge(30); break;
        case 9: (void)r->status(); break;
        case 10: (void)r->running(); break;
        case 11: (void)r->stats(); break;
        case 12: (void)r->sessions(); break;
        case 13: (void)r->kick("IK0ABC"); break;
        case 14: (void)r->bulletins(); break;
        case 15:
            try {
                (void)r->nodi_rete();
            } catch (const std::runtime_error&) {
                // Raising is this operation's way to say the station did not answer.
            }
            break;
        case 16: (void)r->drop_heard("IK0ABC"); break;
        case 17: (void)r->delete_message(1); break;
    }
    return 0;
}
