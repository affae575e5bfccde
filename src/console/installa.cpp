/*
 * Turns the station's name and paths into the files that start it by itself and puts them in
 * place: a systemd user unit, a system unit with a sudoers rule, or a batch file in the Windows
 * Startup folder. Each text is built in full before its file is written, and a value its format
 * would change is refused with an exception. The system installation prepares copies in the data
 * folder, has visudo check the rule, and places both with one root command; the user installation
 * needs no root. `Installatore` reaches the system through `sistema_`, which can supply another
 * runner, root folder and date.
 */
#include "console/installa.hpp"

#include "azkbbs/common.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace azk {

namespace fs = std::filesystem;

namespace {

constexpr double ATTESA_SUDO_S = 25;
constexpr double ATTESA_COMANDO_S = 25;
// What the root command of a system installation says when the unit went in and the rule did not.
constexpr std::string_view REGOLA_NON_MESSA = "permesso non installato";

// The cast matters: where `char` is signed, the bytes of accented letters are negative and would
// pass for control characters. The two bytes of "è", 0xC3 and 0xA8, are well above 0x20 once
// unsigned.
bool di_controllo(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Throws before the text exists, so no file is written from it. `installa` turns the exception
// into `errore`, `avvio_windows` into a false answer with the message.
[[noreturn]] void rifiuta(std::string_view cosa, std::string_view dove) {
    throw NonRappresentabile(
        fmt::sprintf("%s non puo' stare %s senza cambiare quello che avvia", repr(cosa), std::string(dove)));
}

// One word of the unit's command line. The unit unquotes and unescapes the line, expands "%"
// specifiers and "$" variables: a word is quoted when it holds a space or a quote, escaped inside,
// and "%" and "$" doubled. The program's own path takes no "$" (the unit may not expand it), no
// word takes a control character (a line break would start a new line of the unit).
std::string parola_unita(std::string_view parola, bool programma) {
    // Written bare, an empty word would disappear from the line, and an option such as `--conf`
    // would take the next word as its value.
    if (parola.empty()) rifiuta(parola, "nel file del servizio");
    bool tra_virgolette = false;
    std::string out;
    for (char c : parola) {
        if (di_controllo(c) || (programma && c == '$')) rifiuta(parola, "nel file del servizio");
        switch (c) {
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            case '\\': out += "\\\\"; tra_virgolette = true; break;
            case '"': out += "\\\""; tra_virgolette = true; break;
            case '\'': case ' ': out += c; tra_virgolette = true; break;
            default: out += c;
        }
    }
    // For example /srv/my bbs/50% comes out as "/srv/my bbs/50%%", quotes included, while /opt/azk
    // stays as it is.
    return tra_virgolette ? "\"" + out + "\"" : out;
}

// A value the unit takes as the rest of its line (the working folder, the description): taken as
// written but for "%" specifiers; a line break, or a space or a backslash at the end (trimmed
// away, or joining the next line), would change it.
std::string valore_unita(std::string_view valore) {
    std::string out;
    for (char c : valore) {
        if (di_controllo(c)) rifiuta(valore, "nel file del servizio");
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    if (!valore.empty() && (valore.back() == ' ' || valore.back() == '\\')) rifiuta(valore, "nel file del servizio");
    return out;
}

// An empty path stays empty, so that the unit's checks can refuse it. The others are joined to the
// current folder and tidied as text, without following links: /a/./b/../c gives /a/c. If the
// folder cannot be found out, the path comes back as it was given.
std::string assoluto(const std::string& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

// Writes the file whole under a temporary name and puts it in place, so that what stood there (a
// link to elsewhere, say) is replaced and never written through.
void scrivi(const std::string& percorso, const std::string& testo, mode_t modo) {
    // The temporary file stands in the target's own folder because `rename` cannot cross file
    // systems. `mkstemp` replaces the six X's in the string itself, so `tmp` then holds the real
    // name.
    std::string tmp = percorso + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), percorso);
    // Set on the open descriptor, where the umask has no say: 0440 is exactly 0440. The descriptor
    // was opened for writing, so the text can still go in after the file has become read-only.
    bool ok = ::fchmod(fd, modo) == 0;
    // A write may take only part of the text: if 600 of 1000 bytes go in, the next turn starts at
    // 600 with the 400 left. An interrupted write is tried again from the same place.
    for (size_t fatto = 0; ok && fatto < testo.size();) {
        ssize_t n = ::write(fd, testo.data() + fatto, testo.size() - fatto);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) fatto += static_cast<size_t>(n);
    }
    // Saved now, because `close` and `unlink` may overwrite `errno` before it is thrown.
    int errore = ok ? 0 : errno;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), percorso.c_str()) != 0) {
        ok = false;
        errore = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::system_error(errore, std::generic_category(), percorso);
    }
}

