#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "azkbbs/modem.hpp"

namespace azk {

namespace {

constexpr unsigned char IAC = 255;
// IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD.
constexpr char NEGOZIAZIONE[] = "\xff\xfb\x01\xff\xfb\x03";

[[noreturn]] void errore_socket() { throw std::system_error(errno, std::generic_category()); }

// Connections waiting to be accepted. A queue of one drops the handshakes of users who connect at
// the same moment, and their clients then wait seconds for the retry.
constexpr int ATTESA_ACCEPT = SOMAXCONN;

int ascolta(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) errore_socket();
    int si = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, ATTESA_ACCEPT) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category());
    }
    return fd;
}

}  // namespace

namespace detail {

Presa::~Presa() {
    if (fd_ >= 0) ::close(fd_);
}

void Presa::chiudi() {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ < 0) return;
    if (!chiusa_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    if (utenti_ == 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Presa::Uso::Uso(Presa& p) : p_(p) {
    std::lock_guard<std::mutex> g(p_.m_);
    if (p_.fd_ >= 0 && !p_.chiusa_) {
        fd_ = p_.fd_;
        ++p_.utenti_;
    }
}

Presa::Uso::~Uso() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> g(p_.m_);
    if (--p_.utenti_ == 0 && p_.chiusa_) {
        ::close(p_.fd_);
        p_.fd_ = -1;
    }
}

}  // namespace detail

// ---- TcpConn ----

TcpConn::TcpConn(int fd, Logger log, std::string indirizzo) : c_(fd), indirizzo_(std::move(indirizzo)) {
    logger = std::move(log);
    timeval t{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    // A screen follows the echo of the key at once: do not hold it back for the echo's ack.
    int si = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    // A client that does not speak telnet just ignores these; a failure shows at the first write.
    (void)::send(fd, NEGOZIAZIONE, sizeof NEGOZIAZIONE - 1, MSG_NOSIGNAL);
}

void TcpConn::manda(int fd, const std::string& text) {
    std::string bytes = a_latin1(per_la_radio(text));
    std::lock_guard<std::mutex> g(scrittura_);
    const auto fine = std::chrono::steady_clock::now() + std::chrono::duration<double>(TCP_WRITE_S);
    size_t fatto = 0;
    while (fatto < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + fatto, bytes.size() - fatto, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            fatto += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw ConnectionLost(std::strerror(errno));
        auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fine - std::chrono::steady_clock::now());
        if (resta.count() <= 0 || c_.chiusa()) {
            // Output that cannot leave is a lost connection: closing it makes every later write
            // fail at once instead of waiting again.
            c_.chiudi();
            throw ConnectionLost(fmt::sprintf("il client non legge da %d s", static_cast<int>(TCP_WRITE_S)));
        }
        // Short slices, so that a close from another thread is seen promptly.
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<long long>(resta.count(), 200)));
    }
}

void TcpConn::send(const std::string& text) {
    detail::Presa::Uso u(c_);
    if (u.fd() < 0) throw ConnectionLost(std::strerror(ENOTCONN));
    manda(u.fd(), text);
}

void TcpConn::chiusa_da_noi() const {
    std::lock_guard<std::mutex> g(motivo_lock_);
    if (motivo_) throw ConnectionLost(*motivo_);
}

std::optional<std::string> TcpConn::readline(double timeout) {
    chiusa_da_noi();
    detail::Presa::Uso u(c_);
    if (u.fd() < 0) return std::nullopt;
    const double fine = Clock::now() + timeout;
    std::string line;  // Latin-1, as typed
    std::string eco;
    try {
        // Bounded by the deadline: every receive waits at most the socket's 0.2 s.
        for (;;) {
            size_t i = 0;
            bool finita = false;
            while (i < buf_.size() && !finita) {
                auto b = static_cast<unsigned char>(buf_[i]);
                if (dopo_cr_) {
                    dopo_cr_ = false;
                    if (b == '\n' || b == 0) {
                        ++i;
                        continue;
                    }
                }
                if (b == IAC) {
                    // A telnet command is three bytes; wait for the rest of one cut by the network.
                    if (buf_.size() - i < 3) break;
                    i += 3;
                    continue;
                }
                ++i;
                if (b == '\r' || b == '\n') {
                    dopo_cr_ = b == '\r';
                    eco += CRLF;
                    finita = true;
                } else if (b == 8 || b == 127) {
                    if (!line.empty()) {
                        line.pop_back();
                        eco += "\b \b";
                    }
                } else if (b >= 32 && line.size() < TCP_LINE_MAX) {
                    line += static_cast<char>(b);
                    eco += da_latin1(std::string_view(buf_).substr(i - 1, 1));
                }
            }
            buf_.erase(0, i);
            if (!eco.empty()) {
                manda(u.fd(), eco);
                eco.clear();
            }
            if (finita) return trim(da_latin1(line));
            if (c_.chiusa()) chiusa_da_noi();
            if (c_.chiusa() || Clock::now() >= fine) return std::nullopt;
            char tmp[256];
            ssize_t n = ::recv(u.fd(), tmp, sizeof tmp, 0);
            if (n > 0) {
                buf_.append(tmp, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                chiusa_da_noi();
                return std::nullopt;
            }
        }
    } catch (const ConnectionLost&) {
        // Closed by the station: the reason goes up. Otherwise the echo could not be written: the
        // connection is gone, as for a failed read.
        chiusa_da_noi();
        return std::nullopt;
    }
}

bool TcpConn::alert(const std::string&, const std::string&) { return false; }

void TcpConn::end_session() { c_.chiudi(); }

void TcpConn::chiudi(const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(motivo_lock_);
        if (!motivo_) motivo_ = reason;
    }
    c_.chiudi();
}

