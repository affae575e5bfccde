/*
 * Turns operations on a station into JSON requests sent through `_chiama` and picks each result
 * out of the answer. `_chiama` hands back an object on success and on a caught failure alike, so
 * its callers read fields and need no HTTP status. List calls convert the entries that are objects
 * and skip the others, while look-ups of one message or user fetch the whole list and search it
 * here. The address and token are fixed at construction; `errore_` is the one member that changes
 * afterwards, and `lock_` guards it.
 */
#include "azkbbs/client.hpp"

#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/http.hpp"
#include "azkbbs/wire.hpp"

namespace azk {

using nlohmann::json;
using wire::flag;
using wire::list;
using wire::text;
using wire::whole;

namespace {

std::string senza_schema(std::string a) {
    a = trim(a);
    if (a.rfind("http://", 0) == 0) a = a.substr(7);
    while (!a.empty() && a.back() == '/') a.pop_back();
    return a;
}

}  // namespace

Remoto::Remoto(const std::string& indirizzo, std::string token)
    : url_("http://" + senza_schema(indirizzo)), token_(std::move(token)) {}

// Returns a copy made under the lock, so a request ending on another thread cannot change the text
// while the caller reads it.
std::string Remoto::errore() const {
    std::lock_guard<std::mutex> g(lock_);
    return errore_;
}

void Remoto::set_errore(const std::string& e) {
    std::lock_guard<std::mutex> g(lock_);
    errore_ = e;
}

json Remoto::_chiama(const std::string& route, const std::optional<json>& args, double timeout) {
    Richiesta r{.url = url_ + route, .headers = {{"Content-Type", "application/json"}}, .timeout = timeout};
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    // Without `args` no body is set. The heard, board and bulletins routes are read that way and
    // acted on when a body is present, so passing even an empty object is a different request.
    if (args) r.body = args->dump();
    try {
        json out = leggi_json(richiesta(r).body);
        // Callers look fields up by key, so an array or a bare value counts as a failure and goes
        // to the last handler.
        if (!out.is_object()) throw std::runtime_error("answer is not a JSON object");
        set_errore("");
        return out;
    } catch (const HttpError& e) {
        json out;
        if (e.status != 0) {
            // An error answer may carry the station's own JSON with a better reason than the
            // status. Parsing with exceptions off matters here, since a throw inside this handler
            // would leave the function; bad bytes are repaired first because the parser refuses
            // invalid UTF-8. A 502 with an HTML page ends as {"ok": false, "error": "HTTP 502"}.
            out = json::parse(utf8_repaired(e.body), nullptr, false);
            if (out.is_discarded() || !out.is_object()) out = {{"ok", false}, {"error", fmt::sprintf("HTTP %d", e.status)}};
        } else {
            out = {{"ok", false}, {"error", e.what()}};
        }
        set_errore(text(out, "error"));
        return out;
    } catch (const std::exception& e) {
        set_errore(e.what());
        return {{"ok", false}, {"error", e.what()}};
    }
}

std::vector<Message> Remoto::messages() {
    std::vector<Message> out;
    const json a = _chiama("/api/admin/messages", json{{"bodies", true}});
    for (const json& m : list(a, "messages"))
        if (m.is_object()) out.push_back(wire::read_message(m));
    return out;
}

// An unknown number and a failed request both give nothing; `errore` tells them apart. Each call
// transfers all messages with their bodies.
std::optional<Message> Remoto::message(long long n) {
    for (auto& m : messages())
        if (m.id == n) return m;
    return std::nullopt;
}

std::map<std::string, User> Remoto::users() {
    std::map<std::string, User> out;
    const json a = _chiama("/api/admin/users");
    for (const json& u : list(a, "users")) {
        if (!u.is_object()) continue;
        auto [call, user] = wire::read_user(u);
        // An entry without a callsign has no key and is dropped; of two with the same callsign the
        // later one stays.
        if (!call.empty()) out[call] = std::move(user);
    }
    return out;
}

std::optional<User> Remoto::user(const std::string& call) {
    auto all = users();
    auto it = all.find(call);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

std::vector<Notice> Remoto::board() {
    std::vector<Notice> out;
    const json a = _chiama("/api/admin/board");
    for (const json& n : list(a, "board"))
        if (n.is_object()) out.push_back(wire::read_notice(n));
    return out;
}

// Neither argument is sent or applied: the result is the station's whole list.
std::vector<Heard> Remoto::heard(const std::string&, const std::string&) {
    std::vector<Heard> out;
    const json a = _chiama("/api/admin/heard");
    for (const json& h : list(a, "heard"))
        if (h.is_object()) out.push_back(wire::read_heard(h));
    return out;
}

bool Remoto::clear_heard() { return flag(_chiama("/api/admin/heard", json{{"clear", true}}), "ok"); }

bool Remoto::drop_heard(const std::string& call) {
    return flag(_chiama("/api/admin/heard", json{{"drop", call}}), "dropped");
}

std::vector<LogEntry> Remoto::log_after(long long last_id, int) {
    std::vector<LogEntry> out;
    const json a = _chiama("/api/admin/log", json{{"after", last_id}});
    for (const json& e : list(a, "log"))
        if (e.is_object()) out.push_back(wire::read_log_entry(e));
    return out;
}

long long Remoto::add_message(const std::string& sender, const std::string& to, const std::string& subject,
                              const std::string& body, bool urgent) {
    return whole(_chiama("/api/message", json{{"to", to}, {"from", sender}, {"subject", subject}, {"text", body},
                                               {"urgent", urgent}}),
                  "id");
}

bool Remoto::delete_message(long long n) {
    // fmt takes the integer's size from the argument itself, so "%d" prints a full `long long`.
    return flag(_chiama(fmt::sprintf("/api/admin/message/%d", n), json{{"action", "delete"}}), "ok");
}

bool Remoto::restore_message(long long n) {
    return flag(_chiama(fmt::sprintf("/api/admin/message/%d", n), json{{"action", "restore"}}), "ok");
}

bool Remoto::remove_message(long long n) {
    return flag(_chiama(fmt::sprintf("/api/admin/message/%d", n), json{{"action", "remove"}}), "ok");
}

long long Remoto::purge(int days) { return whole(_chiama("/api/admin/purge", json{{"days", days}}), "removed"); }

// The user operations share one route; the key in the body ("ban", "name" and "qth", "free_key",
// "delete") says which one is meant.
void Remoto::set_banned(const std::string& call, bool banned) {
    _chiama("/api/admin/user/" + call, json{{"ban", banned}});
}

void Remoto::set_user_info(const std::string& call, const std::optional<std::string>& name,
                           const std::optional<std::string>& qth, const std::optional<std::string>&) {
    _chiama("/api/admin/user/" + call, json{{"name", name.value_or("")}, {"qth", qth.value_or("")}});
}

void Remoto::clear_key(const std::string& call) { _chiama("/api/admin/user/" + call, json{{"free_key", true}}); }

void Remoto::delete_user(const std::string& call) { _chiama("/api/admin/user/" + call, json{{"delete", true}}); }

void Remoto::add_board(const std::string& sender, const std::string& text) {
    _chiama("/api/admin/board", json{{"from", sender}, {"text", text}});
}

void Remoto::clear_board() { _chiama("/api/admin/board", json{{"clear", true}}); }

// On failure the answer is cut down to "running" and "error", so `running` reads false and `stats`
// finds no "db_" key and comes out empty.
json Remoto::status() {
    json a = _chiama("/api/admin/status");
    if (flag(a, "ok")) return a;
    return {{"running", false}, {"error", text(a, "error")}};
}

bool Remoto::running() { return flag(status(), "running"); }

std::map<std::string, json> Remoto::stats() {
    std::map<std::string, json> out;
    // `items()` only refers to the object, so the status needs a name that outlives the loop. A
    // key such as "db_users" is stored as "users".
    const json s = status();
    for (auto& [k, v] : s.items())
        if (k.rfind("db_", 0) == 0) out[k.substr(3)] = v;
    return out;
}

std::vector<SessionInfo> Remoto::sessions() {
    std::vector<SessionInfo> out;
    const json a = _chiama("/api/admin/sessions");
    for (const json& s : list(a, "sessions"))
        if (s.is_object()) out.push_back(wire::read_session(s));
    return out;
}

bool Remoto::kick(const std::string& call) { return flag(_chiama("/api/admin/kick", json{{"call", call}}), "closed"); }

// The empty object makes the body "{}", where leaving the argument out would send none.
void Remoto::beacon_now() { _chiama("/api/admin/beacon", json::object()); }

json Remoto::bulletins() { return _chiama("/api/admin/bulletins"); }

void Remoto::refresh_bulletins() { _chiama("/api/admin/bulletins", json{{"refresh", true}}); }

std::pair<json, bool> Remoto::nodi_rete() {
    json a = _chiama("/api/admin/nodes");
    // An empty list alone could also mean a station without neighbours, so failure is raised here,
    // with a fixed text when the answer gives no reason.
    if (!flag(a, "ok")) {
        std::string e = text(a, "error");
        throw std::runtime_error(e.empty() ? "API della stazione" : e);
    }
    return {list(a, "nodes"), flag(a, "rete")};
}

// Maps the local engine's commands to requests. "notify" is accepted without sending anything, the
// outcome of a kick is dropped, and an unknown kind raises.
void Remoto::push_cmd(const std::string&, const std::string& kind, const std::string& arg) {
    if (kind == "beacon") return beacon_now();
    if (kind == "kick") {
        kick(arg);
        return;
    }
    if (kind == "bulletins") return refresh_bulletins();
    if (kind == "notify") return;
    throw NonDaQui(fmt::sprintf("comando %s: solo sulla macchina della BBS", kind));
}

void Remoto::backup(const std::string&) { throw NonDaQui("la copia dell'archivio si fa sulla macchina della BBS"); }

}  // namespace azk
