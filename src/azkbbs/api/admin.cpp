// The administration routes: everything the sysop console does to a station, behind the
// administration password. One small function per subject; the table in `admin` picks it.
#include <fmt/printf.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <stdexcept>

#include "azkbbs/api.hpp"
#include "azkbbs/api/internal.hpp"
#include "azkbbs/bulletins.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/http.hpp"
#include "azkbbs/modem.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/router.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/sysop.hpp"
#include "azkbbs/wire.hpp"

namespace azk {

using api_detail::Domanda;
using api_detail::errore;
using api_detail::Esito;
using api_detail::Json;
using api_detail::ok;

namespace {

// Serves one administration request by cutting its route at the slashes: the fourth piece picks a
// handler and the fifth, if there is one, names its target. An Admin carries the engine, that
// target and the arguments to the handler, which answers with an Esito. Lists are read straight
// from the engine, the archive or the bulletins, while most changes go through SysopService in the
// name of Chi::rete() and come back as a Fatto, whose refusals become HTTP errors. The password is
// not looked at by admin itself: rifiuta_sysop has to be asked first, and only its empty result
// lets the request go on.
constexpr size_t BOARD_TEXT_MAX = 200;
constexpr double RADIO_WAIT_S = 20;
constexpr int LOG_LINES = 200;
constexpr long long PURGE_DAYS = 30;
constexpr long long PURGE_DAYS_MAX = 100000;

// One administration request: the engine, the subject's target and the arguments.
struct Admin {
    ApiHost& engine;
    // This and the arguments are references into the running call of admin, so an Admin must not
    // be kept beyond it.
    const std::string& chi;
    const nlohmann::json& dati;

