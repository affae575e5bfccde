// The multi-user router: every calling station (and every telnet connection) gets its own screen
// session on its own thread, and every received line is sent where it belongs.
//
// Threads: `on_line` runs on the radio driver's single reader thread, which never waits for the
// archive: a line for a live session goes to it at once; the heard list, the ban check and opening
// a session are done there only while the archive answers without waiting (`heard_now`,
// `is_banned_now`), and else by this object's worker thread, which also keeps the no-ack counts
// (`in_disparte`). So a wait for the archive's write lock never holds up the air. `serve_tcp` runs on the engine's telnet thread; each session
// runs on a thread this object owns and joins; the engine, the HTTP interface and the console list
// and close sessions from their own threads. `lock_` guards the table, the profiles and the count of
// lines waiting for the worker; nothing slow is done while holding it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "azkbbs/common.hpp"
#include "azkbbs/station.hpp"
#include "azkbbs/worker.hpp"

namespace azk {

class Store;
class Bulletins;
class Bbs;
class Link;
class ServerDriver;
class StationLink;
class TcpLink;
class TcpConn;
class LoginGuard;

// The record of one live session, shared between its session thread (which names the user and
// the zone) and the threads that list the sessions.
class SessionRecord : public SessionTag {
public:
    explicit SessionRecord(SessionInfo info) : info_(std::move(info)) {}
    SessionInfo get() const {
        std::lock_guard<std::mutex> g(m_);
        return info_;
    }
    void set_call(const std::string& call) override {
        std::lock_guard<std::mutex> g(m_);
        info_.call = call;
    }
    void set_where(const std::string& where) override {
        std::lock_guard<std::mutex> g(m_);
        info_.where = where;
    }
    // A line was delivered to the session at `now`.
    void touch(double now) {
        std::lock_guard<std::mutex> g(m_);
        info_.last = now;
        info_.keys += 1;
    }

private:
    mutable std::mutex m_;
    SessionInfo info_;
};

// What every screen session takes from the station's settings: the engine reads them by name in
// one place and hands the router this record, asked afresh for each session (the sysop may change
// some while the station runs).
struct SessionSettings {
    int session_timeout = 0;
    int resend_after = 0;
    std::string welcome_line;
    std::string sysop_call;  // empty: the screens' own default
    std::string lang;
    bool enroll_on = false;
};

class Router {
public:
    static constexpr double RIENTRO_S = 120;
    static constexpr double VICINO_S = 3600;
    static constexpr double VICINO_LOG_S = 1800;
    static constexpr double RIPETI_LOGOUT_S = 5;
    // Bounds on what the air can make us keep: callsigns remembered per table (the one heard
    // longest ago makes room), radio sessions open at once, lines waiting for the worker.
    static constexpr size_t NOMINATIVI_MAX = 256;
    static constexpr size_t SESSIONI_RADIO_MAX = 32;
    static constexpr size_t IN_DISPARTE_MAX = 256;

    // `settings` gives each new session its settings; without it the sessions keep the screens'
    // own defaults (tests).
    Router(Store& st, Bulletins* bul, std::string mycall, std::string grid, std::vector<std::string> admins,
           std::string profile, Station* station, Logger log = {}, std::function<SessionSettings()> settings = {});
    // Closes every live session and waits for its thread.
    ~Router();
    // The same, while the object stays: its owner ends the sessions on its own thread, before
    // what they use goes away, whoever holds the object last.
    void close();
    // Tells every live session that the station goes ("NO CARRIER"); the sessions stay until close.
    void hang_up();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // A text line from a station through the multiplexing driver (called on its reader thread).
    void on_line(const std::string& call, const std::string& line);
    // Work of the air that touches the archive, run on the worker in the order handed over; false
    // when dropped (too much waits).
    bool in_disparte(std::function<void()> job);
    // Lines and archive work of the air dropped because too much waited for the worker.
    long long righe_perse() const { return disparte_.lost(); }
    // Accept loop over the telnet listener; ends when the listener is closed.
    void serve_tcp(TcpLink& tcp);
    void chiudi_sessioni_radio(const std::string& reason);
    std::unique_ptr<Bbs> make_session(Link& link);
    static bool e_un_beacon(const std::string& call, const std::string& line);
    static bool e_un_login(const std::string& line);

