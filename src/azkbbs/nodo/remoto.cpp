// The node's requests to the central server, its loop, and the directory calls of the sessions.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/station.hpp"
#include "azkbbs/http.hpp"
#include "azkbbs/nodo.hpp"
#include "azkbbs/nodo/campi.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/store.hpp"

namespace azk {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace nodo_campi;

namespace {

// Any routable address serves to pick the outgoing interface: nothing is sent to it.
constexpr const char* ROTTA_PUBBLICA = "192.0.2.1";

// Routes begin with a slash, so those at the end of the base address are removed to avoid a double
// one when the two are joined.
std::string senza_barra(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string agente() { return std::string("AZK-BBS/") + VERSION; }

}  // namespace

std::string indirizzo_locale() {
    // Connecting a datagram socket sends no packet: the system just picks a route and with it a
    // local address, which getsockname then reads. If that gives nothing, the address is looked up
    // from the host name.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        ::inet_pton(AF_INET, ROTTA_PUBBLICA, &to.sin_addr);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        // The order matters: before the connect the socket has no local address to read.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
        ::close(fd);
        char text[INET_ADDRSTRLEN] = "";
        // An all-zero address means that no interface was chosen, so it counts as a failure and
        // the host name is tried.
        if (ok && ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) && std::string(text) != "0.0.0.0") return text;
    }
    // One byte less than the buffer is offered: gethostname may leave a cut name without a
    // terminator, and the last zero then ends it.
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of the first result to sockaddr_in
    // valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return "";
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return text;
}

std::string nota_sistema() {
    utsname u{};
    if (::uname(&u) != 0) return "";
    return std::string(u.sysname) + " " + u.release;
}

Iscrizione iscrivi(const std::string& url, const std::string& call, const std::string& sysop, const std::string& note,
                   const std::string& version, const std::string& lan, long long port) {
    // Built and sent here rather than through _chiama, which needs a node and its token: this
    // request is the one that obtains the token.
    ordered_json body{{"call", upper(trim(call))},
                      {"sysop", upper(trim(sysop))},
                      {"note", note.empty() ? nota_sistema() : note},
                      {"version", version},
                      {"lan", lan.empty() ? indirizzo_locale() : lan},
                      {"port", port}};
    json answer;
    try {
        Risposta r = richiesta({.url = senza_barra(url) + "/api/bbs/register",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body.dump(),
                                .timeout = NodoRemoto::TIMEOUT,
                                .max_body = NodoRemoto::RISPOSTA_MAX});
        answer = leggi_json(r.body);
    } catch (const HttpError& e) {
        // Status 0 means that no HTTP answer came, so there is no body to read and the transport's
        // own message is the reason.
        if (e.status == 0) throw std::runtime_error(e.what());
        std::string detail;
        try {
            detail = testo(leggi_json(e.body), "detail");
        } catch (const std::exception&) {
            // A refusal without a readable reason is told by its status alone.
        }
        // The server's own reason is preferred, and the fixed text serves when it gave none.
        // Status 429 below has one fixed text, whatever the server wrote.
        if (e.status == 409)
            throw std::runtime_error(!detail.empty() ? detail
                                                     : "nominativo gia' registrato: chiedi al sysop AZK di riaprire "
                                                       "l'iscrizione, poi ripremi Attiva");
        if (e.status == 429) throw std::runtime_error("troppe iscrizioni da questo indirizzo: riprovare fra un'ora");
        throw std::runtime_error(!detail.empty() ? detail : fmt::sprintf("il server ha risposto %d", e.status));
    } catch (const json::exception& e) {
        // Reached by a successful answer whose body is not JSON; an unreadable refusal was already
        // dealt with above.
        throw std::runtime_error(std::string("risposta illeggibile: ") + e.what());
    }
    std::string token = testo(answer, "token");
    // An accepted request without a token is still a failure: the station could not identify
    // itself afterwards. An answer that is not an object ends here too, as testo reads it as
    // empty.
    if (token.empty()) throw std::runtime_error("il server non ha dato nessuna chiave");
    std::string name = upper(trim(testo(answer, "call")));
    // The callsign returned by the server wins over the one asked for, which is used, trimmed and
    // in upper case, when the answer has none.
    return {token, testo(answer, "node"), name.empty() ? upper(trim(call)) : name};
}