    // The archive is nothing while the station is stopped. Handlers then leave by this exception
    // instead of testing a pointer, and as no handler catches it, it passes out of admin to the
    // caller.
    Store& store() const {
        Store* st = engine.store();
        if (!st) throw StoreError("archive not open");
        return *st;
    }
    bool flag(const char* name) const { return api_detail::flag(dati, name); }
    std::string testo(const char* name) const { return api_detail::testo(dati, name); }
    // A whole-number argument from `min` to `max`, `fallback` when absent; nothing when it is
    // not one (the caller's mistake, answered by `not_a_number`).
    std::optional<long long> intero(const char* name, long long fallback, long long min, long long max) const {
        auto it = dati.find(name);
        // An explicit null counts as absent. The fallback is returned without the range check, so
        // it has to lie within the limits already.
        if (it == dati.end() || it->is_null()) return fallback;
        long long v = 0;
        // JSON numbers with a fraction part, 3.0 included, are refused; an integer sent as a
        // string is still read below.
        bool read = it->is_number_integer();
        if (read) {
            v = it->get<long long>();
        } else if (it->is_string()) {
            const std::string t = trim(it->get<std::string>());
            // The number must fill the whole trimmed string: "30" gives 30, while "30d" stops
            // before the end and "+30" or a value too big for long long gives an error code.
            // Trimming comes first because from_chars skips no spaces.
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            read = !t.empty() && ec == std::errc() && end == t.data() + t.size();
        }
        if (!read || v < min || v > max) return std::nullopt;
        return v;
    }
    void log(const std::string& text) const { engine.log_text(text); }
    SysopService& sysop() const { return engine.sysop(); }
};

// A refusal of the sysop's service as this interface answers it.
Esito rifiutato(const Fatto& f) {
    // Called once a Fatto has proved a refusal. Handlers that want their own wording for a reason
    // test it before coming here; reasons without a fixed text below go out as 400 with the
    // service's own motivo.
    if (f.rifiuto == Rifiuto::nessuna_radio) return errore(503, "no radio");
    if (f.rifiuto == Rifiuto::radio_muta) return errore(504, "the radio did not answer");
    if (f.rifiuto == Rifiuto::nominativo_non_valido) return errore(400, "call: up to 9 letters, digits, - and /");
    return errore(400, f.motivo);
}

Json sessioni(ApiHost& engine) {
    // Starting from an explicit array makes an empty list go out as [], where a default Json would
    // be null. The other lists here begin the same way.
    Json list = Json::array();
    for (const auto& s : engine.sessions()) list.push_back(wire::session(s));
    return list;
}

Esito messages(const Admin& a) {
    const bool bodies = a.flag("bodies");
    Json list = Json::array();
    for (const auto& m : a.store().messages()) list.push_back(wire::message(m, bodies));
    return ok({{"messages", list}});
}

Esito message(const Admin& a) {
    // The dispatcher lets only a target made of digits through to here, so stoll meets no sign,
    // space or letter.
    const long long id = std::stoll(a.chi);
    const Fatto f = a.sysop().messaggio_archivio(Chi::rete(), id, a.testo("action"));
    if (f.rifiuto == Rifiuto::azione_sconosciuta) return errore(400, "action: delete, restore or remove");
    if (!f) return rifiutato(f);
    return ok({{"id", id}, {"action", f.testo}});
}

Esito not_a_number(const char* name, long long min, long long max) {
    // LLONG_MAX stands for no upper limit and is left out of the text: "after" is answered with "a
    // whole number of 0 or more", "days" with "from 0 to 100000".
    if (max == LLONG_MAX) return errore(400, fmt::sprintf("%s: a whole number of %d or more", name, min));
    return errore(400, fmt::sprintf("%s: a whole number from %d to %d", name, min, max));
}

Esito purge(const Admin& a) {
    // A negative age would count every message as old and empty the archive.
    const auto read = a.intero("days", PURGE_DAYS, 0, PURGE_DAYS_MAX);
    if (!read) return not_a_number("days", 0, PURGE_DAYS_MAX);
    const long long days = *read;
    // The cast loses nothing, as days is already held between 0 and PURGE_DAYS_MAX.
    const int removed = a.store().purge(static_cast<int>(days));
    // The purge goes directly to the archive and not through SysopService, so its log line is
    // written here.
    a.log(fmt::sprintf("SYSOP (rete): pulizia oltre %d giorni, %d messaggi", days, removed));
    return ok({{"days", days}, {"removed", removed}});
}

Esito users(const Admin& a) {
    Json list = Json::array();
    for (const auto& [call, u] : a.store().users()) list.push_back(wire::user(call, u));
    return ok({{"users", list}});
}

Esito user(const Admin& a) {
    // Every argument is read before the first change: a broken one leaves the user as it was.
    ModificaUtente m;
    // Set only when the argument was sent, so that a ban of false differs from no word about the
    // ban. For free_key and delete below, absent and false are the same.
    if (a.dati.contains("ban")) m.ban = a.flag("ban");
    if (a.dati.contains("name")) m.name = a.testo("name");
    if (a.dati.contains("qth")) m.qth = a.testo("qth");
    m.free_key = a.flag("free_key");
    m.cancella = a.flag("delete");
    const Fatto f = a.sysop().utente(Chi::rete(), a.chi, m);
    if (f.rifiuto == Rifiuto::niente_da_fare) return errore(400, "nothing to do: ban, name, qth, free_key, delete");
    if (!f) return rifiutato(f);
    std::vector<std::string> done;
    // Cuts the service's comma-separated list: "ban,name" gives "ban" at 0, then "name" at 4, and
    // ends when at becomes 9, past the size of 8. Because the test is <=, an empty text still
    // gives one empty entry.
    for (size_t at = 0; at <= f.testo.size();) {
        size_t comma = f.testo.find(',', at);
        if (comma == std::string::npos) comma = f.testo.size();
        done.push_back(f.testo.substr(at, comma - at));
        at = comma + 1;
    }
    return ok({{"call", upper(trim(a.chi))}, {"done", done}});
}

Esito board(const Admin& a) {
    // The arguments choose the action, in this order: clear wins over text, and with neither the
    // board is listed.
    if (a.flag("clear")) {
        a.sysop().svuota_bacheca(Chi::rete());
        return ok({{"cleared", true}});
    }
    // The notice itself, not a switch: any text is one, "0" included.
    if (!a.testo("text").empty()) {
        // A sender or text that is too long is cut, not refused. The sender is trimmed before the
        // cut, so leading spaces use up none of its room.
        std::string from = utf8_prefix(upper(trim(a.testo("from"))), Api::MAX_CALL);
        if (from.empty()) from = "SYSOP";
        a.store().add_board(from, utf8_prefix(a.testo("text"), BOARD_TEXT_MAX));
        return ok({{"added", true}});
    }
    Json list = Json::array();
    for (const auto& n : a.store().board()) list.push_back(wire::notice(n));
    return ok({{"board", list}});
}

// The driver runs the command where its port is owned (the multiplexer's reader thread, or the
// single-session loop between two sessions) and hands back this request's own answer.
Esito radio(const Admin& a) {
    // Answers early when there is no radio. It can still go away before the command runs, and the
    // service's own refusal then gives the same 503.
    if (!a.engine.radio()) return errore(503, "no radio");
    // The route's default question; an empty one asks the same.
    std::string cmd = utf8_prefix(trim(a.testo("cmd")), SysopService::MODEM_CMD_MAX);
    if (cmd.empty()) cmd = "STATUS";
    const Fatto f = a.sysop().comando_modem(Chi::rete(), cmd, RADIO_WAIT_S);
    if (!f) return rifiutato(f);
    // The command is returned as it was passed on, after trimming, cutting and the default, which
    // may differ from what the client sent.
    return ok({{"cmd", cmd}, {"answer", f.testo}});
}

Esito raw(const Admin& a) {
    const Fatto f = a.sysop().videata(Chi::rete(), a.testo("to"), a.testo("text"));
    if (f.rifiuto == Rifiuto::manca_nominativo || f.rifiuto == Rifiuto::manca_testo)
        return errore(400, "to and text required");
    if (!f) return rifiutato(f);
    return ok({{"to", f.testo}, {"bytes", f.numero}});
}

Esito nodes(const Admin& a) {
    auto nodo = a.engine.nodo();
    // No node, no list from it and a list that is not an array all end as an empty array; "rete"
    // tells the first case from the others.
    std::optional<nlohmann::json> nodes = nodo ? nodo->nodi_rete() : std::nullopt;
    return ok({{"nodes", nodes && nodes->is_array() ? Json(*nodes) : Json::array()}, {"rete", nodo != nullptr}});
}

Esito kick(const Admin& a, const std::string& who) {
    // This route names stations by callsign, in upper case.
    const Fatto f = a.sysop().chiudi_sessione(Chi::rete(), upper(who));
    if (!f) return rifiutato(f);
    return ok({{"call", f.testo}, {"closed", f.riuscito}});
}

Esito heard(const Admin& a) {
    if (a.flag("clear")) return ok({{"cleared", a.sysop().svuota_sentite(Chi::rete()).numero}});
    // The target in the route comes first, then "drop", then "call". If what is found is blank,
    // nothing is dropped and the heard list is returned.
    std::string call = a.chi;
    if (call.empty()) call = a.testo("drop");
    if (call.empty()) call = a.testo("call");
    if (!trim(call).empty()) {
        const Fatto f = a.sysop().togli_sentita(Chi::rete(), call);
        if (!f) return rifiutato(f);
        return ok({{"call", f.testo}, {"dropped", f.riuscito}});
    }
    Json list = Json::array();
    for (const auto& h : a.store().heard()) list.push_back(wire::heard(h));
    return ok({{"heard", list}});
}

Esito bulletins(const Admin& a) {
    Json weather = Json::array(), propagation = Json::array(), earthquakes = Json::array(), notices = Json::array();
    // Without the bulletins the answer is still a success, with four empty lists, unlike the
    // archive, whose absence throws.
    if (Bulletins* bul = a.engine.bul()) {
        for (const auto& l : bul->get("meteo")) weather.push_back(l);
        for (const auto& l : bul->get("prop")) propagation.push_back(l);
        for (const auto& l : bul->get("quake")) earthquakes.push_back(l);
        // A notice that cannot be read is left out of the list.
        for (const auto& path : bul->sysop_files())
            if (auto text = bul->sysop_whole(path))
                notices.push_back({{"name", std::filesystem::path(path).stem().string()}, {"text", *text}});
    }
    return ok({{"weather", weather}, {"propagation", propagation}, {"earthquakes", earthquakes}, {"notices", notices}});
}

Esito log(const Admin& a) {
    Json list = Json::array();
    const auto after = a.intero("after", 0, 0, LLONG_MAX);
    if (!after) return not_a_number("after", 0, LLONG_MAX);
    for (const auto& e : a.store().log_after(*after, LOG_LINES)) list.push_back(wire::log_entry(e));
    return ok({{"log", list}});
}

Esito status(const Admin& a) {
    Json s = a.engine.status();
    // Added to the engine's own status, so one request gives both the state and the sessions in
    // the form the sessions route uses.
    s["sessions_list"] = sessioni(a.engine);
    s["ok"] = true;
    return {200, s};
}

// An empty string is not a number here, so a message route without a target falls through to the
// 404.
bool tutte_cifre(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

namespace api_detail {

std::optional<Esito> rifiuta_sysop(ApiHost& engine, const Domanda& d) {
    const std::string token = config::text(engine.conf(), "api_admin_token");
    // With no password configured the administration stays closed: the empty token is ruled out
    // before the comparison, so an empty password cannot match it. The setting is read again at
    // each request.
    if (!token.empty() && stessa_password(password(d), token)) return std::nullopt;
    return errore(401, "administration: password required");
}

Esito admin(ApiHost& engine, const Domanda& d) {
    std::vector<std::string> seg;
    for (size_t at = 0;;) {
        size_t slash = d.route.find('/', at);
        // On the last piece slash is npos, and substr then takes all that remains.
        seg.push_back(d.route.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    // The leading slash makes the first piece empty: "/a/b/user/N0CALL" gives "", "a", "b", "user"
    // and "N0CALL", so the subject is at 3 and the target at 4. A shorter route leaves them empty,
    // and pieces after the fifth are ignored.
    const std::string cosa = seg.size() > 3 ? seg[3] : "";
    const std::string chi = seg.size() > 4 ? seg[4] : "";
    const Admin a{engine, chi, d.dati};

    if (cosa == "messages") return messages(a);
    if (cosa == "message" && tutte_cifre(chi)) return message(a);
    if (cosa == "purge") return purge(a);
    if (cosa == "users") return users(a);
    // Where a subject needs a target, a missing one fails the condition and the request runs on to
    // the 404 at the end.
    if (cosa == "user" && !chi.empty()) return user(a);
    if (cosa == "board") return board(a);
    if (cosa == "radio") return radio(a);
    if (cosa == "raw") return raw(a);
    if (cosa == "sessions") return ok({{"sessions", sessioni(engine)}});
    if (cosa == "nodes") return nodes(a);
    if (cosa == "kick" && (!chi.empty() || !a.testo("call").empty()))
        return kick(a, chi.empty() ? a.testo("call") : chi);
    if (cosa == "beacon") {
        engine.sysop().beacon(Chi::rete());
        return ok({{"beacon", "at the next free round"}});
    }
    // Must stay ahead of the plain "bulletins" test below, which would otherwise take the refresh
    // requests and only list.
    if (cosa == "bulletins" && a.flag("refresh")) {
        // The download runs on a worker of the bulletins; the answer does not wait for it.
        engine.sysop().aggiorna_bollettini(Chi::rete());
        return ok({{"refreshing", true}});
    }
    if (cosa == "heard") return heard(a);
    if (cosa == "bulletins") return bulletins(a);
    if (cosa == "log") return log(a);
    if (cosa == "status") return status(a);
    Esito e = errore(404, "unknown admin endpoint");
    e.body["help"] = "/api/";
    return e;
}

}  // namespace api_detail

}  // namespace azk
