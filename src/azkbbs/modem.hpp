// The station's links below the screens: the telnet test link (listener and connections) and
// the radio sessions of the multiplexing driver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "azkbbs/link.hpp"

namespace azk {

// The longest line a telnet user may type: a remote party must not grow our memory at will.
inline constexpr size_t TCP_LINE_MAX = 4096;
// Seconds a write may wait for a client that does not read: past it the connection counts as lost,
// or one such client would hold its session thread and its descriptor for ever.
inline constexpr double TCP_WRITE_S = 20;
// Descriptors kept free of telnet connections, for the archive, the radio, the log and the HTTP
// interface: a flood of connections must never leave the station unable to open its own files.
inline constexpr int TCP_RISERVA_FD = 100;

namespace detail {

// A socket used by one thread while another may close it. Closing shuts the socket down at once,
// which wakes a call blocked on it, and releases the descriptor only when no call holds it any more,
// so the number cannot be reused by another file under a running call.
class Presa {
public:
    explicit Presa(int fd) : fd_(fd) {}
    ~Presa();
    Presa(const Presa&) = delete;
    Presa& operator=(const Presa&) = delete;

    void chiudi();
    bool chiusa() const { return chiusa_.load(); }

    // Holds the descriptor for the length of one call; fd() is -1 when the socket is closed.
    class Uso {
    public:
        explicit Uso(Presa& p);
        ~Uso();
        Uso(const Uso&) = delete;
        Uso& operator=(const Uso&) = delete;
        int fd() const { return fd_; }

    private:
        Presa& p_;
        int fd_ = -1;
    };

private:
    std::mutex m_;
    int fd_;
    int utenti_ = 0;
    std::atomic<bool> chiusa_{false};
};

}  // namespace detail

// One accepted telnet connection: its own session thread reads and writes, a kicking thread may
// close it at any time.
class TcpConn : public Link {
public:
    // Takes over an accepted socket: short receive timeout, and the telnet options that make the
    // client send characters one by one without echoing them itself.
    TcpConn(int fd, Logger log, std::string indirizzo = "");

    void send(const std::string& text) override;
    std::optional<std::string> readline(double timeout) override;
    bool alert(const std::string& call, const std::string& text) override;
    // Closes the connection; safe from any thread, a pending readline answers nothing.
    void end_session() override;
    // Closes the connection for `reason` (the sysop, the station stopping); safe from any thread.
    // From now on every read throws ConnectionLost with it, whatever had been received.
    void chiudi(const std::string& reason) override;
    // The peer's IP address.
    const std::string& indirizzo() const { return indirizzo_; }

private:
    void manda(int fd, const std::string& text);
    // Throws ConnectionLost when the station closed the connection.
    void chiusa_da_noi() const;

    detail::Presa c_;
    std::string indirizzo_;
    // The echo, the session's screens and a notice come from different threads: one text at a time,
    // whole, so a screen never has another text inside it.
    std::mutex scrittura_;
    std::string buf_;      // received and not yet consumed
    bool dopo_cr_ = false;  // the last line ended with CR: a LF or NUL right after it belongs to it
    mutable std::mutex motivo_lock_;
    std::optional<std::string> motivo_;  // why the station closed the connection
};

// The telnet listener. Serves the router (accept_conn, one TcpConn per connection) or, in
// single-connection use, is itself the link of one connection at a time (wait_session).
class TcpLink : public Link {
public:
    // Listens on all IPv4 addresses; port 0 takes a free port. Throws std::system_error when the
    // port cannot be had.
    explicit TcpLink(int port, Logger log = {});
    ~TcpLink() override;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    int port() const { return port_; }
    // How many connections may be open at once, keeping TCP_RISERVA_FD descriptors for the rest.
    int capienza() const { return capienza_; }
    // The next connection; waits without limit. A shortage of descriptors or memory is logged once
    // and waited out, never the end of listening. Throws std::system_error once the listener is closed.
    std::shared_ptr<TcpConn> accept_conn();
    // Closes the listening socket; a thread waiting in accept_conn is woken.
    void close();
    bool chiuso() const { return srv_.chiusa(); }

    // Single-connection use: waits up to `timeout` seconds for a connection and makes it current.
    bool wait_session(double timeout = 60);
    void send(const std::string& text) override;
    std::optional<std::string> readline(double timeout) override;
    bool alert(const std::string& call, const std::string& text) override;
    void end_session() override;

private:
    std::shared_ptr<TcpConn> accetta(int fd);
    std::shared_ptr<TcpConn> corrente() const;

    detail::Presa srv_;
    int port_ = 0;
    int capienza_ = 0;
    bool a_corto_ = false;  // accept is failing for want of resources; touched by the accept thread only
    mutable std::mutex m_;
    std::shared_ptr<TcpConn> c_;
};

// ---- MODE SERVER: the driver as the router and the radio sessions use it

// What the router and the sessions need of the multiplexing radio driver. The driver queues
// output per station and sends it in rotation; nothing here ever waits for the air.
class ServerDriver {
public:
    virtual ~ServerDriver() = default;
    // Queues `text` for `call` and returns at once; `bassa` puts the station in the low rotation.
    virtual bool accoda(const std::string& call, const std::string& text, bool bassa = false) = 0;
    // An alert or beacon line, queued with low priority.
    virtual bool alert(const std::string& call, const std::string& text) = 0;
    // Writes `text` to `call` at once, past the queues (the sysop's direct line).
    virtual bool write_to(const std::string& call, const std::string& text) = 0;
    // True while a frame is being written.
    virtual bool occupato() const = 0;
    // Time of the last byte in either direction on the radio's port.
    virtual std::optional<double> ultimo_traffico() const = 0;
    // Consecutive writes to `call` that the modem discarded.
    virtual int muti(const std::string& call) const = 0;
    virtual void azzera_muti(const std::string& call) = 0;

    void log(const std::string& text) const {
        if (logger) logger(text);
    }
    Logger logger;
};

// The link of one radio session: output goes to the driver's queue, input comes from the lines
// the router hands over. A closed link stays closed.
class StationLink : public Link {
public:
    StationLink(std::shared_ptr<ServerDriver> modem, std::string call);

    void send(const std::string& text) override;
    // Next line of this station, nothing after the timeout; throws ConnectionLost once the link
    // was closed.
    std::optional<std::string> readline(double timeout) override;
    bool alert(const std::string& call, const std::string& text) override;
    bool occupato() const override;
    std::optional<double> ultimo_traffico() const override;
    void chiudi(const std::string& reason) override;
    void end_session() override {}

    // A line from the station (router side).
    void metti(const std::string& line);

private:
    struct Item {
        enum Kind { line, dropped } kind;
        std::string text;
    };
    std::shared_ptr<ServerDriver> modem_;
    std::string call_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> q_;
    std::string motivo_;
    bool chiuso_ = false;
};

}  // namespace azk
