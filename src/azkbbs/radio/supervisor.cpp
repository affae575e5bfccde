/*
 * Opens the radio at start and then keeps it in service from one thread, which loops between
 * searching for a port, watching a silent radio and releasing a lost one. A successful opening
 * passes through entra, which publishes the driver under the lock, and a failure in service passes
 * through fuori, which withdraws it and restarts the search. The driver's callback only sets a
 * flag and wakes the loop. The lock covers the stop and loss flags, the state and the driver
 * pointer; opening, closing and hooks run outside it, because they may be slow or call back here.
 */
#include "azkbbs/radio/supervisor.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "azkbbs/modem.hpp"

namespace azk {

namespace {

constexpr int TENTATIVI_PORTA = 60;  // half a minute, one look every 0.5 s
constexpr double RICERCA_OGNI_S = 60;
constexpr double SGUARDO_OGNI_S = 2;

// The caller trims the port first; "AUTO" in capitals also means the search.
bool porta_fissa(const std::string& port) { return !port.empty() && lower(port) != "auto" && port != "*"; }

}  // namespace

RadioSupervisor::RadioSupervisor(RadioSettings settings, RadioHooks hooks)
    : s_(std::move(settings)), h_(std::move(hooks)) {}

RadioSupervisor::~RadioSupervisor() { ferma(); }

RadioSupervisor::State RadioSupervisor::state() const {
    std::lock_guard<std::mutex> g(m_);
    return state_;
}

std::shared_ptr<RadioDriver> RadioSupervisor::driver() const {
    std::lock_guard<std::mutex> g(m_);
    return driver_;
}

// A lost radio cuts the wait short but still returns true. The caller must then clear perso_, as
// giro does, or every later wait would end at once.
bool RadioSupervisor::aspetta(double s) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::duration<double>(s), [&] { return fermo_ || perso_; });
    return !fermo_;
}

void RadioSupervisor::avvia() {
    std::lock_guard<std::mutex> g(m_);
    // A second call does nothing, and once stopped the object cannot be started again.
    if (fermo_ || thread_.joinable()) return;
    prossimo_sguardo_ = Clock::now() + s_.check_every;
    thread_ = std::thread([this] { giro(); });
}

