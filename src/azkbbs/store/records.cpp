// Messages and users as JSON objects, with the field names every interface uses.
#include "azkbbs/store.hpp"

namespace azk {

using nlohmann::json;

namespace {
// Reads a field when present; a missing one keeps the record's default.
template <class T>
void get(const json& j, const char* name, T& into) {
    // A null counts as missing. A value of the wrong type is not skipped: get_to throws.
    if (auto it = j.find(name); it != j.end() && !it->is_null()) it->get_to(into);
}
}  // namespace

// Readers become an object with a true for each call, such as {"AB1CD": true}; "alerted" appears
// only when set.
void to_json(json& j, const Message& m) {
    json read = json::object();
    for (const auto& call : m.read) read[call] = true;
    j = json{{"id", m.id},       {"from", m.from},       {"to", m.to},         {"subject", m.subject},
             {"body", m.body},   {"date", m.date},       {"urgent", m.urgent}, {"deleted", m.deleted},
             {"read", read}};
    if (m.alerted) j["alerted"] = *m.alerted;
}

void from_json(const json& j, Message& m) {
    // Starts from a fresh record so that fields missing from the JSON don't keep what the target
    // held before.
    m = Message{};
    get(j, "id", m.id);
    get(j, "from", m.from);
    get(j, "to", m.to);
    get(j, "subject", m.subject);
    get(j, "body", m.body);
    get(j, "date", m.date);
    get(j, "urgent", m.urgent);
    get(j, "deleted", m.deleted);
    // Unlike the fields read through get, a value that is no string is ignored here instead of
    // throwing.
    if (auto it = j.find("alerted"); it != j.end() && it->is_string()) m.alerted = it->get<std::string>();
    // Only entries that are exactly true count: {"A": true, "B": false} gives A as the one reader.
    if (auto it = j.find("read"); it != j.end() && it->is_object())
        for (const auto& [call, yes] : it->items())
            if (yes == true) m.read.insert(call);
}

void to_json(json& j, const User& u) {
    j = json{{"visits", u.visits}, {"last", u.last},       {"pw", u.pw},     {"key", u.key},
             {"pending", u.pending}, {"banned", u.banned}, {"name", u.name}, {"qth", u.qth},
             {"lang", u.lang}};
    // A user from Store::users() carries no profile, so the key is then left out.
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

}  // namespace azk
