// What the console window computes without drawing anything: durations as the sysop reads them,
// the colour of a log line, the merged state of the stations that run on this computer (their
// status files), the interval of the range test, and whether an address is this computer.
//
// Threads: plain functions; the window thread calls them, `indirizzi_di_questo_computer` also a
// background task (it asks the resolver).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/config.hpp"
#include "console/stati.hpp"

namespace azk::console {

// A field of a status map as text: a string as it is, any other value as JSON, `def` when absent
// or null.
std::string testo(const nlohmann::json& j, const char* key, const std::string& def = "");
// A number field of a status map, `def` when absent or not a number.
double numero(const nlohmann::json& j, const char* key, double def = 0);

// Seconds as "%d s", "%d:%02d" below an hour, else "%dh%02d".
std::string human(double seconds);

// A colour rule of the live log: lines holding any of `parti` take the tag and its colour.
struct RegolaLog {
    const char* tag;
    const char* colore;
};
// The first rule whose texts the line holds, or nothing: one line, one colour.
const RegolaLog* regola_di_riga(std::string_view line);

// How many lines the live log keeps: `log_lines` (500 when 0), at least 100, minus the one the
// trimming leaves free for the next line.
int righe_del_log(const Conf& conf);

// Status files older than this are left behind by a station that is gone.
inline constexpr double STATO_VECCHIO_S = 15;
// The station processes of `data_dir` merged into one status: sessions of all, modes joined
// with " + ", the largest uptime. Empty when none wrote its file in the last 15 s.
nlohmann::json read_remote(const std::string& data_dir);
// The same of the fresh status files `stati` (as `LettoreStati::freschi` answers them), in order.
nlohmann::json unisci_stati(const std::vector<const nlohmann::json*>& stati);
// The mode one status file stands for in the merged status.
std::string _modelabel(const nlohmann::json& st);

// The range test's choices and its default, in seconds.
inline constexpr int RANGE_SCELTE[] = {10, 15, 20, 30, 60};
inline constexpr int RANGE_SECONDI = 30;
// Seconds of a drop-down text such as "20 s": at least 5, 30 when it is not a number.
int ritmo_scelto(const std::string& text);
// The range test as the console opens: on when `beacon_every` is below 60 and not 0, with the
// interval to show.
std::pair<bool, int> range_iniziale(const Conf& conf);

// The host of a station's address: no scheme, no path, no port, the inside of brackets.
std::string _indirizzo_del_nodo(const std::string& url);
// Every address this computer answers to, loopback included.
std::set<std::string> indirizzi_di_questo_computer();
// Whether a station reached at `url` runs on this computer.
bool indirizzo_qui(const std::string& url);

}  // namespace azk::console
