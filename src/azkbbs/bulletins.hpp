// Weather, propagation and earthquake bulletins laid out for the radio's 21 columns, their cache
// files, the earthquake alerts, and the sysop's notices: plain-text files in the bulletin folder.
//
// Threads: the object's own refresh loop, alert loop and on-demand refresh worker (started by
// `start` and `aggiorna_subito`, all ended and joined by `stop`); the sessions, the HTTP interface
// and the console read through `get` and the notice calls. Fetching never holds `lock`: it guards
// only the three lists and the stamps, so a session pages a bulletin while a new one downloads.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "azkbbs/common.hpp"
#include "azkbbs/http.hpp"

namespace azk {

// One earthquake as the alert callback and the earthquake list see it.
struct Scossa {
    std::string id;
    std::string quando;  // local "%d/%m %H:%M"
    double mag = 0;
    int prof = 0;  // depth, km
    int km = 0;    // distance from the station, capped at 99
    std::string dove;  // radio-safe place, at most 21 characters
};

// Great-circle distance in km between two points given in degrees (not rounded).
double km_fra(double lat1, double lon1, double lat2, double lon2);
// The text in plain ASCII: an accented letter keeps its base letter, anything else beyond ASCII goes.
std::string ascii_radio(std::string_view text);

class Bulletins {
public:
    // The bulletins, in the order of every list of them.
    static constexpr std::array<const char*, 3> NAMES{"meteo", "prop", "quake"};

    static constexpr int QUAKE_KM = 100;              // search radius around the station
    static constexpr int QUAKE_DAYS = 7;              // period of the earthquake list
    static constexpr int QUAKE_MAX = 10;              // most events in the list
    static constexpr double QUAKE_LIST_MINMAG = 2.0;  // smallest magnitude in the list
    static constexpr int QUAKE_ALERT_EVERY = 300;     // seconds between two alert checks
    static constexpr int QUAKE_ALERT_HOURS = 3;       // period searched by an alert check
    static constexpr size_t QUAKE_ALERTED_MAX = 200;  // identifiers kept in quake_alerted.json

    using Lines = std::vector<std::string>;
    // True when the alert really went out.
    using OnQuake = std::function<bool(const Scossa&)>;

    // A bulletin and the download that makes its lines (throws when it fails).
    struct Sorgente {
        std::string name;
        std::function<Lines()> fetch;
    };

    // Creates the folder "bollettini" in `data_dir` when missing and loads the caches. Nothing
    // runs until `start`, so the switches can be set first.
    Bulletins(const std::string& data_dir, std::string lat, std::string lon, std::string place, Logger log,
              OnQuake on_quake = {});
    // Ends the loops as `stop` does.
    ~Bulletins();
    Bulletins(const Bulletins&) = delete;
    Bulletins& operator=(const Bulletins&) = delete;

    // Starts the refresh loop, and the alert loop when there is a callback. Once only.
    void start();
    // Ends every thread of this object and waits for it; a download in flight is abandoned. The
    // bulletins stay readable, nothing fetches again.
    void stop();

    // A copy of the lines of bulletin `name`; empty for a name that is not one of NAMES.
    Lines get(const std::string& name) const;
    // Writes the cache file of one bulletin with its current stamp; a failure is only logged.
    void save_cache(const std::string& name, const Lines& lines);
    // "%.3f,%.3f,<place>" of the position, or "?" when it is not numeric: a cache made for
    // another position is not used.
    std::string chiave_posizione() const;

    // The three downloads, in the order of NAMES.
    std::vector<Sorgente> sorgenti();
    // Runs one download; when it worked, stores the lines with the stamp and writes the cache.
    // The error text when it failed (the old lines and stamp stay).
    std::optional<std::string> aggiorna(const Sorgente& s);
    // One refresh round: every source in order, one log line per failure (and per success when
    // `log_success`); true when all worked.
    bool giro(bool log_success = false);
    // Downloads every bulletin now on a worker of this object, logging each outcome; asked again
    // while one runs, it runs once more after it.
    void aggiorna_subito();
    // One earthquake alert check; answers how many alerts went out.
    int controlla_scosse();
    // The events of the last `hours` within QUAKE_KM of the station, most recent first, with the
    // extra query filters given (limit, minmag).
    std::vector<Scossa> eventi_ingv(int hours, const Query& filters);

    // The paths of the sysop's notices (the .txt files of the folder), sorted by name.
    std::vector<std::string> sysop_files() const;
    // The whole text of one notice, bad bytes replaced; nothing when it cannot be read.
    std::optional<std::string> sysop_whole(const std::string& path) const;
    // The lines of one notice: each paragraph wrapped to 21 columns, an empty one kept as an empty line.
    Lines sysop_text(const std::string& path) const;

    std::string dir;
    std::string lat, lon, place;
    Logger log;
    OnQuake on_quake;

    // Base addresses of the weather, space-weather and earthquake services: AZK_BBS_METEO_URL,
    // AZK_BBS_SWPC_URL and AZK_BBS_INGV_URL when set, the public services otherwise.
    std::string meteo_url, swpc_url, ingv_url;
    double timeout = HTTP_TIMEOUT;  // seconds per request

    // Guards the three lists and `stamp`; whoever stores fetched lines takes it.
    mutable std::mutex lock;
    Lines meteo{"Weather not", "downloaded yet."};
    Lines prop{"Propagation not", "downloaded yet."};
    Lines quake{"Earthquakes not", "downloaded yet."};
    // Bulletin name -> local "%H:%M" of its last successful fetch.
    std::map<std::string, std::string> stamp;

    // Switches, read by the refresh and alert rounds on their own threads.
    std::atomic<bool> enabled{true};
    std::atomic<int> every{1800};        // seconds between refresh rounds
    std::atomic<double> alert_mag{3.0};  // 0 or less: no earthquake alerts

    // The list of bulletin `name` (one of NAMES); callers hold `lock`.
    Lines* lista(const std::string& name);
    const Lines* lista(const std::string& name) const;

private:
    void carica_cache();
    Lines righe_meteo();
    Lines righe_prop();
    Lines righe_quake();
    // A GET with the station's bulletin User-Agent and time-out, abandoned when the object stops.
    Richiesta get_a(const std::string& url) const;
    std::vector<std::string> avvisate() const;
    void salva_avvisate(const std::vector<std::string>& ids);
    void refresh_loop();
    void alert_loop();
    void subito_worker();
    // Waits `seconds` or until `stop`; false once stopping.
    bool attendi(double seconds);

    // Keeps each bulletin's list and cache file from two downloads at once in step.
    std::mutex salva_lock_;

    std::atomic<bool> stopping_{false};
    std::mutex wait_lock_;
    std::condition_variable wake_;

    // Guards the threads of this object and the on-demand worker's flags.
    std::mutex threads_lock_;
    std::thread refresh_, alert_, subito_;
    bool avviata_ = false;
    bool subito_busy_ = false, subito_again_ = false;
};

}  // namespace azk