std::string ora_locale(const std::string& utc) {
    std::string t = trim(utc);
    if (t.empty()) return "";
    // The zone letter is dropped before parsing. Anything after the seconds is left unread, so
    // "14:05:09.250Z" counts as 14:05:09.
    std::string plain;
    for (char c : t)
        if (c != 'Z') plain += c;
    std::tm tm{};
    std::istringstream in(plain);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) {
        // The second try, with a blank in place of the "T", needs a fresh start: clear removes the
        // failure, str rewinds to the beginning, and tm is emptied of what the first try may have
        // filled in.
        in.clear();
        in.str(plain);
        tm = {};
        in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    }
    // timegm takes the fields as UTC; mktime would read them as local time and shift the result by
    // the zone's offset.
    if (!in.fail()) return Clock::format("%d/%m %H:%M", static_cast<double>(timegm(&tm)));
    // Text in neither form is shown rather than lost: 16 characters reach as far as the minutes of
    // an ISO time, and the "T" becomes a blank.
    std::string shown = utf8_prefix(t, 16);
    std::replace(shown.begin(), shown.end(), 'T', ' ');
    return shown;
}

// The engine is kept by reference and must outlive the node. No thread runs until start(), but the
// directory calls already work, since fermo_ begins false.
NodoRemoto::NodoRemoto(NodeHost& engine, std::string url, std::string token, long long poll)
    : riavvia([this] { engine_.request_exit(4); }), engine_(engine), url_(senza_barra(std::move(url))), token_(std::move(token)) {
    // Zero means the default of 60 s; other values are brought into range, so 5 becomes 10 and
    // 9000 becomes 3600.
    set_ogni(poll == 0 ? 60 : poll);
    // Taken before the radio is opened, so that a frequency the engine learnt from the radio at
    // start is not mistaken for the sysop's own.
    if (!engine_.radio()) freq_del_sysop_ = trim(config::text(engine_.conf(), "freq"));
}

// The thread uses this object's members, and a std::thread destroyed while joinable ends the
// process, so the loop is stopped and joined first.
NodoRemoto::~NodoRemoto() { stop(); }

void NodoRemoto::set_ogni(long long value) { ogni_.store(static_cast<int>(std::clamp<long long>(value, POLL_MIN, POLL_MAX))); }

std::string NodoRemoto::errore() const {
    std::lock_guard<std::mutex> g(lock_);
    return errore_;
}

// Returned as a copy, because riscrivimi can replace the token while a session is making a
// request. _chiama calls this, so lock_ must not be held around a request: the mutex is not
// recursive.
std::string NodoRemoto::token() const {
    std::lock_guard<std::mutex> g(lock_);
    return token_;
}

void NodoRemoto::start() {
    // A second start does nothing while the first thread has not been joined.
    if (thread_.joinable()) return;
    // Cleared before the thread exists: a flag left by an earlier stop would end the loop at once
    // and cancel its requests.
    fermo_.store(false);
    thread_ = std::thread([this] { loop(); });
}

void NodoRemoto::stop() {
    {
        // The flag changes under the mutex aspetta waits with. Otherwise it could be set between
        // that method's check and its sleep, the wake-up would be lost, and stop would hang for
        // the whole interval.
        std::lock_guard<std::mutex> g(wait_lock_);
        fermo_.store(true);
    }
    wake_.notify_all();
    // A thread cannot join itself, so a stop called from the loop's own thread just leaves the
    // flag set and the loop ends on its way out.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NodoRemoto::aspetta(double seconds) {
    std::unique_lock<std::mutex> g(wait_lock_);
    // The condition covers a stop that came before the wait as well as spurious wake-ups, which do
    // not shorten the pause.
    wake_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return fermo_.load(); });
    return !fermo_.load();
}

