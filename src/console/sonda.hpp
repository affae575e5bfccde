// Asks a remote station, on a thread of its own, what the console shows of it on every tick: its
// status, the event-log rows after the last one shown, and its heard list. A station that hangs
// only delays the answer; the window keeps painting with what it showed last.
//
// Threads: the window thread calls `chiedi` and `prendi`; one detached worker makes the requests.
// The worker's state lives in a shared block, so the window may go while a request still hangs.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/client.hpp"

namespace azk::console {

class Sonda {
public:
    struct Risposta {
        nlohmann::json status;
        std::vector<LogEntry> righe;  // only when the station runs
        std::vector<Heard> heard;     // only when the station runs
    };

    explicit Sonda(std::shared_ptr<Remoto> remoto);
    ~Sonda();
    Sonda(const Sonda&) = delete;
    Sonda& operator=(const Sonda&) = delete;

    // Starts a round with the log rows after `last_log_id`, unless one is still under way.
    void chiedi(long long last_log_id);
    // The answer of the round that ended since the last call, if any.
    std::optional<Risposta> prendi();

private:
    struct Stato;
    std::shared_ptr<Stato> s_;
};

}  // namespace azk::console
