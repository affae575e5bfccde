// Installing the system service that runs the station without a window: for this user only (no
// password, it starts at log-in) or for the whole system (it starts at boot and needs root rights
// once, with a sudoers rule so that later starts and stops through "sudo -n" need no password);
// and, on Windows, where there is no service, the start-up file that opens the console at log-in.
// No window library here: the console's dialog calls these and shows what they answer.
//
// Every command goes through the `Sistema` handed in, and every system file is looked for and
// written under its root folder, so the tests run all of it against stand-ins and a temporary
// folder. Names and folders reach the unit, the rule and the start-up file only in a form that
// cannot change what those run: what their syntax cannot carry is refused (`NonRappresentabile`).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/servizio.hpp"

namespace azk {

// How the installation reaches the system.
struct Sistema {
    Esecutore esegui = _prova;
    // The folder standing for "/" when system programs are looked for and system files written;
    // empty: the computer's own.
    std::string radice;
    // Today's date as the rule's first line writes it ("%d/%m/%Y"); empty: the clock's.
    std::string oggi;
};

// A name or a folder that the unit or the start-up file cannot carry without running something
// else than the station (a line break, a quote a batch file cannot escape, ...).
struct NonRappresentabile : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A command run as root: whether it worked, its output, and the words put before it that worked
// ("sudo -n" or "pkexec"; none when nothing did).
// A sudoers rule checked and ready to go in place: its working copy and where it goes, or why not.
struct PermessoPronto {
    bool ok = false;
    std::string copia, percorso, perche;
};

struct EsitoRoot {
    bool ok = false;
    std::string uscita;
    std::vector<std::string> prefisso;
};

// What the window shows once an installation is over: an error box when `errore` is not empty,
// else `detto` in the status bar and `mostrato` in an information box; the state label is
// refreshed a little later when `aggiorna_stato` holds.
struct EsitoInstallazione {
    std::string errore, detto, mostrato;
    bool aggiorna_stato = false;
};

// Translates a window text (English key); empty: the text as it is.
using Traduci = std::function<std::string(const std::string&)>;

// The systemctl words the sudoers rule permits, in the rule's order: 7 actions with the unit's two
// spellings (sudo compares command lines word by word), then the daemon reload.
std::vector<std::string> comandi_permessi(const std::string& systemctl);
// The rule's four lines for `utente` (a name already found safe), each ending with a line feed.
std::string testo_sudoers(const std::string& utente, const std::string& systemctl, const std::string& data);

// The user the console runs for, as the environment names it (USER, else LOGNAME); "" when neither.
std::string nome_utente();
// Whether `nome` may be written into a unit or a rule as it is: a plain account name, and, for the
// rule, the account this process runs as (a rule for "ALL" or for "%group" would grant far more).
bool nome_semplice(std::string_view nome);
bool e_chi_usa_la_console(const std::string& nome);

// The program file of this process.
std::string programma_in_uso();

class Installatore {
public:
    Installatore(std::string call, std::string programma, std::string conf_path, std::string data_dir,
                 Sistema sistema = {}, Traduci tr = {});

    // The unit's command line: the program, "--servizio --conf", the configuration, "--data" and
    // the data folder, one space apart; a word with a space or a quote in it is quoted as the unit
    // syntax says, "%" and "$" doubled.
    std::string comando_del_servizio() const;
    // The unit's text for this user (`utente`) or for the whole system.
    std::string testo_unita(bool utente) const;
    // Runs the command as root: through "sudo -n" (25 s), else "pkexec" (the system's password
    // window, `attesa_s`).
    EsitoRoot eleva(const std::vector<std::string>& comando, double attesa_s = 120) const;
    // The rule's path and text; both empty when there is nobody to write it for.
    std::pair<std::string, std::string> permesso_sudoers() const;
    // Writes the rule's working copy and has visudo check it; nothing runs as root.
    PermessoPronto prepara_permesso() const;
    // The whole installation of one kind, as the window shows it.
    EsitoInstallazione installa(bool utente) const;

    std::string unita_di_sistema() const;
    std::string percorso_permesso() const;

private:
    std::string T(const std::string& key) const { return tr_ ? tr_(key) : key; }
    std::string sotto_radice(const std::string& assoluto) const;
    std::string primo_esistente(const std::vector<std::string>& percorsi) const;

    std::string call_, programma_, conf_path_, data_dir_;
    Sistema sistema_;
    Traduci tr_;
};

// Windows: "AZK BBS.bat" in the start-up folder under `appdata`, and the batch text that opens the
// console there ("%" doubled; a double quote or a control character refused).
std::string file_avvio_windows(const std::string& appdata);
std::string testo_avvio_windows(const std::string& programma, const std::string& data_dir);
// Adds or removes the start-up file: (true, the state label's text) or (false, the error box's).
std::pair<bool, std::string> avvio_windows(bool aggiungi, const std::string& programma, const std::string& data_dir,
                                           const std::string& appdata, const Traduci& tr = {});

}  // namespace azk