json NodoRemoto::_chiama(const std::string& route, const std::optional<json>& body) {
    // The token is read anew for each request, so one replaced by riscrivimi is used from the next
    // call on. `annulla` points at fermo_, which lets stop() break off requests of the loop and of
    // the sessions alike.
    Richiesta r{.url = url_ + route,
                .headers = {{"X-BBS-Token", token()}, {"User-Agent", agente()}},
                .timeout = TIMEOUT,
                .max_body = RISPOSTA_MAX,
                .annulla = &fermo_};
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        // dump throws on text that is not valid UTF-8; being outside the try below, that error is
        // not reported as an unreadable answer.
        r.body = body->dump();
    }
    // HttpError passes through to the caller untouched: loop looks for 401 and 403 in it,
    // registra_nominativo for 409.
    Risposta a = richiesta(r);
    try {
        json out = leggi_json(a.body);
        // Every answer the station reads is an object; anything else says nothing.
        return out.is_object() ? out : json::object();
    } catch (const json::exception&) {
        throw std::runtime_error("risposta del server illeggibile");
    }
}

json NodoRemoto::annuncia() {
    // Read once, so that the address sent is the same one kept in lan_, against which giro later
    // compares.
    std::string lan = indirizzo_locale();
    const Conf conf = engine_.conf();
    std::string grid = engine_.grid();
    // The engine's locator comes first, the configured one is the fallback.
    if (grid.empty()) grid = config::text(conf, "grid");
    ordered_json body{{"call", config::text(conf, "call")},
                      {"version", VERSION},
                      {"lan", lan},
                      {"port", config::integer(conf, "api_port")},
                      {"grid", grid},
                      {"sysop", config::text(conf, "sysop")},
                      {"freq", config::text(conf, "freq")},
                      {"note", nota_sistema()}};
    json a = _chiama("/api/bbs/announce", json(body));
    std::string wan = testo(a, "wan");
    // The server sets the pace: 30.7 becomes 30 s and 5 becomes 10. Without a numeric "poll" the
    // present interval stays.
    if (a.contains("poll") && a["poll"].is_number()) {
        // Clamped as a double first: a float or an unsigned integer past the range of long long
        // would overflow or wrap on the way to whole seconds.
        set_ogni(static_cast<long long>(std::clamp(a["poll"].get<double>(), double{POLL_MIN}, double{POLL_MAX})));
    } else {
        set_ogni(ogni());
    }
    {
        // Stored after the server has answered: if the announce throws, lan_ keeps the old address
        // and the next round finds the difference again.
        std::lock_guard<std::mutex> g(lock_);
        lan_ = lan;
        wan_ = wan;
        ultimo_ = Clock::now();
    }
    auto o = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
    engine_.log(fmt::sprintf("nodo: annunciato al server come %s (qui %s, visto da fuori %s)", o(testo(a, "node")),
                             o(lan), o(wan)));
    return a;
}

