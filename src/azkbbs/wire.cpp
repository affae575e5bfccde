/*
 * Turns each record into a JSON object and back, with writer and reader paired by the same key
 * names. The readers go through the small field getters, which check the type before converting,
 * so a malformed field gives a default instead of an exception. Going out, a user's key shrinks to
 * a yes or no, and coming back it becomes a filler. Sessions have a second writer that builds the
 * text directly and has to match the first.
 */
#include "azkbbs/wire.hpp"

#include <fmt/format.h>

namespace azk::wire {

using nlohmann::json;
using nlohmann::ordered_json;

std::string text(const json& j, const char* key, const std::string& fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const json& j, const char* key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A number written with a fraction or exponent is not an integer here: 3 reads as 3, but 3.0 reads
// as 0.
long long whole(const json& j, const char* key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Integers are accepted too, so a time sent as 5 reads as 5.0.
double real(const json& j, const char* key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// Returns a reference into `j`, or to a shared empty array, so `j` must outlive the result: don't
// pass a temporary and keep what comes back.
const json& list(const json& j, const char* key) {
    static const json empty = json::array();
    if (!j.is_object()) return empty;
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

namespace {

// An enrolled user read back: the other side never sends the key itself.
const std::string KEY_HIDDEN(16, '*');

}  // namespace

std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// A body left out as null reads back through `read_message` as an empty string, so the reader
// can't tell it from an empty message.
ordered_json message(const Message& m, bool body) {
    return {{"id", m.id},
            {"from", m.from},
            {"to", m.to},
            {"subject", m.subject},
            {"date", m.date},
            {"urgent", m.urgent},
            {"deleted", m.deleted},
            {"read_by", m.read},
            {"body", body ? ordered_json(m.body) : ordered_json(nullptr)}};
}

Message read_message(const json& j) {
    Message m;
    m.id = whole(j, "id");
    m.from = text(j, "from");
    m.to = text(j, "to");
    m.subject = text(j, "subject");
    m.body = text(j, "body");
    m.date = text(j, "date");
    m.urgent = flag(j, "urgent");
    m.deleted = flag(j, "deleted");
    // Entries that aren't strings are skipped one by one; the rest of the list is kept.
    if (auto it = j.find("read_by"); it != j.end() && it->is_array())
        for (const json& c : *it)
            if (c.is_string()) m.read.insert(c.get<std::string>());
    return m;
}

ordered_json user(const std::string& call, const User& u) {
    return {{"call", call},
            {"visits", u.visits},
            {"last", u.last},
            {"banned", u.banned},
            {"enrolled", !u.key.empty()},
            {"pending", u.pending},
            {"name", u.name},
            {"qth", u.qth}};
}

std::pair<std::string, User> read_user(const json& j) {
    User u;
    u.visits = whole(j, "visits");
    u.last = text(j, "last");
    // The filler is there only to be non-empty, so `user` would again write "enrolled" as true. It
    // must never be stored or checked as a real key.
    u.key = flag(j, "enrolled") ? KEY_HIDDEN : "";
    u.pending = flag(j, "pending");
    u.banned = flag(j, "banned");
    u.name = text(j, "name");
    u.qth = text(j, "qth");
    return {text(j, "call"), std::move(u)};
}

ordered_json session(const SessionInfo& s) {
    return {{"call", s.call}, {"since", s.since}, {"last", s.last}, {"keys", s.keys}, {"where", s.where},
            {"kind", s.kind}};
}

// Field names and order repeat those of `session`: change both together. Strings pass through
// `compact` for quotes and escapes, while `extra` goes in as it is: "n":1 ends the text with
// ,"n":1} and an empty one adds no comma.
std::string session_text(const SessionInfo& s, const std::string& extra) {
    return fmt::format("{{\"call\":{},\"since\":{},\"last\":{},\"keys\":{},\"where\":{},\"kind\":{}{}{}}}",
                       compact(s.call), compact(s.since), compact(s.last), s.keys, compact(s.where), compact(s.kind),
                       extra.empty() ? "" : ",", extra);
}

SessionInfo read_session(const json& j) {
    SessionInfo s;
    s.call = text(j, "call");
    s.since = real(j, "since");
    s.last = real(j, "last");
    s.keys = whole(j, "keys");
    s.where = text(j, "where", "-");
    s.kind = text(j, "kind");
    return s;
}

ordered_json heard(const Heard& h) {
    return {{"call", h.call}, {"first", h.first}, {"last", h.last}, {"count", h.count}, {"kind", h.kind}};
}

Heard read_heard(const json& j) {
    // Values are matched by position, and several are strings, so a swapped pair would compile and
    // silently mix up the fields.
    return {text(j, "call"), text(j, "first"), text(j, "last"), whole(j, "count"), text(j, "kind")};
}

ordered_json notice(const Notice& n) { return {{"id", n.id}, {"from", n.from}, {"text", n.text}, {"date", n.date}}; }

Notice read_notice(const json& j) { return {whole(j, "id"), text(j, "from"), text(j, "text"), text(j, "date")}; }

ordered_json log_entry(const LogEntry& e) {
    return {{"id", e.id}, {"ts", e.ts}, {"kind", e.kind}, {"call", e.call}, {"text", e.text}};
}

LogEntry read_log_entry(const json& j) {
    return {whole(j, "id"), text(j, "ts"), text(j, "kind"), text(j, "call"), text(j, "text")};
}

}  // namespace azk::wire
