// What a screen session asks of the station it runs in, and what it tells about itself.
//
// The screens see the station only through these two small interfaces: the engine implements
// `Station`, the router's session record implements `SessionTag`, and the screen tests use fakes.
// Both are called from session threads, many at once, so every implementation is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "azkbbs/nodo.hpp"

namespace azk {

// Where a newly written message went.
struct Instradato {
    long long numero = 0;     // its number in the archive, 0 when it went to the network
    std::string nota;         // what the writer is told ("" when nothing to say)
    bool consegnato = false;  // the recipient was rung in a session right now
};

// One live session as the router, the status file and the console list it.
struct SessionInfo {
    std::string call;
    double since = 0;
    double last = 0;
    long long keys = 0;
    std::string where = "-";
    std::string kind;  // "radio" or "telnet"
};

// What the sysop's status screen shows of the station as a whole.
struct StationSummary {
    long long uptime = 0;        // seconds since the station started
    std::string last_round = "-";  // time of the last alert round on the air
};

class Station {
public:
    virtual ~Station() = default;

    // Home first, then the network: keeps the message here (ringing a recipient in session and
    // queueing the call on the air) or hands it to the central server.
    virtual Instradato instrada(const std::string& dest, const std::string& sender, const std::string& subject,
                                const std::string& text, bool urgent) = 0;
    // The remote node of the central server, or nothing while the station works alone.
    virtual std::shared_ptr<Nodo> nodo() const = 0;
    // Tells the central server that `call` logged in here; never waits for the network.
    virtual void visto(const std::string& call) = 0;
    virtual StationSummary summary() const = 0;
    // The sysop's request for a presence beacon at the next free round.
    virtual void beacon_now() = 0;
    // The live sessions, each with the time of its station's last key.
    virtual std::vector<SessionInfo> sessions() = 0;
};

// The session's entry in the list of live sessions: who is logged in and which zone he is in.
class SessionTag {
public:
    virtual ~SessionTag() = default;
    virtual void set_call(const std::string& call) = 0;
    virtual void set_where(const std::string& where) = 0;
};

}  // namespace azk
