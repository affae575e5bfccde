// The station's link to the network's central server. `Nodo` is what the screens and the engine
// ask of it; `NodoRemoto` is the real link: it registers, announces itself and then polls the
// server from its own thread, runs the jobs of a closed list, takes in network mail, and serves the
// directory calls of the session threads.
//
// Threads: the node's loop runs announces, polls, jobs and mail one at a time; session threads
// call the directory operations at any time. `lock_` guards the node's small state (addresses,
// intervals, the station-list cache); no lock is held across a request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"

namespace azk {

// The server's answer about one callsign.
struct Nominativo {
    std::string stato;  // "libero", "tua", "altrui", "occupato", "temporaneo"
    std::string key;
    bool in_prova = false;
    std::optional<std::string> prima;  // the node the callsign is moving from
};

// Somebody who logged in somewhere in the network recently.
struct AttivoInRete {
    std::string call;
    std::string node;
    std::string last;  // "%d/%m %H:%M"
};

// The server's answer to a message handed to the network.
struct EsitoPosta {
    bool ok = false;
    std::string node;  // the recipient's station when delivered there; empty when queued
    std::string stato;
    std::string error;
    std::string detail;
};

// Every call may fail: it then throws (std::runtime_error with the reason).
class Nodo {
public:
    virtual ~Nodo() = default;
    virtual Nominativo cerca_nominativo(const std::string& call, const std::string& tessera) = 0;
    // The new key made by the server, or empty when the callsign belongs to someone else.
    virtual std::string registra_nominativo(const std::string& call) = 0;
    virtual void conferma_nominativo(const std::string& call) = 0;
    // A temporary callsign unique in the whole network, or nothing.
    virtual std::optional<std::string> chiedi_call() = 0;
    // Tells the server that `call` just logged in here; never fails towards the caller.
    virtual void visto(const std::string& call) = 0;
    virtual std::vector<AttivoInRete> chi_e_attivo(int hours) = 0;
    virtual EsitoPosta manda_posta(const std::string& to, const std::string& sender, const std::string& subject,
                                   const std::string& text, bool urgent) = 0;

    // The network's stations for the map, or nothing when never fetched.
    virtual std::optional<nlohmann::json> nodi_rete() { return std::nullopt; }

    // Time of the last upload of this station's user list; 0 makes the next poll send it.
    std::atomic<double> rubrica_il{0};
};

class RadioDriver;
class Store;
class SysopService;
struct Instradato;

// What the link to the central server asks of the station; the engine implements it. Every call is
// safe from the node's thread at any time.
class NodeHost {
public:
    virtual ~NodeHost() = default;
    virtual void log_text(const std::string& text) = 0;
    template <class... Parts>
    void log(const Parts&... parts) {
        log_text(join_parts(parts...));
    }
    // A copy: some settings change while the station runs.
    virtual Conf conf() const = 0;
    // Changes one setting for this run only.
    virtual void set_conf(const std::string& name, ConfValue value) = 0;
    virtual std::string grid() const = 0;
    virtual nlohmann::ordered_json status() = 0;
    virtual std::deque<std::string> lines() const = 0;
    virtual std::optional<double> started_at() const = 0;
    virtual Store* store() const = 0;
    // The radio driver of the moment, or nothing.
    virtual std::shared_ptr<RadioDriver> radio() const = 0;
    virtual bool kick(const std::string& key) = 0;
    virtual void beacon_now() = 0;
    virtual void refresh_bulletins() = 0;
    // The sysop's operations, checked and logged as from every other front end.
    virtual SysopService& sysop() = 0;
    // Keeps a message here for `dest` and rings the recipient (mail from the network).
    virtual Instradato instrada_qui(const std::string& dest, const std::string& sender, const std::string& subject,
                                    const std::string& text, bool urgent = false) = 0;
    // Asks the central server at `url` for a node key and keeps it; true when the station holds one.
    virtual bool registra_da_solo(const std::string& url) = 0;
    virtual std::string aggiornamento() const = 0;
    virtual std::pair<bool, std::string> aggiorna_programma(const std::string& origine = "console") = 0;
    // Asks the owner of the process to stop the station and end with `status`.
    virtual void request_exit(int status, std::function<int()> after_stop = {}) = 0;
};

// What the server answered to a first registration.
struct Iscrizione {
    std::string token;
    std::string node;
    std::string call;
};

// The machine's address on its local network, or empty text.
std::string indirizzo_locale();
// The operating system's name and release, as stations describe themselves to the server.
std::string nota_sistema();
// Registers a station with the server at `url`; throws std::runtime_error with a readable reason.
// `lan` empty means indirizzo_locale(), `note` empty means nota_sistema().
Iscrizione iscrivi(const std::string& url, const std::string& call, const std::string& sysop, const std::string& note,
                   const std::string& version, const std::string& lan, long long port);
// A server time (ISO 8601, UTC) as the station's local "%d/%m %H:%M".
std::string ora_locale(const std::string& utc);

class NodoRemoto : public Nodo {
public:
    static constexpr double TIMEOUT = 20;
    static constexpr int POLL_MIN = 10;
    static constexpr int POLL_MAX = 3600;
    // Answers larger than this are refused: nothing the server has to say is that long.
    static constexpr size_t RISPOSTA_MAX = size_t{1} << 20;
    static constexpr double RUBRICA_OGNI_S = 900;
    static constexpr double NODI_CACHE_S = 60;
    static constexpr double RISCRITTURA_ATTESA_S = 600;
    static constexpr int RISCRITTURE_ORA = 3;

