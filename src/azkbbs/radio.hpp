// The radio on its serial port: what the station needs of a driver (`RadioDriver`), the modem
// driver (single-session), the MODE SERVER multiplexer, and the search for the port the radio sits
// on. The drivers live in radio/, with the supervisor that keeps one in service (radio/supervisor.hpp).
//
// Threads: a Modem is used by the thread that owns it (the supervisor while it sets the radio up,
// then the single-session loop and its session); other threads leave work for its port
// (`al_padrone`, `admin_cmd`), which the owner runs between two waits. A ServerModem runs one
// reader and one dispatcher thread per generation; session threads, the air and the engine only
// queue output, test `occupato` and ask for administration commands. No lock of the driver is held
// while the caller's listeners run, except that the reader thread calls them itself, one at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "azkbbs/link.hpp"
#include "azkbbs/modem.hpp"

namespace azk {

namespace detail {
using Orologio = std::chrono::steady_clock;
inline double trascorsi(Orologio::time_point da) {
    return std::chrono::duration<double>(Orologio::now() - da).count();
}
inline void dormi(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }
// The most bytes handed to the port in one write: each piece gets its own time allowance.
inline constexpr size_t BLOCCO = 200;
}  // namespace detail

inline constexpr const char* VID_RADIO = "1209";
inline constexpr const char* PID_RADIO = "5740";

// Bytes as a person reads them in the traffic log: printable ASCII as is, the framing bytes by name,
// anything else in hex; "..." once `massimo` characters are reached.
std::string leggibile(std::string_view data, size_t massimo = 200);

// Why a port failed: `busy` (another program holds it), `missing` (it is gone), `other`.
class PortError : public std::runtime_error {
public:
    enum Kind { busy, missing, other };
    PortError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

// The serial port of the radio: open at a speed, reads and writes bounded in time. A read or write
// error is raised as PortError; a read that finds nothing answers an empty text.
class SerialPort {
public:
    // Opens and claims the port for this process alone (TIOCEXCL and an advisory lock).
    SerialPort(const std::string& name, int baud);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Up to `n` bytes within `timeout` seconds; "" when none came, and at once when `wake` (an
    // eventfd) is signalled, the signal then taken.
    std::string read(size_t n, double timeout, int wake = -1);
    // Writes within `timeout` seconds; answers how many bytes the port took.
    size_t write(std::string_view data, double timeout);
    // Drops what waits in the input and output buffers.
    void discard();
    // The reset pulse; ports without control lines ignore it.
    void dtr_pulse();
    void close();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<detail::Presa> p_;  // closing wakes no read, but never frees the number under one
};

// What the modem said of itself when it greeted.
struct Saluto {
    std::string call, mode, to, ack, retry;
    std::optional<std::string> txdelay;
};
// The greeting found in `text`, with the frequency when the line carries one and where it begins.
std::optional<Saluto> trova_saluto(const std::string& text, std::string* freq = nullptr, size_t* dove = nullptr);
// The modem's answer to the status byte, read from what came after it: the greeting, the
// frequency it carries ("" when none), and the status text, from "AZK MERAK" of that greeting up
// to the next "***", trimmed. Nothing while no greeting has come.
struct Stato {
    Saluto saluto;
    std::string freq;
    std::string testo;
};
std::optional<Stato> trova_stato(const std::string& text);

// The single-session driver's line cutting, on the bytes read and not yet cut (`buf`) and whether
// the last line ended with a CR that was the last byte read (`dopo_cr`). taglia_riga takes the next
// whole line, trimmed and without its line end, or nothing while none has ended; aggiungi_letto
// adds what the port gave, keeping at most Modem::RIGA_MAX bytes of a line that does not end.
std::optional<std::string> taglia_riga(std::string& buf, bool& dopo_cr);
void aggiungi_letto(std::string& buf, bool& dopo_cr, std::string_view chunk);

// How the station wants its modem set up.
struct RadioSetup {
    std::string call;
    std::string to = "ALL";  // the single-session driver's destination; MODE SERVER sends to each station
    std::string ack = "OFF", retry = "4", txdelay = "0";
};

// What the station needs of a radio driver, whichever runs: setting the modem up, administration
// commands, how alerts go out and whether it is writing (`occupato`). Every driver is a link too:
// the single-session driver carries its session, and both carry the air's beacon and calls.
class RadioDriver : public Link {
public:
    static constexpr const char* NESSUNA_RISPOSTA = "nessuna risposta dal modem";

