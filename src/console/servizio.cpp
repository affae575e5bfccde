#include "console/servizio.hpp"

#include "azkbbs/common.hpp"
#include "console/stati.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace azk {

namespace fs = std::filesystem;

namespace {

// What a command may write before the rest is dropped: service commands answer a few lines.
constexpr size_t USCITA_MAX = 64 * 1024;
// What one look at the pipe reads at most: more than a full pipe holds.
constexpr size_t LETTURA_MAX = 256 * 1024;
constexpr auto STATO_FRESCO = std::chrono::seconds(20);

std::string prima_riga(const std::string& s) { return trim(s.substr(0, s.find('\n'))); }

// The executable the command names: as it is when it holds a "/", else the first of PATH.
std::optional<std::string> trova_programma(const std::string& nome, const Ambiente& ambiente) {
    if (nome.empty()) return std::nullopt;
    if (nome.find('/') != std::string::npos) return nome;
    auto path = ambiente.find("PATH");
    std::string_view dirs = "/usr/local/bin:/usr/bin:/bin";
    if (path != ambiente.end()) dirs = path->second;
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + nome;
        if (::access(full.c_str(), X_OK) == 0 && !fs::is_directory(full)) return full;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

// Reaps a child that did not end when killed (one that cannot be signalled, at worst); the thread
// ends with the child.
void raccogli_dopo(pid_t pid) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

struct Azioni {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    Azioni() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~Azioni() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

// Starts `programma` with the words of `comando` and only the variables of `ambiente`, its output
// and errors into `uscita`: 0, or the error number of the failure.
int avvia(const std::string& programma, const std::vector<std::string>& comando, const Ambiente& ambiente, int uscita,
          pid_t& pid) {
    std::vector<std::string> env_testi;
    for (const auto& [k, v] : ambiente) env_testi.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& w : comando) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_testi) envp.push_back(e.data());
    envp.push_back(nullptr);

    Azioni a;
    // Output and errors through one pipe; no input; nothing else of this program inherited. Its
    // own process group, so a command past its wait goes with whatever it started; signals as a
    // freshly started program has them (the console may ignore some).
    posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&a.fa, uscita, 1);
    posix_spawn_file_actions_adddup2(&a.fa, uscita, 2);
    posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);
    sigset_t tutti, nessuno;
    sigfillset(&tutti);
    sigemptyset(&nessuno);
    posix_spawnattr_setsigdefault(&a.attr, &tutti);
    posix_spawnattr_setsigmask(&a.attr, &nessuno);
    posix_spawnattr_setpgroup(&a.attr, 0);
    posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return ::posix_spawn(&pid, programma.c_str(), &a.fa, &a.attr, argv.data(), envp.data());
}

// A command past its wait goes, with everything it started in its process group. Killed, it ends
// at once, unless it cannot be signalled; then it is reaped when it ends.
void uccidi(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    raccogli_dopo(pid);
}

// The read end of a command's output; what came beyond `USCITA_MAX` is dropped.
struct Uscita {
    int fd;
    std::string testo;

    // Reads what is there now, at most a few pipes' worth, so that a command that never stops
    // writing still meets its wait. True at the end of the output.
    bool leggi() {
        char buf[4096];
        for (size_t letti = 0; letti < LETTURA_MAX;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                testo.append(buf, std::min(static_cast<size_t>(n), USCITA_MAX - std::min(USCITA_MAX, testo.size())));
                letti += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n == 0;
        }
        return false;
    }
};