    NodoRemoto(NodeHost& engine, std::string url, std::string token, long long poll);
    ~NodoRemoto() override;
    NodoRemoto(const NodoRemoto&) = delete;
    NodoRemoto& operator=(const NodoRemoto&) = delete;

    void start();
    // Ends the loop; a request in flight is abandoned within about a second.
    void stop();

    nlohmann::json annuncia();
    nlohmann::json giro();
    // One job of the closed list: (ok, output).
    std::pair<bool, std::string> lavoro(const std::string& cmd, const std::string& args);

    Nominativo cerca_nominativo(const std::string& call, const std::string& tessera) override;
    std::string registra_nominativo(const std::string& call) override;
    void conferma_nominativo(const std::string& call) override;
    std::optional<std::string> chiedi_call() override;
    void visto(const std::string& call) override;
    std::vector<AttivoInRete> chi_e_attivo(int hours) override;
    EsitoPosta manda_posta(const std::string& to, const std::string& sender, const std::string& subject,
                           const std::string& text, bool urgent) override;
    std::optional<nlohmann::json> nodi_rete() override;
    void dico_chi_conosco(const std::vector<std::string>& calls);
    void libera_nominativo(const std::string& call);

    int ogni() const { return ogni_.load(); }
    bool vivo() const { return vivo_.load(); }
    std::string errore() const;
    std::string token() const;
    const std::string& url() const { return url_; }
    // What a "restart" job does once its result is sent: the owner of the process stops the
    // station and ends the process with status 4.
    std::function<void()> riavvia;

private:
    nlohmann::json _chiama(const std::string& route, const std::optional<nlohmann::json>& body = std::nullopt);
    void loop();
    // Waits `seconds` or until stopped; false when stopped.
    bool aspetta(double seconds);
    bool riscrivimi();
    void frequenza_dalla_radio();
    void esegui(const nlohmann::json& job);
    void risposta(long long id, bool ok, const std::string& out);
    void prendi_posta(const nlohmann::json& mail);
    void posta_fatta(long long id, bool ok);
    void manda_rubrica();
    void set_ogni(long long value);

    NodeHost& engine_;
    const std::string url_;
    mutable std::mutex lock_;
    std::string token_;
    std::string lan_, wan_, errore_;
    std::optional<std::string> freq_del_sysop_;
    std::vector<double> riscritture_;
    std::optional<nlohmann::json> nodi_cache_;
    double nodi_quando_ = 0;
    double ultimo_ = 0;
    long long giri_ = 0;
    std::atomic<int> ogni_{60};
    std::atomic<bool> vivo_{false};
    std::atomic<bool> fermo_{false};
    std::mutex wait_lock_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace azk
