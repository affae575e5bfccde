// Who may open a session, and how a radio gets its callsign and key.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

constexpr int LOGIN_TRIES = 3;
constexpr size_t CALL_MAX = 9;
constexpr size_t TESSERA_LEN = 4;
constexpr double ENROLL_READ_MIN_S = 0.5;
// A tessera is enough to log in from a terminal, so the log never shows the one a key gives.
constexpr const char* TESSERA_NASCOSTA = "****";

// What a station typed at the "Callsign:" prompt.
struct LoginLine {
    std::string call;
    std::string tessera;
    bool declared = false;    // a "#" word chose the profile
    bool sa_iscriversi = false;  // a second word came at all: the terminal can enroll
};

LoginLine leggi_riga(Bbs& b, const std::string& line) {
    LoginLine r;
    const Presentazione saluto = leggi_presentazione(line);
    if (saluto.profilo) {
        b.set_profile(*saluto.profilo);
        r.declared = true;
    }
    const auto& others = saluto.parole;
    if (!others.empty()) r.call = utf8_prefix(upper(others[0]), CALL_MAX);
    if (others.size() > 1) {
        r.sa_iscriversi = true;
        std::string t = utf8_prefix(upper(others[1]), TESSERA_LEN);
        if (t != "-") r.tessera = t;
    }
    return r;
}

bool ha_un_nome(const std::string& call) { return call != "NOCALL" && nominativo_valido(call); }

std::string o_assente(const std::string& tessera) { return tessera.empty() ? "assente" : tessera; }

// Holds the session for `seconds`, dropping whatever is typed meanwhile, so a guess typed ahead
// waits like the others; ends early when the connection goes.
void trattieni(Link& link, double seconds) {
    const double fine = Clock::now() + seconds;
    while (Clock::now() < fine)
        if (!link.readline(fine - Clock::now()) && Clock::now() < fine) return;
}

// How one answer at "Callsign:" ends: the user is in, the session ends, or the question comes again.
enum class Passo { dentro, fuori, ancora };

Passo rifiuta(Bbs& b, const std::vector<std::string>& screen, const std::string& why) {
    b.say(screen);
    b.log(why);
    return Passo::fuori;
}

// Everything a successful login sets up.
Passo accogli(Bbs& b, const std::string& call) {
    Store& st = b.store();
    if (b.guardia) b.guardia->riuscito(call);
    st.alert_fail_clear(call);
    Visit v;
    st.in_one_commit([&] {
        if (!st.user(call)) st.user_register(call);
        st.set_profile(call, lettera(b.profile));
        v = st.user_visit(call);
        try {
            st.heard(call, "login");
        } catch (const std::exception&) {
            // The heard list is a courtesy; the login does not depend on it.
        }
    });
    b.user = call;
    b.t_login = Clock::now();
    b.admin = std::find(b.admins.begin(), b.admins.end(), call) != b.admins.end();
    if (b.sessione) b.sessione->set_call(call);
    if (b.station) b.station->visto(call);
    if (!b.welcome_line.empty()) b.say({fit(b.welcome_line, b.cols)});
    const char* label = misure(b.profile).label;
    std::string ultima = v.last.empty() ? " (nuovo utente)" : " ultima " + v.last;
    b.log(fmt::sprintf("LOGIN %s%s schermo %s visita %d%s", call, b.admin ? " (SYSOP)" : "", label,
                       v.visits, ultima));
    return Passo::dentro;
}

// A failed telnet login counts against the address, and against the callsign when it has a
// tessera to guess; its answer is held back.
void sbagliato(Bbs& b, const std::string& con_tessera) {
    if (b.guardia) trattieni(b.link(), b.guardia->fallito(b.da_dove, con_tessera));
}

// A radio that asked to enroll and was given a callsign logs in again with it: the session ends.
Passo dopo_iscrizione(const std::string& call_dato) { return call_dato.empty() ? Passo::ancora : Passo::fuori; }

// The saved screen profile of a callsign that did not declare one. A declared profile is saved by
// the login that succeeds: nobody writes to a callsign's row without its tessera.
void profilo_salvato(Bbs& b, const std::string& call) {
    auto u = b.store().user(call);
    if (u && u->profile && !u->profile->empty() && b.set_profile(*u->profile)) b.profile_default = b.profile;
}

