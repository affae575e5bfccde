// How the station's records travel as JSON: a message, a user, a live session, a heard station,
// a notice of the board and a row of the event log, each written and read in one place. The HTTP
// administration routes, the status file and the remote client (`Remoto`, and the console through
// it) all use these, so a field renamed or added here changes every side at once.
//
// Readers are lenient: a field that is missing or of another type reads as the record's default,
// since the other side may be an older or newer station.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "azkbbs/station.hpp"
#include "azkbbs/store.hpp"

namespace azk::wire {

// `body` false leaves the text out (null), for lists that only show the headers.
nlohmann::ordered_json message(const Message& m, bool body = true);
Message read_message(const nlohmann::json& j);

nlohmann::ordered_json user(const std::string& call, const User& u);
// The callsign and the user; a user read back has a placeholder key when enrolled, never the key.
std::pair<std::string, User> read_user(const nlohmann::json& j);

nlohmann::ordered_json session(const SessionInfo& s);
// The same session as compact JSON text with `extra` (already written "key":value pairs, or
// empty) before the closing brace: the status file writes its sessions as text every two
// seconds, which a JSON tree would make cost more than the rest of a quiet station.
std::string session_text(const SessionInfo& s, const std::string& extra = "");
SessionInfo read_session(const nlohmann::json& j);

nlohmann::ordered_json heard(const Heard& h);
Heard read_heard(const nlohmann::json& j);

nlohmann::ordered_json notice(const Notice& n);
Notice read_notice(const nlohmann::json& j);

nlohmann::ordered_json log_entry(const LogEntry& e);
LogEntry read_log_entry(const nlohmann::json& j);

// The fields of an answer, read the same lenient way as the records: a field that is missing or
// of another type reads as empty, false, 0 or an empty list.
std::string text(const nlohmann::json& j, const char* key, const std::string& fallback = "");
bool flag(const nlohmann::json& j, const char* key);
long long whole(const nlohmann::json& j, const char* key);
double real(const nlohmann::json& j, const char* key);
const nlohmann::json& list(const nlohmann::json& j, const char* key);

// One JSON value as compact ASCII text (what the status file and `session_text` write).
std::string compact(const nlohmann::ordered_json& value);

}  // namespace azk::wire
