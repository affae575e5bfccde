// The station engine: starts, watches over and stops everything a station runs (archive,
// bulletins, router, telnet listener, the status, purge and notice loops), keeps the log, routes
// new mail and rings its recipients.
//
// Lifecycle: `start` builds the station's parts in order (archive and event log, bulletins,
// router, air, node, radio, telnet, loops, HTTP interface, announcer); a part that fails undoes what
// was built and the start answers false with the reason in `error`. `stop` takes them down in
// the reverse order; it may be called from any thread, by several at once, and during a start,
// which then gives up at its next step.
//
// The end of the process has one owner (main, or the console's window): whoever wants the
// process to end (the console's "stop" order, the central server's "restart" job, the update's
// relaunch, a signal) calls `request_exit`; the owner waits in `wait_exit` and then calls
// `finish_exit`, which stops the station on the owner's thread and answers the process's status.
//
// Threads: the owner (main or the console) calls start, stop and finish_exit; the engine's own
// loops, the session threads (through `Station`), the HTTP interface and the console call the
// rest at any time. `life_lock_` serialises start and stop; `state_lock_` guards the settings and
// the state shown in the status; `avvisi_lock_` the notices; `exit_lock_` the exit request; none
// but `life_lock_` is held across the archive, a socket or a log line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/aggiorna.hpp"
#include "azkbbs/air.hpp"
#include "azkbbs/api.hpp"
#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/nodo.hpp"
#include "azkbbs/router.hpp"
#include "azkbbs/station.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/sysop.hpp"

namespace azk {

class Bulletins;
class TcpLink;
class Annuncio;
class RadioDriver;
class RadioSupervisor;
struct RadioSettings;
struct RadioHooks;
struct RadioInUse;

struct Scossa;
struct Order;

class Engine : public Station, public ApiHost, public NodeHost, public SysopHost {
public:
    Engine(Conf conf, std::string data_dir, Logger on_log = {}, std::string conf_path = "");
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False when the configuration fails its check, or when another process already runs a station
    // of the same role on the same data folder; error() then says why.
    bool start();
    // The last start was refused because of that other process.
    bool gia_in_servizio() const { return gia_in_servizio_.load(); }
    void stop();

    // ---- the end of the process
    // Asks the owner to stop the station and end the process with `status`. `after_stop`, when
    // given, runs on the owner's thread once the station has stopped and answers the status in
    // its place. Any thread; the first request wins; a start in progress gives up at once.
    void request_exit(int status, std::function<int()> after_stop = {}) override;
    // Waits up to `seconds` for an exit request; true once one came.
    bool wait_exit(double seconds);
    bool exit_requested() const;
    // The owner's part: stops the station, runs what the request left for after the stop, and
    // answers the status the process ends with (0 without a request).
    int finish_exit();
    // Told (on the requesting thread) when an exit is requested: an owner that cannot wait in
    // `wait_exit`, such as a window's event loop, schedules its `finish_exit` from here.
    void set_exit_listener(std::function<void()> listener);

    template <class... Parts>
    void log(const Parts&... parts) {
        log_text(join_parts(parts...));
    }
    void log_text(const std::string& text) override;
    // Event-log rows that could not be written (queue full, or the archive refused them).
    long long eventi_persi() const { return eventi_persi_.load(); }
    // The engine's log as a function that other components can keep.
    Logger logger();

    nlohmann::ordered_json status() override;
    std::vector<SessionInfo> sessions() override;
    // Closes the session registered under `key`, or else the first of that callsign.
    bool kick(const std::string& key) override;

    // ---- mail routing, notices and the sysop's controls over the air
    static constexpr double AVVISO_IN_SESSIONE = 3.0;
    static constexpr double AVVISO_IN_ARIA = 12.0;
    static constexpr size_t AVVISI_MAX = 40;
    // Home first, then the network: keeps the message here or hands it to the central server.
    Instradato instrada(const std::string& dest, const std::string& sender, const std::string& subject,
                        const std::string& text, bool urgent = false) override;
    // Keeps the message here for `dest` whoever it is, with the same limits, and rings the
    // recipient: mail that came from the network, which never goes back to it.
    Instradato instrada_qui(const std::string& dest, const std::string& sender, const std::string& subject,
                            const std::string& text, bool urgent = false) override;
    // Queues a notice for `call`; never transmits, never waits. True when `call` is in session now.
    bool mail_arrived(const std::string& call, bool urgent = false, const std::string& da = "") override;
    bool notify_mail(const std::string& call, bool urgent, const std::string& sender);
    int notify_all(bool urgent, const std::string& sender);
    bool imposta_beacon(const std::string& seconds) override;
    void beacon_now() override;
    bool send_to(const std::string& call, const std::string& text) override;
    bool avviso_terremoto(const Scossa& quake);
    // Downloads every bulletin now, on a worker of the bulletins, logging each one's outcome.
    void refresh_bulletins() override;
    void radio_non_risponde(const std::string& call);

