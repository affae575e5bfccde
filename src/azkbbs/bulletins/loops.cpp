// The refresh loop, the earthquake alert loop and the on-demand refresh, all owned by the object.
#include <fmt/printf.h>

#include "azkbbs/bulletins.hpp"

namespace azk {

namespace {

// While refreshing is switched off, the loop looks at the switch again this often, so switching it
// on takes effect within 30 seconds.
constexpr double DISABLED_WAIT_S = 30;
constexpr double RETRY_AFTER_FAILURE_S = 60;
constexpr double ALERT_FIRST_WAIT_S = 20;

}  // namespace

void Bulletins::start() {
    std::lock_guard<std::mutex> g(threads_lock_);
    if (avviata_ || stopping_.load()) return;
    avviata_ = true;
    refresh_ = std::thread([this] { refresh_loop(); });
    if (on_quake) alert_ = std::thread([this] { alert_loop(); });
}

void Bulletins::stop() {
    {
        // Setting the flag under `wait_lock_` stops it slipping in between the test and the sleep
        // in `attendi`, where the wake-up would be lost.
        std::lock_guard<std::mutex> g(wait_lock_);
        stopping_.store(true);
    }
    wake_.notify_all();
    // The threads are moved out and joined without `threads_lock_`, because `subito_worker` needs
    // that lock to finish. A later call finds nothing to join.
    std::thread refresh, alert, subito;
    {
        // No thread starts once stopping is set, so these are the last ones.
        std::lock_guard<std::mutex> g(threads_lock_);
        refresh = std::move(refresh_);
        alert = std::move(alert_);
        subito = std::move(subito_);
    }
    for (std::thread* t : {&refresh, &alert, &subito})
        if (t->joinable()) t->join();
}

bool Bulletins::attendi(double seconds) {
    std::unique_lock<std::mutex> g(wait_lock_);
    wake_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
    return !stopping_.load();
}

bool Bulletins::giro(bool log_success) {
    bool all = true;
    for (const Sorgente& s : sorgenti()) {
        auto error = aggiorna(s);
        // An error caused by stopping is neither logged nor followed by the remaining sources; an
        // ordinary failure lets the round go on.
        if (stopping_.load()) return false;
        if (error) {
            if (log) log(fmt::sprintf("bollettino %s: %s", s.name, *error));
            all = false;
        } else if (log_success && log) {
            log(fmt::sprintf("bollettino %s aggiornato", s.name));
        }
    }
    return all;
}

void Bulletins::refresh_loop() {
    while (!stopping_.load()) {
        double wait = DISABLED_WAIT_S;
        // `every` is read after each round, so a new value counts from the next wait. One failed
        // source makes the whole round repeat after 60 seconds.
        if (enabled.load()) wait = giro() ? every.load() : RETRY_AFTER_FAILURE_S;
        if (!attendi(wait)) return;
    }
}

void Bulletins::alert_loop() {
    if (!attendi(ALERT_FIRST_WAIT_S)) return;
    do {
        try {
            controlla_scosse();
        } catch (const std::exception& e) {
            if (!stopping_.load() && log) log(fmt::sprintf("avviso terremoti: %s", e.what()));
        }
    } while (attendi(QUAKE_ALERT_EVERY));
}

void Bulletins::aggiorna_subito() {
    std::lock_guard<std::mutex> g(threads_lock_);
    if (stopping_.load()) return;
    if (subito_busy_) {
        subito_again_ = true;
        return;
    }
    // The worker clears `subito_busy_` as its last step under this lock, so the join is brief.
    // Assigning over a joinable thread would end the program.
    if (subito_.joinable()) subito_.join();  // the last walk, already over
    subito_busy_ = true;
    subito_ = std::thread([this] { subito_worker(); });
}

void Bulletins::subito_worker() {
    while (true) {
        giro(true);
        // The flags are tested and cleared under the lock `aggiorna_subito` takes, so no request
        // falls between; several during one round bring one more round.
        std::lock_guard<std::mutex> g(threads_lock_);
        if (!subito_again_ || stopping_.load()) {
            subito_busy_ = false;
            return;
        }
        subito_again_ = false;
    }
}

}  // namespace azk
