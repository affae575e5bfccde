// What the HTTP interface's source files share: one request as the routes see it and the answer
// they give back, without anything of the HTTP server; and the entry of the HTTP reader.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace azk {
class ApiHost;
}

namespace azk::api_detail {

using Json = nlohmann::ordered_json;

struct Domanda {
    std::string method;  // "GET" or "POST"
    std::string route;   // the request target up to "?", trailing "/" removed
    std::string target;  // the whole request target, as sent
    std::string authorization;
    std::string addr;    // the client's address
    nlohmann::json dati = nlohmann::json::object();  // POST: the body; GET: the query's pairs as texts
};

struct Esito {
    int status = 200;
    Json body;
};

// `ok` true followed by `fields`.
Esito ok(const Json& fields = Json::object());
// `ok` false and `error` holding `text`.
Esito errore(int status, const std::string& text);

// The password a request carries: after "Bearer " in Authorization, else after "token=" in the target.
std::string password(const Domanda& d);
// Compared in a time that does not depend on where the texts differ.
bool stessa_password(const std::string& given, const std::string& expected);

bool begins(const std::string& s, const std::string& prefix);
// "kind: message" of a failure, the kind as the type's readable name.
std::string descrivi(const std::exception& e);
// An argument as text: a number as its decimal text, absent or null as "". A boolean, list or
// object throws std::invalid_argument naming the field.
std::string testo(const nlohmann::json& dati, const char* name);
// An argument of a kind no route can take: the request is refused with 400 before anything changed.
struct ArgomentoSbagliato : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// The flag argument `name`, the same on every route and for query texts and JSON alike: true when
// present and neither empty nor zero (JSON true, a non-zero number, a text other than blanks or a
// zero). Absent, null, false, 0, "" and "0" are false, so an empty form field never acts. A list or
// an object throws ArgomentoSbagliato naming the argument.
bool flag(const nlohmann::json& dati, const char* name);
// 404 "unknown endpoint" with the pointer to the help document.
Esito sconosciuto();

// The dispatch of every GET and of every POST with the first MAX_BODY bytes of its body: public
// routes, the administration password, then the administration routes.
Esito rispondi_get(ApiHost& engine, Domanda d);
Esito rispondi_post(ApiHost& engine, Domanda d, const std::string& corpo);

// GET routes other than administration, "unknown endpoint" for a route that is none of them.
Esito get_pubblico(ApiHost& engine, const Domanda& d);
Esito post_messaggio(ApiHost& engine, const Domanda& d);
// 401 unless the request carries the administration password; nothing when it does.
std::optional<Esito> rifiuta_sysop(ApiHost& engine, const Domanda& d);
// Everything under "/api/admin", once rifiuta_sysop let the request through.
Esito admin(ApiHost& engine, const Domanda& d);

// The reading of a request and the writing of its answer, over the HTTP library. The library as
// Debian builds it brings TLS, compression and their set-up (over 3 MiB resident) into any
// program linked with it, for a parser and router of plain HTTP: so it lives in the module
// azk_bbs_http.so, which the interface loads at its first connection and keeps. A program that
// links the reader's code itself (tests, benchmarks) has it registered before main.
struct Lettore {
    // A reader for one interface, calling the routes on `host`.
    void* (*crea)(ApiHost& host);
    void (*distruggi)(void* lettore);
    // Reads one request from the connected socket and answers it; the caller closes the socket.
    bool (*servi)(void* lettore, int sock);
};
// Called by the reader's code as it is loaded; the last one registered serves.
void registra_lettore(const Lettore* lettore);

}  // namespace azk::api_detail
