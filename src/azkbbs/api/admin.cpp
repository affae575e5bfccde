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
#include "azkbbs/wire.hpp"

namespace azk {

using api_detail::Domanda;
using api_detail::errore;
using api_detail::Esito;
using api_detail::Json;
using api_detail::ok;

namespace {

constexpr size_t BOARD_TEXT_MAX = 200;
constexpr size_t RADIO_CMD_MAX = 40;
constexpr double RADIO_WAIT_S = 20;
constexpr int LOG_LINES = 200;
constexpr long long PURGE_DAYS = 30;
constexpr long long PURGE_DAYS_MAX = 100000;

// One administration request: the engine, the subject's target and the arguments.
struct Admin {
    ApiHost& engine;
    const std::string& chi;
    const nlohmann::json& dati;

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
        if (it == dati.end() || it->is_null()) return fallback;
        long long v = 0;
        bool read = it->is_number_integer();
        if (read) {
            v = it->get<long long>();
        } else if (it->is_string()) {
            const std::string t = trim(it->get<std::string>());
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            read = !t.empty() && ec == std::errc() && end == t.data() + t.size();
        }
        if (!read || v < min || v > max) return std::nullopt;
        return v;
    }
    void log(const std::string& text) const { engine.log_text(text); }
};

Json sessioni(ApiHost& engine) {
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
    const long long id = std::stoll(a.chi);
    const std::string action = lower(a.testo("action"));
    if (action == "delete")
        a.store().delete_message(id);
    else if (action == "restore")
        a.store().restore_message(id);
    else if (action == "remove")
        a.store().remove_message(id);
    else
        return errore(400, "action: delete, restore or remove");
    a.log(fmt::sprintf("SYSOP (rete): %s msg %d", action, id));
    return ok({{"id", id}, {"action", action}});
}

Esito not_a_number(const char* name, long long min, long long max) {
    if (max == LLONG_MAX) return errore(400, fmt::sprintf("%s: a whole number of %d or more", name, min));
    return errore(400, fmt::sprintf("%s: a whole number from %d to %d", name, min, max));
}

Esito purge(const Admin& a) {
    // A negative age would count every message as old and empty the archive.
    const auto read = a.intero("days", PURGE_DAYS, 0, PURGE_DAYS_MAX);
    if (!read) return not_a_number("days", 0, PURGE_DAYS_MAX);
    const long long days = *read;
    const int removed = a.store().purge(static_cast<int>(days));
    a.log(fmt::sprintf("SYSOP (rete): pulizia oltre %d giorni, %d messaggi", days, removed));
    return ok({{"days", days}, {"removed", removed}});
}

Esito users(const Admin& a) {
    Json list = Json::array();
    for (const auto& [call, u] : a.store().users()) list.push_back(wire::user(call, u));
    return ok({{"users", list}});
}

Esito user(const Admin& a) {
    const std::string call = upper(a.chi);
    // Every argument is read before the first change: a broken one leaves the user as it was.
    std::optional<bool> ban;
    std::optional<std::string> name, qth;
    if (a.dati.contains("ban")) ban = a.flag("ban");
    if (a.dati.contains("name")) name = a.testo("name");
    if (a.dati.contains("qth")) qth = a.testo("qth");
    const bool free_key = a.flag("free_key");
    const bool cancella = a.flag("delete");

    std::vector<std::string> done;
    if (ban) {
        a.store().set_banned(call, *ban);
        done.push_back(*ban ? "ban" : "unban");
    }
    if (name || qth) {
        a.store().set_user_info(call, name, qth);
        done.push_back("card");
    }
    if (free_key) {
        a.store().clear_key(call);
        done.push_back("free_key");
    }
    if (cancella) {
        a.store().delete_user(call);
        done.push_back("delete");
    }
    if (done.empty()) return errore(400, "nothing to do: ban, name, qth, free_key, delete");
    std::string words;
    for (size_t i = 0; i < done.size(); ++i) words += (i ? ", " : "") + done[i];
    a.log(fmt::sprintf("SYSOP (rete): %s su %s", words, call));
    return ok({{"call", call}, {"done", done}});
}

Esito board(const Admin& a) {
    if (a.flag("clear")) {
        a.store().clear_board();
        a.log("SYSOP (rete): bacheca svuotata");
        return ok({{"cleared", true}});
    }
    // The notice itself, not a switch: any text is one, "0" included.
    if (!a.testo("text").empty()) {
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
    auto modem = a.engine.radio();
    if (!modem) return errore(503, "no radio");
    const std::string cmd = a.dati.contains("cmd") ? utf8_prefix(trim(a.testo("cmd")), RADIO_CMD_MAX) : "STATUS";
    const std::string answer = modem->admin_cmd(cmd, RADIO_WAIT_S);
    if (answer == RadioDriver::NESSUNA_RISPOSTA) return errore(504, "the radio did not answer");
    a.log(fmt::sprintf("SYSOP (rete): al modem '%s' -> %s", cmd, utf8_prefix(answer, 120)));
    return ok({{"cmd", cmd}, {"answer", answer}});
}

Esito raw(const Admin& a) {
    const auto router = a.engine.router();
    std::shared_ptr<ServerDriver> modem = router ? router->modem() : nullptr;
    if (!modem) return errore(503, "no radio");
    const std::string to = utf8_prefix(trim(upper(a.testo("to"))), Api::MAX_CALL);
    const std::string text = a.testo("text");
    if (to.empty() || text.empty()) return errore(400, "to and text required");
    modem->accoda(to, text);
    const size_t n = utf8_length(text);
    a.log(fmt::sprintf("SYSOP (rete): videata grezza a %s, %d byte", to, n));
    return ok({{"to", to}, {"bytes", n}});
}

Esito nodes(const Admin& a) {
    auto nodo = a.engine.nodo();
    std::optional<nlohmann::json> nodes = nodo ? nodo->nodi_rete() : std::nullopt;
    return ok({{"nodes", nodes && nodes->is_array() ? Json(*nodes) : Json::array()}, {"rete", nodo != nullptr}});
}

Esito kick(const Admin& a, const std::string& who) {
    const std::string call = upper(who);
    return ok({{"call", call}, {"closed", a.engine.kick(call)}});
}

Esito heard(const Admin& a) {
    if (a.flag("clear")) {
        const size_t n = a.store().heard().size();
        a.store().clear_heard();
        a.log(fmt::sprintf("SYSOP (rete): elenco stazioni sentite svuotato (%d)", n));
        return ok({{"cleared", n}});
    }
    std::string call = a.chi;
    if (call.empty()) call = a.testo("drop");
    if (call.empty()) call = a.testo("call");
    call = upper(trim(call));
    if (!call.empty()) {
        const bool dropped = a.store().drop_heard(call);
        if (dropped) a.log(fmt::sprintf("SYSOP (rete): tolta %s dalle stazioni sentite", call));
        return ok({{"call", call}, {"dropped", dropped}});
    }
    Json list = Json::array();
    for (const auto& h : a.store().heard()) list.push_back(wire::heard(h));
    return ok({{"heard", list}});
}

Esito bulletins(const Admin& a) {
    Json weather = Json::array(), propagation = Json::array(), earthquakes = Json::array(), notices = Json::array();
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
    s["sessions_list"] = sessioni(a.engine);
    s["ok"] = true;
    return {200, s};
}

bool tutte_cifre(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

namespace api_detail {

std::optional<Esito> rifiuta_sysop(ApiHost& engine, const Domanda& d) {
    const std::string token = config::text(engine.conf(), "api_admin_token");
    if (!token.empty() && stessa_password(password(d), token)) return std::nullopt;
    return errore(401, "administration: password required");
}

Esito admin(ApiHost& engine, const Domanda& d) {
    std::vector<std::string> seg;
    for (size_t at = 0;;) {
        size_t slash = d.route.find('/', at);
        seg.push_back(d.route.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    const std::string cosa = seg.size() > 3 ? seg[3] : "";
    const std::string chi = seg.size() > 4 ? seg[4] : "";
    const Admin a{engine, chi, d.dati};

    if (cosa == "messages") return messages(a);
    if (cosa == "message" && tutte_cifre(chi)) return message(a);
    if (cosa == "purge") return purge(a);
    if (cosa == "users") return users(a);
    if (cosa == "user" && !chi.empty()) return user(a);
    if (cosa == "board") return board(a);
    if (cosa == "radio") return radio(a);
    if (cosa == "raw") return raw(a);
    if (cosa == "sessions") return ok({{"sessions", sessioni(engine)}});
    if (cosa == "nodes") return nodes(a);
    if (cosa == "kick" && (!chi.empty() || !a.testo("call").empty()))
        return kick(a, chi.empty() ? a.testo("call") : chi);
    if (cosa == "beacon") {
        engine.beacon_now();
        return ok({{"beacon", "at the next free round"}});
    }
    if (cosa == "bulletins" && a.flag("refresh")) {
        // The download runs on a worker of the bulletins; the answer does not wait for it.
        engine.refresh_bulletins();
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
