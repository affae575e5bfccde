// The HTTP server under the routes: listening, the bounded pool of request threads, reading a
// request into a Domanda, and writing every answer with the same headers.
#include <cxxabi.h>
#include <errno.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "azkbbs/api.hpp"
#include "azkbbs/api/internal.hpp"
#include "azkbbs/common.hpp"
#include "azkbbs/http.hpp"

namespace azk {

using api_detail::Domanda;
using api_detail::Esito;
using api_detail::errore;

namespace {

// Bytes a connection may send, request line, headers and body together. A body past MAX_BODY
// is read on (and thrown away) up to this bound, so that the client gets its answer instead of a
// reset connection; beyond it the connection is simply dropped.
constexpr size_t REQUEST_MAX = size_t{1} << 20;

// One client's connection as the server reads it, with the bounds the HTTP library lacks: the
// library would take an endless request line or endless headers into memory, and waits for each
// read on its own, so a client trickling a byte now and then would hold a request thread for
// ever. Here the whole request must arrive within IO_TIMEOUT_S and REQUEST_MAX bytes.
// An answer is gathered and goes out in one piece (the library writes its headers and its body
// apart, which costs the client a second packet and a second wake-up); whatever was written goes
// out before the connection waits for more from the client (a "100 Continue"), and at the end.
class Connessione final : public httplib::Stream {
public:
    explicit Connessione(socket_t sock)
        : sock_(sock), scadenza_(std::chrono::steady_clock::now() + std::chrono::seconds(Api::IO_TIMEOUT_S)) {}

    bool is_readable() const override { return dentro_ < letti_ || pronto(POLLIN, scadenza_); }
    bool is_writable() const override {
        return pronto(POLLOUT, std::chrono::steady_clock::now() + std::chrono::seconds(Api::IO_TIMEOUT_S));
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!spedisci()) return -1;
        if (dentro_ == letti_) {
            const ssize_t n = riempi(scadenza_);
            if (n <= 0) return n;
        }
        const size_t n = std::min(size, letti_ - dentro_);
        std::memcpy(ptr, buf_ + dentro_, n);
        dentro_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (uscita_.size() + size <= USCITA_MAX) {
            uscita_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!spedisci() || !invia(ptr, size)) return -1;
        return static_cast<ssize_t>(size);
    }

