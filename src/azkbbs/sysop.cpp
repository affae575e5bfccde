// The sysop's operations: one check and one log line each, whoever asked (see sysop.hpp).
#include "azkbbs/sysop.hpp"

#include <fmt/printf.h>

#include <cctype>

#include "azkbbs/common.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/router.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

// Leaves riuscito false, and any reason but nessuno makes the Fatto convert to false, which is
// what the callers test.
Fatto rifiuta(Rifiuto r, std::string motivo) {
    Fatto f;
    f.rifiuto = r;
    f.motivo = std::move(motivo);
    return f;
}

// The Fatto converts to true even when riuscito is false: the operation was accepted but had no
// effect, such as deleting a user who isn't there. Callers must look at both.
Fatto fatto(bool riuscito = true, long long numero = 0, std::string testo = "") {
    Fatto f;
    f.riuscito = riuscito;
    f.numero = numero;
    f.testo = std::move(testo);
    return f;
}

}  // namespace

// Trims and raises the case before checking, so " ab1cd " comes back as "AB1CD" in testo. Only
// letters, digits, '-' and '/' pass, up to CALL_MAX characters. The refusal quotes at most 20
// characters of what was typed.
Fatto SysopService::nominativo(const std::string& text) {
    const std::string call = upper(trim(text));
    if (call.empty()) return rifiuta(Rifiuto::manca_nominativo, "manca il nominativo");
    if (utf8_length(call) > CALL_MAX)
        return rifiuta(Rifiuto::nominativo_non_valido, "nominativo troppo lungo: " + visibile(utf8_prefix(call, 20)));
    for (char c : call)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/')
            return rifiuta(Rifiuto::nominativo_non_valido, "nominativo non valido: " + visibile(utf8_prefix(call, 20)));
    return fatto(true, 0, call);
}

// A stopped station is a failure and not a refusal, so it throws instead of giving a Rifiuto.
Store& SysopService::archivio() const {
    Store* st = host_.store();
    if (!st) throw StoreError("archive not open");
    return *st;
}

Fatto SysopService::chiudi_sessione(const Chi& chi, const std::string& chiave) {
    // A callsign or a session's key ("telnet-3"): the key is kept as given, a callsign matches in
    // any case.
    const std::string key = trim(chiave);
    if (key.empty()) return rifiuta(Rifiuto::manca_nominativo, "manca la stazione");
    if (utf8_length(key) > CHIAVE_MAX)
        return rifiuta(Rifiuto::nominativo_non_valido, "nominativo troppo lungo: " + visibile(utf8_prefix(key, 20)));
    (void)chi;  // the engine logs the closed session in one line for everybody
    // kick gets the key with its case unchanged, since session keys are matched as given; only the
    // answer is in upper case. With no session to close, riuscito is false.
    return fatto(host_.kick(key), 0, upper(key));
}

Fatto SysopService::beacon(const Chi& chi) {
    (void)chi;  // the engine logs the request
    host_.beacon_now();
    return fatto();
}

Fatto SysopService::aggiorna_bollettini(const Chi& chi) {
    (void)chi;  // the bulletins log each one's outcome
    host_.refresh_bulletins();
    return fatto();
}

Fatto SysopService::prova_portata(const Chi& chi, const std::string& seconds) {
    (void)chi;  // the engine logs the new interval
    return fatto(host_.imposta_beacon(seconds));
}

Fatto SysopService::comando_modem(const Chi& chi, const std::string& line, double attesa) {
    const std::string cmd = utf8_prefix(trim(line), MODEM_CMD_MAX);
    if (cmd.empty()) return rifiuta(Rifiuto::manca_testo, "manca il comando");
    // Holding the shared pointer keeps the driver alive through the wait for the answer, even if
    // the host replaces its radio meanwhile.
    auto radio = host_.radio();
    if (!radio) return rifiuta(Rifiuto::nessuna_radio, "radio non collegata");
    const std::string answer = radio->admin_cmd(cmd, attesa);
    // The driver reports silence with a fixed text instead of an exception; that text becomes the
    // refusal's reason and no line is logged.
    if (answer == RadioDriver::NESSUNA_RISPOSTA) return rifiuta(Rifiuto::radio_muta, answer);
    // Only the log line is shortened; the requester gets the whole answer.
    log(fmt::sprintf("%s: al modem '%s' -> %s", chi.voce, cmd, utf8_prefix(answer, MODEM_LOG_MAX)));
    return fatto(true, 0, answer);
}

