/*
 * Checks how external commands are run, how the azk-bbs service is driven through systemctl, sudo
 * and pkexec, and how BBS processes on the same machine are found and stopped. In the service
 * tests, control goes from the tested function to a shell script placed first on PATH, which
 * appends its call to a shared log; a test that wants only later calls removes that log first. The
 * process tests start real children, write status files naming their pids into a temporary folder,
 * and compare what the scan and the stop report. A Figlio owns each child and has to stay in scope
 * while its pid is being checked.
 */
#include "console/servizio.hpp"
#include "azkbbs/common.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

using namespace azk;
using azk::test::TempDir;
using azk::test::read_file;
using azk::test::write_file;

// Handed to posix_spawnp in estraneo, so that the child gets this process's environment unchanged.
extern char** environ;

using azk::test::Variabile;

namespace {

namespace fs = std::filesystem;

// Stand-ins for the system's programs, first on PATH, each writing its name and words to one
// log; a temporary home folder with no service unit in it.
class Servizio : public ::testing::Test {
protected:
    TempDir dir;
    fs::path bin = dir / "bin", casa = dir / "casa", registro = dir / "chiamate.log";
    // Empty until SetUp, once the folders they point to exist. Declared after dir, so they are
    // destroyed before it.
    std::optional<Variabile> path, home, xdg;

    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(casa);
        // The rest of PATH has to stay, because the scripts themselves call real programs such as
        // sleep, head, tr and yes.
        path.emplace("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        home.emplace("HOME", casa.string());
        xdg.emplace("XDG_RUNTIME_DIR", std::nullopt);
    }