json NodoRemoto::giro() {
    // Done before the poll, since it may announce the station itself and so renew the addresses
    // compared below.
    frequenza_dalla_radio();
    json a = _chiama("/api/bbs/poll");
    std::string vecchio_wan, vecchio_lan;
    {
        // The old addresses are copied out under the lock and compared after it is released,
        // because annuncia takes the same lock.
        std::lock_guard<std::mutex> g(lock_);
        ultimo_ = Clock::now();
        ++giri_;
        vecchio_wan = wan_;
        vecchio_lan = lan_;
    }
    std::string wan = testo(a, "wan");
    // A missing address says nothing and is not a change. One announce is enough when both
    // addresses changed, as annuncia reads the local one afresh; hence the else.
    if (!wan.empty() && wan != vecchio_wan) {
        engine_.log(fmt::sprintf("nodo: indirizzo pubblico cambiato (%s -> %s): mi riannuncio",
                                 vecchio_wan.empty() ? "?" : vecchio_wan, wan));
        {
            std::lock_guard<std::mutex> g(lock_);
            wan_ = wan;
        }
        annuncia();
    } else if (indirizzo_locale() != vecchio_lan) {
        engine_.log("nodo: indirizzo locale cambiato: mi riannuncio");
        annuncia();
    }
    // Jobs run in the order received and before the mail. A stop between two of them leaves the
    // rest unrun.
    if (a.contains("cmds") && a["cmds"].is_array())
        for (const json& job : a["cmds"]) {
            if (fermo_.load()) break;
            esegui(job);
        }
    if (a.contains("mail") && a["mail"].is_array() && !a["mail"].empty()) prendi_posta(a["mail"]);
    // With rubrica_il at 0 the difference is the whole clock time, well above 900, so the list
    // goes out at this poll.
    if (Clock::now() - rubrica_il.load() > RUBRICA_OGNI_S) manda_rubrica();
    return a;
}

void NodoRemoto::manda_rubrica() {
    // Marked before the attempt: a failed upload waits another 900 s instead of repeating at each
    // poll, and a 0 written by another thread during the upload is not overwritten.
    rubrica_il.store(Clock::now());
    Store* store = engine_.store();
    if (!store) return;
    try {
        std::vector<std::string> calls;
        for (auto& [call, u] : store->users()) calls.push_back(call);
        // Sorted because dico_chi_conosco sends the first 500 only: the choice is then
        // alphabetical and the same each time.
        std::sort(calls.begin(), calls.end());
        dico_chi_conosco(calls);
        engine_.log(fmt::sprintf("nodo: detto al server chi sta di casa qui (%d nominativi)", calls.size()));
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: rubrica non mandata (%s)", utf8_prefix(e.what(), 60)));
    }
}

void NodoRemoto::frequenza_dalla_radio() {
    // A failure here, the announce included, is logged and kept inside, so that the poll still
    // takes place.
    try {
        auto radio = engine_.radio();
        std::string f = radio ? radio->freq() : "";
        if (f.empty()) return;
        std::string configurata = trim(config::text(engine_.conf(), "freq"));
        {
            std::lock_guard<std::mutex> g(lock_);
            // The value configured when first seen is taken as the sysop's. If it is "144.800" the
            // radio does not change it; if it is empty the setting follows the radio from then on.
            // Later calls compare with this memory and not with the setting, which set_conf below
            // alters.
            if (!freq_del_sysop_) freq_del_sysop_ = configurata;
            if (!freq_del_sysop_->empty()) return;
        }
        // Once the setting matches the radio there is nothing to tell; without this check every
        // round would announce again.
        if (configurata == f) return;
        engine_.set_conf("freq", f);
        engine_.log(fmt::sprintf("frequenza dalla radio: %s MHz", f));
        annuncia();
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: frequenza non aggiornata (%s)", utf8_prefix(e.what(), 50)));
    }
}

