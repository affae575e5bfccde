// Orders a console leaves in the archive for a station that runs as a service: taken every round
// of the status loop, each one once, in the order they were written.
#include <stdexcept>

#include <fmt/printf.h>

#include "azkbbs/engine.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/sysop.hpp"

namespace azk {

namespace {

// A stop order this young was left over from before the start.
constexpr double STOP_VECCHIO_S = 20;

// The text before the first bar and the rest; nothing when there is no bar.
std::pair<std::string, std::optional<std::string>> at_first_bar(const std::string& arg) {
    size_t bar = arg.find('|');
    if (bar == std::string::npos) return {trim(arg), std::nullopt};
    return {trim(arg.substr(0, bar)), arg.substr(bar + 1)};
}

// An order the sysop's service refused fails like one that could not be read.
void eseguito(const Fatto& f) {
    if (!f) throw std::invalid_argument(f.motivo);
}

}  // namespace

void Engine::do_cmds(const std::string& role) {
    if (!store_) return;
    std::vector<Order> orders;
    try {
        orders = store_->pop_cmds(role);
    } catch (...) {
        return;  // the archive is busy or failing: the orders wait for the next round
    }
    for (const auto& o : orders) {
        try {
            esegui_ordine(o);
        } catch (const std::exception& e) {
            log(fmt::sprintf("ordine %s fallito: %s", o.kind, repr(e.what())));
        }
    }
}

void Engine::esegui_ordine(const Order& o) {
    const std::string& k = o.kind;
    const Chi console = Chi::console();
    if (k == "beacon") {
        sysop_.beacon(console);
    } else if (k == "kick") {
        const Fatto f = sysop_.chiudi_sessione(console, o.arg);
        eseguito(f);
        if (!f.riuscito) log(fmt::sprintf("ordine kick: nessuna sessione di %s", trim(o.arg)));
    } else if (k == "send") {
        auto [call, text] = at_first_bar(o.arg);
        if (!text) throw std::invalid_argument(call.empty() ? "manca la stazione" : "manca il testo");
        const Fatto f = sysop_.manda_riga(console, call, *text);
        if (f.rifiuto == Rifiuto::nessuna_radio)
            log(fmt::sprintf("ordine send a %s: nessuna radio", upper(call)));
        else
            eseguito(f);
    } else if (k == "notify") {
        auto [call, flag] = at_first_bar(o.arg);
        std::string f = trim(flag.value_or(""));
        eseguito(sysop_.avvisa(console, call, f == "1" || f == "true" || f == "True"));
    } else if (k == "bulletins") {
        sysop_.aggiorna_bollettini(console);
    } else if (k == "modem") {
        ordine_modem(o.arg);
    } else if (k == "beacon_test") {
        sysop_.prova_portata(console, o.arg);
    } else if (k == "update") {
        log(fmt::sprintf("aggiornamento: %s", aggiorna_programma("console").second));
    } else if (k == "stop") {
        ordine_stop();
    } else {
        log(fmt::sprintf("ordine sconosciuto dalla console: %s", k));
    }
}

void Engine::ordine_modem(const std::string& line) {
    if (!radio()) return;
    // The answer can take the whole administration wait: the status file is brought up to date
    // first, so that it is never older than one answer. The driver logs the command and its answer.
    try {
        write_status();
    } catch (const std::exception& e) {
        log(fmt::sprintf("stato non scritto: %s", utf8_prefix(e.what(), 80)));
    }
    const Fatto f = sysop_.comando_modem(Chi::console(), line);
    // Silence is logged by the driver that waited for the answer.
    if (f.rifiuto != Rifiuto::radio_muta) eseguito(f);
}

void Engine::ordine_stop() {
    double started;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        started = started_at_.value_or(0);
    }
    if (Clock::now() - started < STOP_VECCHIO_S) {
        log("ordine di spegnimento vecchio: ignorato");
        return;
    }
    log("SYSOP: spegnimento chiesto dalla console");
    // The status loop that carries the order out is one of the threads a stop waits for: the
    // owner of the process stops the station.
    request_exit(0);
}

}  // namespace azk
