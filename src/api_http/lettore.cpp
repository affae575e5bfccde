// The HTTP reading and writing of the station's interface, built as the module azk_bbs_http.so:
// one request read from a connection the station accepted, handed to the routes, and the answer
// written with the same headers every time. The station owns the listening socket and the request
// threads; a request thread calls in here for each connection it took.
#include <errno.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "azkbbs/api.hpp"
#include "azkbbs/api/internal.hpp"
#include "azkbbs/common.hpp"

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

// The library's server used for its request parser and router only: it never listens, and reads
// each connection through a Connessione, one request per connection, given SILENT_S to begin.
class LettoreHttp final : public httplib::Server {
public:
    bool servi_connessione(socket_t sock) {
        Connessione c(sock);
        bool closed = false;
        if (!c.arriva(Api::SILENT_S)) return false;
        const bool done = process_request(c, true, closed, nullptr);
        return c.spedisci() && done;
    }
};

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

void* crea(ApiHost& host) {
    auto* srv = new LettoreHttp;
    prepara(*srv, host);
    return srv;
}

void distruggi(void* lettore) { delete static_cast<LettoreHttp*>(lettore); }

bool servi_connessione(void* lettore, int sock) { return static_cast<LettoreHttp*>(lettore)->servi_connessione(sock); }

const api_detail::Lettore LETTORE{crea, distruggi, servi_connessione};

// Registered as the module is loaded, or as a program that links this code starts.
const bool registrato = (api_detail::registra_lettore(&LETTORE), true);

}  // namespace

}  // namespace azk