std::pair<int, std::string> esegui(const std::vector<std::string>& comando, const Ambiente& ambiente,
                                   std::chrono::milliseconds attesa) {
    const std::string nome = comando.empty() ? std::string() : comando.front();
    auto programma = trova_programma(nome, ambiente);
    if (!programma) return {99, fmt::sprintf("%s: comando non trovato", nome)};

    // Only this end waits for nobody: the command's end blocks as a pipe does, so a command that
    // writes faster than it is read waits instead of failing on a full pipe.
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) return {99, fmt::sprintf("%s: %s", nome, std::strerror(errno))};
    ::fcntl(tubo[0], F_SETFL, O_NONBLOCK);
    pid_t pid = 0;
    int errore = avvia(*programma, comando, ambiente, tubo[1], pid);
    ::close(tubo[1]);
    Uscita uscita{tubo[0], {}};
    if (errore != 0) {
        ::close(tubo[0]);
        return {99, fmt::sprintf("%s: %s", nome, std::strerror(errore))};
    }

    const auto scadenza = std::chrono::steady_clock::now() + attesa;
    int stato = 0;
    bool finito = false, chiuso = false;
    while (!finito) {
        pid_t r = ::waitpid(pid, &stato, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            finito = true;
            break;
        }
        const auto ora = std::chrono::steady_clock::now();
        if (ora >= scadenza) break;
        if (chiuso) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(scadenza - ora, std::chrono::milliseconds(20)));
            continue;
        }
        pollfd p{tubo[0], POLLIN, 0};
        auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(scadenza - ora).count();
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(resto, 1, 50)));
        chiuso = uscita.leggi();
    }
    if (!finito) {
        uccidi(pid);
        ::close(tubo[0]);
        return {99, fmt::sprintf("%s: nessuna risposta in %g s", nome, std::chrono::duration<double>(attesa).count())};
    }
    // Whatever it wrote before it ended; something it left running may still hold the pipe open,
    // and is not waited for.
    uscita.leggi();
    ::close(tubo[0]);
    int codice = WIFEXITED(stato) ? WEXITSTATUS(stato) : WIFSIGNALED(stato) ? 128 + WTERMSIG(stato) : 99;
    return {codice, trim(uscita.testo)};
}

std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

bool stesso_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A pid a status file may name: a real process other than the system's first and this one.
bool pid_accettabile(long long pid) { return pid > 1 && pid <= INT_MAX && pid != ::getpid(); }

}  // namespace

Ambiente ambiente_di_sistema() {
    Ambiente a;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string_view::npos) a.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const char* nome : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        auto orig = a.find(std::string(nome) + "_ORIG");
        if (orig == a.end()) continue;
        if (orig->second.empty()) a.erase(nome);
        else a[nome] = orig->second;
    }
    return a;
}

std::pair<int, std::string> _prova(const std::vector<std::string>& comando, const std::optional<Ambiente>& ambiente,
                                   double attesa_s) {
    try {
        auto attesa = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, attesa_s) * 1000));
        return esegui(comando, ambiente ? *ambiente : ambiente_di_sistema(), attesa);
    } catch (const std::exception& e) {
        return {99, e.what()};
    }
}

Ambiente ambiente_utente() {
    Ambiente a = ambiente_di_sistema();
    if (a.find("XDG_RUNTIME_DIR") == a.end()) a["XDG_RUNTIME_DIR"] = fmt::sprintf("/run/user/%d", ::getuid());
    return a;
}

std::pair<bool, std::string> systemd(const std::string& azione) {
    const std::vector<std::string> comando = {"systemctl", azione, std::string(SERVICE_NAME)};
    auto [codice, testo] = _prova(comando, std::nullopt, 20);
    if (codice != 0 && lower(testo).find("password") != std::string::npos) {
        std::vector<std::string> con_sudo = {"sudo", "-n"};
        con_sudo.insert(con_sudo.end(), comando.begin(), comando.end());
        std::tie(codice, testo) = _prova(con_sudo, std::nullopt, 20);
    }
    return {codice == 0, testo.empty() ? "ok" : testo};
}

std::string unita_utente() {
    return (fs::path(home()) / ".config" / "systemd" / "user" / (std::string(SERVICE_NAME) + ".service")).string();
}

std::string unita_di_sistema() { return fmt::sprintf("/etc/systemd/system/%s.service", SERVICE_NAME); }

