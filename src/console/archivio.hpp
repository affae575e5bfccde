// What the archive tabs (messages, board, users) share: who signs what the sysop writes, how a
// recipient, a subject and a notice are cut, the report of an action on several rows, the log
// lines of the own engine, the announcement of new mail, and the save-file dialog of the exports.
//
// Threads: the plain functions anywhere; the others on the window thread.
#pragma once

#include <QString>
#include <QWidget>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "azkbbs/client.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/store.hpp"

namespace azk::console {

class App;

inline constexpr size_t DESTINATARIO_MAX = 9;  // characters of a recipient
inline constexpr size_t OGGETTO_MAX = 40;      // characters of a subject
inline constexpr size_t AVVISO_MAX = 120;      // characters of a board notice

// The sender of what the sysop writes here: the configured `sysop` upper-cased, or "SYSOP".
std::string firma(const Conf& conf);
// A recipient as typed, trimmed, upper-cased and cut to 9 characters.
std::string destinatario(std::string_view text);
// A subject as typed, trimmed and cut to 40 characters.
std::string oggetto(std::string_view text);
// A notice as typed, trimmed and cut to 120 characters.
std::string avviso(std::string_view text);

// The report of an action on `chiesti` rows of which `riusciti` (at least one) succeeded:
// `con_conto` (a text with "%d", empty when the action has none) with the count when more than
// one succeeded, else `fatto`; "  (%d/%d)" appended when some failed.
std::string resoconto(int riusciti, int chiesti, const std::string& con_conto, const std::string& fatto);
// The warning of an action that succeeded nowhere: `nulla` and, on its own line, the archive's
// last error when there is one.
std::string nulla_di_fatto(const std::string& nulla, const std::string& errore);

// The last error of the archive in use: the remote client keeps the one of its last request; a
// local archive raises instead and keeps none.
std::string ultimo_errore(const std::variant<Store*, Remoto*>& store);

// Runs `fa` (a write that answers nothing) on the archive in use: the reason it failed, empty
// when it went through. A local archive raises; the remote client keeps the reason.
template <class F>
std::string esegui(const std::variant<Store*, Remoto*>& store, F&& fa) {
    try {
        std::visit([&](auto* s) { fa(s); }, store);
    } catch (const std::exception& e) {
        return e.what();
    }
    return ultimo_errore(store);
}

// A line of the own engine's log, when the console has an engine (running or stopped).
void annota(App& app, const std::string& text);

// Tells the station that `call` has new mail: the own engine queues the notice when it runs;
// else every station process of this computer gets the order; a remote station announced the
// message itself when it took it.
void notify_station(App& app, const std::string& call, bool urgent);

// The save-file dialog of an export, proposing `proposto` (a ".csv" name); empty when cancelled.
QString scegli_csv(QWidget* parent, const QString& proposto);
// Writes `text` to `path` as it is; the error's text, empty when written.
std::string scrivi_file(const QString& path, const std::string& text);

}  // namespace azk::console
