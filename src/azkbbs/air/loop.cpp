// The air's loop: one pass every two seconds on the driver in service, whichever it is. With the
// multiplexing driver the pass only queues (the driver's own threads transmit, after the stations
// at work); with the single-session driver the loop owns the port: it waits there for a calling
// station, runs its session to the end, and makes the pass only while nobody holds the radio.
#include <fmt/printf.h>

#include <algorithm>
#include <chrono>

#include "azkbbs/air.hpp"
#include "azkbbs/radio.hpp"

namespace azk {

Air::Air(Store& st, AirSettings settings, AirHooks hooks)
    : st_(st), s_(std::move(settings)), h_(std::move(hooks)), beacon_every_(s_.beacon_every) {}

Air::~Air() { ferma(); }

void Air::avvia() {
    std::lock_guard<std::mutex> g(lock_);
    if (thread_.joinable() || fermo_) return;
    thread_ = std::thread([this] { loop(); });
}

void Air::interrompi() {
    std::lock_guard<std::mutex> g(lock_);
    fermo_ = true;
    sveglia_.notify_all();
}

void Air::ferma() {
    interrompi();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Air::aspetta(double s) {
    std::unique_lock<std::mutex> g(lock_);
    sveglia_.wait_for(g, std::chrono::duration<double>(s), [this] { return fermo_; });
    return !fermo_;
}

void Air::set_driver(std::shared_ptr<RadioDriver> driver) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (driver == driver_) return;
        driver_ = std::move(driver);
        sveglia_.notify_all();
    }
}

std::shared_ptr<RadioDriver> Air::driver() const {
    std::lock_guard<std::mutex> g(lock_);
    return driver_;
}

void Air::chiama(const std::string& call) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (std::find(coda_.begin(), coda_.end(), call) == coda_.end()) coda_.push_back(call);
    }
    alert_force_.store(true);
}

std::string Air::prossima_chiamata() {
    std::lock_guard<std::mutex> g(lock_);
    std::string call;
    if (!coda_.empty()) {
        call = coda_.front();
        coda_.pop_front();
    }
    alert_force_.store(!coda_.empty());
    return call;
}

void Air::set_beacon_every(int every) {
    beacon_every_.store(every);
    beacon_il = 0;
}

std::string Air::last_round_text() const {
    std::lock_guard<std::mutex> g(lock_);
    return last_round_text_;
}

std::optional<long long> Air::next_beacon() const {
    auto d = driver();
    if (!d || !s_.beacon_on) return std::nullopt;
    const int every = beacon_every_.load();
    const double resta = (every > 0 ? every : 60) - (Clock::now() - silenzio_da(d->ultimo_traffico()));
    return static_cast<long long>(std::max(0.0, resta));
}

bool Air::giro_immediato(RadioDriver& d) {
    if (!chiamata_in_attesa()) return false;
    if (d.occupato() || qualcuno_sta_lavorando()) return true;
    std::string call = prossima_chiamata();
    try {
        alert_round(d, true, call);
    } catch (const std::exception& e) {
        log(fmt::sprintf("avviso immediato: %s", repr(e.what())));
    }
    return true;
}

bool Air::passo(RadioDriver& d, int& seriale_ko) {
    if (giro_immediato(d)) return true;
    try {
        if (beacon_solo(d)) return true;
    } catch (const std::exception& e) {
        log(fmt::sprintf("beacon: %s", repr(e.what())));
    }
    if (prendi_beacon()) last_alert = 0;
    if (Clock::now() - last_alert.load() < s_.alert_every) return true;
    return giro_dovuto(d, seriale_ko);
}

bool Air::giro_dovuto(RadioDriver& d, int& seriale_ko) {
    try {
        alert_round(d);
        last_beacon = Clock::now();
        seriale_ko = 0;
        return true;
    } catch (const PortError& e) {
        ++seriale_ko;
        log(fmt::sprintf("giro avvisi, seriale: %s (%d)", repr(e.what()), seriale_ko));
        if (seriale_ko >= SERIALE_KO) {
            d.radio_persa(e.what());
            return false;
        }
    } catch (const std::exception& e) {
        log(fmt::sprintf("giro avvisi: %s", repr(e.what())));
    }
    // The single-session driver's port waits for this loop: it is never left unserved that long.
    if (d.multiplexing()) aspetta(DOPO_ERRORE_S);
    return true;
}

void Air::loop() {
    std::shared_ptr<RadioDriver> d;                    // the driver of the previous pass
    std::function<void(const std::string&)> sessione;  // its callers' session, one at a time
    int seriale_ko = 0;
    while (true) {
        try {
            if (auto ora = driver(); ora != d) {
                sessione = nullptr;  // before the driver it talks through
                d = std::move(ora);
                // The schedule starts afresh with each radio: its first round goes at the first
                // free pass. Reset here, so that no pass on the old driver sees it.
                last_alert = 0;
                beacon_il = 0;
                giro_n = 0;
                seriale_ko = 0;
                if (d && !d->multiplexing() && h_.sessioni_su) sessione = h_.sessioni_su(*d);
            }
            if (!d || d->persa() || d->multiplexing()) {
                // A lost radio is the supervisor's: it hands over the next one.
                if (!aspetta(PASSO_S)) break;
                if (!d || d->persa() || driver() != d) continue;
            } else {
                if (!aspetta(0)) break;
                if (auto line = d->wait_session(PASSO_S)) {
                    if (sessione) sessione(*line);
                    continue;
                }
                if (!aspetta(0)) break;
                if (driver() != d) continue;
            }
            passo(*d, seriale_ko);
        } catch (const std::exception& e) {
            // The loop never ends with an error: the next pass tries again.
            log(fmt::sprintf("ERRORE nel giro avvisi: %s", repr(e.what())));
            if (!aspetta(PASSO_S)) break;
        }
    }
    sessione = nullptr;
}

}  // namespace azk
