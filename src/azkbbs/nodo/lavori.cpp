// What the central server hands the station at a poll: jobs from a closed list, each answered
// once, and mail for local users, each acknowledged once. Nothing the server sends is run as a
// command or as code; runs on the node's own thread.
#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/station.hpp"
#include "azkbbs/nodo.hpp"
#include "azkbbs/nodo/campi.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/sysop.hpp"

namespace azk {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace nodo_campi;

namespace {

// Limit handed to utf8_prefix for what goes back to the server: the "status" dump, and again every
// output that passes through risposta.
constexpr size_t OUT_MAX = 8000;
// A "log" job without a number gets 40 lines; a number given is brought into 1..300.
constexpr long long LOG_DEFAULT = 40, LOG_MAX = 300;

// A callsign of the job's arguments: upper case, letters, digits, "-" and "/" only; empty when
// none was given.
std::string nominativo(const std::string& text) {
    // Blank text is not an error here: each caller answers an empty result in its own words. A
    // callsign the service refuses throws instead, which esegui turns into a failed job and
    // prendi_posta into a negative receipt.
    if (trim(text).empty()) return "";
    const Fatto call = SysopService::nominativo(text);
    if (!call) throw std::invalid_argument(call.motivo);
    return call.testo;
}

// A job's answer from the sysop's service: its own text when done, the refusal otherwise.
std::pair<bool, std::string> esito(const Fatto& f, const std::string& done) {
    // On a refusal `done` is dropped, so callers may build it before knowing how the operation
    // went.
    if (!f) return {false, f.motivo};
    return {true, done};
}

// The store pointer can be null; the throw becomes the failed answer of the job that needed it.
Store& archivio(NodeHost& e) {
    Store* s = e.store();
    if (!s) throw std::runtime_error("archivio chiuso");
    return *s;
}

// The "log" job: the last lines of the station's log.
std::pair<bool, std::string> ultime_righe(NodeHost& engine, const std::string& args) {
    long long n = LOG_DEFAULT;
    try {
        // Blank arguments keep the default. stoll throws on text that does not begin with a number
        // and on one too large for long long; both end in the usage answer.
        if (!trim(args).empty()) n = std::stoll(trim(args));
    } catch (const std::exception&) {
        return {false, "serve: log <righe>"};
    }
    // "0" and "-5" become 1, "1000" becomes 300.
    n = std::clamp(n, 1LL, LOG_MAX);
    auto lines = engine.lines();
    // The smaller of the two counts keeps the start inside the deque: with 12 lines held and 40
    // asked, all 12 are returned.
    std::vector<std::string> last(lines.end() - std::min<long long>(n, static_cast<long long>(lines.size())),
                                  lines.end());
    return {true, join(last, "\n")};
}

// The "msg" job: a message from the sysop, "!" in front for an urgent one, kept here.
std::pair<bool, std::string> messaggio(NodeHost& engine, const std::string& args) {
    std::string rest = trim(args);
    // The first blank splits callsign and text: "ab1cd !ciao a tutti" gives "ab1cd", urgent, "ciao
    // a tutti". A lone "!" leaves no text after the mark is removed and gets the usage answer.
    size_t blank = rest.find(' ');
    std::string call = blank == std::string::npos ? rest : rest.substr(0, blank);
    std::string text = blank == std::string::npos ? "" : trim(rest.substr(blank + 1));
    bool urgent = !text.empty() && text[0] == '!';
    if (urgent) text = trim(text.substr(1));
    if (call.empty() || text.empty()) return {false, "serve: msg <nominativo> <testo>"};
    // The sender shown to the recipient is the configured sysop callsign, or the plain word when
    // none is set.
    std::string sysop = upper(trim(config::text(engine.conf(), "sysop")));
    if (sysop.empty()) sysop = "SYSOP";
    const Fatto f = engine.sysop().messaggio(Chi::nodo(), call, sysop, text, urgent);
    return esito(f, fmt::sprintf("messaggio %d in casella per %s", f.numero, f.testo));
}

}  // namespace

void NodoRemoto::esegui(const json& job) {
    // The number ties an answer to its job; without one no result could be reported, so the job is
    // not run either.
    auto id = intero(job, "id");
    if (!id) {
        engine_.log("nodo: comando senza numero dal server, ignorato");
        return;
    }
    // lavoro compares names exactly, so case and outer blanks are removed here. The arguments stay
    // as sent, since each job reads them its own way.
    const std::string cmd = lower(trim(testo(job, "cmd")));
    const std::string args = testo(job, "args");
    engine_.log(fmt::sprintf("nodo: comando %d da remoto: %s %s", *id, cmd, utf8_prefix(args, 60)));
    std::pair<bool, std::string> esito;
    // A job that throws still gets its answer: the exception's text becomes the output of a failed
    // job, and the jobs after it go on.
    try {
        esito = lavoro(cmd, args);
    } catch (const std::exception& e) {
        esito = {false, e.what()};
    }
    // The result leaves before the restart: stopping the node sets fermo_, which cancels requests,
    // and the server would then not hear how the job ended.
    risposta(*id, esito.first, esito.second);
    if (cmd == "restart" && esito.first) {
        engine_.log("nodo: riavvio chiesto da remoto");
        riavvia();
    }
}

void NodoRemoto::risposta(long long id, bool ok, const std::string& out) {
    // A lost result is logged and not sent again. Letting the exception out would end the round in
    // giro and skip the jobs and mail still to be handled.
    try {
        _chiama("/api/bbs/result", ordered_json{{"id", id}, {"ok", ok}, {"out", utf8_prefix(out, OUT_MAX)}});
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: esito del comando %d non consegnato: %s", id, repr(e.what())));
    }
}

std::pair<bool, std::string> NodoRemoto::lavoro(const std::string& cmd, const std::string& args) {
    // The replace handler puts a substitution character in place of invalid UTF-8, where a plain
    // dump would throw and fail the job.
    if (cmd == "status" || cmd == "stato")
        return {true, utf8_prefix(engine_.status().dump(-1, ' ', false, json::error_handler_t::replace), OUT_MAX)};
    if (cmd == "log") return ultime_righe(engine_, args);
    if (cmd == "beacon") return esito(engine_.sysop().beacon(Chi::nodo()), "beacon in coda");
    if (cmd == "bulletins") return esito(engine_.sysop().aggiorna_bollettini(Chi::nodo()), "bollettini in aggiornamento");
    if (cmd == "users") {
        std::vector<std::string> out;
        // One line for each user, with the callsign padded to nine places and the visits to three
        // so that the columns line up.
        for (auto& [call, u] : archivio(engine_).users())
            out.push_back(fmt::sprintf("%-9s visite %-3s ultima %s%s", call, std::to_string(u.visits), u.last,
                                       u.banned ? "  BLOCCATO" : ""));
        return {true, out.empty() ? "nessuno" : join(out, "\n")};
    }
    if (cmd == "msg" || cmd == "message") return messaggio(engine_, args);
    if (cmd == "kick") return esito(engine_.sysop().chiudi_sessione(Chi::nodo(), args), "sessione chiusa");
    if (cmd == "free" || cmd == "libera") {
        std::string call = nominativo(args);
        if (call.empty()) return {false, "serve: free <nominativo>"};
        // A session of that callsign is closed before its row is deleted. The result of the kick
        // is not looked at, since the user may well not be connected.
        engine_.kick(call);
        bool tolta = archivio(engine_).user_delete(call);
        engine_.log(fmt::sprintf("nodo: %s non e' piu' di casa qui (dal server): %s", call,
                                 tolta ? "chiave e riga utente tolte" : "non c'era"));
        // A callsign that was not here also counts as done: either way it no longer lives at this
        // station, and the text tells the two cases apart.
        return {true, fmt::sprintf(tolta ? "%s lasciato" : "%s non era di casa qui", call)};
    }
    if (cmd == "ban" || cmd == "unban") {
        // Checked here so that the usage answer can name the command that was sent, "ban" or
        // "unban".
        if (trim(args).empty()) return {false, fmt::sprintf("serve: %s <nominativo>", cmd)};
        ModificaUtente m;
        m.ban = cmd == "ban";
        return esito(engine_.sysop().utente(Chi::nodo(), args, m), cmd == "ban" ? "bloccato" : "sbloccato");
    }
    if (cmd == "modem") {
        const Fatto f = engine_.sysop().comando_modem(Chi::nodo(), args);
        // The server is told what the modem said, silence included.
        if (f.rifiuto == Rifiuto::radio_muta) return {true, f.motivo};
        return esito(f, f.testo);
    }
    // This only prepares the answer; esegui calls riavvia after sending it.
    if (cmd == "restart") return {true, "riavvio fra un secondo"};
    if (cmd == "update" || cmd == "aggiorna") return engine_.aggiorna_programma("server");
    if (cmd == "version") {
        auto since = engine_.started_at();
        // Elapsed seconds are cut to whole minutes, so 3725 s reads as 62; a station with no start
        // time reads as 0.
        long long minutes = since ? static_cast<long long>((Clock::now() - *since) / 60) : 0;
        const std::string nuova = engine_.aggiornamento();
        return {true, fmt::sprintf("%s, accesa da %d min%s", VERSION, minutes,
                                   nuova.empty() ? "" : fmt::sprintf(", sul sito c'e' la %s", nuova))};
    }
    // The end of the closed list: a name without a branch above is refused and nothing is run. A
    // new job needs its own branch.
    return {false, fmt::sprintf("comando non previsto: %s", cmd)};
}

void NodoRemoto::prendi_posta(const json& mail) {
    for (const json& item : mail) {
        // On a stop the messages left are neither stored nor acknowledged.
        if (fermo_.load()) return;
        // Read outside the try so that the catch can still acknowledge. A message without a number
        // is stored all the same, but gets no receipt.
        auto id = intero(item, "id");
        // One try for each message: a bad one is logged and refused, and the next is still taken.
        try {
            if (!item.is_object()) throw std::invalid_argument("non e' un messaggio");
            std::string from = upper(trim(testo(item, "from")));
            if (from.empty()) from = "?";
            std::string to = nominativo(testo(item, "to"));
            if (to.empty()) throw std::invalid_argument("manca il destinatario");
            std::string text = testo(item, "text");
            std::string subject = testo(item, "subject");
            bool urgent = flag(item, "urgent");
            // An empty subject is replaced by the start of the text: 50 letters without a subject
            // are stored whole, with the first 32 as subject.
            const Instradato kept = engine_.instrada_qui(to, utf8_prefix(from, 16),
                                                         utf8_prefix(subject.empty() ? text : subject, 32),
                                                         utf8_prefix(text, 200), urgent);
            engine_.log(fmt::sprintf("dalla rete: messaggio %d per %s da %s%s", kept.numero, to, from,
                                     urgent ? " URGENTE" : ""));
            // posta_fatta catches its own failures, so a receipt that cannot be sent does not fall
            // into the catch below and refuse a message already stored.
            if (id) posta_fatta(*id, true);
        } catch (const std::exception& e) {
            engine_.log(fmt::sprintf("dalla rete: messaggio non messo in archivio (%s)", utf8_prefix(e.what(), 60)));
            if (id) posta_fatta(*id, false);
        }
    }
}

void NodoRemoto::posta_fatta(long long id, bool ok) {
    // The message's fate is already settled here, so a failed receipt is logged and the remaining
    // mail goes on.
    try {
        _chiama("/api/bbs/mail/ack", ordered_json{{"id", id}, {"ok", ok}});
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: ricevuta della posta %d non consegnata (%s)", id, utf8_prefix(e.what(), 60)));
    }
}

}  // namespace azk
