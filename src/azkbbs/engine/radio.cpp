// The engine and its radio: finding and opening it at start, and keeping it in service unattended.
// A station usually runs on a remote site, so a radio that vanishes or hangs is released and
// searched for again on every port; the station itself never stops for a radio problem.
//
// Threads: the start runs on the owner's thread; `radio_sparita` on the driver's reader thread;
// the watchdog, the search loop and the single-session loop on their own named threads. The
// current driver is read once per pass under `radio_lock_` and used from the local copy.
#include <fmt/printf.h>

#include <thread>

#include "azkbbs/engine.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/screens.hpp"

namespace azk {

namespace {

constexpr int TENTATIVI_PORTA = 60;  // half a minute, one look every 0.5 s
constexpr double RICERCA_OGNI_S = 60;
constexpr double SGUARDO_OGNI_S = 2;
// Short, so that the beacon's slot at the start of a minute and the console's orders are never
// missed while the channel is quiet.
constexpr double ATTESA_SESSIONE_S = 2;

bool porta_fissa(const std::string& port) {
    return !port.empty() && lower(port) != "auto" && port != "*";
}

}  // namespace

std::shared_ptr<Modem> Engine::radio() const {
    std::lock_guard<std::mutex> g(radio_lock_);
    return radio_;
}

int Engine::baud() const {
    long long b = config::integer(conf(), "baud");
    return b == 0 ? 115200 : static_cast<int>(b);
}

bool Engine::_avvia(const std::string& name, std::function<void()> body) {
    if (!running_.load()) return false;
    auto vivo = std::make_shared<std::atomic<bool>>(true);
    std::thread vecchio;
    {
        std::lock_guard<std::mutex> g(fili_lock_);
        auto it = fili_.find(name);
        if (it != fili_.end()) {
            if (it->second.second->load()) return false;
            vecchio = std::move(it->second.first);
            fili_.erase(it);
        }
        fili_[name] = {std::thread([body = std::move(body), vivo] {
                           try {
                               body();
                           } catch (...) {
                               // A loop never takes the station down with it.
                           }
                           vivo->store(false);
                       }),
                       vivo};
    }
    if (vecchio.joinable()) vecchio.join();  // it has ended already
    return true;
}

void Engine::ferma_fili() {
    // A loop that ends may start another one (the watchdog hands over to the search): join until
    // none is left.
    while (true) {
        std::map<std::string, std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> fili;
        {
            std::lock_guard<std::mutex> g(fili_lock_);
            fili.swap(fili_);
        }
        if (fili.empty()) return;
        for (auto& [name, f] : fili)
            if (f.first.joinable()) f.first.join();
    }
}

std::shared_ptr<ServerModem> Engine::apri_server_modem(const std::string& port) {
    Conf c = conf();
    auto sm = std::make_shared<ServerModem>(port, baud());
    sm->set_log(logger());
    sm->traffic = config::flag(c, "log_serial");
    sm->on_line = [this](const std::string& call, const std::string& line) {
        if (auto router = this->router()) router->on_line(call, line);
    };
    sm->on_noack = [this](const std::string& call) { radio_non_risponde(call); };
    sm->on_lost = [this] { radio_sparita(); };
    return sm;
}

bool Engine::prepara(const std::shared_ptr<Modem>& m) {
    Conf c = conf();
    std::string call = upper(config::text(c, "call"));
    auto testo = [&](const char* key) { return config::as_text(c.at(key)); };
    if (auto sm = std::dynamic_pointer_cast<ServerModem>(m))
        return sm->setup(call, "ALL", testo("ack"), testo("retry"), testo("txdelay"));
    m->setup(call, config::text(c, "to"), testo("ack"), testo("retry"), testo("txdelay"));
    return true;
}

std::shared_ptr<Modem> Engine::apri_una_sessione(const std::string& port) {
    auto m = std::make_shared<Modem>(port, baud());
    m->set_log(logger());
    m->traffic = config::flag(conf(), "log_serial");
    prepara(m);
    return m;
}

void Engine::in_servizio(std::shared_ptr<Modem> m, const std::string& port, const std::string& mode) {
    std::string f = m->freq();
    bool nuova_freq = false;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        if (!f.empty() && trim(config::text(conf_, "freq")).empty()) {
            conf_["freq"] = f;
            nuova_freq = true;
        }
        mode_ = mode;
        porta_usata_ = port;
    }
    if (nuova_freq) {
        log(fmt::sprintf("frequenza presa dalla radio: %s MHz", f));
        if (auto remoto = std::dynamic_pointer_cast<NodoRemoto>(nodo())) {
            try {
                remoto->annuncia();
            } catch (const std::exception& e) {
                log(fmt::sprintf("nodo: la frequenza la dico al prossimo giro (%s)", utf8_prefix(e.what(), 50)));
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(radio_lock_);
        radio_ = m;
    }
    if (auto router = this->router()) router->set_modem(std::dynamic_pointer_cast<ServerModem>(m));
}

std::shared_ptr<Modem> Engine::molla_radio() {
    std::shared_ptr<Modem> m;
    {
        std::lock_guard<std::mutex> g(radio_lock_);
        m.swap(radio_);
        // Kept until the next release: the last reference must never go on the driver's own thread.
        radio_perso_ = m;
    }
    if (auto router = this->router()) router->set_modem(nullptr);
    return m;
}

void Engine::avvia_radio() {
    Conf c = conf();
    std::string port = trim(config::text(c, "port"));
    if (lower(port) == "auto" || port == "*" || (port.empty() && config::integer(c, "tcp") == 0)) {
        auto found = trova_radio(baud(), logger());
        port = found.value_or("");
        if (!found) log("nessuna radio in MERAK sulle porte di questo computer");
        std::lock_guard<std::mutex> g(state_lock_);
        porta_usata_ = port;
    }
    if (port.empty()) return;
    if (!porta_esiste(port)) {
        log(fmt::sprintf("la porta %s non c'e' ancora: aspetto che il computer la prepari (fino a mezzo minuto)", port));
        for (int i = 0; i < TENTATIVI_PORTA && running_.load(); ++i) {
            if (porta_esiste(port)) {
                log(fmt::sprintf("la porta %s e' comparsa", port));
                break;
            }
            pause(0.5);
        }
    }
    try {
        std::shared_ptr<Modem> m;
        std::string mode = "MODE SERVER";
        if (config::flag(c, "single")) {
            m = apri_una_sessione(port);
            mode = "una sessione";
        } else {
            auto sm = apri_server_modem(port);
            if (!prepara(sm)) {
                sm->chiudi();
                sm.reset();
                m = apri_una_sessione(port);
                mode = "una sessione";
            } else {
                m = sm;
            }
        }
        in_servizio(m, port, mode);
        return;
    } catch (const std::exception& e) {
        std::string perche = perche_non_si_apre(e);
        if (perche == "occupata") {
            std::string err = fmt::sprintf("la porta %s e' OCCUPATA da un altro programma", port);
            set_error(err);
            log(err);
            log("  quasi sempre e' un'altra copia di questa BBS rimasta aperta: chiudi");
            log("  tutte le finestre del programma (controlla anche in Gestione attivita')");
            log("  e riapri. Non cerco su altre porte: la radio e' li', ce l'ha un altro.");
            return;
        }
        std::string err = perche == "assente"
                              ? fmt::sprintf("la porta %s non esiste piu' (radio staccata?)", port)
                              : fmt::sprintf("la porta impostata (%s) non risponde: %s", port,
                                             utf8_prefix(e.what(), 80));
        set_error(err);
        log(err);
        log("cerco la radio sulle altre porte del computer");
    }
    std::vector<std::string> altre;
    for (auto& p : porte_candidate())
        if (p != port) altre.push_back(p);
    auto altra = trova_radio(baud(), logger(), altre);
    if (!altra) return;
    log(fmt::sprintf("la radio non era su %s ma su %s", port, *altra));
    {
        std::lock_guard<std::mutex> g(state_lock_);
        porta_usata_ = *altra;
    }
    try {
        auto sm = apri_server_modem(*altra);
        if (prepara(sm)) {
            in_servizio(sm, *altra, "MODE SERVER");
            set_error("");
        } else {
            sm->chiudi();
        }
    } catch (const std::exception& e) {
        log(fmt::sprintf("nemmeno %s risponde: %s", *altra, e.what()));
    }
}

void Engine::avvia_sorveglianza() {
    auto m = radio();
    if (!m) {
        {
            std::lock_guard<std::mutex> g(state_lock_);
            mode_ = tcp_ ? "solo telnet" : "senza radio";
            if (error_.empty()) error_ = "nessuna radio: riprovo ogni minuto";
        }
        log("nessuna radio: la stazione resta accesa per la gestione, riprovo ogni minuto");
        _avvia("ricerca", [this] { _radio_retry_loop(); });
        return;
    }
    _avvia("guardiano", [this] { _radio_watchdog_loop(); });
    avvia_avvisi(m);
}

void Engine::avvia_avvisi(const std::shared_ptr<Modem>& m) {
    if (!std::dynamic_pointer_cast<ServerModem>(m)) {
        _avvia("una sessione", [this, m] { _single_loop(m); });
        return;
    }
    if (auto router = this->router()) _avvia("avvisi", [this, router] { router->alerts_loop(*this); });
}

void Engine::rilascia_radio() {
    auto m = molla_radio();
    if (!m) return;
    try {
        m->chiudi();
    } catch (...) {
    }
}

void Engine::radio_sparita() {
    if (!molla_radio()) return;
    if (auto router = this->router()) router->chiudi_sessioni_radio("radio scollegata");
    {
        std::lock_guard<std::mutex> g(state_lock_);
        error_ = "radio scollegata: la sto ricercando";
        mode_ = "senza radio";
    }
    if (running_.load()) _avvia("ricerca", [this] { _radio_retry_loop(); });
}

void Engine::_radio_watchdog_loop() {
    long long t = config::integer(conf(), "radio_check");
    if (t <= 0) return;
    int muta = 0;
    while (pause(static_cast<double>(std::min(60LL, std::max(10LL, t / 3))))) {
        auto m = radio();
        if (!m || m->persa()) continue;
        if (Clock::now() - m->visto() < static_cast<double>(t)) {
            muta = 0;
            continue;
        }
        if (m->occupato()) continue;
        std::string ans;
        try {
            ans = m->admin_cmd("STATUS");
        } catch (const std::exception& e) {
            ans = std::string("errore ") + e.what();
        }
        if (ans.find("MYCALL") != std::string::npos || ans.find("AZK MERAK") != std::string::npos) {
            muta = 0;
            continue;
        }
        ++muta;
        log(fmt::sprintf("radio muta da %d min e non risponde a STATUS (%d)", t / 60, muta));
        if (muta < 2) continue;
        muta = 0;
        log("radio bloccata: riapro la porta e la riconfiguro");
        if (auto sm = std::dynamic_pointer_cast<ServerModem>(m)) {
            try {
                if (sm->riapri()) {
                    prepara(sm);
                    log("radio ripartita da sola");
                    continue;
                }
            } catch (const std::exception& e) {
                log(fmt::sprintf("il riarmo della radio non e' riuscito: %s", utf8_prefix(e.what(), 80)));
            }
        }
        log("radio ancora bloccata: la mollo e la ricerco ogni minuto");
        rilascia_radio();
        if (auto router = this->router()) router->chiudi_sessioni_radio("radio bloccata");
        {
            std::lock_guard<std::mutex> g(state_lock_);
            error_ = "radio bloccata: la sto ricercando";
            mode_ = "senza radio";
        }
        _avvia("ricerca", [this] { _radio_retry_loop(); });
        return;
    }
}

void Engine::_radio_retry_loop() {
    std::optional<std::vector<std::string>> viste;
    int buchi = 0;
    double prossimo = 0;
    while (pause(SGUARDO_OGNI_S) && !radio()) {
        {
            // The driver lost last time is released here, never on its own reader thread.
            std::lock_guard<std::mutex> g(radio_lock_);
            radio_perso_.reset();
        }
        Conf c = conf();
        std::string fissa = trim(config::text(c, "port"));
        if (!porta_fissa(fissa)) fissa.clear();
        std::vector<std::string> lista = porte_candidate();
        if (!fissa.empty() && porta_esiste(fissa)) {
            std::erase(lista, fissa);
            lista.insert(lista.begin(), fissa);
        }
        bool cambiata = viste && *viste != lista;
        viste = lista;
        if (cambiata && !lista.empty()) {
            log("qualcosa e' comparso sulla USB: provo subito");
            prossimo = 0;
        }
        if (Clock::now() < prossimo) continue;
        prossimo = Clock::now() + RICERCA_OGNI_S;

        std::string port = fissa;
        if (port.empty()) {
            auto found = trova_radio(baud());
            if (!found) continue;
            port = *found;
        }
        if (!porta_esiste(port)) {
            auto found = trova_radio(baud());
            if (!found) continue;
            log(fmt::sprintf("la porta %s non c'e' piu': la radio adesso sta su %s", port, *found));
            port = *found;
        } else if (port == fissa && buchi >= 2) {
            auto found = trova_radio(baud());
            if (found && *found != fissa) {
                log(fmt::sprintf("su %s non risponde da %d tentativi: la radio sta su %s", fissa, buchi, *found));
                port = *found;
                buchi = 0;
            }
        }
        std::shared_ptr<Modem> m;
        std::string mode = "MODE SERVER";
        try {
            auto sm = apri_server_modem(port);
            if (prepara(sm)) {
                m = sm;
            } else {
                // A modem without MODE SERVER comes back too, serving one station at a time.
                sm->chiudi();
                sm.reset();
                m = apri_una_sessione(port);
                mode = "una sessione";
            }
        } catch (const std::exception& e) {
            if (++buchi == 2) log(fmt::sprintf("su %s non si riesce: %s", port, utf8_prefix(e.what(), 90)));
            continue;
        }
        if (!running_.load()) {
            m->chiudi();
            return;
        }
        buchi = 0;
        in_servizio(m, port, mode);
        set_error("");
        log(fmt::sprintf("radio trovata su %s: la stazione entra in servizio", port));
        _avvia("guardiano", [this] { _radio_watchdog_loop(); });
        avvia_avvisi(m);
        return;
    }
}

void Engine::passo_una_sessione(Bbs& b) {
    try {
        if (giro_immediato(b) || b.beacon_solo()) return;
        if (prendi_beacon()) b.last_alert = 0;
        if (Clock::now() - b.last_alert.load() < b.alert_every) return;
        b.alert_round();
        last_beacon = Clock::now();
    } catch (const std::exception& e) {
        log(fmt::sprintf("giro avvisi: %s", repr(e.what())));
    }
}

void Engine::_single_loop(std::shared_ptr<Modem> m) {
    auto router = this->router();
    if (!router) return;
    auto bbs = router->_bbs(*m);
    double now = Clock::now();
    bbs->sessione = std::make_shared<SessionRecord>(SessionInfo{"-", now, now, 0, "-", "radio"});
    // Beacons and alerts of this mode go through this driver's own screen session.
    std::shared_ptr<Bbs> condivisa(std::move(bbs));
    set_alert_bbs(condivisa);
    while (running_.load()) {
        // A radio that is lost or released is searched for like any other.
        if (m->persa() || radio() != m) break;
        modem_in_sospeso(*m);
        auto line = m->wait_session(ATTESA_SESSIONE_S);
        if (!line) {
            passo_una_sessione(*condivisa);
            continue;
        }
        condivisa->run_one(*line);
    }
    if (alert_bbs() == condivisa) set_alert_bbs(nullptr);
    if (running_.load() && radio() == m) {
        molla_radio();
        {
            std::lock_guard<std::mutex> g(state_lock_);
            error_ = "radio scollegata: la sto ricercando";
            mode_ = "senza radio";
        }
        _avvia("ricerca", [this] { _radio_retry_loop(); });
    }
}

}  // namespace azk