std::string taglia(std::string_view testo, size_t n) { return utf8_prefix(testo, n); }

std::string oggi_locale() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
    return buf;
}

// Batch text: inside double quotes only "%" means something more (doubled); a double quote would
// end the quoting and a line break the command, and no Windows path holds either.
std::string per_batch(std::string_view testo) {
    std::string out;
    for (char c : testo) {
        if (di_controllo(c) || c == '"') rifiuta(testo, "nel file di avvio");
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return out;
}

}  // namespace

// Seven actions under two spellings of the unit, plus the reload, make 15 entries. Sudo compares
// the arguments as well as the program, so the name with and without ".service" needs an entry of
// its own, and a command with an extra option is not covered.
std::vector<std::string> comandi_permessi(const std::string& systemctl) {
    std::vector<std::string> c;
    for (const char* azione : {"start", "stop", "restart", "enable", "disable", "is-active", "status"})
        for (const std::string& unita : {std::string(SERVICE_NAME), std::string(SERVICE_NAME) + ".service"})
            c.push_back(systemctl + " " + azione + " " + unita);
    c.push_back(systemctl + " daemon-reload");
    return c;
}

// The name and the path go in unescaped. `permesso_sudoers` lets through only a name accepted by
// `e_chi_usa_la_console`, and another caller must do the same.
std::string testo_sudoers(const std::string& utente, const std::string& systemctl, const std::string& data) {
    return "# AZK BBS - scritto da \"Installa servizio\" il " + data + ".\n" +
           fmt::sprintf("# Permette a %s di accendere e spegnere SOLO la stazione BBS,\n", utente) +
           "# senza password. Nient'altro: ne' altri servizi ne' altri comandi.\n" +
           fmt::sprintf("%s ALL=(root) NOPASSWD: %s\n", utente, join(comandi_permessi(systemctl), ", "));
}

// This is only what the environment says, and it may be empty. `testo_unita` then falls back to
// root, while `prepara_permesso` gives up the rule.
std::string nome_utente() {
    for (const char* v : {"USER", "LOGNAME"})
        if (const char* s = std::getenv(v); s && *s) return s;
    return "";
}

// The name is written unquoted in the sudoers rule and in the `User=` line, so only characters
// without a meaning there are let in: op-2 passes, "a,b" and "-x" do not. `ALL` is refused because
// sudoers reads it as every user.
bool nome_semplice(std::string_view nome) {
    if (nome.empty() || nome.size() > 64 || nome.front() == '-' || nome.front() == '.') return false;
    for (char c : nome) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return nome != "ALL";
}

bool e_chi_usa_la_console(const std::string& nome) {
    if (!nome_semplice(nome)) return false;
    const passwd* pw = ::getpwnam(nome.c_str());
    // An existing account is not enough: it must have the user id this process runs under, or the
    // rule would favour somebody else.
    return pw && pw->pw_uid == ::getuid();
}

std::string programma_in_uso() {
    std::error_code ec;
    std::string p = fs::read_symlink("/proc/self/exe", ec).string();
    // A program file an update has replaced since it started: the service is to run the new one.
    constexpr std::string_view cancellato = " (deleted)";
    if (p.ends_with(cancellato)) p.resize(p.size() - cancellato.size());
    // The answer is empty when the link cannot be read; `parola_unita` then refuses it, so no unit
    // is made without a program.
    return ec ? std::string() : p;
}