Fatto SysopService::manda_riga(const Chi& chi, const std::string& call_in, const std::string& text) {
    (void)chi;  // the engine logs the line sent, or why it failed
    Fatto call = nominativo(call_in);
    // "ALL" is a station for the air: a line to everybody.
    if (!call) return call;
    if (text.empty()) return rifiuta(Rifiuto::manca_testo, "manca il testo");
    // The radio may still go away after this check. send_to then gives false, which reaches the
    // caller as riuscito false and not as a refusal.
    if (!host_.radio()) return rifiuta(Rifiuto::nessuna_radio, "nessuna radio");
    return fatto(host_.send_to(call.testo, utf8_prefix(text, RIGA_MAX)), 0, call.testo);
}

Fatto SysopService::videata(const Chi& chi, const std::string& call_in, const std::string& text) {
    const auto router = host_.router();
    std::shared_ptr<ServerDriver> modem = router ? router->modem() : nullptr;
    if (!modem) return rifiuta(Rifiuto::nessuna_radio, "nessuna radio");
    // This path does not use nominativo: an overlong callsign is cut to CALL_MAX characters
    // instead of being refused, and its characters are not checked.
    const std::string call = utf8_prefix(trim(upper(call_in)), CALL_MAX);
    if (call.empty()) return rifiuta(Rifiuto::manca_nominativo, "manca il nominativo");
    if (text.empty()) return rifiuta(Rifiuto::manca_testo, "manca il testo");
    // The text is queued as it came, neither trimmed nor cut, unlike the one in manda_riga.
    modem->accoda(call, text);
    const size_t n = utf8_length(text);
    log(fmt::sprintf("%s: videata grezza a %s, %d byte", chi.voce, call, n));
    return fatto(true, static_cast<long long>(n), call);
}

Fatto SysopService::messaggio(const Chi& chi, const std::string& call_in, const std::string& sender,
                       const std::string& text_in, bool urgent) {
    (void)chi;  // the notice queued for the recipient is the line
    Fatto call = nominativo(call_in);
    if (!call) return call;
    const std::string text = trim(text_in);
    if (text.empty()) return rifiuta(Rifiuto::manca_testo, "manca il testo");
    // Subject and body both come from the start of the same text: one of 50 characters gives a
    // subject of its first 32 and a body of all 50.
    const long long n = host_.instrada_qui(call.testo, sender, utf8_prefix(text, SUBJECT_MAX),
                                           utf8_prefix(text, TEXT_MAX), urgent)
                            .numero;
    return fatto(true, n, call.testo);
}

Fatto SysopService::avvisa(const Chi& chi, const std::string& call_in, bool urgent) {
    (void)chi;  // the notice queued is the line
    Fatto call = nominativo(call_in);
    if (!call) return call;
    // No message is stored here, only the notice is asked for; riuscito says whether the host took
    // it.
    return fatto(host_.mail_arrived(call.testo, urgent), 0, call.testo);
}

