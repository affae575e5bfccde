// The public routes: the help document, the station's status, the known users, a message's
// delivery status, and posting a message into the BBS with its checks and the rate limit.
#include <fmt/printf.h>
#include <utf8proc.h>

#include <charconv>
#include <set>
#include <stdexcept>

#include "azkbbs/api.hpp"
#include "azkbbs/api/internal.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/store.hpp"

namespace azk {

using api_detail::Domanda;
using api_detail::errore;
using api_detail::Esito;
using api_detail::Json;

namespace {

// Upper case in any alphabet.
std::string maiuscolo(std::string_view s) {
    // Each code point is mapped on its own. utf8_decode moves `i` forward, so the loop has no step
    // of its own. A malformed sequence becomes UTF8_REPLACEMENT instead of being dropped, and
    // callsign_valido then refuses it because that character is a symbol and not a letter.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto cp = utf8_decode(s, i);
        utf8_append(cp ? static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(*cp))) : UTF8_REPLACEMENT, out);
    }
    return out;
}

// Letters and digits of any alphabet, "-" and "/".
bool callsign_valido(std::string_view s) {
    // An empty text passes, so callers must rule it out first. Blanks, punctuation and combining
    // marks are refused: "É" as one code point is accepted, "E" followed by a combining accent is
    // not.
    for (size_t i = 0; i < s.size();) {
        const auto cp = utf8_decode(s, i);
        if (!cp) return false;
        if (*cp == '-' || *cp == '/') continue;
        switch (utf8proc_category(static_cast<utf8proc_int32_t>(*cp))) {
            case UTF8PROC_CATEGORY_LU:
            case UTF8PROC_CATEGORY_LL:
            case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM:
            case UTF8PROC_CATEGORY_LO:
            case UTF8PROC_CATEGORY_ND: break;
            default: return false;
        }
    }
    return true;
}

// The cut comes last and is silent: an over-long callsign is shortened, not refused, and only what
// is left of it is validated, stored and echoed to the client.
std::string callsign(const std::string& raw) { return utf8_prefix(maiuscolo(trim(raw)), Api::MAX_CALL); }

Esito help(ApiHost& engine) {
    // A copy, since the fields added below depend on the configuration and aiuto() hands out one
    // document shared by all callers.
    Json doc = Api::aiuto();
    const Conf conf = engine.conf();
    // Tells clients only whether a password is set, never the password itself.
    doc["send_needs_password"] = !config::text(conf, "api_send_token").empty();
    doc["call"] = config::text(conf, "call");
    return {200, doc};
}

Esito status(ApiHost& engine) {
    const Json s = engine.status();
    // The contains() test is required: operator[] on a const object has no defined result for a
    // missing key. Counters that fall back to null let a client tell "not known" from a real 0.
    auto value = [&](const char* key, Json fallback) { return s.contains(key) ? s[key] : fallback; };
    return api_detail::ok({{"call", value("call", "")},
                           {"grid", value("grid", "")},
                           {"running", value("running", false)},
                           {"mode", value("mode", "-")},
                           {"uptime", value("uptime", 0)},
                           {"sessions", value("sessions", 0)},
                           {"messages", value("db_messages", nullptr)},
                           {"users", value("db_users", nullptr)},
                           {"version", VERSION}});
}

Esito users(ApiHost& engine) {
    Store* st = engine.store();
    std::map<std::string, User> all;
    try {
        // A closed archive takes the same path as a failing read, so the client sees a single 503
        // for both.
        if (!st) throw StoreError("archive not open");
        all = st->users();
    } catch (const std::exception&) {
        return errore(503, "archive not ready");
    }
    // Made an array explicitly, so a station with no users to show answers [] and not null.
    Json list = Json::array();
    for (const auto& [call, u] : all)
        if (!u.banned) list.push_back({{"call", call}, {"visits", u.visits}, {"last", u.last}});
    return api_detail::ok({{"users", list}});
}

