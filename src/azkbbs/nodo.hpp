// What the station asks of the network's central server, as the screens and the engine see it.
// The link that really talks to the server implements this interface.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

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

    // Time of the last upload of this station's user list; 0 makes the next poll send it.
    std::atomic<double> rubrica_il{0};
};

}  // namespace azk
