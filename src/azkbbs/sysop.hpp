// The sysop's operations on a running station, one place for all of them: the administration zone
// on the air, the HTTP administration routes, the central server's jobs and the console's orders
// all ask this service, so that one operation is checked the same way and logged with the same line
// whoever asked.
//
// What an operation refuses (a missing callsign, no radio) is answered to whoever asked, in the
// result, and never logged here: each front end tells its requester in its own channel (an HTTP
// answer, a job's result, a screen, the log line of a console's order). What an operation did is
// logged once, here or by the part that does it (the engine logs a closed session, a beacon
// request, a line sent, a notice queued). Failures of the archive are not refusals: they throw as
// the archive does.
//
// Threads: any. The service keeps no state of its own; every operation is as thread-safe as the
// parts it reaches through `SysopHost`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "azkbbs/station.hpp"

namespace azk {

class RadioDriver;
class Router;
class Store;

// What the operations act on; the engine implements it, and a screen session standing alone
// offers its own archive and link.
class SysopHost {
public:
    virtual ~SysopHost() = default;
    // The archive, or nothing while the station is stopped.
    virtual Store* store() const = 0;
    virtual void log_text(const std::string& text) = 0;
    // The radio driver of the moment, or nothing.
    virtual std::shared_ptr<RadioDriver> radio() const = 0;
    // The router while the station runs, or nothing.
    virtual std::shared_ptr<Router> router() const = 0;
    // Closes the session registered under `key`, or else the first of that callsign; logs it.
    virtual bool kick(const std::string& key) = 0;
    // A beacon at the next free round; logs the request.
    virtual void beacon_now() = 0;
    // Downloads every bulletin now, without waiting for it.
    virtual void refresh_bulletins() = 0;
    // One line to a station on the air at once; logs it. False without a radio or on a failure.
    virtual bool send_to(const std::string& call, const std::string& text) = 0;
    // Queues a mail notice for `call`; logs it.
    virtual bool mail_arrived(const std::string& call, bool urgent = false, const std::string& da = "") = 0;
    // The range test's beacon interval; logs it.
    virtual bool imposta_beacon(const std::string& seconds) = 0;
    // Keeps a message here for `dest` and rings the recipient.
    virtual Instradato instrada_qui(const std::string& dest, const std::string& sender, const std::string& subject,
                                    const std::string& text, bool urgent = false) = 0;
};

// Who asked for an operation, as its log line names him.
struct Chi {
    enum class Via { aria, rete, nodo, console };
    Via via = Via::console;
    std::string voce;  // the log line's opening: "SYSOP IK0ADM", "SYSOP (rete)", ...

    // An administrator in the zone on the air, by his callsign.
    static Chi in_aria(const std::string& call) { return {Via::aria, "SYSOP " + call}; }
    // The HTTP administration routes.
    static Chi rete() { return {Via::rete, "SYSOP (rete)"}; }
    // A job of the central server.
    static Chi nodo() { return {Via::nodo, "SYSOP (nodo)"}; }
    // An order a console left in the archive.
    static Chi console() { return {Via::console, "SYSOP (console)"}; }
};

// Why an operation was refused.
enum class Rifiuto {
    nessuno,
    manca_nominativo,       // no callsign (or session) given
    nominativo_non_valido,  // a callsign the archive cannot hold
    manca_testo,            // no text, or no command for the modem
    azione_sconosciuta,     // a message action outside delete, restore, remove
    niente_da_fare,         // a change of a user that changes nothing
    nessuna_radio,          // no radio, or one that cannot do it
    radio_muta,             // the modem did not answer in time
};

// What an operation did, or why it was refused.
struct Fatto {
    Rifiuto rifiuto = Rifiuto::nessuno;
    std::string motivo;     // the refusal in the station's words, "" when carried out
    bool riuscito = false;  // the operation's own yes or no: a session closed, a row removed, ...
    long long numero = 0;   // a count or a message number, where the operation gives one
    std::string testo;      // the callsign as taken, or the modem's answer

    explicit operator bool() const { return rifiuto == Rifiuto::nessuno; }
};

// A change of one user: each field that is set applies, in this order.
struct ModificaUtente {
    std::optional<bool> ban;
    std::optional<std::string> name, qth;
    bool free_key = false;
    bool cancella = false;
};

class SysopService {
public:
    static constexpr size_t CALL_MAX = 9;          // characters of a callsign in the archive
    static constexpr size_t CHIAVE_MAX = 32;       // characters of a session's key
    static constexpr size_t MODEM_CMD_MAX = 40;    // characters of a modem command
    static constexpr size_t MODEM_LOG_MAX = 120;   // characters of the modem's answer in the log
    static constexpr size_t RIGA_MAX = 200;        // characters of a line sent to a station
    static constexpr size_t SUBJECT_MAX = 32;      // a message's subject, taken from its text
    static constexpr size_t TEXT_MAX = 200;        // a message's text

    explicit SysopService(SysopHost& host) : host_(host) {}

    // The callsign in `text` as the archive keeps it (trimmed, upper case), or the refusal.
    static Fatto nominativo(const std::string& text);

    // Closes the session of a callsign, or the one registered under a session key.
    Fatto chiudi_sessione(const Chi& chi, const std::string& chiave);
    Fatto beacon(const Chi& chi);
    Fatto aggiorna_bollettini(const Chi& chi);
    // Beacon every `seconds` for a range test; 0 or a text that is no number ends it.
    Fatto prova_portata(const Chi& chi, const std::string& seconds);
    // A command line for the modem, waiting up to `attesa` seconds for its answer.
    Fatto comando_modem(const Chi& chi, const std::string& line, double attesa = 12);
    // One line to a station on the air at once.
    Fatto manda_riga(const Chi& chi, const std::string& call, const std::string& text);
    // A whole screen queued unchanged for a station (multiplexing radio only).
    Fatto videata(const Chi& chi, const std::string& call, const std::string& text);
    // A message from `sender` kept here for `call` (urgent: rung on the air at once).
    Fatto messaggio(const Chi& chi, const std::string& call, const std::string& sender, const std::string& text,
                    bool urgent);
    // Tells `call` that mail arrived, as a ringing line in session or a call on the air.
    Fatto avvisa(const Chi& chi, const std::string& call, bool urgent);
    // Changes a user: ban or unban, card, free key, delete; `done` words in `testo`.
    Fatto utente(const Chi& chi, const std::string& call, const ModificaUtente& m);
    // "delete", "restore" or "remove" the message `id`; `come_detto` is how the sysop named it
    // (the number of a list on the air), the id when empty.
    Fatto messaggio_archivio(const Chi& chi, long long id, const std::string& azione,
                             const std::string& come_detto = "");
    Fatto svuota_bacheca(const Chi& chi);
    Fatto svuota_sentite(const Chi& chi);
    Fatto togli_sentita(const Chi& chi, const std::string& call);

private:
    Store& archivio() const;
    void log(const std::string& text) { host_.log_text(text); }

    SysopHost& host_;
};

}  // namespace azk