Esito message(ApiHost& engine, const std::string& route) {
    const std::string seg = route.substr(route.rfind('/') + 1);
    long long id = 0;
    auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), id);
    // The number must fill the whole segment: "12" is taken, while "12x" stops early, "" has no
    // digits and a value too big for long long sets `ec`; these all get 400.
    if (seg.empty() || ec != std::errc() || end != seg.data() + seg.size()) return errore(400, "bad id");
    std::optional<Message> m;
    try {
        Store* st = engine.store();
        if (!st) throw StoreError("archive not open");
        m = st->message(id);
    } catch (const std::exception&) {
        return errore(503, "archive not ready");
    }
    if (!m) return errore(404, "not found");
    // The delivery status tells the sender whether the message was read where it went: the sender
    // opening their own copy (in the Sent list) is no reading of it, unless they wrote to themselves.
    std::set<std::string> readers = m->read;
    // For a message from A to B read by A alone, `readers` ends empty and "read" is false; once B
    // opens it, "read_by" is [B]. The stored set is untouched, as `readers` is a copy.
    if (upper(m->from) != upper(m->to))
        std::erase_if(readers, [&](const std::string& c) { return upper(c) == upper(m->from); });
    return api_detail::ok({{"id", m->id},
                           {"to", m->to},
                           {"from", m->from},
                           {"subject", m->subject},
                           {"date", m->date},
                           {"urgent", m->urgent},
                           {"deleted", m->deleted},
                           {"read_by", readers},  // a set: sorted
                           {"read", !readers.empty()}});
}

}  // namespace

const nlohmann::ordered_json& Api::aiuto() {
    // Built once, at the first call, and never changed afterwards, so the reference stays valid
    // and can be read from several threads.
    static const nlohmann::ordered_json doc = {
        {"service", "AZK BBS"},
        {"version", VERSION},
        {"endpoints",
         {{"POST /api/message",
           {{"to", "callsign or ALL"},
            {"from", "callsign of the sender"},
            {"subject", fmt::sprintf("up to %d chars", MAX_SUBJECT)},
            {"text", fmt::sprintf("up to %d chars", MAX_TEXT)},
            {"urgent", "true = the radio rings until it is read"}}},
          {"GET /api/message/<id>", "delivery and read status"},
          {"GET /api/status", "node, locator, sessions, counters"},
          {"GET /api/users", "callsigns known to the BBS"},
          {"administration",
           "everything the console does, under /api/admin/, with the password in the Authorization: Bearer "
           "<token> header (or ?token=). See PROTOCOLLO.md."}}}};
    return doc;
}

bool RateTable::consenti(const std::string& addr, long long limit) {
    // Zero or a negative limit means no limit, and such sends are not recorded either.
    if (limit <= 0) return true;
    const double now = Clock::now();
    std::lock_guard g(m_);
    // Every call sweeps all addresses, not just the caller's, and drops those with no send left in
    // the window. This keeps the table from growing with every address ever seen.
    for (auto it = tempi_.begin(); it != tempi_.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= WINDOW_S) times.pop_front();
        it = times.empty() ? tempi_.erase(it) : std::next(it);
    }
    auto& times = tempi_[addr];
    // A refused attempt is not recorded, so retrying does not lengthen the wait. With a limit of
    // 3, a fourth send passes as soon as the oldest of the three is WINDOW_S old. The limit is at
    // least 1 here, so a newly created entry always receives a time and none stays empty.
    if (times.size() >= static_cast<size_t>(limit)) return false;
    times.push_back(now);
    return true;
}

size_t RateTable::indirizzi() const {
    // Expired addresses count until the next consenti() sweeps them out.
    std::lock_guard g(m_);
    return tempi_.size();
}