    // The air: beacon, alert rounds and immediate calls, while the station runs; or nothing.
    std::shared_ptr<Air> air() const;

    std::string error() const;
    std::string mode() const;
    bool running() const { return running_.load(); }
    // Waits up to `seconds` or until the engine stops; true while it still runs.
    bool pause(double seconds);
    std::deque<std::string> lines() const override;
    // A copy: some settings change while the station runs.
    Conf conf() const override;
    // Changes one setting for this run only.
    void set_conf(const std::string& name, ConfValue value) override;
    // The locator in use.
    std::string grid() const override;
    // When the station started, nothing while stopped.
    std::optional<double> started_at() const override;
    const std::string& data_dir() const { return data_dir_; }
    const std::string& conf_path() const { return conf_path_; }
    // The status file of this station's role in the data folder.
    std::string status_path() const;
    Store* store() const override { return store_.get(); }
    // The router while the station runs, or nothing. Held by copy: stop() may end it meanwhile.
    std::shared_ptr<Router> router() const override;
    Bulletins* bul() const override { return bul_.get(); }
    // Messages a minute that one address may post over HTTP (0: no limit).
    long long api_rate() const override { return api_rate_.load(); }

    // The remote node of the central server, or nothing while the station works alone.
    std::shared_ptr<Nodo> nodo() const override;
    // Asks the central server at `url` for a node key and keeps it, with the name the server
    // gave, in the settings and the configuration file; true when the station now holds a key.
    bool registra_da_solo(const std::string& url) override;
    // Switches the link to the central server on; false when it runs already.
    bool accendi_nodo();
    void visto(const std::string& call) override;
    StationSummary summary() const override;
    void set_nodo(std::shared_ptr<Nodo> nodo);

    // The sysop's operations, for every front end.
    SysopService& sysop() override { return sysop_; }

    // ---- orders left in the archive by a console (engine/orders.cpp)
    // Carries out and removes every waiting order of `role`; called by the status loop.
    void do_cmds(const std::string& role);

    // ---- self-update (engine/aggiornamento.cpp)
    // The newer version last seen on the download site, "" when none.
    std::string aggiornamento() const override;
    // Asked by the sysop ("console") or the central server ("server"): checks the site and, with a
    // newer version there, downloads it, replaces the program and restarts, or hands the update to
    // the console attached. Answers whether the update started and the text for whoever asked.
    std::pair<bool, std::string> aggiorna_programma(const std::string& origine = "console") override;
    // Set by a console that runs this engine inside its window: it performs the update itself.
    void set_on_update(std::function<void(const std::string&)> listener);
    // One check of the "aggiornamenti" loop: remembers a newer version and logs it, logs a reason
    // only when it changed since the last one.
    void controlla_aggiornamenti();
    // Tests only: what an update works on, in place of this process.
    void set_installazione(aggiorna::Installazione in);

    // ---- the radio (engine/radio.cpp)
    // The radio driver of the moment, or nothing.
    std::shared_ptr<RadioDriver> radio() const override;

private:
    // The steps of a start, in order; each throws when its part cannot be built.
    void build();
    void open_archive();
    void open_bulletins();
    std::shared_ptr<Router> open_router();
    void open_node();
    // The settings every new screen session takes, read now (some change while the station runs).
    SessionSettings session_settings() const;
    void open_telnet(const std::shared_ptr<Router>& router);
    void start_loops();
    void open_interfaces();
    // Throws when a stop or an exit request came during the start.
    void unless_stopping() const;
    // Takes down whatever start built, in the reverse order; under `life_lock_`.
    void teardown();
    // The part of a stop that needs no lock: loops, waits and requests give up.
    void interrupt();
    // Starts the loop `name` unless one of that name is alive; false when it is.
    bool _avvia(const std::string& name, std::function<void()> body);
    void ferma_fili();
    // Registers again every few minutes until the station holds a key, then switches the node on.
    void _nodo_retry_loop();
    // Stops the link to the central server and drops it.
    void spegni_nodo();
    // The air, built after the router and before the radio it is handed.
    void open_air();
    AirSettings air_settings() const;
    AirHooks air_hooks();
    RadioSettings radio_settings() const;
    RadioHooks radio_hooks();
    // Finds and opens the radio at start; no radio is not an error.
    void avvia_radio();
    // The supervisor's thread: it keeps the radio in service, or searches for it.
    void avvia_sorveglianza();
    // Ends the supervisor and releases the radio.
    void ferma_radio();
    // The radio came into service: the router answers through it, a loop transmits unasked.
    void in_servizio(const RadioInUse& r);
    // The radio was dropped for `why`: its sessions end, the status says so.
    void fuori_servizio(const std::string& why);

    void _aggiornamenti_loop();
    void _aggiorna_e_riparti(const std::string& versione, const std::string& origine);
    aggiorna::Installazione installazione() const;