Installatore::Installatore(std::string call, std::string programma, std::string conf_path, std::string data_dir,
                           Sistema sistema, Traduci tr)
    : call_(std::move(call)),
      programma_(assoluto(programma)),
      conf_path_(assoluto(conf_path)),
      data_dir_(assoluto(data_dir)),
      sistema_(std::move(sistema)),
      tr_(std::move(tr)) {}

// The leading slash is dropped because joining an absolute path would discard the root: with root
// /tmp/r, /etc/x becomes /tmp/r/etc/x. The path handed in must therefore be absolute; with no root
// set it comes back unchanged.
std::string Installatore::sotto_radice(const std::string& assoluto) const {
    return sistema_.radice.empty() ? assoluto : (fs::path(sistema_.radice) / assoluto.substr(1)).string();
}

// Looks under the root folder but answers the path as listed. The sudoers text needs it in that
// form, and a caller that runs the program adds the root itself.
std::string Installatore::primo_esistente(const std::vector<std::string>& percorsi) const {
    std::error_code ec;
    for (const auto& p : percorsi)
        if (fs::exists(sotto_radice(p), ec)) return p;
    return "";
}

// The qualified name reaches the free function; unqualified, the method would call itself without
// end.
std::string Installatore::unita_di_sistema() const { return sotto_radice(azk::unita_di_sistema()); }

std::string Installatore::percorso_permesso() const {
    // Sudo skips files in this folder whose name contains a dot, so no extension is added here.
    return sotto_radice(fmt::sprintf("/etc/sudoers.d/%s", SERVICE_NAME));
}

std::string Installatore::comando_del_servizio() const {
    // Each path is escaped on its own before the join; quoting the joined line would turn it into
    // a single word.
    return join({parola_unita(programma_, true), "--servizio", "--conf", parola_unita(conf_path_, false), "--data",
                 parola_unita(data_dir_, false)},
                " ");
}

// The two kinds differ in two places. The system unit needs a `User=` line, without which systemd
// would run the station as root, and it hangs on `multi-user.target`; the user unit already runs
// as its owner and hangs on `default.target`.
std::string Installatore::testo_unita(bool utente) const {
    std::vector<std::string> righe = {
        "[Unit]",
        fmt::sprintf("Description=AZK BBS (stazione %s)", valore_unita(call_.empty() ? "radio" : call_)),
        "After=network.target",
        "",
        "[Service]",
        "Type=simple",
    };
    if (!utente) {
        std::string chi = nome_utente();
        if (chi.empty()) chi = "root";
        if (!nome_semplice(chi)) rifiuta(chi, "nel file del servizio");
        righe.push_back("User=" + chi);
    }
    // Systemd wants an absolute folder here, and `assoluto` can hand back an empty or relative
    // one.
    if (data_dir_.empty() || data_dir_.front() != '/') rifiuta(data_dir_, "nel file del servizio");
    righe.push_back("WorkingDirectory=" + valore_unita(data_dir_));
    righe.push_back("ExecStart=" + comando_del_servizio());
    for (const char* r : {"Restart=always", "RestartSec=30", "StartLimitIntervalSec=0", "", "[Install]"})
        righe.emplace_back(r);
    righe.emplace_back(utente ? "WantedBy=default.target" : "WantedBy=multi-user.target");
    return join(righe, "\n") + "\n";
}

// `sudo -n` comes first because it fails at once instead of asking for a password; `pkexec` may
// ask, and gets the caller's time limit. Any non-zero code moves on to the next way, even when the
// command itself failed, so a command may run twice and must bear it, as `install` does by
// overwriting. After a failure `uscita` holds the text of the last attempt only.
EsitoRoot Installatore::eleva(const std::vector<std::string>& comando, double attesa_s) const {
    struct Via {
        std::vector<std::string> prima;
        double attesa_s;
    };
    const std::vector<Via> vie = {{{"sudo", "-n"}, ATTESA_SUDO_S}, {{"pkexec"}, attesa_s}};
    std::string uscita;
    for (const Via& via : vie) {
        std::vector<std::string> intero = via.prima;
        intero.insert(intero.end(), comando.begin(), comando.end());
        auto [codice, testo] = sistema_.esegui(intero, std::nullopt, via.attesa_s);
        if (codice == 0) return {true, testo, via.prima};
        uscita = testo;
    }
    return {false, uscita, {}};
}

