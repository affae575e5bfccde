/*
 * A one-slot mailbox in each direction between the caller and its worker. A request wakes the
 * worker, which makes the remote calls with the mutex released and leaves the result in `pronta`
 * until it is collected. The destructor only raises `finito` and does not join, so it never waits
 * for a remote call.
 */
#include "console/sonda.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace azk::console {

struct Sonda::Stato {
    std::shared_ptr<Remoto> remoto;
    std::mutex m;
    std::condition_variable cv;
    bool finito = false;
    bool in_corso = false;
    std::optional<long long> richiesta;  // last_log_id of the round asked for
    std::optional<Risposta> pronta;
};

namespace {

// At most as many rows per round as the window takes per tick.
constexpr int RIGHE_PER_GIRO = 200;

}  // namespace

Sonda::Sonda(std::shared_ptr<Remoto> remoto) : s_(std::make_shared<Stato>()) {
    s_->remoto = std::move(remoto);
    std::thread([s = s_] {
        std::unique_lock lk(s->m);
        while (true) {
            s->cv.wait(lk, [&] { return s->finito || s->richiesta; });
            // Tested before the request, so a round asked for just before destruction is dropped.
            if (s->finito) return;
            long long dopo = *s->richiesta;
            s->richiesta.reset();
            // Set under the same lock that empties `richiesta`, so `chiedi` can't slip a second
            // round in between.
            s->in_corso = true;
            lk.unlock();
            Risposta r;
            r.status = s->remoto->status();
            if (r.status.is_object() && r.status.value("running", false)) {
                r.righe = s->remoto->log_after(dopo, RIGHE_PER_GIRO);
                r.heard = s->remoto->heard();
            }
            lk.lock();
            s->in_corso = false;
            // Replaces an answer not collected yet.
            s->pronta = std::move(r);
        }
    }).detach();
}

Sonda::~Sonda() {
    std::lock_guard lk(s_->m);
    s_->finito = true;
    s_->cv.notify_all();
}

void Sonda::chiedi(long long last_log_id) {
    std::lock_guard lk(s_->m);
    if (s_->in_corso || s_->richiesta) return;
    s_->richiesta = last_log_id;
    s_->cv.notify_all();
}

std::optional<Sonda::Risposta> Sonda::prendi() {
    std::lock_guard lk(s_->m);
    auto r = std::move(s_->pronta);
    s_->pronta.reset();
    return r;
}

}  // namespace azk::console
