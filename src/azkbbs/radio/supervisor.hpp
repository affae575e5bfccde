// The radio kept in service unattended. A station usually runs on a remote site, so a radio that
// vanishes or hangs is released and searched for again on every port; the station itself never
// stops for a radio problem.
//
// Threads: `apri` runs on the caller's thread (the start); then one thread of this object owns
// every change of state: searching, in service (the watchdog looks every `check_every` seconds),
// lost (released, back to searching). A driver that finds its radio lost only wakes that thread.
// The hooks run on whichever of those threads changes the state, never under this object's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "azkbbs/radio.hpp"

namespace azk {

class ServerDriver;

struct RadioSettings {
    std::string port;             // a path, or "auto"/"*" for the search
    bool cerca_se_vuota = false;  // an empty port means the search too (a station with no telnet)
    int baud = 115200;
    bool single = false;          // one session at a time even on a modem with MODE SERVER
    RadioSetup setup;
    bool log_serial = false;
    double radio_check = 600;     // seconds of silence after which the radio is asked (0: never)
    double check_every = 60;      // seconds between two looks of the watchdog
};

// The driver in service and how it was opened.
struct RadioInUse {
    std::shared_ptr<RadioDriver> driver;
    std::shared_ptr<ServerDriver> mux;  // the same driver as the router uses it; none for one session
    std::string port, mode;
};

// What the station does when the radio comes and goes, and with what the radio hears.
struct RadioHooks {
    Logger log;
    std::function<void(const RadioInUse&)> in_service;
    // The driver is dropped for `why` ("radio scollegata", "radio bloccata"); it is released after.
    std::function<void(const std::string& why)> out_of_service;
    std::function<void(const std::string& error)> set_error;
    std::function<void(const std::string& port)> port_chosen;
    // On the multiplexing driver's reader thread.
    std::function<void(const std::string& call, const std::string& line)> on_line;
    std::function<void(const std::string& call)> on_noack;
};

class RadioSupervisor {
public:
    enum class State { searching, in_service, lost };

    RadioSupervisor(RadioSettings settings, RadioHooks hooks);
    // Stops, then releases the driver.
    ~RadioSupervisor();
    RadioSupervisor(const RadioSupervisor&) = delete;
    RadioSupervisor& operator=(const RadioSupervisor&) = delete;

    // Finds and opens the radio on the caller's thread; no radio is not an error.
    void apri();
    // Starts the supervising thread.
    void avvia();
    // Ends the thread and releases the driver; safe to call more than once.
    void ferma();

    State state() const;
    std::shared_ptr<RadioDriver> driver() const;

private:
    template <class... Parts>
    void log(const Parts&... parts) const {
        if (h_.log) h_.log(join_parts(parts...));
    }
    // Waits up to `s` seconds, less when the driver reports its radio lost; false once stopped.
    bool aspetta(double s);
    void giro();
    // Opens `port`: MODE SERVER unless the settings ask for one session, else (or when the modem
    // lacks it) the single-session driver. Throws what the port threw.
    RadioInUse apri_su(const std::string& port);
    void entra(const RadioInUse& r);
    void aspetta_la_porta(const std::string& port);
    // A failed opening at start: logs why; false when the radio is certainly on that port.
    bool altrove(const std::string& port, const std::exception& e);
    void cerca_altrove(const std::string& port);
    // One pass of the search; true when the radio is in service again.
    bool cerca();
    std::optional<std::string> porta_da_provare();
    void sorveglia();
    // Drops the driver for `why`, tells the station, releases the driver.
    void fuori(const std::string& why);

    RadioSettings s_;
    RadioHooks h_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool fermo_ = false;
    bool perso_ = false;  // the driver reported its radio lost
    State state_ = State::searching;
    std::shared_ptr<RadioDriver> driver_;
    std::thread thread_;

    // Used by the supervising thread only.
    int muta_ = 0;
    double prossimo_sguardo_ = 0;
    std::optional<std::vector<std::string>> viste_;
    int buchi_ = 0;
    double prossima_ricerca_ = 0;
};

}  // namespace azk
