// The archive's records as JSON objects, with the field names every interface uses.
#include "azkbbs/store.hpp"

namespace azk {

using nlohmann::json;

namespace {
// Reads a field when present; a missing one keeps the record's default.
template <class T>
void get(const json& j, const char* name, T& into) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) it->get_to(into);
}
}  // namespace

void to_json(json& j, const Message& m) {
    json read = json::object();
    for (const auto& call : m.read) read[call] = true;
    j = json{{"id", m.id},       {"from", m.from},       {"to", m.to},         {"subject", m.subject},
             {"body", m.body},   {"date", m.date},       {"urgent", m.urgent}, {"deleted", m.deleted},
             {"read", read}};
    if (m.alerted) j["alerted"] = *m.alerted;
}

void from_json(const json& j, Message& m) {
    m = Message{};
    get(j, "id", m.id);
    get(j, "from", m.from);
    get(j, "to", m.to);
    get(j, "subject", m.subject);
    get(j, "body", m.body);
    get(j, "date", m.date);
    get(j, "urgent", m.urgent);
    get(j, "deleted", m.deleted);
    if (auto it = j.find("alerted"); it != j.end() && it->is_string()) m.alerted = it->get<std::string>();
    if (auto it = j.find("read"); it != j.end() && it->is_object())
        for (const auto& [call, yes] : it->items())
            if (yes == true) m.read.insert(call);
}

void to_json(json& j, const Notice& n) {
    j = json{{"id", n.id}, {"from", n.from}, {"text", n.text}, {"date", n.date}};
}

void from_json(const json& j, Notice& n) {
    n = Notice{};
    get(j, "id", n.id);
    get(j, "from", n.from);
    get(j, "text", n.text);
    get(j, "date", n.date);
}

void to_json(json& j, const User& u) {
    j = json{{"visits", u.visits}, {"last", u.last},       {"pw", u.pw},     {"key", u.key},
             {"pending", u.pending}, {"banned", u.banned}, {"name", u.name}, {"qth", u.qth},
             {"lang", u.lang}};
    if (u.profile) j["profile"] = *u.profile;
}

void from_json(const json& j, User& u) {
    u = User{};
    get(j, "visits", u.visits);
    get(j, "last", u.last);
    get(j, "pw", u.pw);
    get(j, "key", u.key);
    get(j, "pending", u.pending);
    get(j, "banned", u.banned);
    get(j, "name", u.name);
    get(j, "qth", u.qth);
    get(j, "lang", u.lang);
    if (auto it = j.find("profile"); it != j.end() && it->is_string()) u.profile = it->get<std::string>();
}

void to_json(json& j, const Recent& r) {
    j = json{{"call", r.call}, {"last", r.last}, {"visits", r.visits}, {"last_at", r.last_at}};
}

void from_json(const json& j, Recent& r) {
    r = Recent{};
    get(j, "call", r.call);
    get(j, "last", r.last);
    get(j, "visits", r.visits);
    get(j, "last_at", r.last_at);
}

void to_json(json& j, const Heard& h) {
    j = json{{"call", h.call}, {"first", h.first}, {"last", h.last}, {"count", h.count}, {"kind", h.kind}};
}

void from_json(const json& j, Heard& h) {
    h = Heard{};
    get(j, "call", h.call);
    get(j, "first", h.first);
    get(j, "last", h.last);
    get(j, "count", h.count);
    get(j, "kind", h.kind);
}

void to_json(json& j, const LogEntry& e) {
    j = json{{"id", e.id}, {"ts", e.ts}, {"kind", e.kind}, {"call", e.call}, {"text", e.text}};
}

void from_json(const json& j, LogEntry& e) {
    e = LogEntry{};
    get(j, "id", e.id);
    get(j, "ts", e.ts);
    get(j, "kind", e.kind);
    get(j, "call", e.call);
    get(j, "text", e.text);
}

void to_json(json& j, const Order& o) {
    j = json{{"id", o.id}, {"kind", o.kind}, {"arg", o.arg}, {"ts", o.ts}};
}

void from_json(const json& j, Order& o) {
    o = Order{};
    get(j, "id", o.id);
    get(j, "kind", o.kind);
    get(j, "arg", o.arg);
    get(j, "ts", o.ts);
}

void to_json(json& j, const Stats& s) {
    j = json{{"calls", s.calls},     {"last_caller", s.last_caller}, {"messages", s.messages},
             {"deleted", s.deleted}, {"urgent", s.urgent},           {"unread", s.unread},
             {"board", s.board},     {"users", s.users},             {"banned", s.banned},
             {"heard", s.heard},     {"top", s.top}};
}

void from_json(const json& j, Stats& s) {
    s = Stats{};
    get(j, "calls", s.calls);
    get(j, "last_caller", s.last_caller);
    get(j, "messages", s.messages);
    get(j, "deleted", s.deleted);
    get(j, "urgent", s.urgent);
    get(j, "unread", s.unread);
    get(j, "board", s.board);
    get(j, "users", s.users);
    get(j, "banned", s.banned);
    get(j, "heard", s.heard);
    get(j, "top", s.top);
}

void to_json(json& j, const Snapshot& s) {
    j = json{{"messages", s.messages}, {"board", s.board},         {"users", s.users},
             {"calls", s.calls},       {"last_caller", s.last_caller}};
}

void from_json(const json& j, Snapshot& s) {
    s = Snapshot{};
    get(j, "messages", s.messages);
    get(j, "board", s.board);
    get(j, "users", s.users);
    get(j, "calls", s.calls);
    get(j, "last_caller", s.last_caller);
}

}  // namespace azk