std::string servizio_installato(const std::string& radice) {
    if constexpr (SU_WINDOWS) return "";
    std::error_code ec;
    if (fs::exists(unita_utente(), ec)) return "utente";
    // The unit of the azk-bbs package is a system service too, in the vendor's unit folders.
    for (const char* dir : {"etc/systemd/system", "usr/lib/systemd/system", "lib/systemd/system"})
        if (fs::exists(fs::path(radice) / dir / (std::string(SERVICE_NAME) + ".service"), ec)) return "sistema";
    return "";
}

EsitoServizio comanda_servizio(const std::string& azione, const std::optional<std::string>& tipo, bool con_password,
                               const Esecutore& esecutore) {
    if constexpr (SU_WINDOWS) return {false, std::string(SOLO_FINESTRA_WINDOWS), ""};
    const std::string kind = tipo ? *tipo : servizio_installato();
    std::vector<std::string> systemctl = {"systemctl", azione};
    if (azione != "daemon-reload" && azione != "daemon-reexec") systemctl.push_back(std::string(SERVICE_NAME) + ".service");

    if (kind == "utente") {
        systemctl.insert(systemctl.begin() + 1, "--user");
        auto [codice, testo] = esecutore(systemctl, ambiente_utente(), 25);
        return {codice == 0, testo.empty() ? "ok" : testo, "utente"};
    }

    struct Via {
        std::vector<std::string> prima;
        const char* modo;
        double attesa_s;
    };
    std::vector<Via> vie = {{{}, "diretto", 25}, {{"sudo", "-n"}, "sudo", 25}};
    if (con_password) vie.push_back({{"pkexec"}, "password", 120});
    std::string ultimo;
    for (const Via& via : vie) {
        std::vector<std::string> comando = via.prima;
        comando.insert(comando.end(), systemctl.begin(), systemctl.end());
        auto [codice, testo] = esecutore(comando, std::nullopt, via.attesa_s);
        const std::string basso = lower(testo);
        if (codice == 0 && basso.find("authentication required") == std::string::npos)
            return {true, testo.empty() ? "ok" : testo, via.modo};
        ultimo = testo.empty() ? fmt::sprintf("codice %d", codice) : testo;
        if (std::string_view(via.modo) == "password" &&
            (basso.find("dismissed") != std::string::npos || basso.find("not authorized") != std::string::npos))
            return {false, "password non data", "password"};
    }
    return {false, ultimo, ""};
}

std::pair<std::string, std::string> stato_servizio() {
    const std::string kind = servizio_installato();
    if (kind.empty()) return {"", "non installato"};
    std::vector<std::string> comando = {"systemctl", "is-active", std::string(SERVICE_NAME)};
    if (kind == "utente") comando.insert(comando.begin() + 1, "--user");
    auto [codice, testo] = _prova(comando, kind == "utente" ? std::optional(ambiente_utente()) : std::nullopt, 25);
    (void)codice;  // "inactive" and "failed" answer non-zero: the line says it
    std::string riga = prima_riga(testo);
    return {kind, riga.empty() ? "?" : riga};
}

std::pair<bool, std::string> ferma_servizio() {
    if (servizio_installato() == "utente") {
        auto esito = comanda_servizio("stop", "utente");
        return {esito.ok, esito.testo};
    }
    return systemd("stop");
}