// Two empty strings mean that no rule may be made for this user.
std::pair<std::string, std::string> Installatore::permesso_sudoers() const {
    const std::string chi = nome_utente();
    if (!e_chi_usa_la_console(chi)) return {"", ""};
    // A sudoers entry names its program by full path, so the one present on this computer is
    // looked up, with a fallback when neither is found.
    std::string systemctl = primo_esistente({"/usr/bin/systemctl", "/bin/systemctl"});
    if (systemctl.empty()) systemctl = "/usr/bin/systemctl";
    return {percorso_permesso(),
            testo_sudoers(chi, systemctl, sistema_.oggi.empty() ? oggi_locale() : sistema_.oggi)};
}

// Prepares the rule without putting it in place. A failure is not fatal: the answer carries the
// reason in `perche`, and `installa` goes on with the unit alone and shows that reason to the
// sysop.
PermessoPronto Installatore::prepara_permesso() const {
    const std::string chi = nome_utente();
    if (chi.empty()) return {false, "", "", "non so chi sei (manca USER)"};
    // The rule is for whoever gave the password: never for a name the environment made up.
    if (!e_chi_usa_la_console(chi))
        return {false, "", "", fmt::sprintf("non so chi sei (USER=%s non e' l'utente della console)", repr(chi))};
    auto [percorso, testo] = permesso_sudoers();
    const std::string copia = (fs::path(data_dir_) / (std::string(SERVICE_NAME) + ".sudoers")).string();
    try {
        scrivi(copia, testo, 0440);
    } catch (const std::exception& e) {
        return {false, "", "", e.what()};
    }

    const std::string visudo = primo_esistente({"/usr/sbin/visudo", "/sbin/visudo", "/usr/bin/visudo"});
    if (visudo.empty()) return {false, "", "", "non trovo visudo per controllare il permesso"};
    // A broken sudoers file would break sudo for everybody: nothing goes in place unless visudo
    // accepts the very file that is then installed.
    auto [codice, uscita] = sistema_.esegui({sotto_radice(visudo), "-c", "-f", copia}, std::nullopt, ATTESA_COMANDO_S);
    if (codice != 0) return {false, "", "", "il permesso non passa il controllo di visudo: " + taglia(uscita, 120)};
    return {true, copia, percorso, ""};
}

