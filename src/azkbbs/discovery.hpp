// The station on the local network: `Annuncio` broadcasts a small packet every few seconds and
// answers a broadcast question at once, so that programs find the station without its address;
// `cerca` is the other side, run by a program that looks for stations.
//
// Threads: `Annuncio` runs two threads on one UDP socket, one that only announces and one that
// receives questions and answers them; the packet is built afresh by its source each time and no
// lock is held. `cerca` runs in its caller's thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/config.hpp"

namespace azk {

namespace annuncio {
inline constexpr int PORTA = 8087;
inline constexpr const char* DOMANDA = "azk-bbs";
inline constexpr double OGNI = 10.0;
inline constexpr size_t DATAGRAM_MAX = 2048;
inline constexpr const char* BROADCAST = "255.255.255.255";
// The broadcast address in use: BROADCAST, or the one the AZK_BBS_BROADCAST environment variable
// names (tests keep their datagrams on loopback with 127.255.255.255).
std::string broadcast();
// A received datagram as a JSON object; nothing for anything else, a datagram over DATAGRAM_MAX
// included.
std::optional<nlohmann::json> oggetto(std::string_view datagram);
// An answer `cerca` received from `host` as a found station, with `host` and `url` added; nothing
// when it is no station's packet (another program's question among them).
std::optional<nlohmann::json> stazione(nlohmann::json packet, const std::string& host);
}  // namespace annuncio

// The station packet from its settings and its status: what the station also tells on the air,
// never an address or a secret.
nlohmann::ordered_json cartellino(const Conf& conf, const nlohmann::ordered_json& status);

class Annuncio {
public:
    // `packet` builds the station packet of the moment; called on the announcer's threads.
    using Cartellino = std::function<nlohmann::ordered_json()>;
    explicit Annuncio(Cartellino packet, int porta = annuncio::PORTA);
    ~Annuncio();
    Annuncio(const Annuncio&) = delete;
    Annuncio& operator=(const Annuncio&) = delete;

    // False when the port is 0 or less; throws std::system_error when the socket cannot be opened.
    bool start();
    void stop();
    bool vivo() const { return vivo_.load(); }

private:
    void _grida();
    void _ascolta();

    Cartellino cartellino_;
    int porta_;
    std::atomic<bool> vivo_{false};
    int s_ = -1;
    std::thread grida_, ascolta_;
};

// The stations that answer a question within `secondi`, sorted by callsign then host; each
// packet gains `host` and `url`.
std::vector<nlohmann::json> cerca(double secondi = 2.0, int porta = annuncio::PORTA);

}  // namespace azk