void NodoRemoto::loop() {
    vivo_.store(true);
    bool annunciato = false;
    while (!fermo_.load()) {
        try {
            // A round is made once an announce has succeeded. Until then each pass tries the
            // announce again, after the usual wait.
            if (!annunciato) {
                annuncia();
                annunciato = true;
            } else {
                giro();
            }
            std::lock_guard<std::mutex> g(lock_);
            errore_.clear();
        } catch (const HttpError& e) {
            // A request broken off by stop() also arrives as an exception; it is no fault of the
            // server and leaves no trace in the log.
            if (fermo_.load()) break;
            if (e.status != 0) {
                std::string err = fmt::sprintf("server: %d", e.status);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    errore_ = err;
                }
                if (e.status == 401 || e.status == 403) {
                    // With a new token the loop goes back to announcing at once, without the pause
                    // at the bottom. Otherwise it waits 600 s, much longer than a usual interval,
                    // before asking again.
                    if (riscrivimi()) {
                        engine_.log("nodo: iscrizione rifatta da sola, torno in rete");
                        annunciato = false;
                        continue;
                    }
                    engine_.log("nodo: il server non riconosce il token: questa stazione non e' raggiungibile da fuori. "
                                "Riprovo fra 10 minuti.");
                    engine_.log("  se la chiave e' stata cancellata per sbaglio riprendila da una copia bbs.conf.bak_*, "
                                "oppure chiedi al sysop AZK di riaprire l'iscrizione e ripremi Attiva");
                    if (!aspetta(RISCRITTURA_ATTESA_S)) break;
                    continue;
                }
                engine_.log(fmt::sprintf("nodo: %s", err));
            } else {
                std::string err = e.what();
                long long giri;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    errore_ = err;
                    // giri_ counts good and failed rounds together, and a failure is logged when
                    // the count is a multiple of ten: 20 is logged, 21 to 29 just update errore_.
                    // A long outage thus does not fill the log.
                    giri = giri_++;
                }
                if (giri % 10 == 0)
                    engine_.log(fmt::sprintf("nodo: server non raggiungibile (%s)", utf8_prefix(err, 60)));
            }
        } catch (const std::exception& e) {
            // Errors other than HTTP ones, such as an unreadable answer, are treated like an
            // unreachable server, with the same thinning of the log.
            if (fermo_.load()) break;
            std::string err = e.what();
            long long giri;
            {
                std::lock_guard<std::mutex> g(lock_);
                errore_ = err;
                giri = giri_++;
            }
            if (giri % 10 == 0) engine_.log(fmt::sprintf("nodo: server non raggiungibile (%s)", utf8_prefix(err, 60)));
        }
        // Pauses after good and failed rounds alike; stop() cuts it short.
        if (!aspetta(ogni())) break;
    }
    vivo_.store(false);
}

bool NodoRemoto::riscrivimi() {
    const double now = Clock::now();
    std::string vecchio;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A sliding hour: attempts at 0, 600 and 1200 s use up the three, and the next is refused
        // until the first is more than 3600 s old. The attempt is recorded before it is made, so
        // failed ones count too.
        std::erase_if(riscritture_, [now](double t) { return now - t > 3600; });
        if (riscritture_.size() >= static_cast<size_t>(RISCRITTURE_ORA)) return false;
        riscritture_.push_back(now);
        vecchio = token_;
    }
    engine_.log("nodo: il server non riconosce la chiave - provo a iscrivermi di nuovo");
    // Called with lock_ released, since it asks the server and can take long.
    if (!engine_.registra_da_solo(url_)) return false;
    std::string nuovo = trim(config::text(engine_.conf(), "node_token"));
    // registra_da_solo also returns true when the station merely holds a key. The same token again
    // would be refused again, and a true here would make the loop retry without any pause.
    if (nuovo.empty() || nuovo == vecchio) return false;
    std::lock_guard<std::mutex> g(lock_);
    token_ = nuovo;
    return true;
}

// ---- directory and registration calls of the sessions

void NodoRemoto::visto(const std::string& call) {
    // A login must not suffer from a server that does not answer, so the failure ends in the log.
    try {
        _chiama("/api/bbs/seen", json{{"call", utf8_prefix(upper(trim(call)), 16)}});
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: visita non segnalata (%s)", utf8_prefix(e.what(), 60)));
    }
}

std::vector<AttivoInRete> NodoRemoto::chi_e_attivo(int hours) {
    json a;
    try {
        // The server counts in minutes: 24 hours ask for 1440. Unlike visto, this logs the failure
        // and passes it on, so the caller must be ready for it.
        a = _chiama(fmt::sprintf("/api/bbs/active?minutes=%d", hours * 60));
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: rubrica di rete non letta (%s)", utf8_prefix(e.what(), 60)));
        throw;
    }
    std::vector<AttivoInRete> out;
    // Entries that are not objects are skipped and missing fields stay empty; without a "calls"
    // array the list is empty.
    if (a.contains("calls") && a["calls"].is_array())
        for (const json& c : a["calls"])
            if (c.is_object()) out.push_back({testo(c, "call"), testo(c, "node"), ora_locale(testo(c, "utc"))});
    return out;
}

