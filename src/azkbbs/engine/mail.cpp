// Where new mail goes, how its recipient learns of it, and the sysop's direct controls over the air.
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/modem.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

// The longest subject any writer may give (a terminal's), and the longest line of a text (a
// terminal's line, a radio's whole one-line message).
constexpr size_t SUBJECT_MAX = 40;
constexpr size_t TEXT_LINE_MAX = 200;
constexpr size_t RING_MAX = 21;  // one row of the radio's display
// In seconds, so one day at the longest; imposta_beacon clamps to it.
constexpr int BEACON_EVERY_MAX = 86400;

// Every line of the text cut to `n` characters.
std::string cut_lines(const std::string& text, size_t n) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t lf = text.find('\n', start);
        // With "abc\nde" the first pass takes 3 characters from 0 and the second starts at 4,
        // finds no newline, and npos as the length takes the rest.
        out += utf8_prefix(std::string_view(text).substr(start, lf == std::string::npos ? lf : lf - start), n);
        if (lf == std::string::npos) return out;
        out += '\n';
        // After a final newline, start equals the text's size, which substr accepts: the last
        // piece is empty and the closing newline is kept.
        start = lf + 1;
    }
}

}  // namespace

// Picks one of three ways: mail for ALL, for an empty name or for a user of this store stays here;
// other mail is offered to the node; what the node does not take is saved here to wait. The sender
// gets the outcome as a short line, empty for local mail.
Instradato Engine::instrada(const std::string& dest, const std::string& sender, const std::string& subject,
                            const std::string& text, bool urgent) {
    std::string to = upper(dest);
    bool locale = to.empty() || to == "ALL" || store_->user(to).has_value();
    if (!locale) {
        if (auto nodo = this->nodo()) {
            try {
                // The node gets subject and text uncut; the 40 and 200 character limits are
                // applied where a message enters this store.
                EsitoPosta esito = nodo->manda_posta(to, sender, subject, text, urgent);
                if (esito.ok) {
                    log(fmt::sprintf("per la rete: %s da %s -> %s", to, sender, esito.stato));
                    // Number 0 because nothing was written to this store. An empty node name in
                    // the answer means the mail is only queued.
                    return {0, esito.node.empty() ? "Queued for the net." : "Sent to the network.", false};
                }
                // A refusal does not return: like an exception, it falls through to the save
                // below, so the text is kept.
                log(fmt::sprintf("per la rete: %s rifiutato (%s)", to, esito.error.empty() ? esito.detail : esito.error));
            } catch (const std::exception& e) {
                log(fmt::sprintf("per la rete: %s non consegnato (%s)", to, utf8_prefix(e.what(), 60)));
            }
        }
    }
    if (locale) return instrada_qui(to, sender, subject, text, urgent);
    // No mail_arrived here: the recipient is not a user of this store, so no notice is queued.
    long long n = store_->add_message(sender, to, utf8_prefix(subject, SUBJECT_MAX), cut_lines(text, TEXT_LINE_MAX),
                                      urgent);
    log(fmt::sprintf("messaggio %d per %s: sconosciuto qui e rete non disponibile, resta in attesa", n, to));
    return {n, "Saved, waits for net.", false};
}

// Stores first and queues the notice after, so a failed write that throws leaves no notice for a
// message that does not exist. The last field of the result is mail_arrived's answer.
Instradato Engine::instrada_qui(const std::string& dest, const std::string& sender, const std::string& subject,
                                const std::string& text, bool urgent) {
    if (!store_) throw std::runtime_error("archivio chiuso");
    const std::string to = upper(dest);
    long long n = store_->add_message(sender, to, utf8_prefix(subject, SUBJECT_MAX), cut_lines(text, TEXT_LINE_MAX),
                                      urgent);
    return {n, "", mail_arrived(to, urgent, sender)};
}

// Upper case, as the keys of avvisi_ are, so the two can be compared directly; several sessions of
// one call count once.
std::set<std::string> Engine::collegati() {
    std::set<std::string> calls;
    for (auto& s : sessions()) calls.insert(upper(s.call));
    return calls;
}

