// What the station transmits unasked: the presence beacon, the alert rounds that ring a radio
// when mail waits for it and shout urgent mail to everyone, and the immediate calls asked for by
// the mail notices. One object per running station; it serves whichever radio driver is in
// service, through `RadioDriver` only, so the multiplexing and the single-session driver share
// one loop and one schedule.
//
// Two rules: a station in session has the channel first (nothing starts while the driver writes or
// while a session had a key within the last minute), and the beacon goes only after a minute of
// quiet channel. Calls and shouts are recorded in the archive, so a restart repeats none.
//
// Threads: one thread of its own runs the loop, every two seconds: with the single-session
// driver it also owns the port, waits there for a calling station and runs its session, so
// nothing is sent while one works. The engine hands the driver over (`set_driver`) from the
// radio supervisor's thread; the notice dispatcher queues calls (`chiama`), the sysop's
// operations ask for a beacon or a range test from any thread; the status and the sysop's screen
// read the state. `lock_` guards the driver, the queue of calls and the last round's text; it is
// never held across the archive, the driver or a log line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "azkbbs/common.hpp"
#include "azkbbs/station.hpp"

namespace azk {

class Store;
class RadioDriver;

// Counts an unanswered call on the air to `call` (whichever driver found it unanswered); at the
// count after which that station is called less often, logs it and answers true, once.
bool chiamata_senza_risposta(Store& st, const std::string& call, const Logger& log);

// The settings the air works with, read once where the station starts.
struct AirSettings {
    std::string call;  // the station's callsign, first word of the beacon
    std::string grid;  // its locator, second word (may be empty)
    int cols = 78;     // calls are cut to the width of the station's default screen
    int alert_every = ALERT_EVERY;
    bool beacon_on = true;
    int beacon_every = 0;  // 0: the normal rhythm; else a range test's period in seconds
    bool urgent_on = true;
};

// What the air asks of the station around it.
struct AirHooks {
    Logger log;
    // The live sessions with the time of each one's last key; may throw.
    std::function<std::vector<SessionInfo>()> sessions;
    // For a single-session driver: what runs one station's session on it, given the line it
    // opened with. Asked once per driver, so that one screen session serves all its callers.
    std::function<std::function<void(const std::string& first)>(RadioDriver& driver)> sessioni_su;
};

class Air {
public:
    static constexpr double PASSO_S = 2;  // the loop's rhythm: a beacon slot is never missed
    static constexpr double DOPO_ERRORE_S = 10;
    static constexpr int SERIALE_KO = 3;  // serial failures in a row after which the radio is lost

    Air(Store& st, AirSettings settings, AirHooks hooks);
    // Ends the loop and waits for it.
    ~Air();
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    // Starts the loop's thread.
    void avvia();
    // The loop gives up at its next step; the driver may still hold it in a session until it
    // is closed. Any thread.
    void interrompi();
    // Interrupts and waits for the loop; safe more than once.
    void ferma();

    // The driver in service, or nothing while the station has no radio. The loop starts a new
    // driver with a fresh schedule: its first round goes at the first free pass.
    void set_driver(std::shared_ptr<RadioDriver> driver);
    std::shared_ptr<RadioDriver> driver() const;

    // ---- asked from outside
    // Queues an immediate call on the air to `call` ("ALL" for a shout), once however often asked.
    void chiama(const std::string& call);
    // An immediate call is pending.
    bool chiamata_in_attesa() const { return alert_force_.load(); }
    // The first callsign waiting for an immediate call ("" when none); the flag stays set while
    // others wait.
    std::string prossima_chiamata();
    // The sysop's request: a round at the next free pass.
    void beacon_now() { beacon_force_.store(true); }
    // The sysop's request, once: true the first time after beacon_now.
    bool prendi_beacon() { return beacon_force_.exchange(false); }
    // A range test: the beacon every `every` seconds (0: the normal rhythm), timed afresh.
    void set_beacon_every(int every);
    int beacon_every() const { return beacon_every_.load(); }

    // ---- state
    // The local time "%H:%M" of the latest round, "-" before the first.
    std::string last_round_text() const;
    // Seconds left to the next beacon: its interval less the time the channel has been quiet;
    // nothing without a driver or with the beacon off.
    std::optional<long long> next_beacon() const;

    // ---- one pass and its parts, on the driver the pass read (the loop's own, tests too)
    // Immediate call, beacon, or the round when due. `seriale_ko` counts serial failures in a row.
    // False when the driver was found lost and the pass gave it up.
    bool passo(RadioDriver& d, int& seriale_ko);
    // Runs the pending immediate call unless the channel is taken; true while one is pending, so
    // that the pass ends there.
    bool giro_immediato(RadioDriver& d);
    // One round of calls and shouts; `subito` marks a round out of schedule, `solo` names the only
    // station to call.
    void alert_round(RadioDriver& d, bool subito = false, const std::string& solo = "");
    // True when the presence beacon went out now.
    bool beacon_solo(RadioDriver& d);
    // Callsign, locator and local time, the shape other stations recognise a beacon by.
    std::string riga_beacon() const;
    // The time since which the channel has been quiet, `ultimo_traffico` that of the driver's port.
    double silenzio_da(std::optional<double> ultimo_traffico) const;
    // True when a session had a key within the last `fermo` seconds.
    bool qualcuno_sta_lavorando(double fermo = 60.0) const;
    // Upper-cased callsigns with a session open now.
    std::set<std::string> stazioni_collegate() const;

    // Time of the latest round and of the latest beacon (0: none yet on this driver).
    std::atomic<double> last_alert{0};
    std::atomic<double> beacon_il{0};
    // Time of the latest round that went through without an error, 0 before the first.
    std::atomic<double> last_beacon{0};
    // Rounds run so far on this driver: stations that stopped answering are called every sixth.
    std::atomic<long long> giro_n{0};

    const AirSettings& settings() const { return s_; }

private:
    template <class... Parts>
    void log(const Parts&... parts) const {
        if (h_.log) h_.log(join_parts(parts...));
    }
    void loop();
    // Waits up to `s` seconds; false once interrupted.
    bool aspetta(double s);
    // The round of the pass, with the serial failures counted.
    bool giro_dovuto(RadioDriver& d, int& seriale_ko);

    Store& st_;
    const AirSettings s_;
    const AirHooks h_;
    std::atomic<int> beacon_every_;

    mutable std::mutex lock_;
    std::condition_variable sveglia_;
    bool fermo_ = false;
    std::shared_ptr<RadioDriver> driver_;
    std::deque<std::string> coda_;  // callsigns waiting for an immediate call
    std::string last_round_text_ = "-";
    std::atomic<bool> alert_force_{false};
    std::atomic<bool> beacon_force_{false};
    std::thread thread_;
};

}  // namespace azk