std::optional<json> NodoRemoto::nodi_rete() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The lock covers this look and not the request, so two sessions finding the cache expired
        // may both ask; the later answer stays.
        if (nodi_cache_ && Clock::now() - nodi_quando_ < NODI_CACHE_S) return nodi_cache_;
    }
    try {
        json a = _chiama("/api/bbs/nodes");
        // An answer without the list is cached as an empty array, which differs from nothing, the
        // result when no fetch ever succeeded.
        json nodes = a.contains("nodes") && a["nodes"].is_array() ? a["nodes"] : json::array();
        std::lock_guard<std::mutex> g(lock_);
        nodi_cache_ = nodes;
        nodi_quando_ = Clock::now();
        return nodes;
    } catch (const std::exception& e) {
        engine_.log(fmt::sprintf("nodo: mappa della rete non letta (%s)", utf8_prefix(e.what(), 60)));
        std::lock_guard<std::mutex> g(lock_);
        // After a failure the last list known is returned, however old. Its time is not renewed,
        // so the next call asks again.
        return nodi_cache_;
    }
}

std::optional<std::string> NodoRemoto::chiedi_call() {
    // The empty object is sent as a body, "{}", which is not the same as passing none. A failed
    // request throws; nothing is returned just when the answer lacks a callsign.
    std::string call = upper(trim(testo(_chiama("/api/bbs/callsign", json::object()), "call")));
    if (call.empty()) return std::nullopt;
    return call;
}

void NodoRemoto::dico_chi_conosco(const std::vector<std::string>& calls) {
    // With 620 callsigns the first 500 are sent; the caller's order decides which.
    std::vector<std::string> first(calls.begin(), calls.begin() + std::min<size_t>(calls.size(), 500));
    _chiama("/api/bbs/calls", json{{"calls", first}});
}

Nominativo NodoRemoto::cerca_nominativo(const std::string& call, const std::string& tessera) {
    json a = _chiama("/api/bbs/call/lookup", ordered_json{{"call", call}, {"tessera", tessera}});
    Nominativo n{testo(a, "stato"), testo(a, "key"), flag(a, "in_prova"), std::nullopt};
    if (std::string prima = testo(a, "prima"); !prima.empty()) n.prima = prima;
    return n;
}

std::string NodoRemoto::registra_nominativo(const std::string& call) {
    try {
        return testo(_chiama("/api/bbs/call/register", json{{"call", call}}), "key");
    } catch (const HttpError& e) {
        // A conflict is an expected answer, a callsign held by someone else, and becomes the empty
        // key; other errors go on to the caller.
        if (e.status == 409) return "";
        throw;
    }
}

void NodoRemoto::conferma_nominativo(const std::string& call) { _chiama("/api/bbs/call/confirm", json{{"call", call}}); }

void NodoRemoto::libera_nominativo(const std::string& call) {
    _chiama("/api/bbs/call/free", ordered_json{{"call", upper(call)}, {"tessera", ""}});
}

EsitoPosta NodoRemoto::manda_posta(const std::string& to, const std::string& sender, const std::string& subject,
                                   const std::string& text, bool urgent) {
    // Subject and text are cut before sending, without telling the caller. A failed request
    // throws, while a refusal inside a normal answer comes back with ok false.
    json a = _chiama("/api/bbs/mail", ordered_json{{"to", to},
                                                   {"sender", sender},
                                                   {"subject", utf8_prefix(subject, 64)},
                                                   {"text", utf8_prefix(text, 2000)},
                                                   {"urgent", urgent}});
    // Filled by position: the order must match the fields of EsitoPosta, four of which are strings
    // and could be swapped without a compile error.
    return {flag(a, "ok"), testo(a, "node"), testo(a, "stato"), testo(a, "error"), testo(a, "detail")};
}

}  // namespace azk