    // Copies of the records of every session whose thread is alive.
    std::vector<SessionInfo> sessions();
    // Closes the session registered under `key`, or else the first whose callsign is `key`.
    bool kick(const std::string& key);

    // What became of a line sent to one session.
    struct Consegna {
        std::string call;                   // the session's callsign
        std::optional<std::string> errore;  // why it did not get there
    };
    // Sends `text` through the link of every live session of `call` (case ignored), or of every
    // live session when `call` is nothing. The sessions are listed under the lock and written to
    // after it, so a slow link never holds up the table.
    std::vector<Consegna> manda_alle_sessioni(const std::optional<std::string>& call, const std::string& text);

    std::shared_ptr<ServerDriver> modem() const;
    void set_modem(std::shared_ptr<ServerDriver> modem);

    const std::string& mycall() const { return mycall_; }
    const std::string& grid() const { return grid_; }

private:
    struct Entry {
        std::shared_ptr<Link> link;
        std::shared_ptr<SessionRecord> info;
        std::shared_ptr<std::atomic<bool>> alive;
        bool radio = false;
    };
    template <class... Parts>
    void log(const Parts&... parts) const {
        log_(join_parts(parts...));
    }
    // False when no thread could be made (the system is out of threads or memory); `alive` is then
    // false and the reason in `errore`.
    bool start_thread(std::function<void()> body, std::shared_ptr<std::atomic<bool>> alive, std::string& errore);
    void reap();
    // A line no live session took at once: restart, ban check, exit key, or a new session. With
    // `subito` (the reader) nothing waits for the archive: false, and nothing done, when it is busy.
    bool smista(const std::string& call, const std::string& line, double now, bool subito);
    void smista_in_disparte(const std::string& call, const std::string& line, double now);
    // The heard list, written at once or (`subito` and the archive busy) by the worker.
    void senti(const std::string& call, const std::string& kind, bool subito);
    // Feeds the live session of `call` unless the line restarts it; true when fed. A restart drops
    // the session from the table into `ended`, and is left alone when `ended` is nothing. Under `lock_`.
    bool consegna(const std::string& call, const std::string& line, double now, std::shared_ptr<Link>* ended);
    void apri_radio(const std::string& call, const std::string& line, double now, bool subito);
    void vicino(const std::string& call, double now);
    void station_session(std::shared_ptr<StationLink> link, std::shared_ptr<SessionRecord> info,
                         std::string call, std::string first_line);
    void apri_telnet(const std::shared_ptr<TcpConn>& conn, int capienza);
    void telnet_session(std::shared_ptr<TcpConn> conn, std::string key, std::shared_ptr<SessionRecord> info);

    Store& st_;
    Bulletins* bul_;
    std::string mycall_, grid_;
    std::vector<std::string> admins_;
    std::string profile_;
    Station* station_;
    Logger log_;
    std::function<SessionSettings()> settings_;

    std::mutex lock_;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, Profilo> profili_;
    // Lines of each callsign handed to the worker and not yet dealt with: while any waits, later
    // lines of that station queue behind it, so that its lines keep their order.
    std::map<std::string, int> in_attesa_;
    // When each station was last answered its exit key; under `lock_`.
    std::map<std::string, double> uscite_;
    // Touched only by the driver's reader thread.
    std::map<std::string, double> vicini_, vicini_detto_;

    mutable std::mutex modem_lock_;
    std::shared_ptr<ServerDriver> modem_;

    // Telnet: keys never reused while the process lives, the sessions open now, whether the
    // refusals of a full station were logged, and the guard of failed logins.
    std::atomic<long long> telnet_numero_{0};
    std::atomic<int> telnet_aperte_{0};
    bool telnet_pieno_ = false;  // accept thread only
    std::shared_ptr<LoginGuard> guardia_;

    std::mutex threads_lock_;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;

    // Last: it ends first, before what its jobs use.
    Worker disparte_;
};

}  // namespace azk
