// Weather, propagation and earthquake bulletins laid out for the radio's 21 columns, their cache
// files, and the sysop's notices: plain-text files in the bulletin folder.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "azkbbs/common.hpp"

namespace azk {

// One earthquake as the alert callback and the earthquake list see it.
struct Scossa {
    std::string id;
    std::string quando;  // local "%d/%m %H:%M"
    double mag = 0;
    int prof = 0;  // depth, km
    int km = 0;    // distance from the station, capped at 99
    std::string dove;  // radio-safe place, at most 21 characters
};

class Bulletins {
public:
    // The bulletins, in the order of every list of them.
    static constexpr std::array<const char*, 3> NAMES{"meteo", "prop", "quake"};

    // True when the alert really went out.
    using OnQuake = std::function<bool(const Scossa&)>;

    // Creates the folder "bollettini" in `data_dir` when missing and loads the caches.
    Bulletins(const std::string& data_dir, std::string lat, std::string lon, std::string place, Logger log,
              OnQuake on_quake = {});

    // A copy of the lines of bulletin `name`; empty for a name that is not one of NAMES.
    std::vector<std::string> get(const std::string& name) const;
    // Writes the cache file of one bulletin with its current stamp; a failure is only logged.
    void _save_cache(const std::string& name, const std::vector<std::string>& lines);
    // "%.3f,%.3f,<place>" of the position, or "?" when it is not numeric: a cache made for
    // another position is not used.
    std::string chiave_posizione() const;

    // The paths of the sysop's notices (the .txt files of the folder), sorted by name.
    std::vector<std::string> sysop_files() const;
    // The lines of one notice: each paragraph wrapped to 21 columns, an empty one kept as an empty line.
    std::vector<std::string> sysop_text(const std::string& path) const;

    std::string dir;
    std::string lat, lon, place;
    Logger log;
    OnQuake on_quake;

    // Guards the three lists and `stamp`; whoever stores fetched lines takes it.
    mutable std::mutex lock;
    std::vector<std::string> meteo{"Weather not", "downloaded yet."};
    std::vector<std::string> prop{"Propagation not", "downloaded yet."};
    std::vector<std::string> quake{"Earthquakes not", "downloaded yet."};
    // Bulletin name -> local "%H:%M" of its last successful fetch.
    std::map<std::string, std::string> stamp;

    // Switches, read by the refresh and alert rounds on their own threads.
    std::atomic<bool> enabled{true};
    std::atomic<int> every{1800};        // seconds between refresh rounds
    std::atomic<double> alert_mag{3.0};  // 0 or less: no earthquake alerts

    // The list of bulletin `name` (one of NAMES); callers hold `lock`.
    std::vector<std::string>* lista(const std::string& name);
    const std::vector<std::string>* lista(const std::string& name) const;

private:
    void carica_cache();
};

}  // namespace azk