// Whether the guard of failed telnet logins holds this address or callsign back; says so once.
bool trattenuto(Bbs& b, const std::string& call) {
    if (!b.guardia) return false;
    auto v = b.guardia->prima(b.da_dove, call);
    if (v.esito == LoginGuard::Esito::libero) return false;
    b.say({"Too many attempts.", "Try again later.", "NO CARRIER"});
    const int minuti = static_cast<int>(LoginGuard::FINESTRA_S / 60);
    if (v.da_dire && v.esito == LoginGuard::Esito::call_bloccato)
        b.log(fmt::sprintf("LOGIN RIFIUTATO %s: troppi tentativi sbagliati da telnet, bloccato per "
                           "%d minuti", call, minuti));
    else if (v.da_dire)
        b.log(fmt::sprintf("LOGIN RIFIUTATO %s: troppi tentativi sbagliati da %s, indirizzo bloccato "
                           "per %d minuti", call, b.da_dove, minuti));
    return true;
}

// What this station knows of a callsign's key, put right by the central server when the home key
// does not give the tessera typed.
struct Chiave {
    std::string key;
    bool on_trial = false;
    bool enrolled = false;
};

Chiave chiave_di(Bbs& b, const std::string& call, const std::string& tessera, bool official, bool nodo) {
    Store& st = b.store();
    auto u = st.user(call);
    Chiave c;
    c.key = u ? u->key : "";
    c.on_trial = u && u->pending && !c.key.empty();
    c.enrolled = !c.key.empty() && !c.on_trial;
    if (!(official && c.enrolled && tessera != crc4(c.key) && nodo)) return c;
    auto [stato, k, prova] = b.chiedi_server(call, tessera);
    if (stato == "tua" && !k.empty() && !prova) {
        c.key = k;
        b.log(fmt::sprintf("nominativo %s: la chiave di casa era vecchia, presa quella del server", call));
    } else if (stato == "libero") {
        st.clear_key(call);
        c.key.clear();
        c.enrolled = c.on_trial = false;
        b.log(fmt::sprintf("nominativo %s: libero sul server, qui si riparte dall'iscrizione", call));
    }
    return c;
}

// An official callsign not enrolled here: the central server says whose it is.
Passo dal_server(Bbs& b, const std::string& call, const std::string& tessera) {
    auto [stato, k, prova] = b.chiedi_server(call, tessera);
    const std::vector<std::string> altrove{"Callsign registered", "elsewhere. Ask sysop.", "NO CARRIER"};
    if (stato == "tua" && !prova) return accogli(b, call);
    if (stato == "tua" || stato == "libero") {
        std::string chiave = k;
        if (stato == "libero") {
            chiave = b.registra_server(call);
            if (chiave.empty())
                return rifiuta(b, altrove,
                               fmt::sprintf("LOGIN RIFIUTATO %s: il server dice che e' gia' di qualcun altro", call));
        }
        return dopo_iscrizione(b.enroll(call, chiave));
    }
    if (stato == "altrui" || stato == "occupato")
        return rifiuta(b, altrove,
                       fmt::sprintf("LOGIN RIFIUTATO %s: registrato sul server con un'altra chiave (tessera %s)", call,
                                    o_assente(tessera)));
    return rifiuta(b, {"AZK server not", "reachable: try later.", "NO CARRIER"},
                   fmt::sprintf("LOGIN RIFIUTATO %s: server non raggiungibile", call));
}

// A callsign that may log in: its tessera against the key, or its enrollment.
Passo con_nominativo(Bbs& b, const LoginLine& in) {
    const std::string& call = in.call;
    const std::string& tessera = in.tessera;
    Store& st = b.store();
    try {
        st.enroll_expire(ENROLL_CONFIRM_S);
    } catch (const std::exception&) {
        // Old trials are removed again at the next login attempt.
    }
    const bool official = !temporaneo(call);
    auto nodo = b.nodo_server();
    const Chiave c = chiave_di(b, call, tessera, official, nodo != nullptr);

    if (c.enrolled && tessera == crc4(c.key)) {
        if (official && st.meta_value("conferma:" + call) == "1") b.conferma_server(call);
        return accogli(b, call);
    }
    if (c.enrolled) {
        sbagliato(b, call);
        std::string hint = official && nodo ? "" : " - senza rete: liberare il nominativo per farlo rientrare";
        return rifiuta(b, {"Callsign in use.", "Ask sysop to free it.", "NO CARRIER"},
                       fmt::sprintf("LOGIN RIFIUTATO %s: tessera %s, attesa %s%s", call, o_assente(tessera),
                                    TESSERA_NASCOSTA, hint));
    }
    if (c.on_trial && tessera == crc4(c.key)) {
        st.enroll_commit(call);
        b.log(fmt::sprintf("ISCRIZIONE %s: confermata dal rientro, ora definitiva", call));
        if (official) b.conferma_server(call);
        if (nodo) nodo->rubrica_il = 0;
        return accogli(b, call);
    }
    if (!(b.profile == Profilo::R && b.enroll_on && in.sa_iscriversi)) {
        sbagliato(b, "");
        return rifiuta(b, {"Callsign in use.", "NO CARRIER"},
                       fmt::sprintf("LOGIN RIFIUTATO %s: non iscritto e non sa iscriversi", call));
    }
    if (!official) return dopo_iscrizione(b.enroll(call));
    if (!nodo)
        return rifiuta(b,
                       {"Registration needs", "the AZK server.", "Station offline:", "try later or use",
                        "a temporary callsign.", "NO CARRIER"},
                       fmt::sprintf("LOGIN RIFIUTATO %s: nominativo ufficiale e stazione senza server", call));
    return dal_server(b, call, tessera);
}

