/*
 * Fetches a newer build of the running program, proves it and swaps it in. The version published
 * on the site is compared with the compiled-in one; `scarica` then streams the executable to a
 * ".part" file, checks size, file kind, machine, version and signature in that order, and renames
 * it to ".new" as the last step. `applica` moves that file over the executable and `rilancia`
 * spawns it, while `testo_batch` writes a script that does both on Windows. An `Installazione`
 * carries the paths, the key and the cancel flag from step to step. Take it before `applica` and
 * keep it: once the file is replaced, Linux adds " (deleted)" to the link that `eseguibile` reads.
 */
#include "azkbbs/aggiorna.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/http.hpp"
#include "azkbbs/libcrypto.hpp"

// POSIX leaves it to the program to declare this one; no header has to.
extern char** environ;

namespace azk::aggiorna {

namespace {

namespace fs = std::filesystem;

constexpr size_t VERSIONE_MAX = 64;
// The fixed sizes of a raw Ed25519 signature and public key; `firma_valida` refuses other lengths
// before it calls the library.
constexpr size_t FIRMA_BYTE = 64;
constexpr size_t CHIAVE_BYTE = 32;
constexpr const char* NON_PUBBLICATO = "nessun programma pubblicato per questo sistema";
constexpr const char* FIRMA_NON_VALIDA = "firma del programma non valida";

// Two digits make one byte, so "0aff" gives the bytes 10 and 255. A last unpaired digit is
// dropped, and a pair that does not start with a hex digit makes `std::stoi` throw.
std::string da_esadecimale(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The stem shared by the executable, its version file, its signature file and the signed text;
// changing it invalidates signatures already made.
std::string base(const std::string& p) { return p.empty() ? "" : "AZK_BBS_" + p; }

// For the small files beside the executable: the body is held in memory, with `max` passed as its
// limit and the installation's cancel flag passed along.
std::string leggi_dal_sito(const Installazione& in, const std::string& nome, size_t max) {
    return richiesta({.url = in.sito + nome, .timeout = TIMEOUT, .max_body = max, .annulla = in.annulla}).body;
}

// Removes the file when the scope ends, whatever happened.
struct Rimuovi {
    std::string path;
    ~Rimuovi() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Owns the descriptor of the file being downloaded. A refusal for lack of rights or a read-only
// file system is thrown as PermessoNegato, other failures as plain Errore, both on opening and on
// writing.
class FileParziale {
public:
    explicit FileParziale(const std::string& path) {
        // O_TRUNC discards what an earlier run may have left under the same name. The mode has no
        // execute bit: `scarica` adds it once the checks have passed.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            // errno is saved first, since formatting the message may change it before the test
            // below.
            const int e = errno;
            std::string why = fmt::sprintf("non posso scrivere %s (%s)", path, std::strerror(e));
            if (e == EACCES || e == EPERM || e == EROFS) throw PermessoNegato(why);
            throw Errore(why);
        }
    }
    ~FileParziale() { chiudi(); }
    void scrivi(std::string_view data) {
        // One write may take fewer bytes than asked, so the loop goes on with the rest. An
        // interrupted call is repeated; a result of 0 counts as a failure, or the loop could spin
        // for ever.
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int e = errno;
                std::string why = fmt::sprintf("scrittura del programma scaricato fallita (%s)", std::strerror(e));
                if (e == EACCES || e == EPERM || e == EROFS) throw PermessoNegato(why);
                throw Errore(why);
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // On the disk before it may take the program's place: a power cut must not leave half a
    // program there.
    void finisci() {
        if (::fsync(fd_) != 0) throw Errore(fmt::sprintf("scrittura del programma scaricato fallita (%s)", std::strerror(errno)));
        chiudi();
    }
    // May be called more than once: the descriptor becomes -1, so the destructor after `finisci`
    // does not close a number that another thread has since been given.
    void chiudi() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// `prima` followed by the file's bytes, read in one go: the file may be large.
std::string leggi_tutto(const std::string& path, std::string prima) {
    // Opened at its end, so that the position is the size. A file that cannot be opened counts as
    // size 0, and the read below then fails and throws.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = f ? static_cast<std::streamoff>(f.tellg()) : 0;
    const size_t at = prima.size();
    prima.resize(at + static_cast<size_t>(std::max<std::streamoff>(size, 0)));
    f.seekg(0);
    if (!f.read(prima.data() + at, size)) throw Errore("non riesco a rileggere il programma scaricato");
    return prima;
}

// A Linux program's first bytes up to what says which machine runs it: its word size and byte
// order (bytes 4 and 5) and its machine type (bytes 18 and 19). A Pi with a 32-bit system is
// offered the PC's program: it must not replace a program that runs here.
constexpr size_t TESTA_ELF = 20;

// For a 64-bit little-endian PC program the answer is the bytes 02 01 3E 00, for 64-bit ARM 02 01
// B7 00. Fewer than 20 bytes give an empty answer.
std::string macchina_elf(std::string_view testa) {
    if (testa.size() < TESTA_ELF) return {};
    return std::string(testa.substr(4, 2)) + std::string(testa.substr(18, 2));
}

// When the running program cannot be read the answer is empty, which differs from the four bytes
// of a full header, so `scarica` refuses the download rather than guess.
std::string macchina_di_questo_programma() {
    std::ifstream f("/proc/self/exe", std::ios::binary);
    std::string testa(TESTA_ELF, '\0');
    if (!f.read(testa.data(), TESTA_ELF)) return {};
    return macchina_elf(testa);
}

}  // namespace

std::string sito_da(std::string_view variabile) {
    std::string s = trim(variabile);
    if (s.empty()) s = SITO_DI_SERIE;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + "/";
}

std::string SITO() {
    const char* v = std::getenv("AZK_BBS_SITO");
    return sito_da(v ? v : "");
}

// Case is ignored. "Linux" with "aarch64" gives "raspberry"; with "armv7l" or "x86_64" it gives
// "linux", and the machine check in `scarica` tells those two apart.
std::string piattaforma_di(std::string_view sistema, std::string_view macchina) {
    const std::string s = lower(sistema), m = lower(macchina);
    if (s.rfind("windows", 0) == 0) return "windows_x64";
    if (s != "linux") return "";
    return m == "aarch64" || m == "arm64" ? "raspberry" : "linux";
}

std::string piattaforma() {
    struct utsname u;
    if (uname(&u) != 0) return "";
    return piattaforma_di(u.sysname, u.machine);
}

// "linux" gives "AZK_BBS_linux", "windows_x64" gives "AZK_BBS_windows_x64.exe". The version and
// signature names are built on the same stem, without ".exe".
std::string nome_file(const std::string& p) {
    if (p.empty()) return "";
    return base(p) + (p.rfind("windows", 0) == 0 ? ".exe" : "");
}

std::string nome_versione(const std::string& p) { return p.empty() ? "" : base(p) + ".version"; }
std::string nome_firma(const std::string& p) { return p.empty() ? "" : base(p) + ".sig"; }

// Characters that are not digits are skipped inside a piece, not treated as its end: "v2.1" gives
// 2, 1, 0 and "1.4b2" gives 1, 42, 0. Text without digits gives 0, 0, 0, which is why `controlla`
// looks for a digit first.
std::vector<long long> _numeri(std::string_view v) {
    std::vector<long long> out;
    const std::string t = trim(v);
    size_t pos = 0;
    while (true) {
        size_t dot = t.find('.', pos);
        std::string_view piece = std::string_view(t).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        long long n = 0;
        for (char c : piece)
            if (c >= '0' && c <= '9') {
                // An absurdly long run of digits saturates instead of overflowing.
                n = n > (1LL << 58) ? n : n * 10 + (c - '0');
            }
        out.push_back(n);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    while (out.size() < 3) out.push_back(0);
    // Pieces beyond the fourth are dropped and play no part in the comparison.
    out.resize(std::min<size_t>(out.size(), 4));
    return out;
}

// Vectors compare number by number from the left, so 1.10.0 is newer than 1.9.5, where comparing
// text would say the opposite. Equal versions are not newer.
bool piu_nuova(std::string_view online, std::string_view locale) { return _numeri(online) > _numeri(locale); }
bool piu_nuova(std::string_view online) { return piu_nuova(online, VERSION); }

const std::string& chiave_rilascio() {
    // Decoded on the first call and kept for the life of the process; the reference stays valid
    // and later calls are cheap.
    static const std::string chiave = da_esadecimale(AZK_CHIAVE_AGGIORNAMENTI);
    return chiave;
}

// The link is resolved by the kernel, so the path does not depend on how the program was called or
// on the current folder. Empty when it cannot be read.
std::string eseguibile() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// Compares real paths with symbolic links resolved. With a build folder /home/u/build,
// /home/u/build/bin/x becomes "bin/x" and counts as a development run, while /opt/x becomes
// "../../../opt/x" and counts as installed.
bool impacchettato() {
    std::error_code ec;
    const fs::path exe = fs::weakly_canonical(eseguibile(), ec);
    if (ec || exe.empty()) return false;
    const fs::path albero = fs::weakly_canonical(AZK_CARTELLA_DI_COSTRUZIONE, ec);
    // If the build folder's path cannot be resolved, the program is taken as installed.
    if (ec) return true;
    const auto rel = exe.lexically_relative(albero);
    return rel.empty() || *rel.begin() == "..";
}

// `annulla` stays null here; a caller that wants to interrupt the requests sets it on its own
// copy.
Installazione questa() { return {SITO(), eseguibile(), impacchettato(), chiave_rilascio()}; }

std::string versione_online(const std::string& p, const Installazione& in) {
    if (p.empty()) return "";
    // Cut to 64 bytes before anything else, so a long page served in place of the version stays
    // short. Dropping the bytes from 0x80 up also removes a UTF-8 byte order mark.
    std::string raw = leggi_dal_sito(in, nome_versione(p), 64 * 1024).substr(0, VERSIONE_MAX);
    std::string ascii;
    for (char c : raw)
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    return trim(ascii);
}

// The inner try words a failed request as an unreachable site; the outer one turns other
// exceptions into a reason too. Both fields empty means the program is up to date.
Controllo controlla(const std::string& p, const Installazione& in) {
    try {
        if (nome_file(p).empty()) return {"", NON_PUBBLICATO};
        std::string v;
        try {
            v = versione_online(p, in);
        } catch (const std::exception& e) {
            return {"", fmt::sprintf("sito non raggiungibile (%s)", utf8_prefix(e.what(), 60))};
        }
        // Without this test a text with no digits would read as 0.0.0 and pass for "up to date".
        if (std::none_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {"", "il sito non dice la versione"};
        if (piu_nuova(v)) return {v, ""};
        return {"", ""};
    } catch (const std::exception& e) {
        return {"", utf8_prefix(e.what(), 60)};
    }
}

// In the executable's own folder, hence normally on the same file system, where a rename can
// replace the program in one step.
std::string destinazione(const Installazione& in) { return in.eseguibile + ".new"; }

// The first line ties the bytes to a platform and a version, as in "AZK_BBS_linux 1.2.3" and a
// line feed. A genuine signature therefore fails for another platform's program, or for an old
// program offered under a newer number.
std::string testo_firmato(const std::string& p, const std::string& versione, std::string_view programma) {
    std::string t = base(p) + " " + versione + "\n";
    t.append(programma);
    return t;
}

// False for wrong sizes, a key the library refuses or a failed allocation, as well as for a
// signature that does not match: there is no separate error to handle.
bool firma_valida(std::string_view testo, std::string_view firma, std::string_view chiave) {
    if (firma.size() != FIRMA_BYTE || chiave.size() != CHIAVE_BYTE) return false;
    const LibCrypto& c = libcrypto();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        c.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(chiave.data()),
                                  chiave.size()),
        c.pkey_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(c.md_ctx_new(), c.md_ctx_free);
    // Ed25519 does its own hashing, so the digest argument must be null, and the text is verified
    // in one call, which is why it has to be in memory whole.
    if (!key || !ctx || c.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return c.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                           reinterpret_cast<const unsigned char*>(testo.data()), testo.size()) == 1;
}

std::string scarica(const std::string& versione, const Progresso& progress, const std::string& p,
                    const Installazione& in) {
    if (!in.impacchettato) throw Errore("il programma gira dai sorgenti: si aggiorna copiando i file");
    const std::string nome = nome_file(p);
    if (nome.empty()) throw Errore(NON_PUBBLICATO);

    const std::string parte = in.eseguibile + ".part";
    // Declared before `file`, so it is destroyed after it: the file is closed first and removed
    // next, on every way out. After the final rename nothing is left under this name.
    Rimuovi sempre{parte};
    FileParziale file(parte);
    std::string pezzo, testa;
    long long scritti = 0, totale = 0;
    int quarto = -1;
    // Writes a piece, keeps the first 20 bytes for the checks on the file's kind, and reports
    // progress when a new quarter is reached. With 8000000 bytes announced, the first piece of
    // 262144 gives 3%, quarter 0, and is reported; the next report comes at 25% or just above.
    auto scrivi = [&](std::string_view data) {
        file.scrivi(data);
        if (testa.size() < TESTA_ELF) testa.append(data.substr(0, TESTA_ELF - testa.size()));
        scritti += static_cast<long long>(data.size());
        if (!progress || totale <= 0) return;
        const int pct = static_cast<int>(std::min<long long>(scritti * 100 / totale, 100));
        if (pct / 25 != quarto) {
            quarto = pct / 25;
            progress(fmt::sprintf("scarico la %s: %d%%", versione, pct));
        }
    };
    Richiesta r{.url = in.sito + nome, .timeout = SCARICO_MAX_S, .max_body = static_cast<size_t>(MASSIMO),
                .annulla = in.annulla};
    r.silenzio = LETTURA_S;
    // Network chunks of any size are gathered into pieces of PEZZO bytes. What remains is shorter
    // than a piece and is written after the request ends. Without an announced length `totale` is
    // 0, which turns off both the progress and the exact size check.
    r.ricevi = [&](std::string_view data, long long announced) {
        totale = std::max<long long>(announced, 0);
        pezzo.append(data);
        while (pezzo.size() >= PEZZO) {
            scrivi(std::string_view(pezzo).substr(0, PEZZO));
            pezzo.erase(0, PEZZO);
        }
    };
    try {
        richiesta(r);
    } catch (const HttpError& e) {
        throw Errore(fmt::sprintf("sito non raggiungibile (%s)", utf8_prefix(e.what(), 60)));
    }
    if (!pezzo.empty()) scrivi(pezzo);
    file.finisci();

    // The minimum applies even when no length was announced, and stops a short error page from
    // going further.
    if (scritti < MINIMO || (totale > 0 && scritti != totale))
        throw Errore(fmt::sprintf("scaricato a meta' (%d byte su %d)", scritti, totale));
    if (p.rfind("windows", 0) == 0) {
        if (testa.rfind("MZ", 0) != 0) throw Errore("il file scaricato non e' un programma Windows");
    } else if (testa.rfind("\x7f" "ELF", 0) != 0) {
        throw Errore("il file scaricato non e' un programma Linux");
    } else if (macchina_elf(testa) != macchina_di_questo_programma()) {
        throw Errore("il file scaricato e' un programma per un'altra macchina");
    }

    // Program and version file are fetched separately, so a release published in between could
    // pair the new program with the old number. Asking again gives that case its own message
    // instead of an invalid signature.
    std::string ora = versione;
    try {
        ora = versione_online(p, in);
    } catch (const std::exception&) {
        // The version file cannot be read again: the one asked for is taken as still published.
    }
    if (ora != versione) throw Errore(fmt::sprintf("il sito ha cambiato versione mentre scaricavo (%s)", ora));

    std::string firma;
    try {
        firma = leggi_dal_sito(in, nome_firma(p), 4096);
    } catch (const HttpError& e) {
        // Status 0 is reported as a signature that could not be fetched; another status counts as
        // an invalid one, so a program without a signature is refused.
        if (e.status == 0) throw Errore(fmt::sprintf("firma del programma non scaricata (%s)", utf8_prefix(e.what(), 60)));
        throw Errore(FIRMA_NON_VALIDA);  // none published
    }
    // The bytes are read back from the disk, so what is verified is what was stored. The signed
    // heading is passed as the start of the buffer, which avoids a second copy of the program.
    if (!firma_valida(leggi_tutto(parte, testo_firmato(p, versione, "")), firma, in.chiave))
        throw Errore(FIRMA_NON_VALIDA);

    const std::string nuovo = destinazione(in);
    std::error_code ec;
    // Reached after all the checks, so this call gives the name ".new" to a verified program.
    fs::rename(parte, nuovo, ec);
    if (ec) throw Errore(fmt::sprintf("non posso mettere da parte il programma scaricato (%s)", ec.message()));
    fs::permissions(nuovo, fs::perms(0755), ec);
    return nuovo;
}

// systemd sets this variable for the services it starts; an empty value counts as unset.
bool sotto_systemd() {
    const char* id = std::getenv("INVOCATION_ID");
    return id && *id;
}

std::string _virgolette(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "\"" : " \"") + a + "\"";
    return out;
}

// A launcher's saved copy is recognised by the suffix "_ORIG". With LD_LIBRARY_PATH=/tmp/x and
// LD_LIBRARY_PATH_ORIG=/usr/lib the result holds LD_LIBRARY_PATH=/usr/lib; with no saved copy, or
// an empty one, the variable is left out. Other entries pass unchanged, the "_ORIG" ones included.
std::vector<std::string> ambiente_pulito(const std::vector<std::string>& ambiente) {
    std::map<std::string, std::string> salvati;
    for (const auto& kv : ambiente) {
        size_t eq = kv.find('=');
        // `eq > 5` asks for at least one character before the suffix, and keeps `eq - 5` from
        // wrapping below zero.
        if (eq != std::string::npos && eq > 5 && kv.compare(eq - 5, 5, "_ORIG") == 0)
            salvati[kv.substr(0, eq - 5)] = kv.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& kv : ambiente) {
        const std::string name = kv.substr(0, kv.find('='));
        if (name != "LD_LIBRARY_PATH" && name != "DYLD_LIBRARY_PATH") out.push_back(kv);
    }
    for (const char* name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        auto it = salvati.find(name);
        if (it != salvati.end() && !it->second.empty()) out.push_back(std::string(name) + "=" + it->second);
    }
    return out;
}

std::vector<std::string> ambiente_pulito() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return ambiente_pulito(env);
}

std::vector<std::string> argomenti() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    // The kernel ends each argument with a zero byte, so blanks inside arguments and empty
    // arguments survive.
    for (std::string a; std::getline(f, a, '\0');) out.push_back(a);
    if (!out.empty()) out.erase(out.begin());
    return out;
}

std::string applica(const std::string& nuovo, const Installazione& in) {
    std::error_code ec;
    // A rename swaps the directory entry in one step. Writing into the file instead would be
    // refused while the program runs, and could leave it half written.
    fs::rename(nuovo, in.eseguibile, ec);
    if (ec) throw Errore(fmt::sprintf("non posso sostituire %s (%s)", in.eseguibile, ec.message()));
    fs::permissions(in.eseguibile, fs::perms(0755), ec);
    return "sostituito";
}

void rilancia(const std::vector<std::string>& args, const Installazione& in) {
    // Asked first: where the system's spawn cannot report a failed start (a fork-and-exec
    // emulation, as under qemu's user mode), the caller would otherwise be told it succeeded.
    if (::access(in.eseguibile.c_str(), X_OK) != 0)
        throw Errore(fmt::sprintf("non posso riavviare %s (%s)", in.eseguibile, std::strerror(errno)));
    // The pointer arrays below point into these strings, so both vectors must be complete before
    // the pointers are taken and stay unchanged until the spawn returns.
    std::vector<std::string> argv_s{in.eseguibile};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const std::vector<std::string> env_s = ambiente_pulito();
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // Its own session, so that it outlives this process; a clean signal mask, SIGPIPE back to its
    // default; nothing of this process's sockets, archive or locks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Closes descriptors from 3 up in the child, including those opened without the close-on-exec
    // flag.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    // posix_spawn returns the error number itself, so the message uses `rc` and not errno.
    const int rc = posix_spawn(&pid, in.eseguibile.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw Errore(fmt::sprintf("non posso riavviare %s (%s)", in.eseguibile, std::strerror(rc)));
}

std::string testo_batch(const std::string& exe, const std::string& nuovo, long long pid, const std::string& nota,
                        const std::vector<std::string>& args) {
    // `start` takes its first quoted argument as the window title; the empty one keeps the
    // program's path from being read as that.
    const std::string avvia = "start \"\" \"%EXE%\" " + _virgolette(args);
    // Lines passed through sprintf write "%%" where the batch file needs "%"; the others are
    // copied as they are. The script loops while tasklist still shows the process, since Windows
    // refuses to replace a running program. N grows after each failed move and the retry needs N
    // below 30, so the thirtieth failure falls through to the note. The "(goto)" in the last line
    // ends the script's own run, so that deleting the file raises no complaint.
    const std::vector<std::string> righe = {
        "@echo off",
        "rem AZK BBS: scambia il programma con la versione scaricata e lo riapre.",
        "rem Lo scrive il programma stesso e si cancella da solo alla fine.",
        fmt::sprintf("set \"EXE=%s\"", exe),
        fmt::sprintf("set \"NUOVO=%s\"", nuovo),
        ":attesa",
        "timeout /t 1 /nobreak >nul",
        fmt::sprintf("tasklist /FI \"PID eq %d\" 2>nul | \"%%SystemRoot%%\\System32\\find.exe\" \"%d\" >nul && goto attesa",
                     pid, pid),
        "set N=0",
        ":copia",
        "move /y \"%NUOVO%\" \"%EXE%\" >nul 2>&1 && goto riparti",
        "set /a N+=1",
        "if %N% lss 30 (timeout /t 1 /nobreak >nul & goto copia)",
        fmt::sprintf("echo Non sono riuscito a mettere \"%%NUOVO%%\" al posto di \"%%EXE%%\". > \"%s\"", nota),
        fmt::sprintf("echo Chiudi tutte le finestre AZK BBS e copialo a mano. >> \"%s\"", nota),
        avvia,
        "exit /b 1",
        ":riparti",
        avvia,
        "(goto) 2>nul & del \"%~f0\"",
    };
    std::string out;
    for (const auto& r : righe) out += r + CRLF;
    return out;
}

// ASCII and 0xA0 to 0xFF keep their value as a single byte; other characters are looked up in the
// table, where the position gives the byte. U+2019 is at position 18 and becomes 0x92. Zeros mark
// the five bytes without a character.
std::string a_cp1252(std::string_view testo) {
    // The 0x80-0x9F row, where the code page departs from Latin-1.
    static const char32_t riga80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    for (size_t i = 0; i < testo.size();) {
        // `i` is moved by `utf8_decode` alone: the loop has no step of its own and relies on it
        // advancing past malformed bytes too.
        std::optional<char32_t> cp = utf8_decode(testo, i);
        if (!cp) {
            out += '?';
            continue;
        }
        if (*cp < 0x80 || (*cp >= 0xA0 && *cp <= 0xFF)) {
            out += static_cast<char>(*cp);
            continue;
        }
        const char32_t* at = std::find(std::begin(riga80), std::end(riga80), *cp);
        out += at != std::end(riga80) && *cp != 0 ? static_cast<char>(0x80 + (at - riga80)) : '?';
    }
    return out;
}

}  // namespace azk::aggiorna
