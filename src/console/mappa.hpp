// `SchedaMappa`, the Map tab: the network map widget, handed the network's stations as the station
// knows them. They are asked at most every 30 s and only while the tab is shown, off the window
// thread: from the own engine's link to the central server when it runs, else through the
// station's HTTP interface. A failed request leaves a log line and the map as it was.
//
// Threads: the window thread; the request runs on the window's pool of background reads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "console/scheda.hpp"
#include "mappa/mappa.hpp"

namespace azk::console {

class SchedaMappa : public Scheda {
public:
    static constexpr double OGNI_S = 30;  // the least time between two requests for stations

    explicit SchedaMappa(App& app);

    void ricarica(bool force) override;
    // The map is not reloaded with the others: it asks for stations only while it is shown.
    bool con_le_altre() const override { return false; }
    // Asks for the stations unless they were asked less than OGNI_S ago.
    void load_mappa();

    mappa::Mappa* mappa() const { return mappa_; }

private:
    // What one request for stations gave.
    struct Esito {
        nlohmann::json nodi = nlohmann::json::array();
        bool rete = false;
        std::string errore;  // empty when the request succeeded
    };

    mappa::Mappa* mappa_ = nullptr;
    double mappa_chiesta_ = 0;
};

}  // namespace azk::console