    // A stand-in that logs its call and then runs `corpo` (shell).
    void finto(const std::string& nome, const std::string& corpo) {
        // The call is logged before the body runs, so even a script that hangs or exits early
        // leaves its line. "$*" joins the words with spaces: one argument "a b" and two arguments
        // "a" and "b" give the same log line.
        write_file(bin / nome, "#!/bin/sh\necho \"" + nome + " $*\" >> '" + registro.string() + "'\n" + corpo + "\n");
        fs::permissions(bin / nome, fs::perms::owner_all);
    }
    std::string chiamate() { return fs::exists(registro) ? read_file(registro) : ""; }
    void installa_utente() {
        fs::create_directories(fs::path(unita_utente()).parent_path());
        write_file(unita_utente(), "[Unit]\n");
    }
};

TEST_F(Servizio, CommandsAnswerCodeAndJoinedOutput) {
    finto("parla", "echo ' fuori'; echo 'errore' >&2; exit 3");
    // The result drops the leading space and the final newline, and puts standard error after
    // standard output: " fuori" and "errore" become "fuori\nerrore".
    auto [codice, testo] = _prova({"parla", "a b"});
    EXPECT_EQ(codice, 3);
    EXPECT_EQ(testo, "fuori\nerrore");
    EXPECT_EQ(chiamate(), "parla a b\n");

    auto [c2, t2] = _prova({"non-esiste-davvero"});
    EXPECT_EQ(c2, 99);
    EXPECT_NE(t2.find("non-esiste-davvero"), std::string::npos);
    // An empty command gives the same code 99 as a program that cannot be found or one that runs
    // past its wait.
    EXPECT_EQ(_prova({}).first, 99);
}

TEST_F(Servizio, CommandPastItsWaitIsKilledWithWhatItStarted) {
    // The command leaves a child of its own in the background and then hangs.
    const fs::path figlio = dir / "figlio.pid";
    // "$!" is the pid of the background sleep, and "wait" keeps the shell itself alive. The 30
    // seconds are far longer than the half-second limit plus the polling below, so a sleep found
    // dead in time did not end by itself.
    finto("appeso", "sleep 30 & echo $! > '" + figlio.string() + "'; wait");
    auto [codice, testo] = _prova({"appeso"}, std::nullopt, 0.5);
    EXPECT_EQ(codice, 99);
    EXPECT_NE(testo.find("appeso"), std::string::npos);
    ASSERT_TRUE(fs::exists(figlio));
    const std::string stat = fmt::format("/proc/{}/stat", trim(read_file(figlio)));
    // Killed: gone, or a zombie waiting for whoever adopted it.
    bool finito = false;
    // Polls for about 2 seconds at most (200 times 10 ms), since the kernel may take a moment to
    // finish off the killed child.
    for (int i = 0; i < 200 && !finito; ++i) {
        std::ifstream in(stat);
        std::string pid, nome, stato;
        // The first three fields of the stat file are pid, name in brackets and state; reading
        // them as words works because "(sleep)" has no space. If the process is gone the file does
        // not open, the reads fail, and that counts as finished.
        finito = !(in >> pid >> nome >> stato) || stato == "Z";
        if (!finito) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(finito);
}

TEST_F(Servizio, OutputPastTheCapIsDroppedAndEndlessOutputEndsAtTheWait) {
    // Writes 1,000,000 characters against a cap of 65,536. Exit code 0 shows that the surplus does
    // not leave the program stuck on a full pipe until its wait runs out, which would give 99.
    finto("loquace", "head -c 1000000 /dev/zero | tr '\\0' x; exit 0");
    auto [codice, testo] = _prova({"loquace"});
    EXPECT_EQ(codice, 0);
    EXPECT_EQ(testo.size(), 64u * 1024);
    EXPECT_EQ(testo.find_first_not_of('x'), std::string::npos);

    // A command that never stops writing is still stopped at its wait.
    finto("fiume", "yes 'sempre la stessa riga'");
    // On a timeout the text is the message about the wait, not the output gathered so far.
    auto [c2, t2] = _prova({"fiume"}, std::nullopt, 1);
    EXPECT_EQ(c2, 99);
    EXPECT_EQ(t2, "fiume: nessuna risposta in 1 s");
}

TEST_F(Servizio, SystemProgramsGetTheSystemsLibraries) {
    // A saved _ORIG value takes the place of the current one: LD_LIBRARY_PATH goes from
    // /tmp/_MEIpacked back to /opt/lib.
    Variabile ld("LD_LIBRARY_PATH", "/tmp/_MEIpacked"), ld_orig("LD_LIBRARY_PATH_ORIG", "/opt/lib"),
        dy("DYLD_LIBRARY_PATH", "/tmp/_MEIpacked"), dy_orig("DYLD_LIBRARY_PATH_ORIG", "");
    Ambiente a = ambiente_di_sistema();
    EXPECT_EQ(a["LD_LIBRARY_PATH"], "/opt/lib");
    EXPECT_EQ(a.count("DYLD_LIBRARY_PATH"), 0u);
    EXPECT_EQ(a["HOME"], casa.string());
    // The form "${NAME-none}" prints "none" only when the variable is unset, so this tells a
    // removed variable from one that is merely empty.
    finto("mostra", "echo \"[$LD_LIBRARY_PATH][${DYLD_LIBRARY_PATH-none}]\"");
    EXPECT_EQ(_prova({"mostra"}).second, "[/opt/lib][none]");

    // Not a packed build: the search path is the user's own and stays.
    Variabile senza("LD_LIBRARY_PATH_ORIG", std::nullopt);
    EXPECT_EQ(ambiente_di_sistema()["LD_LIBRARY_PATH"], "/tmp/_MEIpacked");
}

TEST_F(Servizio, ServiceLadder) {
    const std::string ok = "exit 0", no = "echo 'Access denied'; exit 1";
    struct Caso {
        const char* nome;
        std::string systemctl, sudo, pkexec;
        bool con_password;
        EsitoServizio atteso;
        std::string chiamate;
    };
    // Begins with a space and ends with a newline, so that program names and this piece add up to
    // whole log lines.
    const std::string unit = " start azk-bbs.service\n";
    // The rungs are plain systemctl, then "sudo -n", then pkexec if a password is allowed; modo
    // names the one that settled it. A systemctl that exits 0 but says "Interactive authentication
    // required." still counts as failed. From pkexec, codes 126 and 127 become "password non data"
    // with modo "password", while code 1 keeps its own text and no modo. When all are silent, the
    // last code is reported: 5, 1, 3 gives "codice 3".
    const std::vector<Caso> casi = {
        {"root already", "echo started; exit 0", no, ok, true, {true, "started", "diretto"}, "systemctl" + unit},
        {"sudoers rule", no, ok, ok, true, {true, "ok", "sudo"}, "systemctl" + unit + "sudo -n systemctl" + unit},
        {"password window", "echo 'Interactive authentication required.'; exit 0",
         "echo 'sudo: a password is required'; exit 1", "echo 'Job done'", true, {true, "Job done", "password"},
         "systemctl" + unit + "sudo -n systemctl" + unit + "pkexec systemctl" + unit},
        {"window dismissed", no, no, "echo 'Error executing command as another user: Request dismissed'; exit 126", true,
         {false, "password non data", "password"}, ""},
        {"not authorized", no, no, "echo 'Error executing command as another user: Not authorized'; exit 127", true,
         {false, "password non data", "password"}, ""},
        {"password refused otherwise", no, no, "echo 'pkexec: wrong'; exit 1", true, {false, "pkexec: wrong", ""}, ""},
        {"no password at log-in", no, "echo 'sudo: a password is required'; exit 1", ok, false,
         {false, "sudo: a password is required", ""}, "systemctl" + unit + "sudo -n systemctl" + unit},
        {"silent failures", "exit 5", "exit 1", "exit 3", true, {false, "codice 3", ""}, ""},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        fs::remove(registro);
        finto("systemctl", c.systemctl);
        finto("sudo", c.sudo);
        finto("pkexec", c.pkexec);
        auto esito = comanda_servizio("start", "sistema", c.con_password);
        EXPECT_EQ(esito.ok, c.atteso.ok);
        EXPECT_EQ(esito.testo, c.atteso.testo);
        EXPECT_EQ(esito.modo, c.atteso.modo);
        if (!c.chiamate.empty()) {
            EXPECT_EQ(chiamate(), c.chiamate);
        }
    }

    // The manager's own actions name no unit.
    fs::remove(registro);
    finto("systemctl", ok);
    EXPECT_TRUE(comanda_servizio("daemon-reload", "sistema").ok);
    EXPECT_EQ(chiamate(), "systemctl daemon-reload\n");
}

TEST_F(Servizio, ServiceOfThisUser) {
    finto("systemctl", "echo \"runtime=$XDG_RUNTIME_DIR\"; [ \"$2\" != boom ] || exit 4");
    finto("sudo", "exit 1");
    EXPECT_EQ(servizio_installato(), "");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(stato_servizio(), (std::pair<std::string, std::string>{"", "non installato"}));

    installa_utente();
    EXPECT_EQ(servizio_installato(), "utente");
    auto esito = comanda_servizio("restart");
    EXPECT_TRUE(esito.ok);
    EXPECT_EQ(esito.modo, "utente");
    // With XDG_RUNTIME_DIR unset, the path is built from the user id: for id 1000 it is
    // /run/user/1000.
    EXPECT_EQ(esito.testo, fmt::format("runtime=/run/user/{}", ::getuid()));
    EXPECT_EQ(stato_servizio().first, "utente");
    EXPECT_EQ(stato_servizio().second, fmt::format("runtime=/run/user/{}", ::getuid()));

    fs::remove(registro);
    auto [fermato, testo] = ferma_servizio();
    EXPECT_TRUE(fermato);
    EXPECT_EQ(chiamate(), "systemctl --user stop azk-bbs.service\n");

    {
        // A value already present is passed on as it is, not replaced by the one built from the
        // user id.
        Variabile runtime("XDG_RUNTIME_DIR", "/run/user/elsewhere");
        EXPECT_EQ(comanda_servizio("stop").testo, "runtime=/run/user/elsewhere");
    }
    auto fallito = comanda_servizio("boom");
    EXPECT_FALSE(fallito.ok);
    // A failed user action keeps its modo, unlike a system one that fails on every rung.
    EXPECT_EQ(fallito.modo, "utente");
}

TEST_F(Servizio, ServiceStateLine) {
    installa_utente();
    // is-active exits with a non-zero code for a stopped service, so the state is the first output
    // line whatever the code; with no output it is "?".
    finto("systemctl", "echo 'inactive'; echo 'more'; exit 3");
    EXPECT_EQ(stato_servizio(), (std::pair<std::string, std::string>{"utente", "inactive"}));
    finto("systemctl", "exit 3");
    EXPECT_EQ(stato_servizio().second, "?");
    EXPECT_EQ(chiamate(), "systemctl --user is-active azk-bbs\nsystemctl --user is-active azk-bbs\n");
}

TEST_F(Servizio, SystemUnitStopAsksSudoOnlyForAPassword) {
    finto("sudo", "echo 'stopped by sudo'");
    finto("systemctl", "echo 'Failed to stop azk-bbs.service: Interactive authentication required.'; "
                       "echo 'See system logs and password prompts'; exit 1");
    EXPECT_EQ(systemd("stop"), (std::pair<bool, std::string>{true, "stopped by sudo"}));
    EXPECT_EQ(chiamate(), "systemctl stop azk-bbs\nsudo -n systemctl stop azk-bbs\n");

    fs::remove(registro);
    finto("systemctl", "echo 'Unit azk-bbs.service not loaded.'; exit 5");
    EXPECT_EQ(systemd("stop"), (std::pair<bool, std::string>{false, "Unit azk-bbs.service not loaded."}));
    EXPECT_EQ(chiamate(), "systemctl stop azk-bbs\n");

    // Without a user unit the installed service is stopped through the system's manager.
    fs::remove(registro);
    EXPECT_FALSE(ferma_servizio().first);
    EXPECT_EQ(chiamate(), "systemctl stop azk-bbs\n");
}

TEST(ServizioWindows, CommandsAndTexts) {
    EXPECT_EQ(comando_tasklist(4242), (std::vector<std::string>{"tasklist", "/FI", "PID eq 4242"}));
    EXPECT_EQ(comando_taskkill(4242, false), (std::vector<std::string>{"taskkill", "/PID", "4242", "/T"}));
    EXPECT_EQ(comando_taskkill(4242, true), (std::vector<std::string>{"taskkill", "/PID", "4242", "/T", "/F"}));
    const std::string elenco = "azk_bbs.exe                   4242 Console                    1     52,144 K";
    EXPECT_TRUE(tasklist_elenca(elenco, 4242));
    EXPECT_TRUE(tasklist_elenca("4242", 4242));
    // The pid has to match as a whole number: 424 is only the start of 4242, and 42 is both its
    // start and its end.
    EXPECT_FALSE(tasklist_elenca(elenco, 424));   // inside another number
    EXPECT_FALSE(tasklist_elenca(elenco, 42));
    EXPECT_FALSE(tasklist_elenca("INFO: No tasks are running which match the specified criteria.", 4242));
    EXPECT_EQ(SOLO_FINESTRA_WINDOWS, "su Windows la BBS gira in questa finestra");
}

// A child process of this test, reaped by a thread of its own as soon as it ends (so an ended one
// is gone, not a zombie that still answers signals), and killed when the object goes if it has
// not ended. Reaping and killing happen under one lock, so a pid already given back to the system
// is never signalled.
class Figlio {
public:
    explicit Figlio(pid_t pid) : pid_(pid), reaper_([this] { raccogli(); }) {}
    // The lock is released before the join because raccogli needs it to reap the killed child;
    // holding it across the join would deadlock.
    ~Figlio() {
        {
            std::lock_guard g(lock_);
            if (!finito_) ::kill(pid_, SIGKILL);
        }
        reaper_.join();
    }
    int pid() const { return pid_; }

private:
    void raccogli() {
        while (true) {  // every child here ends within a minute, or when killed
            {
                std::lock_guard g(lock_);
                // With WNOHANG the answer is 0 while the child still runs; its pid once reaped, or
                // -1 on an error, ends the loop. A blocking wait under the lock would keep the
                // destructor from ever killing the child.
                if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                    finito_ = true;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    pid_t pid_;
    std::mutex lock_;
    bool finito_ = false;
    // Has to stay the last member: members are initialised in order of declaration, and the thread
    // uses the pid, the lock and the flag as soon as it starts.
    std::thread reaper_;
};

// A copy of this test program that ignores the polite stop from the moment this answers; it ends
// by itself after a minute at most.
pid_t ostinato() {
    // Carries one byte from child to parent, sent only after SIGTERM is ignored. Without it a test
    // could send the signal too early and the child would die of it.
    int tubo[2];
    if (::pipe(tubo) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        char c = 'x';
        (void)!::write(tubo[1], &c, 1);
        // 600 naps of 0.1 seconds make the minute. The child then leaves through _exit, so it does
        // not run the exit handlers or flush the buffers copied from the test program.
        for (int i = 0; i < 600; ++i) ::usleep(100000);
        ::_exit(0);
    }
    ::close(tubo[1]);
    // Blocks until the child's byte arrives. The parent has already closed its own writing end, so
    // a child that dies early gives end of file here, not an endless wait.
    char c;
    (void)!::read(tubo[0], &c, 1);
    ::close(tubo[0]);
    return pid;
}

// Another program.
pid_t estraneo() {
    // Runs for up to 60 seconds, long enough to be alive during the checks while being a different
    // executable from the forked copies.
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    return pid;
}

void scrivi_stato(const TempDir& dati, const std::string& role, const std::string& testo,
                  std::chrono::seconds eta = std::chrono::seconds(0)) {
    const fs::path p = dati / ("bbs_status_" + role + ".json");
    write_file(p, testo);
    // Set after the write, which would otherwise bring the file time back to now; eta is how old
    // the file should look.
    fs::last_write_time(p, fs::file_time_type::clock::now() - eta);
}

TEST(StazioniQui, OnlyFreshFilesNamingThisProgramCount) {
    TempDir dati;
    // The third child is alive and is a copy of this program too, so only the 30-second age of its
    // file can keep it out of the list.
    Figlio radio(ostinato()), telnet(ostinato()), vecchio(ostinato()), altro(estraneo());
    scrivi_stato(dati, "radio", fmt::format(R"({{"running":true,"pid":{},"role":"radio"}})", radio.pid()));
    scrivi_stato(dati, "telnet", fmt::format(R"({{"pid":{}}})", telnet.pid()));
    scrivi_stato(dati, "vecchio", fmt::format(R"({{"pid":{},"role":"radio"}})", vecchio.pid()), std::chrono::seconds(30));
    // These files are all fresh, and many name the live radio process, so their content alone has
    // to rule them out: a pid in quotes or with a fraction, a numeric role, cut-off JSON, a list
    // at the top. 99999999999 does not fit a 32-bit int, whose largest value is 2147483647.
    const std::vector<std::pair<std::string, std::string>> spazzatura = {
        {"zero", R"({"pid":0,"role":"radio"})"},
        {"uno", R"({"pid":1,"role":"radio"})"},
        {"negativo", R"({"pid":-1,"role":"radio"})"},
        {"enorme", R"({"pid":99999999999,"role":"radio"})"},
        {"testo", fmt::format(R"({{"pid":"{}","role":"radio"}})", radio.pid())},
        {"ruolo", fmt::format(R"({{"pid":{},"role":7}})", radio.pid())},
        {"virgola", fmt::format(R"({{"pid":{}.5,"role":"radio"}})", radio.pid())},
        {"mezzo", fmt::format(R"({{"pid":{},"role":"ra)", radio.pid())},
        {"vuoto", ""},
        {"lista", fmt::format("[{}]", radio.pid())},
        {"senza", R"({"role":"radio"})"},
        {"io", fmt::format(R"({{"pid":{},"role":"radio"}})", ::getpid())},
        {"estraneo", fmt::format(R"({{"pid":{},"role":"radio"}})", altro.pid())},
    };
    for (const auto& [nome, testo] : spazzatura) scrivi_stato(dati, nome, testo);
    write_file(dati / "bbs_status_radio.json.tmp", fmt::format(R"({{"pid":{}}})", vecchio.pid()));

    // A file without a role still counts, with "?" as its role; the name of the file is not used
    // instead.
    EXPECT_EQ(bbs_su_questa_macchina(dati.str()),
              (std::vector<ProcessoBbs>{{radio.pid(), "radio"}, {telnet.pid(), "?"}}));
    EXPECT_TRUE(bbs_su_questa_macchina((dati / "manca").string()).empty());

    // Nothing that is not this program, or is the system's first process, is ever signalled.
    EXPECT_TRUE(e_questo_programma(radio.pid()));
    EXPECT_FALSE(e_questo_programma(altro.pid()));
    // Refused even with the forced stop. For kill(), 0 means the caller's whole process group and
    // -1 every process it may signal, so letting either through would reach far beyond one child.
    for (int pid : {altro.pid(), 1, 0, -1, static_cast<int>(::getpid())}) EXPECT_FALSE(ferma_processo(pid, true)) << pid;
    EXPECT_TRUE(processo_vivo(altro.pid()));
    EXPECT_FALSE(processo_vivo(0));
    EXPECT_FALSE(processo_vivo(-1));
}

TEST(StazioniQui, AFifoOrAnOversizedStatusFileIsPassedOverWithoutWaiting) {
    TempDir dati;
    Figlio radio(ostinato());
    scrivi_stato(dati, "radio", fmt::format(R"({{"pid":{},"role":"radio"}})", radio.pid()));
    // A plain open for reading waits on a FIFO until someone writes, so a scan that did that would
    // hang here.
    ASSERT_EQ(::mkfifo((dati / "bbs_status_fifo.json").c_str(), 0600), 0);
    // Valid, fresh JSON with a live pid, but padded with 5,242,880 characters, so its size is what
    // excludes it.
    scrivi_stato(dati, "grande", fmt::format(R"({{"pid":{},"role":"telnet","x":"{}"}})", radio.pid(), std::string(5 << 20, 'x')));
    EXPECT_EQ(bbs_su_questa_macchina(dati.str()), (std::vector<ProcessoBbs>{{radio.pid(), "radio"}}));
}

TEST(StazioniQui, StoppingWhatIgnoresThePoliteStop) {
    TempDir dati;
    Figlio testardo(ostinato());
    scrivi_stato(dati, "radio", fmt::format(R"({{"pid":{},"role":"radio"}})", testardo.pid()));
    // The real stop: SIGTERM is ignored, SIGKILL is not.
    EXPECT_EQ(chiudi_bbs_locali(dati.str()), fmt::format("radio ({})", testardo.pid()));
    // Relies on the thread in Figlio: an unreaped child would stay a zombie and still answer
    // signals.
    EXPECT_FALSE(processo_vivo(testardo.pid()));
    EXPECT_EQ(chiudi_bbs_locali(dati.str()), "");
}

TEST(StazioniQui, AProcessThatSurvivesEvenTheForcedStopIsNoted) {
    TempDir dati;
    Figlio uno(ostinato()), due(ostinato());
    scrivi_stato(dati, "radio", fmt::format(R"({{"pid":{},"role":"radio"}})", uno.pid()));
    scrivi_stato(dati, "telnet", fmt::format(R"({{"pid":{},"role":"telnet"}})", due.pid()));
    std::vector<std::pair<int, bool>> fermate;
    int attese = 0;
    // Replaces signalling, the check for life and the waiting, so the test decides who survives
    // and nobody is really signalled by the stop.
    Processi finti;
    finti.ferma = [&](int pid, bool forced) {
        fermate.emplace_back(pid, forced);
        return true;
    };
    // The radio's process never ends; the telnet one ends at the polite stop.
    finti.vivo = [&](int pid) { return pid == uno.pid(); };
    // Only counts, so the 6 seconds of waiting (ten times 0.5, plus 1) take no real time.
    finti.attendi = [&](std::chrono::milliseconds) { ++attese; };
    EXPECT_EQ(chiudi_bbs_locali(dati.str(), finti),
              fmt::format("radio ({}) NON si ferma, telnet ({})", uno.pid(), due.pid()));
    // The forced stop goes only to the process still alive after the polite one; the telnet
    // process adds neither a second signal nor a wait.
    EXPECT_EQ(fermate, (std::vector<std::pair<int, bool>>{{uno.pid(), false}, {uno.pid(), true}, {due.pid(), false}}));
    EXPECT_EQ(attese, 11);  // ten checks half a second apart, then one second after the forced stop
}

}  // namespace