void RadioSupervisor::ferma() {
    std::shared_ptr<RadioDriver> d;
    std::thread t;
    {
        // The thread is taken out under the lock but joined outside it, since it needs m_ to
        // finish. So this must not be called from a hook running on that thread, which would join
        // itself.
        std::lock_guard<std::mutex> g(m_);
        fermo_ = true;
        t.swap(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
    {
        // The driver is taken only after the join, when the supervising thread can no longer
        // replace it.
        std::lock_guard<std::mutex> g(m_);
        d.swap(driver_);
        state_ = State::searching;
    }
    if (!d) return;
    try {
        d->chiudi();
    } catch (const std::exception& e) {
        log(fmt::sprintf("radio: rilascio non pulito (%s)", utf8_prefix(e.what(), 80)));
    }
}

void RadioSupervisor::giro() {
    // With check_every at 60 the loop turns every 2 s, while the watchdog below still looks once a
    // minute.
    while (aspetta(std::min(SGUARDO_OGNI_S, s_.check_every))) {
        bool perso;
        State stato;
        {
            std::lock_guard<std::mutex> g(m_);
            // Read and cleared in one step, so a loss reported later is kept for the next turn.
            perso = std::exchange(perso_, false);
            stato = state_;
        }
        if (stato == State::in_service && perso) {
            fuori("radio scollegata");
        } else if (stato == State::in_service) {
            if (Clock::now() < prossimo_sguardo_) continue;
            prossimo_sguardo_ = Clock::now() + s_.check_every;
            sorveglia();
        } else {
            cerca();
        }
    }
}

RadioInUse RadioSupervisor::apri_su(const std::string& port) {
    auto allaccia = [this](Modem& m) {
        m.traffic = s_.log_serial;
        // Runs on the driver's side, so it only leaves word: the supervising thread does the
        // closing, which joins the driver's threads.
        m.on_lost = [this] {
            {
                std::lock_guard<std::mutex> g(m_);
                perso_ = true;
            }
            cv_.notify_all();
        };
    };
    if (!s_.single) {
        auto sm = std::make_shared<ServerModem>(port, s_.baud, h_.log);
        allaccia(*sm);
        // Set before prepara, which starts the reader thread that uses them.
        sm->on_line = h_.on_line;
        sm->on_noack = h_.on_noack;
        if (sm->prepara(s_.setup)) return {sm, sm, port, "MODE SERVER"};
        // The port has to be free before the single-session driver opens it again.
        sm->chiudi();
    }
    auto m = std::make_shared<Modem>(port, s_.baud, h_.log);
    allaccia(*m);
    m->prepara(s_.setup);
    return {m, nullptr, port, "una sessione"};
}

void RadioSupervisor::entra(const RadioInUse& r) {
    bool fermo;
    {
        std::lock_guard<std::mutex> g(m_);
        // The stop flag is tested and the driver published under one lock, so ferma either finds
        // the driver or makes this call release it.
        fermo = fermo_;
        if (!fermo) {
            driver_ = r.driver;
            state_ = State::in_service;
            perso_ = false;
            muta_ = 0;
            prossimo_sguardo_ = Clock::now() + s_.check_every;
        }
    }
    if (fermo) {
        r.driver->chiudi();  // stopped while it opened: released at once
        return;
    }
    if (h_.in_service) h_.in_service(r);
}

void RadioSupervisor::aspetta_la_porta(const std::string& port) {
    if (porta_esiste(port)) return;
    log(fmt::sprintf("la porta %s non c'e' ancora: aspetto che il computer la prepari (fino a mezzo minuto)", port));
    // 60 looks of 500 ms make 30 s. A port that never appears is no error here: the opening that
    // follows fails and altrove decides. Only a stop shortens the wait.
    for (int i = 0; i < TENTATIVI_PORTA; ++i) {
        if (porta_esiste(port)) {
            log(fmt::sprintf("la porta %s e' comparsa", port));
            return;
        }
        std::unique_lock<std::mutex> g(m_);
        if (cv_.wait_for(g, std::chrono::milliseconds(500), [&] { return fermo_; })) return;
    }
}

void RadioSupervisor::apri() {
    std::string port = trim(s_.port);
    if (lower(port) == "auto" || port == "*" || (port.empty() && s_.cerca_se_vuota)) {
        auto found = trova_radio(s_.baud, h_.log);
        port = found.value_or("");
        if (!found) log("nessuna radio in MERAK sulle porte di questo computer");
        // Called with an empty port too, when the search found nothing.
        if (h_.port_chosen) h_.port_chosen(port);
    }
    if (port.empty()) return;
    aspetta_la_porta(port);
    try {
        entra(apri_su(port));
        return;
    } catch (const std::exception& e) {
        if (!altrove(port, e)) return;
    }
    cerca_altrove(port);
}

// Only a busy port ends the attempt; a missing or silent one sends the search to the other ports.
bool RadioSupervisor::altrove(const std::string& port, const std::exception& e) {
    auto errore = [this](const std::string& err) {
        if (h_.set_error) h_.set_error(err);
        log(err);
    };
    std::string perche = perche_non_si_apre(e);
    if (perche == "occupata") {
        errore(fmt::sprintf("la porta %s e' OCCUPATA da un altro programma", port));
        log("  quasi sempre e' un'altra copia di questa BBS rimasta aperta: chiudi");
        log("  tutte le finestre del programma (controlla anche in Gestione attivita')");
        log("  e riapri. Non cerco su altre porte: la radio e' li', ce l'ha un altro.");
        return false;
    }
    errore(perche == "assente" ? fmt::sprintf("la porta %s non esiste piu' (radio staccata?)", port)
                               : fmt::sprintf("la porta impostata (%s) non risponde: %s", port,
                                              utf8_prefix(e.what(), 80)));
    log("cerco la radio sulle altre porte del computer");
    return true;
}

void RadioSupervisor::cerca_altrove(const std::string& port) {
    std::vector<std::string> altre;
    // The port that has just failed is left out, so it is not tried twice.
    for (auto& p : porte_candidate())
        if (p != port) altre.push_back(p);
    auto altra = trova_radio(s_.baud, h_.log, altre);
    if (!altra) return;
    log(fmt::sprintf("la radio non era su %s ma su %s", port, *altra));
    if (h_.port_chosen) h_.port_chosen(*altra);
    try {
        entra(apri_su(*altra));
        if (h_.set_error) h_.set_error("");
    } catch (const std::exception& e) {
        log(fmt::sprintf("nemmeno %s risponde: %s", *altra, e.what()));
    }
}

std::optional<std::string> RadioSupervisor::porta_da_provare() {
    std::string fissa = trim(s_.port);
    if (!porta_fissa(fissa)) fissa.clear();
    std::vector<std::string> lista = porte_candidate();
    if (!fissa.empty() && porta_esiste(fissa)) {
        // The fixed port goes first, even when porte_candidate does not list it, so its return
        // also counts as a change.
        std::erase(lista, fissa);
        lista.insert(lista.begin(), fissa);
    }
    // The first pass has nothing to compare with and reports no change. Later, {A} becoming {A, B}
    // cancels the wait and the search runs at once instead of up to a minute later.
    bool cambiata = viste_ && *viste_ != lista;
    viste_ = lista;
    if (cambiata && !lista.empty()) {
        log("qualcosa e' comparso sulla USB: provo subito");
        prossima_ricerca_ = 0;
    }
    if (Clock::now() < prossima_ricerca_) return std::nullopt;
    prossima_ricerca_ = Clock::now() + RICERCA_OGNI_S;

    if (fissa.empty()) return trova_radio(s_.baud);
    if (!porta_esiste(fissa)) {
        auto found = trova_radio(s_.baud);
        if (found) log(fmt::sprintf("la porta %s non c'e' piu': la radio adesso sta su %s", fissa, *found));
        return found;
    }
    // After two failed openings the radio may have moved while the old port still exists, so all
    // ports are asked; if it is not found elsewhere, the fixed port is tried again.
    if (buchi_ >= 2) {
        auto found = trova_radio(s_.baud);
        if (found && *found != fissa) {
            log(fmt::sprintf("su %s non risponde da %d tentativi: la radio sta su %s", fissa, buchi_, *found));
            buchi_ = 0;
            return found;
        }
    }
    return fissa;
}

bool RadioSupervisor::cerca() {
    auto port = porta_da_provare();
    if (!port) return false;
    RadioInUse r;
    try {
        r = apri_su(*port);
    } catch (const std::exception& e) {
        // Logged only at the second failure in a row, so a port that stays dead does not fill the
        // log every minute.
        if (++buchi_ == 2) log(fmt::sprintf("su %s non si riesce: %s", *port, utf8_prefix(e.what(), 90)));
        return false;
    }
    buchi_ = 0;
    entra(r);
    // entra releases the driver when a stop came during the opening, so success is announced only
    // if the state confirms it.
    if (state() != State::in_service) return false;
    if (h_.set_error) h_.set_error("");
    log(fmt::sprintf("radio trovata su %s: la stazione entra in servizio", *port));
    return true;
}

void RadioSupervisor::sorveglia() {
    auto d = driver();
    if (!d || d->persa() || s_.radio_check <= 0) return;
    // Recent traffic is proof enough and costs no question: with radio_check at 600, a radio heard
    // 599 s ago is not asked.
    if (Clock::now() - d->visto() < s_.radio_check) {
        muta_ = 0;
        return;
    }
    if (d->occupato()) return;
    std::string ans;
    try {
        ans = d->admin_cmd("STATUS");
    } catch (const std::exception& e) {
        ans = std::string("errore ") + e.what();
    }
    // Any other text counts as silence, including the messages for no answer or a failed command.
    if (ans.find("MYCALL") != std::string::npos || ans.find("AZK MERAK") != std::string::npos) {
        muta_ = 0;
        return;
    }
    ++muta_;
    log(fmt::sprintf("radio muta da %d min e non risponde a STATUS (%d)", static_cast<long long>(s_.radio_check) / 60,
                     muta_));
    // One missed answer is forgiven; only a second at a later look reopens the port.
    if (muta_ < 2) return;
    muta_ = 0;
    log("radio bloccata: riapro la porta e la riconfiguro");
    try {
        if (d->riapri()) {
            // riapri leaves the driver without threads; prepara configures the modem and starts
            // them again.
            d->prepara(s_.setup);
            log("radio ripartita da sola");
            return;
        }
    } catch (const std::exception& e) {
        log(fmt::sprintf("il riarmo della radio non e' riuscito: %s", utf8_prefix(e.what(), 80)));
    }
    log("radio ancora bloccata: la mollo e la ricerco ogni minuto");
    fuori("radio bloccata");
}

void RadioSupervisor::fuori(const std::string& why) {
    std::shared_ptr<RadioDriver> d;
    {
        std::lock_guard<std::mutex> g(m_);
        // The local pointer keeps the driver alive while the hook runs, though driver() already
        // returns none.
        d.swap(driver_);
        state_ = State::lost;
    }
    if (h_.out_of_service) h_.out_of_service(why);
    if (d) {
        try {
            d->chiudi();
        } catch (const std::exception& e) {
            log(fmt::sprintf("radio: rilascio non pulito (%s)", utf8_prefix(e.what(), 80)));
        }
    }
    std::lock_guard<std::mutex> g(m_);
    state_ = State::searching;
    // With no old list and no wait left, the next turn of the loop searches at once.
    viste_.reset();
    buchi_ = 0;
    prossima_ricerca_ = 0;
}

}  // namespace azk