    // Sets the modem up as `s` says; false when it lacks the mode this driver needs (MODE SERVER),
    // and the caller falls back to the single-session driver. Throws when the modem cannot be set up.
    virtual bool prepara(const RadioSetup& s) = 0;
    // A command for the modem; its answer, or NESSUNA_RISPOSTA when none came within `timeout`.
    virtual std::string admin_cmd(const std::string& line, double timeout = 12) = 0;
    // How alerts and commands reach the air: true when the driver's own threads send them beside
    // any number of sessions; false when the loop that owns the port sends them between sessions,
    // from `wait_session`.
    virtual bool multiplexing() const = 0;
    // The single-session driver: runs the work left for the port, then waits up to `timeout` for the
    // line that opens a session. A multiplexing driver hands its lines to the router and answers nothing.
    virtual std::optional<std::string> wait_session(double timeout) = 0;
    // Runs `lavoro` where the port is owned: at once on a multiplexing driver, whose own threads keep
    // the port and whose operations only queue; from `wait_session`, between two sessions, on the
    // single-session driver. False when refused (too much waits already).
    virtual bool al_padrone(std::function<void(RadioDriver&)> lavoro) = 0;
    // Closes the port and opens it again after a reset, for a modem that stopped answering; false
    // when the driver cannot, or the radio does not come back.
    virtual bool riapri() { return false; }
    // Releases the radio (the station's own decision, not a loss).
    virtual void chiudi() = 0;
    void chiudi(const std::string& reason) override {
        (void)reason;
        chiudi();
    }
    // Marks the radio lost once (a driver that keeps failing on the port): nothing more is
    // written, the port is closed, `on_lost` is told.
    virtual void radio_persa(const std::string& reason) = 0;
    // Whether the radio was lost; when a byte last came from it; the frequency it reported.
    virtual bool persa() const = 0;
    virtual double visto() const = 0;
    virtual std::string freq() const = 0;

    // Every byte on the port in the log; set by any thread, read by the driver's.
    std::atomic<bool> traffic{false};
    // Told once when the radio is lost, on the thread that found it out.
    std::function<void()> on_lost;
};

// The single-session driver, and the command layer every driver shares: opening with the reset
// pulse, the greeting, command mode, configuration commands, traffic records.
class Modem : public RadioDriver {
public:
    Modem(const std::string& port, int baud = 115200, Logger log = {});
    ~Modem() override;

    // The longest line kept from the radio: what the air sends beyond it is dropped.
    static constexpr size_t RIGA_MAX = 4096;
    // The most work that may wait for the single-session driver's port.
    static constexpr size_t LAVORI_MAX = 16;

    // Replaces the log of the driver.
    virtual void set_log(Logger log);

    bool command_mode();
    bool cmd(const std::string& line, const std::string& atteso = "OK", double timeout = 3.0);
    // The answer to the latest command, its lines joined by " | ".
    const std::string& risposta() const { return risposta_; }
    void setup(const std::string& call, const std::string& to = "ALL", const std::string& ack = "OFF",
               const std::string& retry = "4", const std::string& txdelay = "0");
    bool prepara(const RadioSetup& s) override;
    bool multiplexing() const override { return false; }
    bool gia_a_posto(const std::string& call, const std::string& mode, const std::string& to,
                     const std::string& ack, const std::string& retry, const std::string& txdelay);
    std::string riassunto() const;