// One answer at "Callsign:".
Passo accesso(Bbs& b, const std::string& line) {
    const LoginLine in = leggi_riga(b, line);
    const bool nome = ha_un_nome(in.call);
    if (nome && !in.declared) profilo_salvato(b, in.call);
    if (b.store().is_banned(in.call))
        return rifiuta(b, {"Access denied.", "NO CARRIER"},
                       fmt::sprintf("LOGIN RIFIUTATO %s (stazione bloccata)", in.call));
    if (!nome) {
        // The enroll setting closes the station to new radios, nameless ones included.
        if (b.profile == Profilo::R && b.enroll_on && in.sa_iscriversi) return dopo_iscrizione(b.enroll(""));
        b.say({"Invalid callsign."});
        return Passo::ancora;
    }
    if (trattenuto(b, in.call)) return Passo::fuori;
    return con_nominativo(b, in);
}

}  // namespace

void LoginGuard::sfoltisci(Conto& c, double now) {
    auto fresca = std::find_if(c.volte.begin(), c.volte.end(), [&](double t) { return now - t < FINESTRA_S; });
    c.volte.erase(c.volte.begin(), fresca);
}

void LoginGuard::pota(std::map<std::string, Conto>& m, double now) {
    // Every address and callsign that ever failed would otherwise stay for the life of the process.
    constexpr size_t TANTI = 4096;
    if (m.size() < TANTI) return;
    for (auto it = m.begin(); it != m.end();) {
        sfoltisci(it->second, now);
        it = it->second.volte.empty() ? m.erase(it) : std::next(it);
    }
}

LoginGuard::Verdetto LoginGuard::prima(const std::string& addr, const std::string& call) {
    std::lock_guard<std::mutex> g(m_);
    const double now = Clock::now();
    auto pieno = [&](std::map<std::string, Conto>& m, const std::string& k, int max) -> std::optional<bool> {
        auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        Conto& c = it->second;
        sfoltisci(c, now);
        if (static_cast<int>(c.volte.size()) < max) {
            c.detto = false;
            return std::nullopt;
        }
        return !std::exchange(c.detto, true);
    };
    if (auto d = pieno(addr_, addr, FALLITI_ADDR)) return {Esito::addr_bloccato, *d};
    if (call.empty()) return {};
    if (auto d = pieno(call_, call, FALLITI_CALL)) return {Esito::call_bloccato, *d};
    return {};
}

double LoginGuard::fallito(const std::string& addr, const std::string& call) {
    std::lock_guard<std::mutex> g(m_);
    const double now = Clock::now();
    pota(addr_, now);
    pota(call_, now);
    Conto& a = addr_[addr];
    sfoltisci(a, now);
    a.volte.push_back(now);
    if (!call.empty()) {
        Conto& c = call_[call];
        sfoltisci(c, now);
        c.volte.push_back(now);
    }
    // Half a second after the first failure, doubling up to the ceiling.
    return std::min(ATTESA_MAX_S, 0.5 * static_cast<double>(1LL << std::min<size_t>(a.volte.size() - 1, 10)));
}

void LoginGuard::riuscito(const std::string& call) {
    std::lock_guard<std::mutex> g(m_);
    call_.erase(call);
}

std::shared_ptr<Nodo> Bbs::nodo_server() const { return station ? station->nodo() : nullptr; }

std::tuple<std::string, std::string, bool> Bbs::chiedi_server(const std::string& call,
                                                              const std::string& tessera) {
    auto nodo = nodo_server();
    if (!nodo) return {"", "", false};
    Nominativo n;
    try {
        n = nodo->cerca_nominativo(call, tessera);
    } catch (const std::exception& e) {
        log(fmt::sprintf("nominativo %s: il server non risponde (%s)", call, utf8_prefix(e.what(), 60)));
        return {"", "", false};
    }
    if (n.stato == "tua" && !n.key.empty() && !n.in_prova) {
        st_.user_set_key(call, n.key);
        std::string da = n.prima ? fmt::sprintf(", si trasferisce qui da %s", *n.prima) : "";
        log(fmt::sprintf("nominativo %s: chiave dal server%s", call, da));
    }
    return {n.stato, n.key, n.in_prova};
}