// Only queues the notice; _avvisi_giro does the telling. True means the station is in session at
// this moment, not that it has been told.
bool Engine::mail_arrived(const std::string& call_in, bool urgent, const std::string& da) {
    std::string call = upper(call_in);
    if (call.empty()) return false;
    size_t waiting = 0;
    {
        // Held for the queue alone: the log and the look at the sessions come after it is
        // released.
        std::lock_guard<std::mutex> g(avvisi_lock_);
        auto& lista = avvisi_[call];
        lista.push_back(Avviso{urgent, da, Clock::now()});
        while (lista.size() > AVVISI_MAX) lista.pop_front();
        waiting = lista.size();
    }
    log(fmt::sprintf("posta%s per %s: in coda (%d da dire)", urgent ? " urgente" : "", call, waiting));
    return collegati().count(call) > 0;
}

// True as soon as one session of the call takes the line, even if others fail; _avvisi_giro keeps
// the notice when it is false.
bool Engine::notify_mail(const std::string& call, bool urgent, const std::string& sender) {
    auto router = this->router();
    if (!router) return false;
    std::string text = urgent ? (sender.empty() ? "URGENT: new mail" : "URGENT from " + sender)
                              : (sender.empty() ? "New mail for you." : "MAIL from " + sender);
    bool reached = false;
    // The cut comes before CRLF is added, so a long sender can never cost the line its ending. BEL
    // counts towards the 21 here.
    for (auto& c : router->manda_alle_sessioni(call, utf8_prefix(BEL + text, RING_MAX) + CRLF)) {
        if (c.errore) {
            log(fmt::sprintf("avviso a %s fallito: %s", c.call, *c.errore));
        } else {
            reached = true;
            log(fmt::sprintf("avvisata in sessione %s: nuova posta%s", c.call, urgent ? " URGENTE" : ""));
        }
    }
    return reached;
}

// Returns how many sessions took the line, 0 without a router. The text is cut to 21 characters:
// "URGENT ALL from INGV" is 20 and fits whole.
int Engine::notify_all(bool urgent, const std::string& sender) {
    auto router = this->router();
    if (!router) return 0;
    std::string text = urgent ? "URGENT ALL from " + sender
                              : (sender.empty() ? "New mail for all." : "MAIL ALL from " + sender);
    int reached = 0;
    for (auto& c : router->manda_alle_sessioni(std::nullopt, BEL + utf8_prefix(text, RING_MAX) + CRLF)) {
        if (c.errore)
            log(fmt::sprintf("avviso ALL a %s fallito: %s", c.call.empty() ? "?" : c.call, *c.errore));
        else
            ++reached;
    }
    if (reached > 0)
        log(fmt::sprintf("avvisate in sessione %d stazioni: posta%s per ALL", reached, urgent ? " URGENTE" : ""));
    return reached;
}

void Engine::chiama_in_aria(const std::string& call) {
    // Without the air (the station stopping) the normal round calls once it runs again.
    if (auto a = air()) a->chiama(call);
    // Stamped even when there was no air to call with, so the next attempt for this call still
    // waits out its interval.
    avvisi_ultimo_[call] = Clock::now();
}

void Engine::_avvisi_loop() {
    // Runs until pause returns false. The try sits inside the loop, so a pass that throws is
    // logged and the next one still comes.
    while (pause(1.0)) {
        try {
            _avvisi_giro();
        } catch (const std::exception& e) {
            log(fmt::sprintf("smistatore avvisi: %s", e.what()));
        }
    }
}