    // Single-session link.
    void send(const std::string& text) override;
    std::optional<std::string> readline(double timeout) override;
    std::optional<std::string> wait_session(double timeout = 60) override;
    bool alert(const std::string& call, const std::string& text) override;
    std::optional<double> ultimo_traffico() const override;

    // A port the station released itself (`chiudi`) is no loss: its errors are not reported.
    void radio_persa(const std::string& reason) override;
    using RadioDriver::chiudi;
    void chiudi() override;
    // Leaves work for the port, run by its owner in `wait_session`; false when LAVORI_MAX wait.
    bool al_padrone(std::function<void(RadioDriver&)> lavoro) override;
    // Runs through `al_padrone`: command mode, the command, its answer up to the prompt.
    std::string admin_cmd(const std::string& line, double timeout = 12) override;

    double visto() const override { return visto_.load(); }
    std::string freq() const override;
    std::optional<Saluto> saluto() const;
    bool persa() const override { return persa_.load(); }

protected:
    void _colpo_di_spugna();
    std::optional<Saluto> _ascolta_il_saluto(double massimo = 1.2);
    void _butta_il_vecchio(double massimo = 2.0);
    std::string _drain(double seconds);
    void _traf(const char* dir, const std::string& call, std::string_view data, const std::string& note = "");
    // Stores the frequency the modem reported, logging a change.
    void impara_freq(const std::string& f);
    void set_saluto(Saluto s);
    // Command mode in up to three attempts, with the errors of a modem that cannot be reached.
    void entra_in_comandi();
    // Reads from the port; a read error reports the radio lost and answers nothing.
    std::optional<std::string> leggi(size_t n, double timeout);
    void mlog(const std::string& text) const;
    // Runs the work left by `al_padrone`; a port error is the radio lost.
    void lavori_in_sospeso();
    // An administration command in command mode, on the owner's thread.
    std::string comando(const std::string& line);

    std::unique_ptr<SerialPort> s_;
    std::string port_name_;
    int baud_;
    std::string to_ = "ALL";
    std::string buf_;
    bool dopo_cr_ = false;  // the last line ended with a CR that was the last byte read
    std::string risposta_;
    bool fuori_merak_ = false;
    std::atomic<bool> persa_{false};
    std::atomic<bool> chiuso_{false};  // released by the station: a read error is no loss
    std::atomic<double> visto_{0};
    std::atomic<double> ultimo_traffico_{0};
    mutable std::mutex info_lock_;  // guards freq_ and saluto_, read by other threads
    std::string freq_;
    std::optional<Saluto> saluto_;
    std::mutex lavori_lock_;
    std::deque<std::function<void(RadioDriver&)>> lavori_;
};

// The multiplexing driver: one reader and one dispatcher thread per generation.
class ServerModem : public Modem, public ServerDriver {
public:
    static constexpr size_t CODA_MAX = 6;
    static constexpr double BYTE_AL_SECONDO = 20.0;
    static constexpr double ATTESA_MINIMA = 8.0;
    static constexpr double ATTESA_MASSIMA = 60.0;
    // Bounds on what the air can make us keep besides one line per sender: senders not heard for
    // an hour are forgotten, and past MITTENTI_MAX senders the one heard longest ago makes room.
    static constexpr double MITTENTE_SCORDATO_S = 3600;
    static constexpr size_t MITTENTI_MAX = 256;

    ServerModem(const std::string& port, int baud = 115200, Logger log = {});
    ~ServerModem() override;

    void set_log(Logger log) override;
    std::function<void(const std::string&, const std::string&)> on_line;
    std::function<void(const std::string&)> on_noack;

    bool setup(const std::string& call, const std::string& to, const std::string& ack, const std::string& retry,
               const std::string& txdelay);
    bool prepara(const RadioSetup& s) override;
    bool multiplexing() const override { return true; }
    // Lines reach the router from the reader thread: no session opens here.
    std::optional<std::string> wait_session(double timeout) override;
    bool al_padrone(std::function<void(RadioDriver&)> lavoro) override {
        lavoro(*this);
        return true;
    }