std::string Bbs::registra_server(const std::string& call) {
    auto nodo = nodo_server();
    if (!nodo) return "";
    std::string key;
    try {
        key = nodo->registra_nominativo(call);
    } catch (const std::exception& e) {
        log(fmt::sprintf("nominativo %s: registrazione non riuscita (%s)", call, e.what()));
        return "";
    }
    if (!key.empty())
        log(fmt::sprintf("nominativo %s: registrato sul server, chiave fatta da lui (tessera %s)", call,
                         TESSERA_NASCOSTA));
    return key;
}

void Bbs::conferma_server(const std::string& call) {
    std::string errore;
    try {
        auto nodo = nodo_server();
        if (!nodo) throw std::runtime_error("stazione senza server");
        nodo->conferma_nominativo(call);
    } catch (const std::exception& e) {
        errore = e.what();
    }
    if (errore.empty()) {
        st_.meta_value("conferma:" + call, "");
        log(fmt::sprintf("nominativo %s: registrazione confermata al server", call));
    } else {
        st_.meta_value("conferma:" + call, "1");
        log(fmt::sprintf("nominativo %s: conferma al server rimandata (%s)", call, errore));
    }
}

std::string Bbs::call_nuovo() {
    if (auto nodo = nodo_server()) {
        try {
            if (auto call = nodo->chiedi_call(); call && !call->empty()) {
                log(fmt::sprintf("nominativo %s dato dal server (unico in rete)", *call));
                return *call;
            }
        } catch (const std::exception& e) {
            log(fmt::sprintf("nominativo dal server non riuscito (%s): me lo do da solo", e.what()));
        }
    }
    return st_.take_call();
}

std::string Bbs::enroll(const std::string& call, const std::string& key) {
    // The key first: a callsign of our own numbering is already held by a trial row.
    const std::string k = key.empty() ? new_key() : key;
    const std::string c = call.empty() ? call_nuovo() : call;
    const std::string check = crc4(c + " " + k);
    for (int n = 1; n <= ENROLL_TRIES; ++n) {
        st_.enroll_begin(c, k);
        std::optional<std::string> answer;
        try {
            parti();
            link_.send("ENROLL " + c + " " + k + " " + check + CRLF);
            log(fmt::sprintf("ISCRIZIONE %s: proposta %d/%d", c, n, ENROLL_TRIES));
            const double deadline = Clock::now() + ENROLL_WAIT;
            while (true) {
                answer = link_.readline(std::max(ENROLL_READ_MIN_S, deadline - Clock::now()));
                if (!answer) break;
                answer = trim(*answer);
                if (answer->empty() || (*answer)[0] != '#') break;
                log(fmt::sprintf("ISCRIZIONE %s: M ripremuto mentre aspetto, ignorato", c));
                if (Clock::now() >= deadline) {
                    answer.reset();
                    break;
                }
            }
        } catch (const ConnectionLost& e) {
            st_.enroll_abort(c);
            log(fmt::sprintf("ISCRIZIONE %s: collegamento caduto (%s)", c, e.what()));
            return "";
        }
        if (!answer) {
            log(fmt::sprintf("ISCRIZIONE %s: nessuna risposta al tentativo %d", c, n));
            continue;
        }
        auto w = split_ws(*answer);
        if (w.size() >= 3 && upper(w[0]) == "ENROLLOK" && upper(w[1]) == upper(c) && w[2] == check) {
            parti();
            link_.send("ENROLLEND " + c + CRLF);
            Clock::sleep(ENROLL_SAVE_S);
            log(fmt::sprintf("ISCRIZIONE %s: accettata, in prova per %d minuti (chiave %s)", c,
                             ENROLL_CONFIRM_S / 60, TESSERA_NASCOSTA));
            say({"Enroll OK", "Press M to Login", "NO CARRIER"});
            return c;
        }
        log(fmt::sprintf("ISCRIZIONE %s: risposta sbagliata (%s)", c,
                         answer->empty() ? std::string("vuota") : utf8_prefix(*answer, 30)));
    }
    st_.enroll_abort(c);
    try {
        link_.send("ENROLLNO " + c + CRLF);
    } catch (const ConnectionLost&) {
        // The radio is gone; the freed number is all that matters now.
    }
    log(fmt::sprintf("ISCRIZIONE %s: annullata, nominativo liberato", c));
    say({"Registration failed.", "Try again."});
    return "";
}

bool Bbs::login(std::optional<std::string> first) {
    for (int attempt = 0; attempt < LOGIN_TRIES; ++attempt) {
        auto line = first ? std::exchange(first, std::nullopt) : ask(std::string("Callsign:"));
        if (!line) return false;
        Passo p = accesso(*this, *line);
        if (p != Passo::ancora) return p == Passo::dentro;
    }
    return false;
}

}  // namespace azk