// A non-empty `errore` means failure; otherwise `detto` and `mostrato` are both filled.
// `aggiorna_stato` starts true and is cleared only when the root command fails, so an exception
// caught at the end still leaves the label to be refreshed.
EsitoInstallazione Installatore::installa(bool utente) const {
    EsitoInstallazione r;
    r.aggiorna_stato = true;
    try {
        if (utente) {
            const std::string percorso = unita_utente();
            // Built before the folder is created, so a value the unit cannot hold leaves nothing
            // behind on disk.
            const std::string testo = testo_unita(true);
            fs::create_directories(fs::path(percorso).parent_path());
            scrivi(percorso, testo, 0644);
            // The reload comes first so that the manager knows the new file; `enable --now` then
            // sets it to start at log-in and starts it at once. The first failure ends the
            // installation with the unit file left in place.
            for (const std::vector<std::string>& comando :
                 {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
                  std::vector<std::string>{"systemctl", "--user", "enable", "--now", std::string(SERVICE_NAME)}}) {
                auto [codice, uscita] = sistema_.esegui(comando, ambiente_utente(), ATTESA_COMANDO_S);
                if (codice != 0) {
                    r.errore = T("The service did not obey.") + "\n\n" + taglia(uscita, 400);
                    return r;
                }
            }
            r.detto = T("Done.") + " " + percorso;
            r.mostrato = T("Installed for this user: it starts when you log in.") + "\n\n" + percorso;
            return r;
        }

        const std::string unita = unita_di_sistema();
        const std::string copia = (fs::path(data_dir_) / (std::string(SERVICE_NAME) + ".service")).string();
        // The copy is written as the ordinary user; only moving it into the system folder needs
        // root.
        scrivi(copia, testo_unita(false), 0644);
        // The unit and the rule go in place with one root command, so the password is asked once.
        // The paths reach the shell as its arguments, never as part of its script.
        const PermessoPronto regola = prepara_permesso();
        // The word after the script becomes `$0`, so the copy of the unit is `$1` and the marker
        // `$5`. A unit that cannot be placed exits with 1 and fails the whole command; a rule that
        // cannot be placed only prints the marker and exits with 0, so the unit stays installed.
        const std::vector<std::string> comando =
            regola.ok ? std::vector<std::string>{"sh", "-c",
                                                 "install -m 644 \"$1\" \"$2\" || exit 1; "
                                                 "install -m 440 -o root -g root \"$3\" \"$4\" || echo \"$5\"",
                                                 "azk-bbs", copia, unita, regola.copia, regola.percorso,
                                                 std::string(REGOLA_NON_MESSA)}
                      : std::vector<std::string>{"install", "-m", "644", copia, unita};
        auto scritta = eleva(comando);
        if (!scritta.ok) {
            r.errore = T("Could not write the service file.") + "\n\n" + taglia(scritta.uscita, 400);
            r.aggiorna_stato = false;
            return r;
        }
        // Success of the root command proves the unit only; the rule went in if the marker is
        // missing from the output.
        const bool permesso = regola.ok && scritta.uscita.find(REGOLA_NON_MESSA) == std::string::npos;
        const std::string perche = regola.ok ? taglia(scritta.uscita, 160) : regola.perche;
        // The manager has to read the new unit before it can enable it for the boot and start it
        // now.
        for (const char* azione : {"daemon-reload", "enable", "start"})
            comanda_servizio(azione, "sistema", true, sistema_.esegui);
        r.detto = T("Done.") + " " + unita;
        r.mostrato = T("Installed system-wide: it starts when the computer does.") + "\n\n" + unita + "\n\n" +
                     (permesso ? T("From now on it will not ask for the password again.")
                               : fmt::sprintf(T("Note: the permission could not be written (%s): it will ask for the password each time."),
                                              taglia(perche, 80)));
    } catch (const std::exception& e) {
        r.errore = taglia(e.what(), 400);
    }
    return r;
}

std::string file_avvio_windows(const std::string& appdata) {
    return (fs::path(appdata) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup" / "AZK BBS.bat")
        .string();
}

std::string testo_avvio_windows(const std::string& programma, const std::string& data_dir) {
    const std::string dati = per_batch(data_dir);
    // `cd /d` changes the drive along with the folder. The empty quotes after `start` are the
    // window title: without them `start` would take the quoted program path as the title and not
    // run it.
    return "@echo off\r\n"
           "cd /d \"" + dati + "\"\r\n"
           "start \"\" \"" + per_batch(programma) + "\" --data \"" + dati + "\"\r\n";
}

std::pair<bool, std::string> avvio_windows(bool aggiungi, const std::string& programma, const std::string& data_dir,
                                           const std::string& appdata, const Traduci& tr) {
    // Without a translator the key itself, which is the English text, is shown.
    auto T = [&](const std::string& k) { return tr ? tr(k) : k; };
    try {
        if (appdata.empty()) throw std::runtime_error("APPDATA non impostata");
        const std::string file = file_avvio_windows(appdata);
        if (!aggiungi) {
            // Removing an entry that is not there counts as done, so the button can be pressed
            // twice.
            if (fs::exists(file)) fs::remove(file);
            return {true, T("Removed from startup.")};
        }
        // A path the batch file cannot hold throws here, before the folder is created or an
        // existing entry replaced.
        const std::string testo = testo_avvio_windows(programma, data_dir);
        fs::create_directories(fs::path(file).parent_path());
        scrivi(file, testo, 0644);
        return {true, T("It will start with Windows.")};
    } catch (const std::exception& e) {
        return {false, T("Not done.") + "\n\n" + e.what()};
    }
}

}  // namespace azk