void Engine::_avvisi_giro() {
    std::vector<std::string> calls;
    {
        // The names are copied under the lock and served after it is released, so slow sends do
        // not hold up mail_arrived.
        std::lock_guard<std::mutex> g(avvisi_lock_);
        for (auto& [call, lista] : avvisi_)
            if (!lista.empty()) calls.push_back(call);
    }
    if (calls.empty()) return;
    std::set<std::string> connessi = collegati();
    auto router = this->router();
    auto drv = router ? router->modem() : nullptr;

    for (const auto& call : calls) {
        bool connesso = connessi.count(call) > 0;
        auto ultimo = avvisi_ultimo_.find(call);
        // A call with no recorded time is served at once. Otherwise the wait depends on whether
        // the station is in session now, not on how it was last told.
        if (ultimo != avvisi_ultimo_.end() &&
            Clock::now() - ultimo->second < (connesso ? AVVISO_IN_SESSIONE : AVVISO_IN_ARIA))
            continue;

        if (call == "ALL") {
            std::deque<Avviso> presi;
            {
                std::lock_guard<std::mutex> g(avvisi_lock_);
                // The swap empties the queue in one step; mail for ALL arriving during the sends
                // waits for a later pass.
                presi.swap(avvisi_[call]);
            }
            if (presi.empty()) continue;
            // One line stands for all the notices taken: urgent if any of them is, with the sender
            // of the newest.
            bool urgent = std::any_of(presi.begin(), presi.end(), [](const Avviso& a) { return a.urgent; });
            int rung = notify_all(urgent, presi.back().da);
            chiama_in_aria(call);
            log(fmt::sprintf("posta per ALL: %d in sessione, chiamata in aria", rung));
            continue;
        }

        if (connesso) {
            Avviso avviso;
            {
                std::lock_guard<std::mutex> g(avvisi_lock_);
                auto& lista = avvisi_[call];
                if (lista.empty()) continue;
                // One notice for each pass, oldest first, copied out so that the lock is free
                // while the line is sent.
                avviso = lista.front();
                lista.pop_front();
            }
            if (notify_mail(call, avviso.urgent, avviso.da)) {
                // Only a delivered line starts the interval; after a failure the call is due again
                // on the next pass.
                avvisi_ultimo_[call] = Clock::now();
            } else {
                // No session took the line: it waits, and a later pass calls the station on the air.
                std::lock_guard<std::mutex> g(avvisi_lock_);
                // Back to the front, so it keeps its place ahead of mail that came in during the
                // attempt.
                avvisi_[call].push_front(avviso);
            }
            continue;
        }

        // The notice waits while the radio is busy sending; it is never dropped for that.
        if (drv && drv->occupato()) continue;
        {
            // One call on the air announces all the unannounced mail, so the notices are done with.
            std::lock_guard<std::mutex> g(avvisi_lock_);
            avvisi_[call].clear();
        }
        chiama_in_aria(call);
        log(fmt::sprintf("posta per %s: chiamata in aria", call));
    }

    // The spacing holds only while a callsign still has notices waiting.
    std::lock_guard<std::mutex> g(avvisi_lock_);
    // Example: a station in session with one notice is told, its queue is empty and its time is
    // forgotten here, so new mail is announced on the next pass. With two notices, the second
    // waits AVVISO_IN_SESSIONE.
    for (auto it = avvisi_.begin(); it != avvisi_.end();) {
        if (it->second.empty()) {
            // Must come before the erase below: the key used here lives in the entry that goes
            // away.
            avvisi_ultimo_.erase(it->first);
            it = avvisi_.erase(it);
        } else {
            ++it;
        }
    }
}

// Builds an urgent message to ALL, which instrada always treats as local: it is stored here and
// its notice queued, and _avvisi_giro then rings the sessions and calls on the air.
bool Engine::avviso_terremoto(const Scossa& quake) {
    std::string place = utf8_prefix(trim(config::text(conf(), "place")), 10);
    if (place.empty()) place = "station";
    // Magnitude 4.2 at 35 km gives "M4.2 35km", well within the subject limit.
    std::string subject = fmt::sprintf("M%.1f %dkm", quake.mag, quake.km);
    std::string text = fmt::sprintf("EARTHQUAKE M%.1f", quake.mag) + NL + quake.quando + NL + quake.dove + NL +
                       fmt::sprintf("%dkm from %s", quake.km, place) + NL + fmt::sprintf("Depth %dkm", quake.prof) +
                       NL + "Source INGV";
    Instradato r = instrada("ALL", "INGV", subject, text, true);
    log(fmt::sprintf("TERREMOTO M%.1f a %d km (%s, %s): avviso urgente ad ALL, messaggio %d", quake.mag, quake.km,
                     quake.dove, quake.quando, r.numero));
    return true;
}