// Applies the set fields in a fixed order and collects a word for each, so ban and name together
// give "ban,card" in testo. The deletion comes last because it removes the row the earlier steps
// change.
Fatto SysopService::utente(const Chi& chi, const std::string& call_in, const ModificaUtente& m) {
    Fatto call = nominativo(call_in);
    if (!call) return call;
    const std::string& c = call.testo;
    // An optional counts as given even when it holds false or an empty text: unbanning or clearing
    // a name is a change.
    if (!m.ban && !m.name && !m.qth && !m.free_key && !m.cancella)
        return rifiuta(Rifiuto::niente_da_fare, "niente da fare");
    Store& st = archivio();
    std::vector<std::string> done;
    bool tolta = false;
    if (m.ban) {
        st.set_banned(c, *m.ban);
        done.push_back(*m.ban ? "ban" : "unban");
    }
    if (m.name || m.qth) {
        // A field left unset arrives as nullopt and keeps its column, so the name can change
        // without the qth.
        st.set_user_info(c, m.name, m.qth);
        done.push_back("card");
    }
    if (m.free_key) {
        st.clear_key(c);
        done.push_back("free_key");
    }
    if (m.cancella) {
        tolta = st.delete_user(c);
        done.push_back("delete");
    }
    if (chi.via == Chi::Via::aria) {
        // The zone on the air resets a user and says so only when there was one.
        if (tolta) log(fmt::sprintf("%s: azzerato utente %s", chi.voce, c));
    } else {
        log(fmt::sprintf("%s: %s su %s", chi.voce, join(done, ", "), c));
    }
    // Only a deletion can give false here, when there was no such user. The other changes answer
    // true without checking that the user exists.
    return fatto(m.cancella ? tolta : true, 0, join(done, ","));
}

// An id that isn't in the archive is no refusal: riuscito is false. Deleting a message already
// marked deleted gives the same answer.
Fatto SysopService::messaggio_archivio(const Chi& chi, long long id, const std::string& azione_in,
                                const std::string& come_detto) {
    // The action is accepted in any case, and testo returns it in lower case.
    const std::string azione = lower(azione_in);
    Store& st = archivio();
    bool cambiato = false;
    if (azione == "delete")
        cambiato = st.delete_message(id);
    else if (azione == "restore")
        cambiato = st.restore_message(id);
    else if (azione == "remove")
        cambiato = st.remove_message(id);
    else
        return rifiuta(Rifiuto::azione_sconosciuta, "azione: delete, restore o remove");
    if (chi.via == Chi::Via::aria) {
        // On the air the sysop picked it from a list: the line says which number he typed.
        if (cambiato)
            log(fmt::sprintf("%s: cancellato msg %s (id %d)", chi.voce, come_detto.empty() ? std::to_string(id) : come_detto,
                             id));
    } else {
        log(fmt::sprintf("%s: %s msg %d", chi.voce, azione, id));
    }
    return fatto(cambiato, id, azione);
}

Fatto SysopService::svuota_bacheca(const Chi& chi) {
    archivio().clear_board();
    log(fmt::sprintf("%s: bacheca svuotata", chi.voce));
    return fatto();
}

Fatto SysopService::svuota_sentite(const Chi& chi) {
    Store& st = archivio();
    // Counted before clearing, as afterwards there is nothing left to count; the number goes into
    // the result whoever asked.
    const size_t n = st.heard().size();
    st.clear_heard();
    // The zone on the air has just shown the list it clears; elsewhere the line says how many went.
    if (chi.via == Chi::Via::aria)
        log(fmt::sprintf("%s: elenco stazioni sentite svuotato", chi.voce));
    else
        log(fmt::sprintf("%s: elenco stazioni sentite svuotato (%d)", chi.voce, n));
    return fatto(true, static_cast<long long>(n));
}

Fatto SysopService::togli_sentita(const Chi& chi, const std::string& call_in) {
    // Only trimmed and put in upper case, without the length and character checks of nominativo.
    const std::string call = upper(trim(call_in));
    if (call.empty()) return rifiuta(Rifiuto::manca_nominativo, "manca il nominativo");
    const bool tolta = archivio().drop_heard(call);
    // A callsign that wasn't in the list leaves no log line, and the answer is riuscito false.
    if (tolta) log(fmt::sprintf("%s: tolta %s dalle stazioni sentite", chi.voce, call));
    return fatto(tolta, 0, call);
}

}  // namespace azk
