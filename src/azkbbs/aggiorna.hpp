// Self-update: which file of the download site belongs to this machine, the version published
// beside it, the download of a newer executable with its checks and its signature, putting it in
// the running program's place and starting the program again.
//
// Threads: whoever decides to check or update (the engine's loops, the console) calls these in a
// thread of its own; `controlla` and `scarica` block for up to their network timeouts. Nothing
// here holds state or locks: two downloads at once would share the ".part" and ".new" paths, so
// the callers allow one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace azk::aggiorna {

inline constexpr int OGNI = 21600;             // seconds between two automatic checks
inline constexpr double TIMEOUT = 20;          // seconds, for the version and signature files
inline constexpr long long MINIMO = 4194304;   // smallest believable executable, bytes
// The largest executable taken: a site that never stops sending does not fill the disk.
inline constexpr long long MASSIMO = 256LL << 20;
inline constexpr size_t PEZZO = 262144;        // the download is written in pieces of this size
inline constexpr double LETTURA_S = 60;        // the download gives up after this long without a byte
inline constexpr double SCARICO_MAX_S = 1800;  // and after this long in all, however slowly it trickles

// The download folder when the environment does not name another one.
inline constexpr const char* SITO_DI_SERIE = "https://www.azk-bbs.net/download/";

// The download folder named by the value of AZK_BBS_SITO (the default when it is empty), always
// with exactly one "/" at the end.
std::string sito_da(std::string_view variabile);
// The download folder of this process.
std::string SITO();

// "windows_x64", "raspberry" (64-bit ARM Linux), "linux", or "" where nothing is published.
std::string piattaforma();
// The same decision for a system name and machine type as uname gives them.
std::string piattaforma_di(std::string_view sistema, std::string_view macchina);
// The executable's name on the site ("" for no platform), and the files beside it.
std::string nome_file(const std::string& p = piattaforma());
std::string nome_versione(const std::string& p = piattaforma());
std::string nome_firma(const std::string& p = piattaforma());

// Version numbers: digits of each dot-separated piece, at least three, at most four numbers.
std::vector<long long> _numeri(std::string_view v);
bool piu_nuova(std::string_view online, std::string_view locale);
bool piu_nuova(std::string_view online);  // against the running version

// The release public key (32 bytes) that every downloaded executable must be signed with.
const std::string& chiave_rilascio();

// What an update works on. `questa()` describes this process; tests describe a folder of theirs.
struct Installazione {
    std::string sito;         // download folder, ending in "/"
    std::string eseguibile;   // the program file an update replaces
    bool impacchettato = false;  // an installed program, which may replace itself
    std::string chiave;       // the public key signatures are checked against (32 bytes)
    // When set, a request in progress gives up within about a second of it turning true.
    const std::atomic<bool>* annulla = nullptr;
};
Installazione questa();

// The running executable, and whether it is an installed program: a program run from the folder
// it was built in (or below it) is a development run, which only reports newer versions.
std::string eseguibile();
bool impacchettato();

// A failure of the update with its reason for the sysop.
class Errore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The program's folder may not be written by this process (it belongs to another user).
class PermessoNegato : public Errore {
public:
    using Errore::Errore;
};

// The version published for `p` ("" when `p` is empty). Network failures throw.
std::string versione_online(const std::string& p = piattaforma(), const Installazione& in = questa());

struct Controllo {
    std::string versione;  // newer version on the site, or ""
    std::string motivo;    // why none could be told, or "" (up to date, or newer found)
};
// Never throws.
Controllo controlla(const std::string& p = piattaforma(), const Installazione& in = questa());

// The executable's path followed by ".new".
std::string destinazione(const Installazione& in = questa());

using Progresso = std::function<void(const std::string&)>;
// Downloads `versione` for `p` beside the executable, checks it (size, kind, version still
// published, release signature) and leaves it as destinazione(), mode 0755; answers that path.
// Throws Errore with the reason (PermessoNegato when the folder cannot be written). No ".part"
// file is ever left behind.
std::string scarica(const std::string& versione, const Progresso& progress = {},
                     const std::string& p = piattaforma(), const Installazione& in = questa());

// The signed text of an executable: what the release signing step signs (docs/aggiornamenti.md).
std::string testo_firmato(const std::string& p, const std::string& versione, std::string_view programma);
// Whether `firma` is a valid Ed25519 signature of `testo` by `chiave` (raw 32-byte public key).
bool firma_valida(std::string_view testo, std::string_view firma, std::string_view chiave);

// Started by systemd, which starts the program again when it exits.
bool sotto_systemd();
// Each argument in double quotes, joined by blanks.
std::string _virgolette(const std::vector<std::string>& args);
// The environment ("NAME=value") for the program started after an update: the library paths put
// back as they were before any launcher changed them.
std::vector<std::string> ambiente_pulito(const std::vector<std::string>& ambiente);
std::vector<std::string> ambiente_pulito();
// This process's command-line arguments, without the program name.
std::vector<std::string> argomenti();

// Puts `nuovo` in the executable's place (mode 0755) and answers "sostituito". The running process
// keeps its old file until it exits. Throws Errore when the file system refuses.
std::string applica(const std::string& nuovo, const Installazione& in = questa());
// Starts the executable again with `args`, in a session of its own, with the clean environment and
// no descriptor but the standard three inherited. Throws Errore when it cannot be started.
void rilancia(const std::vector<std::string>& args, const Installazione& in = questa());

// The Windows batch file that waits for process `pid` to end, moves `nuovo` over `exe` (up to 30
// attempts a second apart), starts it with `args` and deletes itself; when every attempt fails it
// writes the two-line note `nota` and starts the old program again. CR LF line ends.
std::string testo_batch(const std::string& exe, const std::string& nuovo, long long pid, const std::string& nota,
                        const std::vector<std::string>& args);
// UTF-8 text in the Windows-1252 code page, characters it lacks as "?".
std::string a_cp1252(std::string_view testo);

}  // namespace azk::aggiorna