void Engine::radio_non_risponde(const std::string& call) {
    if (call.empty() || !store_) return;
    // The helper decides whether this call counts as unanswered; the hint about ACK follows only
    // when it says so.
    if (!chiamata_senza_risposta(*store_, call, logger())) return;
    std::string ack = upper(trim(config::text(conf(), "ack")));
    if (ack == "ON" || ack == "1" || ack == "TRUE" || ack == "SI") {
        log("  ATTENZIONE: hai ACK acceso nelle impostazioni. Le radio in app BBS");
        log("  non mandano ricevute per contratto: con ACK ON esce NO ACK anche");
        log("  quando il messaggio e' arrivato. Mettilo su OFF e riprova.");
    }
}

bool Engine::imposta_beacon(const std::string& seconds) {
    auto value = parse_number(trim(seconds));
    // Text that is no number, NaN or infinity gives 0, the normal rhythm. The clamp comes before
    // the cast, which is undefined for values an int cannot hold: -5 gives 0, 100000 gives 86400.
    int every = value && std::isfinite(*value)
                    ? static_cast<int>(std::clamp(*value, 0.0, static_cast<double>(BEACON_EVERY_MAX)))
                    : 0;
    {
        // Released before the air is told, so that call does not run under state_lock_.
        std::lock_guard<std::mutex> g(state_lock_);
        conf_["beacon_every"] = static_cast<long long>(every);
    }
    if (auto a = air()) a->set_beacon_every(every);
    if (every > 0)
        log(fmt::sprintf("prova di portata: beacon ogni %d s", every));
    else
        log("prova di portata finita: beacon al ritmo normale");
    return true;
}

void Engine::beacon_now() {
    if (auto a = air()) a->beacon_now();
    log("beacon richiesto dal sysop: parte al prossimo giro libero");
}

// Two routes with different meanings of true: through the router's modem the write has returned
// without an exception; through the single-session driver the job was only accepted, and its
// outcome appears later in the log.
bool Engine::send_to(const std::string& call_in, const std::string& text) {
    const std::string call = upper(call_in);
    // Only the log is cut to 60 characters; the station gets the whole text.
    const std::string riga = fmt::sprintf("SYSOP a %s: %s", call, utf8_prefix(text, 60));
    auto router = this->router();
    if (auto drv = router ? router->modem() : nullptr) {
        try {
            drv->write_to(call, text + CRLF);
            log(riga);
            return true;
        } catch (const std::exception& e) {
            log(fmt::sprintf("invio a %s fallito: %s", call, e.what()));
            return false;
        }
    }
    auto m = radio();
    if (!m || m->multiplexing()) return false;
    if (m->persa()) {
        log(fmt::sprintf("invio a %s fallito: radio persa", call));
        return false;
    }
    // The single-session driver's port belongs to its loop: the line goes out from there, as a call
    // on the air, once the loop is between two waits.
    const bool preso = m->al_padrone([this, call, text, riga](RadioDriver& drv) {
        // Nobody confirms a line to everybody; a station's line that is not confirmed did not reach it
        // (the driver has just logged why: no prompt, no answer).
        const bool consegnato = drv.alert(call, text);
        // Tested first: a line to ALL needs no confirmation, so with the radio lost it would
        // otherwise be logged as sent.
        if (drv.persa())
            log(fmt::sprintf("invio a %s fallito: radio persa", call));
        else if (consegnato || call == "ALL")
            log(riga);
        else
            log(fmt::sprintf("invio a %s fallito: nessuna conferma", call));
    });
    if (!preso) log(fmt::sprintf("invio a %s fallito: troppi lavori in attesa per la radio", call));
    return preso;
}

}  // namespace azk