namespace api_detail {

std::string testo(const nlohmann::json& dati, const char* name) {
    auto it = dati.find(name);
    if (it == dati.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Lets a client send 73 without quotes and have it read as "73".
    if (it->is_number()) return it->dump();
    throw std::invalid_argument(fmt::sprintf("%s must be a text", name));
}

bool flag(const nlohmann::json& dati, const char* name) {
    auto it = dati.find(name);
    if (it == dati.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) {
        const std::string& t = it->get_ref<const std::string&>();
        const std::optional<double> n = parse_number(t);
        // A text that is no number counts as true, even "false" or "no"; only blanks and a numeric
        // zero turn the flag off.
        return !trim(t).empty() && (!n || *n != 0);
    }
    throw ArgomentoSbagliato(fmt::sprintf("%s must be true, false, a number or a text", name));
}

Esito get_pubblico(ApiHost& engine, const Domanda& d) {
    if (d.route == "/api") return help(engine);
    if (d.route == "/api/status") return status(engine);
    if (d.route == "/api/users") return users(engine);
    // Routes arrive without their trailing "/", so a bare "/api/message" does not match and gets
    // the 404.
    if (begins(d.route, "/api/message/")) return message(engine, d.route);
    return sconosciuto();
}

Esito sconosciuto() {
    Esito e = errore(404, "unknown endpoint");
    e.body["help"] = "/api/";
    return e;
}

Esito post_messaggio(ApiHost& engine, const Domanda& d) {
    const Conf conf = engine.conf();
    const std::string token = config::text(conf, "api_send_token");
    // With no password configured anyone may send. Otherwise this comes before the arguments are
    // looked at.
    if (!token.empty() && !stessa_password(password(d), token))
        return errore(401, "this station requires a password to send");

    std::map<std::string, std::string> f;
    try {
        for (const char* name : {"to", "from", "subject", "text"}) f[name] = testo(d.dati, name);
    } catch (const std::invalid_argument& e) {
        return errore(400, e.what());
    }
    const std::string to = callsign(f["to"]);
    const std::string from = callsign(f["from"]);
    const std::string text = utf8_prefix(trim(f["text"]), Api::MAX_TEXT);
    std::string subject = utf8_prefix(trim(f["subject"]), Api::MAX_SUBJECT);
    if (subject.empty()) subject = "(no subject)";
    // A list or object throws out of this method, before the rate table has counted the request or
    // anything was stored.
    const bool urgent = flag(d.dati, "urgent");

    // Tested after trimming, so blanks count as missing, and before callsign_valido, which lets an
    // empty text through.
    if (to.empty() || text.empty()) return errore(400, "to and text are required");
    if (from.empty()) return errore(400, "from is required: the sender must be identified");
    if (!callsign_valido(to) || !callsign_valido(from)) return errore(400, "bad callsign");
    // Last of the checks, because consenti() records the send: a request refused above uses up
    // none of the address's allowance, but one that fails in the archive below does.
    if (!Api::rate_table().consenti(d.addr, engine.api_rate()))
        return errore(429, "too many messages, wait a minute");

    Instradato r;
    try {
        if (!engine.store()) throw StoreError("archive not open");
        r = engine.instrada(to, from, subject, text, urgent);
    } catch (const std::exception& e) {
        return errore(503, "archive: " + descrivi(e));
    }
    // Reached only when instrada returned. A `numero` of 0 is logged as "in rete" and goes to the
    // client as id 0.
    engine.log_text(fmt::sprintf("API da %s: %s per %s%s", d.addr, r.numero ? fmt::sprintf("msg %d", r.numero) : "in rete",
                            to, urgent ? " URGENTE" : ""));
    // "to" is the callsign as cleaned, which may differ from what was sent: " ik0abc " comes back
    // as "IK0ABC".
    return ok({{"id", r.numero}, {"to", to}, {"urgent", urgent}, {"delivered", r.consegnato}, {"note", r.nota}});
}

}  // namespace api_detail

}  // namespace azk