    void esegui_ordine(const Order& o);
    void ordine_modem(const std::string& line);
    void ordine_stop();

    void set_error(const std::string& e);
    void status_loop();
    void purge_loop(int days);
    void write_status();
    // The status map with `open_sessions` as the number of sessions.
    nlohmann::ordered_json status_of(size_t open_sessions);
    std::string role() const;
    // Takes this role's lock in the data folder; false when another process holds it.
    bool prendi_il_ruolo();

    // A mail notice waiting to be told.
    struct Avviso {
        bool urgent = false;
        std::string da;
        double nato = 0;
    };
    void _avvisi_loop();
    // Tells the central server of the logins queued by `visto`, one at a time.
    void visti_loop();
    // The event log's only writer: rows in the order they were logged, written in batches and
    // only while the archive's write lock is free, so that a wait for that lock holds up neither
    // the log nor the sessions.
    void eventi_loop();
    void eventi_start();
    void eventi_stop();
    void _avvisi_giro();
    // Upper-cased callsigns of the live sessions.
    std::set<std::string> collegati();
    // Asks the air for a call to `call` (once, however often asked).
    void chiama_in_aria(const std::string& call);
    // Opens the HTTP interface (own thread): a station without a serial port lets the rest
    // settle first.
    void apri_api();

    // Held by start and stop while they build or take down; `built_` says there is something to
    // take down, `ready_` that the start went through. `stopping_` is set before the lock is
    // taken, so that a start in progress sees it.
    std::mutex life_lock_;
    // The settings a start works from, each read by name in one place (`read`), so that the steps
    // use typed fields and a misspelt name cannot hide in one of them. Under `life_lock_`.
    struct StartSettings {
        std::string call, grid, lat, lon, place, profile, node_url, node_token, api_bind;
        std::vector<std::string> admins;
        bool bulletins = false;
        double quake_alert_mag = 0;
        int bulletin_every = 1800;
        long long tcp = 0, purge_days = 0, api_rate = 0, api_port = 0, announce_port = 0;
        static StartSettings read(const Conf& conf);
    };
    StartSettings settings_;
    bool built_ = false;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    // A start is building: a stop or an exit request also ends its wait for the radio.
    std::atomic<bool> starting_{false};

    mutable std::mutex exit_lock_;
    std::condition_variable exit_cv_;
    std::optional<int> exit_status_;
    std::function<int()> after_stop_;
    std::function<void()> exit_listener_;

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
    std::string aggiornamento_;
    std::function<void(const std::string&)> on_update_;
    std::optional<aggiorna::Installazione> installazione_;
    std::atomic<bool> running_{false};
    // Turns true when the engine stops, so that a request to the download site gives up.
    std::atomic<bool> annulla_richieste_{false};
    // An update is downloading; a second one is refused meanwhile.
    std::atomic<bool> agg_in_corso_{false};
    // Used by the update-check loop only.
    std::string motivo_detto_;
    std::atomic<bool> gia_in_servizio_{false};
    // Held while the station runs: one station per data folder and role.
    std::unique_ptr<LockFile> role_lock_;

    // Guards avvisi_.
    std::mutex avvisi_lock_;
    std::map<std::string, std::deque<Avviso>> avvisi_;
    // Used by the dispatcher thread only.
    std::map<std::string, double> avvisi_ultimo_;

    static constexpr size_t EVENTI_MAX = 2000;
    // How often the writer tries again while another process holds the archive's write lock.
    static constexpr double EVENTI_RIPROVA_S = 0.2;
    // Least time between two commits of the writer: each commit waits for the disk and holds the
    // archive meanwhile, so under a stream of lines one commit takes those of a whole interval.
    static constexpr double EVENTI_OGNI_S = 0.1;
    std::mutex eventi_lock_;
    std::condition_variable eventi_cv_;
    std::deque<Store::EventRow> eventi_;
    bool eventi_aperto_ = false;  // rows are taken
    bool eventi_fine_ = false;    // the writer drains what is left and ends
    std::atomic<long long> eventi_persi_{0};
    std::thread eventi_thread_;

    // Logins waiting to be told to the central server; bounded, the oldest kept.
    static constexpr size_t VISTI_MAX = 64;
    std::mutex visti_lock_;
    std::condition_variable visti_cv_;
    std::deque<std::string> visti_;

    std::unique_ptr<Store> store_;
    std::unique_ptr<Bulletins> bul_;
    std::shared_ptr<Router> router_;  // guarded by state_lock_
    std::shared_ptr<Air> air_;        // guarded by state_lock_
    std::shared_ptr<TcpLink> tcp_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<Annuncio> annuncio_;
    std::atomic<long long> api_rate_{0};

    std::mutex wake_lock_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;

    SysopService sysop_{*this};

    mutable std::mutex radio_lock_;
    std::shared_ptr<RadioSupervisor> radio_;
    std::mutex fili_lock_;
    std::map<std::string, std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> fili_;
};

}  // namespace azk