    bool accoda(const std::string& call, const std::string& text, bool bassa = false) override;
    bool alert(const std::string& call, const std::string& text) override;
    bool write_to(const std::string& call, const std::string& text) override;
    bool occupato() const override;
    std::optional<double> ultimo_traffico() const override { return Modem::ultimo_traffico(); }
    int muti(const std::string& call) const override;
    void azzera_muti(const std::string& call) override;

    // Queued for the reader thread, which runs it between two reads.
    std::string admin_cmd(const std::string& line, double timeout = 12) override;
    std::optional<std::string> chiedi_stato(double attesa = 2.0);
    bool riapri() override;
    using Modem::chiudi;
    void chiudi() override;

    // Allowance for the modem to take `n` bytes.
    static double attesa_per(size_t n);

    // Cuts the received bytes into lines per sender; the reader thread feeds it, tests may too.
    class Lettore {
    public:
        explicit Lettore(ServerModem& m) : m_(m) {}
        void feed(std::string_view bytes, double now);

    private:
        void fine_riga(double now);
        ServerModem& m_;
        std::optional<std::string> mittente_;
        bool in_tag_ = false;
        std::string tag_;
        struct Riga {
            std::string testo;
            double visto = 0;
        };
        std::map<std::string, Riga> righe_;  // "" holds the text of no sender
        // The line of `call`, making room for it when too many senders are kept.
        Riga& riga_di(const std::string& call);
        double pulito_ = 0;
    };

    // The next transmission of the dispatcher: a callsign and its joined texts.
    std::optional<std::pair<std::string, std::string>> prossima_trasmissione(unsigned long generazione);

protected:
    // A modem line (no sender, or beginning with "***").
    void messaggio_modem(const std::string& line);

private:
    struct Richiesta {
        std::string line;
        std::optional<std::string> risposta;
    };
    void avvia_fili();
    void ferma_fili();
    void reader(unsigned long gen);
    void dispatcher(unsigned long gen);
    std::string _do_admin(const std::string& line);
    void _chiudi_documento(const std::string& call);

    // Wakes the reader out of its wait on the port for an administration request or the end of
    // its generation, so that it need not poll to notice them.
    class Campanello {
    public:
        Campanello();
        ~Campanello();
        Campanello(const Campanello&) = delete;
        Campanello& operator=(const Campanello&) = delete;
        void suona();
        int fd() const { return fd_; }

    private:
        int fd_;
    };
    Campanello campanello_;

    std::atomic<unsigned long> turno_{0};
    std::vector<std::thread> fili_;
    std::mutex fili_lock_;

    std::mutex wlock_;
    std::atomic<bool> scrivendo_{false};
    mutable std::mutex qlock_;
    std::condition_variable qsveglia_;
    bool sveglia_ = false;
    std::map<std::string, std::deque<std::string>> coda_;
    std::deque<std::string> giro_, giro_basso_;
    mutable std::mutex muti_lock_;
    std::map<std::string, int> muti_;

    // Each request waits for its own answer, so two requesters never swap answers.
    std::mutex admin_lock_;
    std::condition_variable admin_cv_;
    std::deque<std::shared_ptr<Richiesta>> admin_q_;
};

// ---- port discovery

struct PortInfo {
    std::string name;
    std::string hwid;
};
// Every serial port the system lists, then those named in AZK_BBS_SERIAL_PORTS ("path=hwid;...").
std::vector<PortInfo> porte_elencate();
struct Gruppi {
    std::vector<std::string> radio, usb, sistema;
};
Gruppi porte_per_gruppo();
Gruppi porte_per_gruppo(const std::vector<PortInfo>& ports);
bool porta_esiste(const std::string& name);
std::vector<std::string> porte_candidate();
std::optional<std::string> trova_radio(int baud = 115200, Logger log = {},
                                       const std::optional<std::vector<std::string>>& porte = std::nullopt);
// "occupata", "assente" or "muta".
std::string perche_non_si_apre(const std::exception& e);

}  // namespace azk
