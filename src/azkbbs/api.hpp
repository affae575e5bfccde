// The station's HTTP interface: JSON over plain HTTP for the programs that post messages and read
// the station's state, and the password-protected administration routes the sysop console uses
// when the station runs elsewhere.
//
// Threads: a fixed number of request threads, each taking its connections from the listening
// socket, all owned by Api and joined by stop(). A request thread calls into the station through
// `ApiHost` (whose operations are thread-safe) and takes only the rate table's lock, never across
// such a call.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/config.hpp"
#include "azkbbs/station.hpp"

namespace azk {

class Bulletins;
class RadioDriver;
class Router;
class Store;
class SysopService;

// What the HTTP interface asks of the station; the engine implements it. Every call is safe from
// any request thread at any time, also while the station is stopped (the archive, the router and
// the bulletins are then nothing).
class ApiHost {
public:
    virtual ~ApiHost() = default;
    // A copy: some settings change while the station runs.
    virtual Conf conf() const = 0;
    virtual nlohmann::ordered_json status() = 0;
    virtual Store* store() const = 0;
    virtual Bulletins* bul() const = 0;
    virtual std::shared_ptr<Router> router() const = 0;
    // The radio driver of the moment, or nothing.
    virtual std::shared_ptr<RadioDriver> radio() const = 0;
    virtual std::shared_ptr<Nodo> nodo() const = 0;
    virtual std::vector<SessionInfo> sessions() = 0;
    virtual Instradato instrada(const std::string& dest, const std::string& sender, const std::string& subject,
                                const std::string& text, bool urgent = false) = 0;
    virtual bool kick(const std::string& key) = 0;
    virtual void beacon_now() = 0;
    // Downloads every bulletin now, on a worker of the bulletins; never waits for it.
    virtual void refresh_bulletins() = 0;
    virtual void log_text(const std::string& text) = 0;
    // The sysop's operations (sessions, radio, users, board, heard list), one check and one log
    // line each, the same as on the air, from the node and the console.
    virtual SysopService& sysop() = 0;
    // Messages a minute that one address may post (0: no limit).
    virtual long long api_rate() const = 0;
};

namespace api_detail {
class Servitore;
}

// The times of the messages accepted from each client address within the last minute.
class RateTable {
public:
    static constexpr double WINDOW_S = 60;

    // True, and the attempt recorded, when `addr` may send one more message with `limit` a
    // minute (0 or less: no limit). A refused attempt is not recorded.
    bool consenti(const std::string& addr, long long limit);
    // Addresses that still have times in the window (tests look at the pruning).
    size_t indirizzi() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::deque<double>> tempi_;
};

class Api {
public:
    static constexpr size_t MAX_TEXT = 600;      // characters of a message text
    static constexpr size_t MAX_SUBJECT = 40;    // characters of a subject
    static constexpr size_t MAX_BODY = 65536;    // bytes of a request body that are read
    static constexpr size_t MAX_CALL = 9;        // characters of a callsign in the archive
    // Requests served at once: a flood of connections waits in the kernel's queue instead of
    // growing the station's threads or memory. The threads are started as connections come, and
    // the extra ones end once the interface is quiet again.
    static constexpr size_t THREADS = 32;
    // Seconds a client may take to send its whole request (at most 1 MiB, head and body) and to
    // take each part of the answer, and to begin sending once its connection is taken: a silent
    // or trickling connection gives its thread back quickly.
    static constexpr int IO_TIMEOUT_S = 5;
    static constexpr int SILENT_S = 1;

    // The station must outlive the interface.
    Api(ApiHost& host, int port, std::string bind = "0.0.0.0");
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // False, doing nothing, when the port is 0 or negative. Otherwise listens (address reuse on)
    // and serves from background threads; true. A port or address that cannot be had throws
    // std::system_error with the system's error number.
    bool start();
    // Stops serving and closes the socket; safe when not started.
    void stop();
    bool listening() const { return srv_ != nullptr; }

    // The help document, without the station's own keys.
    static const nlohmann::ordered_json& aiuto();
    // The process-wide rate table: it outlives restarts of the interface.
    static RateTable& rate_table();

private:
    ApiHost& host_;
    int port_;
    std::string bind_;
    std::unique_ptr<api_detail::Servitore> srv_;
};

}  // namespace azk
