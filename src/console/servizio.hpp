// The console's hold on the station processes of this computer: the system service that runs the
// station without a window (started and stopped by whichever way works here, and its state), and
// the station processes found through their status files, stopped politely and then by force.
// No window library here: the console's buttons call these and show what they answer. Every call
// blocks its caller for at most the wait it names; nothing here starts a thread that outlives it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace azk {

inline constexpr std::string_view SERVICE_NAME = "azk-bbs";

#ifdef _WIN32
inline constexpr bool SU_WINDOWS = true;
#else
inline constexpr bool SU_WINDOWS = false;
#endif

// Variable name to value.
using Ambiente = std::map<std::string, std::string>;

// This program's environment as system programs need it: when a packed build put its own
// libraries on the search path and kept the former value in "<name>_ORIG", the former value is
// back (or the variable gone), so a system program loads the system's libraries.
Ambiente ambiente_di_sistema();

// Runs the command (its first word found through PATH) and answers its exit code and its standard
// output and error, joined and trimmed; (99, the reason) when it cannot run or has not ended after
// `attesa_s` seconds (it is killed then, with everything it started in its process group).
std::pair<int, std::string> _prova(const std::vector<std::string>& comando,
                                   const std::optional<Ambiente>& ambiente = std::nullopt, double attesa_s = 25);

// Whatever runs system commands the way `_prova` does; the tests put a stand-in in its place, so
// that nothing of theirs reaches the real service manager, sudo or the system's files.
using Esecutore = std::function<std::pair<int, std::string>(const std::vector<std::string>&,
                                                            const std::optional<Ambiente>&, double)>;

// The environment for this user's service manager: the system environment, with the user's runtime
// folder named when the console runs outside a login session.
Ambiente ambiente_utente();

// "systemctl <azione> azk-bbs", again through "sudo -n" when it asked for a password: (success,
// its output or "ok").
std::pair<bool, std::string> systemd(const std::string& azione);

// Where the service unit of this user lives.
std::string unita_utente();
// The system-wide service unit.
std::string unita_di_sistema();
// "utente" (this user's unit, which wins), "sistema", or "" when none is installed. A system unit
// is the console's own installation under /etc or the azk-bbs package's in the vendor's unit
// folders; `radice` is the root those folders are under.
std::string servizio_installato(const std::string& radice = "/");

// How a service command ended: `modo` is the way that worked ("utente", "diretto", "sudo",
// "password"), "" when none did.
struct EsitoServizio {
    bool ok = false;
    std::string testo;
    std::string modo;
};

// Runs "systemctl <azione> azk-bbs.service" for the kind of service (the installed one when not
// given): the user's service manager for "utente"; otherwise plainly, then through "sudo -n",
// then, with `con_password`, through "pkexec" (the system's password window, 120 s).
EsitoServizio comanda_servizio(const std::string& azione, const std::optional<std::string>& tipo = std::nullopt,
                               bool con_password = true, const Esecutore& esecutore = _prova);

// The installed kind and one line of its state ("non installato" when none is installed).
std::pair<std::string, std::string> stato_servizio();

// Stops the installed service so that it stays stopped (a user service killed in its process
// alone would come back by itself): (success, the command's text).
std::pair<bool, std::string> ferma_servizio();

// A station process of this computer, as its status file names it.
struct ProcessoBbs {
    int pid = 0;
    std::string role;
    bool operator==(const ProcessoBbs&) const = default;
};

// The live station processes named by the fresh status files (at most 20 s old) of the data
// folder, in file-name order. A status file is a plain file anyone who writes in the folder can
// forge, so only a process that is this program counts: never this process, pid 1, or a process of
// another program; unreadable or garbled files are skipped.
std::vector<ProcessoBbs> bbs_su_questa_macchina(const std::string& data_dir);

// Whether the process is this program: the same executable file, or this program's path started
// with "--servizio" (as the service runs it, possibly an older file replaced since by an update).
bool e_questo_programma(int pid);

bool processo_vivo(int pid);
// Asks the process to end (forced: kills it). False only when that could not be done; a process
// that is not this program, pid 1 and this process are never touched.
bool ferma_processo(int pid, bool forced);

// How processes are looked at, stopped and waited for; the tests put their own in.
struct Processi {
    std::function<bool(int)> vivo = processo_vivo;
    std::function<bool(int, bool)> ferma = ferma_processo;
    std::function<void(std::chrono::milliseconds)> attendi;  // empty: sleep
};

// Stops every station process of this computer: politely, then by force when it is still there
// after 5 s. Answers one note per process, "<role> (<pid>)" with " NON si ferma" when it survived
// even that, joined by ", ".
std::string chiudi_bbs_locali(const std::string& data_dir, const Processi& processi = {});

// What the Windows build runs and says instead (pure, so any system can check them).
inline constexpr std::string_view SOLO_FINESTRA_WINDOWS = "su Windows la BBS gira in questa finestra";
std::vector<std::string> comando_tasklist(int pid);
// Whether tasklist's output lists the pid (as a number of its own, not inside another).
bool tasklist_elenca(const std::string& uscita, int pid);
std::vector<std::string> comando_taskkill(int pid, bool forced);

}  // namespace azk