// ---- TcpLink ----

TcpLink::TcpLink(int port, Logger log) : srv_(ascolta(port)) {
    logger = log ? std::move(log) : log_su_stdout();
    rlimit r{};
    long long limite = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                           ? static_cast<long long>(r.rlim_cur)
                           : 1LL << 20;
    capienza_ = static_cast<int>(std::clamp<long long>(limite - TCP_RISERVA_FD, 1, INT_MAX));
    detail::Presa::Uso u(srv_);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    port_ = ::getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : port;
    this->log("in ascolto TCP sulla porta", port_);
}

TcpLink::~TcpLink() {
    end_session();
    close();
}

std::shared_ptr<TcpConn> TcpLink::accetta(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    std::shared_ptr<TcpConn> conn;
    try {
        conn = std::make_shared<TcpConn>(c, logger, ip);
    } catch (...) {
        ::close(c);
        throw;
    }
    log("connessione da", ip);
    return conn;
}

std::shared_ptr<TcpConn> TcpLink::accept_conn() {
    detail::Presa::Uso u(srv_);
    if (u.fd() < 0) throw std::system_error(EBADF, std::generic_category());
    // Ends by a connection, by the listener's close (accept then fails) or by a real error.
    for (;;) {
        int errore = 0;
        try {
            if (auto c = accetta(u.fd())) {
                a_corto_ = false;
                return c;
            }
            errore = errno;
        } catch (const std::bad_alloc&) {
            errore = ENOMEM;
        }
        if (srv_.chiusa()) errore_socket();
        // A client that gave up while queued, or a signal, is no reason to stop listening.
        if (errore == ECONNABORTED || errore == EINTR) continue;
        if (errore != EMFILE && errore != ENFILE && errore != ENOBUFS && errore != ENOMEM) {
            errno = errore;
            errore_socket();
        }
        // Out of descriptors or memory: the connections already open are served, and once some
        // leave the waiting ones get in. Logged once per shortage, not once per try.
        if (!a_corto_) {
            a_corto_ = true;
            log(fmt::sprintf("ATTENZIONE: connessioni TCP in attesa, mancano le risorse (%s)", std::strerror(errore)));
        }
        for (int i = 0; i < 10 && !srv_.chiusa(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void TcpLink::close() { srv_.chiudi(); }

bool TcpLink::wait_session(double timeout) {
    std::shared_ptr<TcpConn> c;
    {
        detail::Presa::Uso u(srv_);
        if (u.fd() < 0) return false;
        pollfd p{u.fd(), POLLIN, 0};
        int ms = static_cast<int>(std::clamp(timeout * 1000, 0.0, double(INT_MAX)));
        if (::poll(&p, 1, ms) <= 0) return false;
        c = accetta(u.fd());
        if (!c) return false;
    }
    std::shared_ptr<TcpConn> vecchia;
    {
        std::lock_guard<std::mutex> g(m_);
        vecchia = std::exchange(c_, c);
    }
    if (vecchia) vecchia->end_session();
    return true;
}

std::shared_ptr<TcpConn> TcpLink::corrente() const {
    std::lock_guard<std::mutex> g(m_);
    return c_;
}

void TcpLink::send(const std::string& text) {
    auto c = corrente();
    if (!c) throw ConnectionLost(std::strerror(ENOTCONN));
    c->send(text);
}

std::optional<std::string> TcpLink::readline(double timeout) {
    auto c = corrente();
    if (!c) return std::nullopt;
    return c->readline(timeout);
}

bool TcpLink::alert(const std::string& call, const std::string& text) {
    log(std::string("avviso (solo prova TCP, niente radio) a ") + call + ": " + text);
    return false;
}

void TcpLink::end_session() {
    std::shared_ptr<TcpConn> c;
    {
        std::lock_guard<std::mutex> g(m_);
        c = std::move(c_);
    }
    if (c) c->end_session();
}

}  // namespace azk