    // Sends what was written and not sent yet.
    bool spedisci() {
        if (uscita_.empty()) return true;
        const bool ok = invia(uscita_.data(), uscita_.size());
        uscita_.clear();
        return ok;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { indirizzo(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { indirizzo(getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

    // Waits at most `seconds` for the first bytes of a request, and reads them.
    bool arriva(int seconds) {
        return riempi(std::min(scadenza_, std::chrono::steady_clock::now() + std::chrono::seconds(seconds))) > 0;
    }

private:
    static constexpr size_t USCITA_MAX = 16384;  // bytes of an answer gathered before they are sent

    // Reads what the client sent into the empty buffer, waiting until `until` when nothing is
    // there yet; the bytes already there cost no wait.
    ssize_t riempi(std::chrono::steady_clock::time_point until) {
        const size_t spazio = std::min(sizeof buf_, REQUEST_MAX - presi_);
        if (spazio == 0) return -1;
        for (;;) {
            const ssize_t n = ::recv(sock_, buf_, spazio, MSG_DONTWAIT);
            if (n >= 0) {
                dentro_ = 0;
                letti_ = static_cast<size_t>(n);
                presi_ += letti_;
                return n;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            if (errno != EINTR && !pronto(POLLIN, until)) return -1;
        }
    }

    // Sends all of it, each wait for room bounded by IO_TIMEOUT_S.
    bool invia(const char* ptr, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                ptr += n;
                size -= static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) {
                return false;
            }
        }
        return true;
    }

    bool pronto(short event, std::chrono::steady_clock::time_point until) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{sock_, event, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }

    void indirizzo(int (*which)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
        if (which(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return;
        ip = host;
        port = std::atoi(serv);
    }

    socket_t sock_;
    std::chrono::steady_clock::time_point scadenza_;
    char buf_[4096];
    size_t dentro_ = 0, letti_ = 0, presi_ = 0;
    std::string uscita_;
};

}  // namespace

namespace api_detail {

// The library's server reading every connection through a Connessione: one request per
// connection, given SILENT_S to begin. Every request thread takes its connections straight from
// the listening socket: the kernel hands a new connection to one waiting thread, with no thread
// between to pass it on, and while every thread is busy further connections wait in the
// kernel's queue, not in the station's memory.
// Request threads are started as they are needed: a few wait for connections, and a thread that
// takes a connection while fewer than PRONTI others wait starts another, up to the bound (a client
// reconnecting at once finds a thread waiting while the last one is still hanging up). A thread that has waited
// RIPOSO_S for a connection while others wait too ends, so an idle station keeps few threads.
class Servitore final : public httplib::Server {
public:
    // Threads kept waiting for a connection however idle the interface.
    static constexpr size_t PRONTI = 2;
    static constexpr int RIPOSO_S = 30;

    ~Servitore() override {
        chiudi();
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }

    // The library listens with a queue of five: a burst of connections would have the rest
    // dropped and retried by their clients a second later.
    void ascolta() {
        ::listen(svr_sock_, SOMAXCONN);
        // A thread waiting in accept() comes back after this long with nothing, to see whether
        // it is one too many.
        const timeval riposo{RIPOSO_S, 0};
        ::setsockopt(svr_sock_, SOL_SOCKET, SO_RCVTIMEO, &riposo, sizeof riposo);
    }

    // Starts the waiting threads, at most `massimo` request threads at any time.
    void avvia(size_t massimo) {
        std::lock_guard<std::mutex> l(m_);
        massimo_ = std::max<size_t>(massimo, 1);
        for (size_t i = 0; i < std::min(PRONTI, massimo_); ++i) nuovo();  // a failure here ends the start
    }

    // Every thread returns once it has finished its connection, and is joined here.
    void chiudi() {
        ::shutdown(svr_sock_, SHUT_RDWR);
        std::vector<std::thread> tutti;
        {
            std::lock_guard<std::mutex> l(m_);
            chiuso_ = true;
            for (auto& [id, t] : fili_) tutti.push_back(std::move(t));
            fili_.clear();
            for (auto& t : finiti_) tutti.push_back(std::move(t));
            finiti_.clear();
        }
        for (auto& t : tutti) t.join();
    }

private:
    // Under m_.
    void nuovo() {
        std::thread t([this] { accogli(); });
        fili_.emplace(t.get_id(), std::move(t));
        in_attesa_.fetch_add(1);
    }

    // Starts another thread unless the bound is reached, and joins the threads that have ended.
    void nuovo_se_serve() {
        std::vector<std::thread> da_unire;
        {
            std::lock_guard<std::mutex> l(m_);
            if (!chiuso_ && fili_.size() < massimo_) {
                // A thread that cannot be had leaves the connections to those there are.
                try {
                    nuovo();
                } catch (const std::system_error&) {
                }
            }
            da_unire.swap(finiti_);
        }
        for (auto& t : da_unire) t.join();
    }

    // Serves one connection after another until the listening socket is shut down, or until it
    // has waited long enough while other threads wait too.
    void accogli() {
        const socket_t ascolto = svr_sock_;
        for (;;) {
            const int sock = ::accept4(ascolto, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock >= 0) {
                // The count is kept without the lock, which is taken only to start a thread: the
                // request threads never queue behind one another on their way to a connection.
                if (in_attesa_.fetch_sub(1) - 1 < PRONTI) nuovo_se_serve();
                process_and_close_socket(sock);
                in_attesa_.fetch_add(1);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::lock_guard<std::mutex> l(m_);
                if (in_attesa_.load() <= PRONTI) continue;
                in_attesa_.fetch_sub(1);
                // The thread's own handle goes to those a later thread joins; after a shutdown
                // chiudi() holds it already.
                auto io = fili_.find(std::this_thread::get_id());
                if (io != fili_.end()) {
                    finiti_.push_back(std::move(io->second));
                    fili_.erase(io);
                }
                return;
            } else if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) {
                return;  // shut down
            } else if (errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or memory, or a network error of the connection itself:
                // the next connection is tried after a pause instead of at full speed.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    std::mutex m_;
    std::map<std::thread::id, std::thread> fili_;  // started and not ended
    std::vector<std::thread> finiti_;               // ended, to be joined
    std::atomic<size_t> in_attesa_{0};              // threads in accept() or on their way to it
    size_t massimo_ = 0;
    bool chiuso_ = false;

    bool process_and_close_socket(socket_t sock) override {
        bool done = false;
        {
            Connessione c(sock);
            bool closed = false;
            if (c.arriva(Api::SILENT_S)) {
                done = process_request(c, true, closed, nullptr);
                done = c.spedisci() && done;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return done;
    }
};

}  // namespace api_detail

namespace {

std::string http_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

void scrivi(httplib::Response& res, const Esito& e) {
    res.status = e.status;
    res.set_content(e.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json; charset=utf-8");
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Server", std::string("AZKBBS/") + VERSION);
    res.set_header("Date", http_date());
}

// Runs a route; an argument of a kind no route takes is answered 400, any other failure inside
// it 500, each with its description.
template <class F>
void servi(httplib::Response& res, F&& route) {
    Esito e;
    try {
        e = route();
    } catch (const api_detail::ArgomentoSbagliato& ex) {
        e = errore(400, ex.what());
    } catch (const std::exception& ex) {
        e = errore(500, api_detail::descrivi(ex));
    } catch (...) {
        e = errore(500, "unknown failure");
    }
    scrivi(res, e);
}

Domanda domanda(const httplib::Request& req) {
    Domanda d;
    d.method = req.method;
    d.target = req.target;
    d.route = d.target.substr(0, d.target.find('?'));
    while (!d.route.empty() && d.route.back() == '/') d.route.pop_back();
    d.authorization = req.get_header_value("Authorization");
    d.addr = req.remote_addr;
    return d;
}

// The query's name=value pairs as texts, not decoded; a later name wins, a pair without "=" is ignored.
nlohmann::json coppie(const std::string& target) {
    nlohmann::json out = nlohmann::json::object();
    size_t q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (true) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos) out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// The first MAX_BODY bytes of the body; the rest is read and dropped, as far as the connection's
// bound lets it.
std::string leggi_corpo(const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* data, size_t n) {
        if (body.size() < Api::MAX_BODY) body.append(data, std::min(n, Api::MAX_BODY - body.size()));
        return true;
    });
    return body;
}

bool servito(const std::string& method) { return method == "GET" || method == "POST" || method == "OPTIONS"; }

void prepara(httplib::Server& srv, ApiHost& engine) {
    srv.set_read_timeout(Api::IO_TIMEOUT_S, 0);
    srv.set_write_timeout(Api::IO_TIMEOUT_S, 0);
    // Address reuse only: with port reuse a second station could share the port unnoticed.
    // A connection is handed over only once its first bytes arrived, so connections that never
    // send anything cost no request thread.
    srv.set_socket_options([](socket_t sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int wait = Api::IO_TIMEOUT_S;
        setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
    });

    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (servito(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        scrivi(res, errore(501, "unsupported method"));
        return httplib::Server::HandlerResponse::Handled;
    });
    // Answers the server gives by itself (a request it cannot read, a method it does not know)
    // still go out as JSON with the usual headers.
    srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                  httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 400 && !req.method.empty() && !servito(req.method))
            scrivi(res, errore(501, "unsupported method"));
        else
            scrivi(res, errore(res.status, res.status == 400 ? "bad request" : "request refused"));
        return httplib::Server::HandlerResponse::Handled;
    }));

    srv.Get(".*", [&engine](const httplib::Request& req, httplib::Response& res) {
        servi(res, [&] { return api_detail::rispondi_get(engine, domanda(req)); });
    });
    srv.Post(".*", [&engine](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
        std::string corpo = leggi_corpo(reader);
        servi(res, [&] { return api_detail::rispondi_post(engine, domanda(req), corpo); });
    });
    srv.Options(".*", [](const httplib::Request&, httplib::Response& res) { scrivi(res, api_detail::ok()); });
}

}  // namespace

namespace api_detail {

Esito rispondi_get(ApiHost& engine, Domanda d) {
    if (!begins(d.route, "/api/admin")) return get_pubblico(engine, d);
    if (auto no = rifiuta_sysop(engine, d)) return *no;
    d.dati = coppie(d.target);
    return admin(engine, d);
}

Esito rispondi_post(ApiHost& engine, Domanda d, const std::string& corpo) {
    const bool amministra = begins(d.route, "/api/admin");
    if (!amministra && d.route != "/api/message") return sconosciuto();
    // Nobody without the password learns anything of the administration, not even a body's fault.
    if (amministra)
        if (auto no = rifiuta_sysop(engine, d)) return *no;
    try {
        d.dati = leggi_json(corpo);
    } catch (const std::exception&) {
        return errore(400, "bad json");
    }
    if (!d.dati.is_object()) return errore(400, "bad json");
    return amministra ? admin(engine, d) : post_messaggio(engine, d);
}

Esito ok(const Json& fields) {
    Esito e;
    e.body = Json::object();
    e.body["ok"] = true;
    for (auto& [k, v] : fields.items()) e.body[k] = v;
    return e;
}

Esito errore(int status, const std::string& text) {
    Esito e;
    e.status = status;
    e.body = Json::object();
    e.body["ok"] = false;
    e.body["error"] = text;
    return e;
}

bool begins(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "kind: message" of a failure, the kind as the type's readable name.
std::string descrivi(const std::exception& e) {
    const char* raw = typeid(e).name();
    int status = 0;
    char* name = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string kind = status == 0 && name ? name : raw;
    std::free(name);
    return kind + ": " + e.what();
}


std::string password(const Domanda& d) {
    const std::string& h = d.authorization;
    if (h.size() >= 7 && lower(h.substr(0, 7)) == "bearer ") {
        std::string p = trim(h.substr(7));
        if (!p.empty()) return p;
    }
    size_t at = d.target.find("token=");
    if (at == std::string::npos) return "";
    at += 6;
    return d.target.substr(at, d.target.find('&', at) - at);
}

bool stessa_password(const std::string& given, const std::string& expected) {
    // Every byte of the longer text is looked at, whatever the first difference.
    const size_t n = std::max(given.size(), expected.size());
    unsigned diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

}  // namespace api_detail

Api::Api(ApiHost& host, int port, std::string bind) : host_(host), port_(port), bind_(std::move(bind)) {}

Api::~Api() { stop(); }

bool Api::start() {
    if (port_ <= 0 || srv_) return srv_ != nullptr;
    auto srv = std::make_unique<api_detail::Servitore>();
    prepara(*srv, host_);
    errno = 0;
    if (!srv->bind_to_port(bind_, port_)) {
        const int err = errno != 0 ? errno : EADDRNOTAVAIL;
        throw std::system_error(err, std::generic_category(), bind_ + ":" + std::to_string(port_));
    }
    srv->ascolta();
    srv->avvia(THREADS);
    srv_ = std::move(srv);
    return true;
}

void Api::stop() {
    if (!srv_) return;
    srv_->chiudi();
    srv_.reset();
}

RateTable& Api::rate_table() {
    static RateTable table;
    return table;
}

}  // namespace azk
