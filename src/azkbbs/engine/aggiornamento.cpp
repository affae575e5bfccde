// The engine's side of the self-update: the check every six hours, the update asked by the sysop
// or the central server, and the restart into the new program.
//
// Threads: the "aggiornamenti" loop checks; `aggiorna_programma` runs in whoever asks (the status
// loop for a console's order, the node for the server's job) and starts the "aggiornamento" loop,
// one at a time, which downloads, replaces and ends the process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/printf.h>

#include "azkbbs/engine.hpp"

namespace azk {

namespace {

// The radio is still settling and the internet may not be up yet right after a start.
constexpr double PRIMO_CONTROLLO_S = 45;
constexpr size_t MOTIVO_MAX = 120;

}  // namespace

std::string Engine::aggiornamento() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return aggiornamento_;
}

void Engine::set_on_update(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> g(state_lock_);
    on_update_ = std::move(listener);
}

void Engine::set_installazione(aggiorna::Installazione in) {
    std::lock_guard<std::mutex> g(state_lock_);
    installazione_ = std::move(in);
}

aggiorna::Installazione Engine::installazione() const {
    aggiorna::Installazione in;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        if (installazione_) in = *installazione_;
    }
    if (in.eseguibile.empty()) in = aggiorna::questa();
    in.annulla = &annulla_richieste_;
    return in;
}

void Engine::_aggiornamenti_loop() {
    double attesa = PRIMO_CONTROLLO_S;
    while (pause(attesa)) {
        attesa = aggiorna::OGNI;
        controlla_aggiornamenti();
    }
}

void Engine::controlla_aggiornamenti() {
    const aggiorna::Controllo c = aggiorna::controlla(aggiorna::piattaforma(), installazione());
    if (!c.versione.empty()) {
        bool nuova;
        {
            std::lock_guard<std::mutex> g(state_lock_);
            nuova = c.versione != aggiornamento_;
            aggiornamento_ = c.versione;
        }
        if (nuova) {
            log(fmt::sprintf("NUOVA VERSIONE DEL PROGRAMMA: sul sito c'e' la %s, questa e' la %s.", c.versione, VERSION));
            log("  dalla console: pulsante giallo AGGIORNA in alto. Da AZK HUB: Aggiorna il programma.");
        }
    } else if (c.motivo.empty()) {
        std::lock_guard<std::mutex> g(state_lock_);
        aggiornamento_.clear();
    } else if (c.motivo != motivo_detto_) {
        motivo_detto_ = c.motivo;
        log(fmt::sprintf("controllo aggiornamenti: %s", c.motivo));
    }
}

std::pair<bool, std::string> Engine::aggiorna_programma(const std::string& origine) {
    if (agg_in_corso_.load()) return {false, "aggiornamento gia' in corso"};
    const aggiorna::Installazione in = installazione();
    const aggiorna::Controllo c = aggiorna::controlla(aggiorna::piattaforma(), in);
    if (c.versione.empty())
        return {false, c.motivo.empty() ? fmt::sprintf("gia' all'ultima versione (%s)", VERSION) : c.motivo};
    std::function<void(const std::string&)> console;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        aggiornamento_ = c.versione;
        console = on_update_;
    }
    if (!in.impacchettato)
        return {false, fmt::sprintf("gira dai sorgenti: si aggiorna copiando i file (sul sito c'e' la %s)", c.versione)};
    if (console) {
        log(fmt::sprintf("aggiornamento alla %s chiesto da %s: lo fa la console", c.versione, origine));
        try {
            console(c.versione);
        } catch (const std::exception& e) {
            return {false, fmt::sprintf("la console non ha risposto (%s)", repr(e.what()))};
        }
        return {true, fmt::sprintf("la console scarica la %s e riapre il programma", c.versione)};
    }
    if (agg_in_corso_.exchange(true)) return {false, "aggiornamento gia' in corso"};
    if (!_avvia("aggiornamento", [this, v = c.versione, origine] { _aggiorna_e_riparti(v, origine); })) {
        agg_in_corso_.store(false);
        return {false, "la stazione e' ferma"};
    }
    return {true, fmt::sprintf("scarico la %s e riparto: la stazione torna fra un minuto", c.versione)};
}

void Engine::_aggiorna_e_riparti(const std::string& versione, const std::string& origine) {
    log(fmt::sprintf("AGGIORNAMENTO alla %s chiesto da %s: scarico dal sito", versione, origine));
    const aggiorna::Installazione in = installazione();
    try {
        const std::string nuovo =
            aggiorna::scarica(versione, [this](const std::string& t) { log(t); }, aggiorna::piattaforma(), in);
        aggiorna::applica(nuovo, in);
    } catch (const std::exception& e) {
        log(fmt::sprintf("AGGIORNAMENTO non riuscito: %s", utf8_prefix(e.what(), MOTIVO_MAX)));
        log(fmt::sprintf("  la stazione resta com'e' (%s)", VERSION));
        agg_in_corso_.store(false);
        return;
    }
    log(fmt::sprintf("AGGIORNAMENTO: programma sostituito con la %s, riparto", versione));
    const bool systemd = aggiorna::sotto_systemd();
    const std::vector<std::string> args = aggiorna::argomenti();
    // A stop waits for this loop among the others: the owner of the process stops the station,
    // then starts the new program.
    request_exit(0, [this, systemd, args, in] {
        // The old program's port and sockets are released by the time the new one opens them.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Under systemd the service's restart rule brings the new program up.
        if (systemd) return 0;
        try {
            aggiorna::rilancia(args, in);
        } catch (const std::exception& e) {
            log(fmt::sprintf("ATTENZIONE: %s: la stazione va riaccesa a mano", e.what()));
            return 1;
        }
        return 0;
    });
}

}  // namespace azk