bool e_questo_programma(int pid) {
    if (!pid_accettabile(pid)) return false;
    const std::string proc = fmt::sprintf("/proc/%d", pid);
    if (stesso_file(proc + "/exe", "/proc/self/exe")) return true;
    // The other process's executable is out of reach (another user's) or a file an update has
    // replaced since: its command line still says what was started.
    auto cmdline = leggi_limitato(proc + "/cmdline", 64 * 1024);
    if (!cmdline || cmdline->empty()) return false;
    std::vector<std::string> parole;
    for (size_t i = 0; i < cmdline->size();) {
        size_t fine = cmdline->find('\0', i);
        if (fine == std::string::npos) fine = cmdline->size();
        parole.emplace_back(*cmdline, i, fine - i);
        i = fine + 1;
    }
    if (std::find(parole.begin() + 1, parole.end(), "--servizio") == parole.end()) return false;
    std::error_code ec;
    std::string questo = fs::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view cancellato = " (deleted)";
    if (questo.ends_with(cancellato)) questo.resize(questo.size() - cancellato.size());
    const std::string& avviato = parole.front();
    return !avviato.empty() && avviato.front() == '/' &&
           (avviato == questo || stesso_file(avviato, "/proc/self/exe") || stesso_file(avviato, questo));
}

std::vector<ProcessoBbs> bbs_su_questa_macchina(const std::string& data_dir) {
    LettoreStati lettore;
    std::vector<ProcessoBbs> trovati;
    for (const nlohmann::json* j : lettore.freschi(data_dir, STATO_FRESCO)) {
        long long pid = 0;
        std::string role = "?";
        if (auto it = j->find("pid"); it != j->end()) {
            if (!it->is_number_integer()) continue;
            pid = it->get<long long>();
        }
        if (auto it = j->find("role"); it != j->end()) {
            if (!it->is_string()) continue;
            role = it->get<std::string>();
        }
        if (!pid_accettabile(pid) || !processo_vivo(static_cast<int>(pid)) || !e_questo_programma(static_cast<int>(pid)))
            continue;
        trovati.push_back({static_cast<int>(pid), role});
    }
    return trovati;
}

bool processo_vivo(int pid) {
    if (pid <= 0) return false;
    if constexpr (SU_WINDOWS) {
        auto [codice, uscita] = _prova(comando_tasklist(pid), std::nullopt, 10);
        return codice != 99 && tasklist_elenca(uscita, pid);
    }
    return ::kill(pid, 0) == 0;
}

bool ferma_processo(int pid, bool forced) {
    if (!pid_accettabile(pid) || !e_questo_programma(pid)) return false;
    if constexpr (SU_WINDOWS) return _prova(comando_taskkill(pid, forced), std::nullopt, 15).first != 99;
    return ::kill(pid, forced ? SIGKILL : SIGTERM) == 0;
}

std::string chiudi_bbs_locali(const std::string& data_dir, const Processi& processi) {
    auto attendi = [&](std::chrono::milliseconds ms) {
        if (processi.attendi) processi.attendi(ms);
        else std::this_thread::sleep_for(ms);
    };
    std::vector<std::string> note;
    for (const auto& [pid, role] : bbs_su_questa_macchina(data_dir)) {
        processi.ferma(pid, false);
        for (int i = 0; i < 10 && processi.vivo(pid); ++i) attendi(std::chrono::milliseconds(500));
        if (processi.vivo(pid)) {
            processi.ferma(pid, true);
            attendi(std::chrono::seconds(1));
        }
        note.push_back(fmt::sprintf("%s (%d)%s", role, pid, processi.vivo(pid) ? " NON si ferma" : ""));
    }
    return join(note, ", ");
}

std::vector<std::string> comando_tasklist(int pid) { return {"tasklist", "/FI", fmt::sprintf("PID eq %d", pid)}; }

bool tasklist_elenca(const std::string& uscita, int pid) {
    const std::string cifre = std::to_string(pid);
    auto cifra = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = uscita.find(cifre); at != std::string::npos; at = uscita.find(cifre, at + 1)) {
        bool prima = at == 0 || !cifra(uscita[at - 1]);
        bool dopo = at + cifre.size() == uscita.size() || !cifra(uscita[at + cifre.size()]);
        if (prima && dopo) return true;
    }
    return false;
}

std::vector<std::string> comando_taskkill(int pid, bool forced) {
    std::vector<std::string> c = {"taskkill", "/PID", std::to_string(pid), "/T"};
    if (forced) c.push_back("/F");
    return c;
}

}  // namespace azk
