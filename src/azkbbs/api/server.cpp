// The HTTP server under the routes: listening, the bounded pool of request threads, the loading
// of the HTTP reader at the first connection, and the dispatch of a request to its route.
#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fmt/printf.h>

#include "azkbbs/api.hpp"
#include "azkbbs/api/internal.hpp"
#include "azkbbs/common.hpp"
#include "azkbbs/shared_library.hpp"
#include "azkbbs/http.hpp"

namespace azk {

using api_detail::Domanda;
using api_detail::Esito;
using api_detail::errore;

namespace {

// Constant-initialised, so a reader registered by another file's start-up code finds it ready.
std::atomic<const api_detail::Lettore*> registrato{nullptr};

// The reader: the one registered already, else the module's, loaded once for the process and
// kept. Beside the program in a build folder, else where the packages install it.
struct Caricamento {
    const api_detail::Lettore* lettore = nullptr;
    std::string errore;  // why there is none
};

Caricamento carica_lettore() {
    if (const auto* l = registrato.load()) return {l, ""};
#ifdef AZK_HTTP_MODULE
    const std::filesystem::path path = module_path(AZK_HTTP_MODULE, AZK_HTTP_INSTALLED);
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        const char* why = dlerror();
        return {nullptr, why ? why : path.string()};
    }
    if (const auto* l = registrato.load()) return {l, ""};
    return {nullptr, path.string() + ": no HTTP reader in it"};
#else
    return {nullptr, "built without the HTTP module"};
#endif
}

// A failure is not kept: it may pass (a process out of descriptors cannot open the module), and
// each connection tries again until the reader is had; the reader once had is kept.
Caricamento lettore_caricato() {
    static std::mutex lock;
    std::lock_guard<std::mutex> l(lock);
    return carica_lettore();
}

// The answer of a station whose reader cannot be had: whatever the client sent first is read
// (closing on unread bytes would reset the connection before the client reads the answer).
void rifiuta(int sock) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, Api::SILENT_S * 1000) > 0) {
        char buf[4096];
        (void)!::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    }
    static const std::string corpo = "{\"ok\":false,\"error\":\"HTTP module unavailable\"}";
    static const std::string risposta = "HTTP/1.1 503 Service Unavailable\r\n"
                                        "Content-Type: application/json; charset=utf-8\r\n"
                                        "Content-Length: " + std::to_string(corpo.size()) + "\r\n"
                                        "Connection: close\r\n\r\n" + corpo;
    (void)!::send(sock, risposta.data(), risposta.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

namespace api_detail {

void registra_lettore(const Lettore* lettore) { registrato.store(lettore); }

// The listening socket and the request threads, each reading its connections through the HTTP
// reader: one request per connection. Every request thread takes its connections straight from
// the listening socket: the kernel hands a new connection to one waiting thread, with no thread
// between to pass it on, and while every thread is busy further connections wait in the
// kernel's queue, not in the station's memory.
// Request threads are started as they are needed: a few wait for connections, and a thread that
// takes a connection while fewer than PRONTI others wait starts another, up to the bound (a client
// reconnecting at once finds a thread waiting while the last one is still hanging up). A thread that has waited
// RIPOSO_S for a connection while others wait too ends, so an idle station keeps few threads.
class Servitore final {
public:
    // Threads kept waiting for a connection however idle the interface.
    static constexpr size_t PRONTI = 2;
    static constexpr int RIPOSO_S = 30;

    explicit Servitore(ApiHost& host) : host_(host) {}

    ~Servitore() {
        chiudi();
        if (svr_sock_ >= 0) ::close(svr_sock_);
        if (const Lettore* l = lettore_.load()) l->distruggi(dati_);
    }

    // Binds the address and port, address reuse on: with port reuse a second station could share
    // the port unnoticed. Throws std::system_error with the system's error number.
    void lega(const std::string& bind, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string where = bind + ":" + std::to_string(port);
        if (::getaddrinfo(bind.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
            throw std::system_error(EADDRNOTAVAIL, std::generic_category(), where);
        int err = EADDRNOTAVAIL;
        for (addrinfo* a = found; a && svr_sock_ < 0; a = a->ai_next) {
            const int sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (sock < 0) {
                err = errno;
                continue;
            }
            int on = 1, off = 0;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (a->ai_family == AF_INET6) ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            // A connection is handed over only once its first bytes arrived, so connections that
            // never send anything cost no request thread.
            int wait = Api::IO_TIMEOUT_S;
            ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
            if (::bind(sock, a->ai_addr, a->ai_addrlen) == 0 && ::listen(sock, SOMAXCONN) == 0) {
                svr_sock_ = sock;
            } else {
                err = errno;
                ::close(sock);
            }
        }
        ::freeaddrinfo(found);
        if (svr_sock_ < 0) throw std::system_error(err, std::generic_category(), where);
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
        const int ascolto = svr_sock_;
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

    // The reader, loaded at the first connection; nothing while it cannot be had, said once.
    const Lettore* lettore() {
        if (const Lettore* l = lettore_.load()) return l;
        std::string perche;
        {
            std::lock_guard<std::mutex> l(carica_);
            if (!lettore_.load()) {
                const Caricamento c = lettore_caricato();
                if (!c.lettore) {
                    if (!detto_) perche = c.errore.empty() ? "?" : c.errore;
                    detto_ = true;
                } else {
                    dati_ = c.lettore->crea(host_);
                    lettore_.store(c.lettore);
                }
            }
        }
        if (!perche.empty())
            host_.log_text(fmt::sprintf("interfaccia programmi: modulo HTTP non disponibile (%s), le richieste hanno 503", perche));
        return lettore_.load();
    }

    void process_and_close_socket(int sock) {
        if (const Lettore* l = lettore())
            l->servi(dati_, sock);
        else
            rifiuta(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }

    ApiHost& host_;
    int svr_sock_ = -1;
    std::mutex carica_;
    bool detto_ = false;                       // under carica_
    std::atomic<const Lettore*> lettore_{nullptr};
    void* dati_ = nullptr;                     // written once, before lettore_
};

}  // namespace api_detail

namespace {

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
    auto srv = std::make_unique<api_detail::Servitore>(host_);
    srv->lega(bind_, port_);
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
