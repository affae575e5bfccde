// The station's one HTTP client: every outgoing HTTP and HTTPS request (central server, bulletin
// sources, download site, map tiles, remote stations) goes through `richiesta`.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace azk {

// The trust anchors of every HTTPS request.
struct TlsContext {
    // The certificate bundle to verify servers against; nothing means the system's own store.
    std::optional<std::string> ca_file;
};

// The choice for a program installed in `folder`: its "cacert.pem" when that file loads as
// certificates, else the system store.
TlsContext tls_context_for(const std::string& folder);

// The process-wide context, decided on first use from the program folder and never rebuilt.
const TlsContext& contesto_ssl();

// A request that failed. `status` is the HTTP status of an error answer, whose body is in `body`;
// it is 0 when no usable answer came (network, TLS, timeout, answer too large).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& what, std::string body = {});
    int status;
    std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a remote party can make us hold in memory by default.
inline constexpr size_t MAX_BODY = size_t{8} << 20;
inline constexpr double HTTP_TIMEOUT = 15;

struct Richiesta {
    std::string url;
    // A "User-Agent" here replaces the default "AZK-BBS/" followed by the program version.
    Headers headers{};
    std::optional<std::string> body{};  // a POST with this body; a GET when absent
    double timeout = HTTP_TIMEOUT;    // seconds for the whole exchange
    size_t max_body = MAX_BODY;
    // When set, the request gives up within about a second of it turning true, so that an owner
    // that stops is not held up by a server that does not answer.
    const std::atomic<bool>* annulla = nullptr;
    // When set, the body is handed over here piece by piece as it arrives, with the length the
    // server announced (-1 when it announced none), instead of being kept in Risposta::body;
    // `max_body` still bounds it. What this throws ends the request and reaches the caller.
    std::function<void(std::string_view piece, long long announced)> ricevi{};
    // Seconds without a single byte after which the request gives up (0: only `timeout` counts).
    double silenzio = 0;
};

struct Risposta {
    int status = 0;
    std::string body;  // raw bytes
};

// Only http and https, redirects followed a few times, peer and host name always verified.
// Throws HttpError on a network failure, an error status (400 and above) or an answer over
// `max_body` bytes.
Risposta richiesta(const Richiesta& r);
// The same against the given trust anchors in place of `contesto_ssl()`.
Risposta richiesta(const Richiesta& r, const TlsContext& tls);

// GET; the body must be UTF-8 and JSON.
nlohmann::json http_json(const std::string& url, double timeout = HTTP_TIMEOUT, const Headers& headers = {});
nlohmann::json http_json(const Richiesta& r);
// GET; the body as UTF-8, bytes that are not UTF-8 replaced by U+FFFD.
std::string http_text(const std::string& url, double timeout = HTTP_TIMEOUT, const Headers& headers = {});
std::string http_text(const Richiesta& r);
// POST of `body` as JSON (Content-Type "application/json" is added here, callers do not send it);
// the answer is read by `leggi_json`.
nlohmann::json post_json(const std::string& url, const nlohmann::json& body, const Headers& headers = {},
                         double timeout = HTTP_TIMEOUT);
using Query = std::vector<std::pair<std::string, std::string>>;
// `url` with the query `q` appended, keys and values form-encoded, in the order given.
std::string con_query(const std::string& url, const Query& q);

// An answer body read leniently: bad UTF-8 bytes replaced, an empty body is an empty object.
nlohmann::json leggi_json(std::string_view body);

}  // namespace azk
