// The station engine: starts, watches over and stops everything a station runs.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/nodo.hpp"
#include <memory>
#include <map>
#include <thread>
#include <vector>
#include <functional>
#include <condition_variable>
#include <set>
#include <nlohmann/json.hpp>

#include "azkbbs/screens.hpp"

namespace azk {

class Store;
class Bulletins;
class Bbs;
class Link;
class ServerDriver;
class StationLink;
class TcpLink;
class Engine;
class Api;

// The multi-user router: gives every calling station (and every telnet connection) its own screen
// session on its own thread, and decides for every received line where it belongs.
class Server {
public:
    static constexpr double RIENTRO_S = 120;
    static constexpr double VICINO_S = 3600;
    static constexpr double VICINO_LOG_S = 1800;
    static constexpr double RIPETI_LOGOUT_S = 5;

    Server(Store& st, Bulletins* bul, std::string mycall, std::string grid, std::vector<std::string> admins,
           std::string profile, Engine* engine, Logger log = {});
    // Closes every live session and waits for its thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A text line from a station through the multiplexing driver (called on its reader thread).
    void on_line(const std::string& call, const std::string& line);
    // Accept loop over the telnet listener; ends when the listener is closed.
    void serve_tcp(TcpLink& tcp);
    void chiudi_sessioni_radio(const std::string& reason);
    std::unique_ptr<Bbs> _bbs(Link& link);
    static bool _e_un_beacon(const std::string& call, const std::string& line);
    static bool _e_un_login(const std::string& line);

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
    void start_thread(std::function<void()> body, std::shared_ptr<std::atomic<bool>> alive);
    void reap();
    void station_session(std::shared_ptr<StationLink> link, std::shared_ptr<SessionRecord> info,
                         std::string call, std::string first_line);
    void telnet_session(std::shared_ptr<Link> conn, std::shared_ptr<std::atomic<bool>> alive);

    Store& st_;
    Bulletins* bul_;
    std::string mycall_, grid_;
    std::vector<std::string> admins_;
    std::string profile_;
    Engine* engine_;
    Logger log_;

    std::mutex lock_;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, std::string> profili_;
    // Touched only by the driver's reader thread.
    std::map<std::string, double> uscite_, vicini_, vicini_detto_;

    mutable std::mutex modem_lock_;
    std::shared_ptr<ServerDriver> modem_;

    std::mutex threads_lock_;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

struct Scossa;

// Where a newly written message went.
struct Instradato {
    long long numero = 0;  // its number in the archive, 0 when it went to the network
    std::string nota;      // what the writer is told ("" when nothing to say)
    bool consegnato = false;  // the recipient was rung in a session right now
};

class Engine {
public:
    Engine(Conf conf, std::string data_dir, Logger on_log = {}, std::string conf_path = "");
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False only when the configuration fails its check (then error() holds the problems).
    bool start();
    void stop();

    template <class... Parts>
    void log(const Parts&... parts) {
        log_text(join_parts(parts...));
    }
    void log_text(const std::string& text);
    // The engine's log as a function that other components can keep.
    Logger logger();

    nlohmann::ordered_json status();
    std::vector<SessionInfo> sessions();
    // Closes the session registered under `key`, or else the first of that callsign.
    bool kick(const std::string& key);

    // ---- mail routing, notices and the sysop's controls over the air
    static constexpr double AVVISO_IN_SESSIONE = 3.0;
    static constexpr double AVVISO_IN_ARIA = 12.0;
    static constexpr size_t AVVISI_MAX = 40;
    // Home first, then the network: keeps the message here or hands it to the central server.
    Instradato instrada(const std::string& dest, const std::string& sender, const std::string& subject,
                        const std::string& text, bool urgent = false);
    // Queues a notice for `call`; never transmits, never waits. True when `call` is in session now.
    bool mail_arrived(const std::string& call, bool urgent = false, const std::string& da = "");
    bool notify_mail(const std::string& call, bool urgent, const std::string& sender);
    int notify_all(bool urgent, const std::string& sender);
    bool imposta_beacon(const std::string& seconds);
    void beacon_now();
    bool send_to(const std::string& call, const std::string& text);
    bool avviso_terremoto(const Scossa& quake);
    void radio_non_risponde(const std::string& call);

    // ---- what the alert loop takes from the notices and the sysop
    // An immediate call on the air is pending.
    bool alert_force() const { return alert_force_.load(); }
    // The first callsign waiting for an immediate call ("" when none); alert_force stays set
    // while others wait.
    std::string prossima_chiamata();
    // The sysop's beacon request: true once after beacon_now.
    bool prendi_beacon();
    // The transmission-only screen session of the alert loop, or nothing.
    std::shared_ptr<Bbs> alert_bbs() const;
    void set_alert_bbs(std::shared_ptr<Bbs> bbs);

    std::string error() const;
    std::string mode() const;
    bool running() const { return running_.load(); }
    std::deque<std::string> lines() const;
    // A copy: some settings change while the station runs.
    Conf conf() const;
    const std::string& data_dir() const { return data_dir_; }
    const std::string& conf_path() const { return conf_path_; }
    // The status file of this station's role in the data folder.
    std::string status_path() const;
    Store* store() const { return store_.get(); }
    Server* server() const { return server_.get(); }
    Bulletins* bul() const { return bul_.get(); }
    // Messages a minute that one address may post over HTTP (0: no limit).
    long long api_rate() const { return api_rate_.load(); }

    // The remote node of the central server, or nothing while the station works alone.
    std::shared_ptr<Nodo> nodo() const;
    void set_nodo(std::shared_ptr<Nodo> nodo);

private:
    void set_error(const std::string& e);
    void status_loop();
    void purge_loop(int days);
    void write_status();
    // Waits up to `seconds` or until the engine stops; true while it still runs.
    bool pause(double seconds);
    std::string role() const;

    // A mail notice waiting to be told.
    struct Avviso {
        bool urgent = false;
        std::string da;
        double nato = 0;
    };
    void _avvisi_loop();
    void _avvisi_giro();
    // Upper-cased callsigns of the live sessions.
    std::set<std::string> collegati();
    // Asks the alert loop for a call on the air to `call` (once, however often asked).
    void chiama_in_aria(const std::string& call);
    // Opens the HTTP interface (own thread): a station without a serial port lets the rest
    // settle first.
    void apri_api();

    Conf conf_;
    std::string data_dir_;
    std::string conf_path_;
    Logger on_log_;

    mutable std::mutex lines_lock_;
    std::deque<std::string> lines_;
    size_t max_lines_;

    mutable std::mutex state_lock_;
    std::string error_;
    std::string mode_ = "-";
    std::string porta_usata_;
    std::string grid_;
    std::vector<std::string> admins_;
    std::optional<double> started_at_;
    std::shared_ptr<Nodo> nodo_;
    std::shared_ptr<Bbs> alert_bbs_;
    std::atomic<bool> running_{false};

    // Guards avvisi_ and alert_queue_.
    std::mutex avvisi_lock_;
    std::map<std::string, std::deque<Avviso>> avvisi_;
    std::deque<std::string> alert_queue_;
    // Used by the dispatcher thread only.
    std::map<std::string, double> avvisi_ultimo_;
    std::atomic<bool> alert_force_{false};
    std::atomic<bool> beacon_force_{false};

    std::unique_ptr<Store> store_;
    std::unique_ptr<Bulletins> bul_;
    std::unique_ptr<Server> server_;
    std::shared_ptr<TcpLink> tcp_;
    std::unique_ptr<Api> api_;
    std::atomic<long long> api_rate_{0};

    std::mutex wake_lock_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
};

}  // namespace azk
