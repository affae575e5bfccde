/*
 * Exercises the installer of the station's background service: the systemd unit, the sudoers rule
 * that spares later passwords, the steps that need root and the Windows startup file. The Macchina
 * fixture gives Installatore a Sistema whose root folder is temporary and whose command runner is
 * a lambda. Each command goes through that lambda to risponde, which plays sudo, pkexec, visudo
 * and systemctl, and passes whatever is granted to da_root, which copies files for real under the
 * temporary root. A rule installed by one command thus decides what sudo allows for the next.
 * Tests steer the answers through the fixture's fields and then compare files, messages and the
 * exact order of calls.
 */
#include "console/installa.hpp"
#include "azkbbs/common.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

using namespace azk;
using azk::test::TempDir;
using azk::test::read_file;
using azk::test::write_file;

using azk::test::Variabile;

namespace {

namespace fs = std::filesystem;

// getline adds no empty element for a line break at the very end, so this list cannot show whether
// the text ends with one. The tests that care check the last character separately.
std::vector<std::string> righe(const std::string& testo) {
    std::vector<std::string> r;
    std::istringstream in(testo);
    for (std::string riga; std::getline(in, riga);) r.push_back(riga);
    return r;
}

// The name of the account running the tests, taken from the user database and not from USER, which
// the tests change. The account must have an entry there.
std::string io() { return ::getpwuid(::getuid())->pw_name; }

// Returns -1 when stat fails, which no real mode equals, so a missing file cannot pass a mode
// check.
int modo(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A computer made of stand-ins under a temporary root: nothing reaches the real service manager,
// sudo, the password window or /etc. sudo without a password lets through only the systemctl
// command lines that the installed rule names; "install" copies under the root; every call is
// written down.
class Macchina : public ::testing::Test {
protected:
    // Declared before the paths because members are initialised in order and radice, casa and dati
    // are built from it.
    TempDir dir;
    // The blanks in the data folder's name are deliberate input: they force quoting in the unit's
    // ExecStart and separate arguments in the root script.
    fs::path radice = dir / "radice", casa = dir / "casa", dati = dir / "dati con spazio";
    // Held as optionals so that SetUp can set them once the paths are known and a test can put
    // another value in place with emplace.
    std::optional<Variabile> home, user, logname;

    bool password_data = true;       // the sysop types it in the password window
    int visudo_codice = 0;           // what the visudo stand-in answers
    std::string visudo_uscita;
    int utente_codice = 0;           // what "systemctl --user" answers
    std::string utente_uscita;
    bool install_fallisce = false;
    std::vector<std::string> chiamate;  // every command, its words joined by spaces
    // Runs parallel to chiamate: entry i tells whether call i was given an environment. A test
    // that clears one list and reads the other must clear both.
    std::vector<bool> con_ambiente;

    void SetUp() override {
        for (const auto& d : {radice / "usr/bin", radice / "usr/sbin", radice / "etc/systemd/system",
                              radice / "etc/sudoers.d", casa, dati})
            fs::create_directories(d);
        // Empty files are enough, since nothing executes them: risponde answers in their place,
        // and the tests look at what happens when they are present or removed.
        write_file(radice / "usr/bin/systemctl", "");
        write_file(radice / "usr/sbin/visudo", "");
        home.emplace("HOME", casa.string());
        user.emplace("USER", io());
        // With LOGNAME absent, USER alone names the user unless a test sets it.
        logname.emplace("LOGNAME", std::nullopt);
    }

    Sistema sistema() {
        Sistema s;
        s.radice = radice.string();
        // A fixed date, because the sudoers text quotes it in its first line.
        s.oggi = "18/12/2026";
        // The lambda holds a pointer to the fixture, so an Installatore built from this Sistema
        // must not outlive the test. The third argument is left unnamed and has no effect here.
        s.esegui = [this](const std::vector<std::string>& c, const std::optional<Ambiente>& a, double) {
            // Words are joined without quoting, so a path with blanks looks like several words in
            // the record. Expected strings are built the same way.
            chiamate.push_back(join(c, " "));
            con_ambiente.push_back(a.has_value());
            return risponde(c);
        };
        return s;
    }

    // Builds a new installer on each call, so nothing is remembered between calls except the
    // fixture's fields and the files on disk.
    Installatore installatore(const std::string& call = "IZ0ABC") {
        return Installatore(call, "/opt/azk/azk_bbs", (dati / "bbs.conf").string(), dati.string(), sistema());
    }

    int quante(const std::string& inizio) {
        int n = 0;
        // rfind with position 0 can match at the start alone, which makes it a prefix test; each
        // true adds 1 to the count.
        for (const auto& c : chiamate) n += c.rfind(inizio, 0) == 0;
        return n;
    }

    // Reads the installed rule again at each call, so a rule takes effect as soon as it is copied
    // in place and sudo grants nothing before that.
    std::vector<std::string> permessi() {
        fs::path regola = radice / "etc/sudoers.d/azk-bbs";
        if (!fs::exists(regola)) return {};
        std::string ultima = righe(read_file(regola)).back();
        std::vector<std::string> c;
        // The 10 is the length of "NOPASSWD: ", so the list begins at the first command.
        std::string lista = ultima.substr(ultima.find("NOPASSWD: ") + 10);
        // Splits at ", ": for "a, b" the first pass takes "a" and moves to 3, the second finds no
        // separator, takes "b" and moves past the end, which stops the loop.
        for (size_t at = 0; at <= lista.size();) {
            size_t fine = lista.find(", ", at);
            if (fine == std::string::npos) fine = lista.size();
            c.push_back(lista.substr(at, fine - at));
            at = fine + 2;
        }
        return c;
    }

    // Carries out a command as root would. Both ways of gaining root, sudo and pkexec, end here,
    // so the result does not depend on which one was used.
    std::pair<int, std::string> da_root(std::vector<std::string> c) {
        if (c[0] == "install") {
            if (install_fallisce) return {1, "install: cannot create regular file: Read-only file system"};
            // The mode is the third word, while source and target are counted from the end, so the
            // form with "-o root -g root" is read correctly as well. The owner is not changed.
            std::string m = c[2];
            fs::path da = c[c.size() - 2], a = c.back();
            EXPECT_EQ(a.string().rfind(radice.string(), 0), 0u) << a;  // never outside the root
            fs::copy_file(da, a, fs::copy_options::overwrite_existing);
            // The mode is text in octal: "440" becomes 0440, not the decimal number 440.
            fs::permissions(a, static_cast<fs::perms>(std::stoi(m, nullptr, 8)));
            return {0, ""};
        }
        if (c[0] == "systemctl") return {0, ""};
        if (c[0] == "sh") {
            // The one root command of a system installation: the unit, then the rule, as its
            // script does with its arguments.
            EXPECT_EQ(c.size(), 9u);
            // In the nine words c[3] is the script's $0, so $1 to $5 are c[4] to c[8]: copy and
            // target of the unit, copy and target of the rule, then the text to print if the rule
            // fails.
            auto unita = da_root({"install", "-m", "644", c[4], c[5]});
            // A unit that cannot be copied ends the script with 1 before the rule is touched. A
            // rule that cannot be copied still ends with 0 and is reported in the output alone,
            // because the service works without it.
            if (unita.first != 0) return {1, unita.second};
            auto regola = da_root({"install", "-m", "440", "-o", "root", "-g", "root", c[6], c[7]});
            return {0, regola.first == 0 ? "" : regola.second + "\n" + c[8]};
        }
        return {127, c[0] + ": not found"};
    }

    // Picks an answer by the first words. The order matters for systemctl: the "--user" form must
    // be recognised before the plain one, which is refused as it would be for an ordinary user.
    std::pair<int, std::string> risponde(const std::vector<std::string>& c) {
        if (c[0] == "sudo" && c[1] == "-n") {
            std::vector<std::string> resto(c.begin() + 2, c.end());
            // The command has to equal a permitted line in full, arguments included: "systemctl
            // start azk-bbs" passes where "systemctl start other" would not.
            std::string riga = join(resto, " ");
            // The rule lists full paths while the installer calls systemctl by its bare name, so
            // the path is added before comparing, as sudo does when it resolves a command.
            if (resto[0] == "systemctl") riga = "/usr/bin/" + riga;
            for (const auto& p : permessi())
                if (p == riga) return da_root(resto);
            return {1, "sudo: a password is required"};
        }
        if (c[0] == "pkexec") {
            // 126 is what pkexec returns when the user dismisses its window, so the installer sees
            // the same code as on a real desktop.
            if (!password_data) return {126, "Error executing command as another user: Request dismissed"};
            return da_root(std::vector<std::string>(c.begin() + 1, c.end()));
        }
        // Matched by its full path under the temporary root, so a bare "visudo" would fall through
        // to "not found".
        if (c[0] == (radice / "usr/sbin/visudo").string()) return {visudo_codice, visudo_uscita};
        if (c[0] == "systemctl" && c[1] == "--user") return {utente_codice, utente_uscita};
        if (c[0] == "systemctl") return {1, "Failed: Access denied"};
        return {127, c[0] + ": not found"};
    }
};

TEST_F(Macchina, UnitTextLineByLine) {
    // Both paths contain blanks and are therefore quoted, while the program path has none and
    // stays bare.
    const std::string exec = "ExecStart=/opt/azk/azk_bbs --servizio --conf \"" + (dati / "bbs.conf").string() +
                             "\" --data \"" + dati.string() + "\"";
    struct Caso {
        bool utente;
        std::string call;
        std::optional<std::string> user, logname;
        std::vector<std::string> attese;
    };
    // Builds the expected lines. A null chi leaves the User= line out, which is how a user unit
    // differs from a system one apart from its target.
    auto testo = [&](const std::string& descr, const std::optional<std::string>& chi, const std::string& wanted) {
        std::vector<std::string> r = {"[Unit]", "Description=AZK BBS (stazione " + descr + ")", "After=network.target", "",
                                      "[Service]", "Type=simple"};
        if (chi) r.push_back("User=" + *chi);
        for (const std::string& x : {"WorkingDirectory=" + dati.string(), exec, std::string("Restart=always"),
                                     std::string("RestartSec=30"), std::string("StartLimitIntervalSec=0"),
                                     std::string(), std::string("[Install]"), "WantedBy=" + wanted})
            r.push_back(x);
        return r;
    };
    // A user unit names no account, whatever USER says. A system unit takes USER, then LOGNAME,
    // then root. An empty call sign becomes "radio" in the description.
    const std::vector<Caso> casi = {
        {true, "IZ0ABC", "sysop", std::nullopt, testo("IZ0ABC", std::nullopt, "default.target")},
        {true, "", "sysop", std::nullopt, testo("radio", std::nullopt, "default.target")},
        {false, "IZ0ABC", "sysop", "altro", testo("IZ0ABC", "sysop", "multi-user.target")},
        {false, "", std::nullopt, "altro", testo("radio", "altro", "multi-user.target")},
        {false, "IZ0ABC", std::nullopt, std::nullopt, testo("IZ0ABC", "root", "multi-user.target")},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.call + (c.utente ? " utente" : " sistema"));
        Variabile u("USER", c.user), l("LOGNAME", c.logname);
        std::string t = installatore(c.call).testo_unita(c.utente);
        EXPECT_EQ(righe(t), c.attese);
        EXPECT_EQ(t.back(), '\n');
        // Three line breaks in a row would mean two blank lines together.
        EXPECT_EQ(t.find("\n\n\n"), std::string::npos);
    }
}

TEST(Unita, NamesAndFoldersCannotChangeWhatTheUnitRuns) {
    struct Caso {
        const char* nome;
        std::string programma, dati;
        std::string exec, cartella;  // empty exec: refused
    };
    // The same folder is written by two different rules. For /srv/$HOME%h the ExecStart line
    // doubles both signs, /srv/$$HOME%%h, while WorkingDirectory doubles the percent sign alone,
    // /srv/$HOME%%h, and takes quotes and backslashes unescaped. What neither line can express has
    // to be refused.
    const std::vector<Caso> casi = {
        {"plain, as written", "/opt/azk_bbs", "/srv/bbs", "/opt/azk_bbs --servizio --conf /srv/bbs/bbs.conf --data /srv/bbs",
         "/srv/bbs"},
        {"quotes and backslashes stay inside one word", "/opt/azk_bbs", "/srv/a\"b\\c'd",
         "/opt/azk_bbs --servizio --conf \"/srv/a\\\"b\\\\c'd/bbs.conf\" --data \"/srv/a\\\"b\\\\c'd\"", "/srv/a\"b\\c'd"},
        {"specifiers and variables stay literal", "/opt/100%/azk_bbs", "/srv/$HOME%h",
         "/opt/100%%/azk_bbs --servizio --conf /srv/$$HOME%%h/bbs.conf --data /srv/$$HOME%%h", "/srv/$HOME%%h"},
        {"a line break would add a line", "/opt/azk_bbs", "/srv/x\nExecStartPre=/bin/rm -rf /", "", ""},
        {"a trailing backslash joins the next line", "/opt/azk_bbs", "/srv/x\\", "", ""},
        {"the program path is not expanded", "/opt/$X/azk_bbs", "/srv/bbs", "", ""},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        Installatore i("IZ0ABC", c.programma, c.dati + "/bbs.conf", c.dati);
        if (c.exec.empty()) {
            // Refusal is an exception from the text builder, so no partial unit text comes back.
            EXPECT_THROW(i.testo_unita(true), NonRappresentabile);
            continue;
        }
        EXPECT_EQ(i.comando_del_servizio(), c.exec);
        auto r = righe(i.testo_unita(true));
        // Fixed positions work because a user unit has six lines before this one; in a system unit
        // the User= line would shift both by one.
        EXPECT_EQ(r[6], "WorkingDirectory=" + c.cartella);
        EXPECT_EQ(r[7], "ExecStart=" + c.exec);
    }
    // A call or a user name cannot add lines either.
    EXPECT_THROW(Installatore("IZ0\n[Install]", "/opt/a", "/srv/c", "/srv").testo_unita(true), NonRappresentabile);
    // The line break in USER matters for the system unit alone, as the user unit does not write
    // the name: the same environment throws in one case and not in the other.
    Variabile u("USER", "root\nExecStartPre=/bin/sh");
    EXPECT_THROW(Installatore("IZ0ABC", "/opt/a", "/srv/c", "/srv").testo_unita(false), NonRappresentabile);
    EXPECT_NO_THROW(Installatore("IZ0ABC", "/opt/a", "/srv/c", "/srv").testo_unita(true));
}

TEST_F(Macchina, SudoersRuleLineByLine) {
    const std::string s = "/usr/bin/systemctl";
    // Seven actions, each with and without ".service", plus daemon-reload make fifteen commands.
    // Both spellings are needed because sudo compares the arguments as text and does not know that
    // they mean the same unit.
    const std::vector<std::string> attesi = {
        s + " start azk-bbs", s + " start azk-bbs.service", s + " stop azk-bbs", s + " stop azk-bbs.service",
        s + " restart azk-bbs", s + " restart azk-bbs.service", s + " enable azk-bbs", s + " enable azk-bbs.service",
        s + " disable azk-bbs", s + " disable azk-bbs.service", s + " is-active azk-bbs",
        s + " is-active azk-bbs.service", s + " status azk-bbs", s + " status azk-bbs.service", s + " daemon-reload"};
    EXPECT_EQ(comandi_permessi(s), attesi);

    // The function returns the target path and the text without writing anything; the tests below
    // rely on an empty pair to mean that no rule can be made.
    auto [percorso, testo] = installatore().permesso_sudoers();
    EXPECT_EQ(percorso, (radice / "etc/sudoers.d/azk-bbs").string());
    EXPECT_EQ(righe(testo), (std::vector<std::string>{
                                "# AZK BBS - scritto da \"Installa servizio\" il 18/12/2026.",
                                "# Permette a " + io() + " di accendere e spegnere SOLO la stazione BBS,",
                                "# senza password. Nient'altro: ne' altri servizi ne' altri comandi.",
                                io() + " ALL=(root) NOPASSWD: " + join(attesi, ", ")}));
    EXPECT_EQ(testo.back(), '\n');

    // The systemctl the rule names: /usr/bin first, then /bin, else /usr/bin all the same.
    fs::remove(radice / "usr/bin/systemctl");
    fs::create_directories(radice / "bin");
    write_file(radice / "bin/systemctl", "");
    // The blank in front of /bin matters: without it the search would also succeed inside
    // "/usr/bin/systemctl". daemon-reload closes the list, hence the line break after it.
    EXPECT_NE(installatore().permesso_sudoers().second.find(" /bin/systemctl daemon-reload\n"), std::string::npos);
    fs::remove(radice / "bin/systemctl");
    EXPECT_NE(installatore().permesso_sudoers().second.find(" /usr/bin/systemctl daemon-reload\n"), std::string::npos);

    // Nobody to write it for: no USER and no LOGNAME, a name that is not this user's, or a
    // name that sudo would read as far more than one user.
    for (const std::optional<std::string>& chi : std::vector<std::optional<std::string>>{
             std::nullopt, "nessuno-di-questo-nome", "ALL", "%sudo", io() + " ALL=(ALL) ALL,"}) {
        // LOGNAME is already absent from SetUp, so the null case really has no name left. "ALL"
        // and a leading percent sign have meanings of their own in sudoers, and the last name
        // would close the rule and start a wider one.
        Variabile u("USER", chi);
        EXPECT_EQ(installatore().permesso_sudoers(), (std::pair<std::string, std::string>{"", ""}));
    }
    // LOGNAME serves when USER is absent, provided it names the account running the program.
    Variabile u("USER", std::nullopt), l("LOGNAME", io());
    EXPECT_EQ(installatore().permesso_sudoers().first, (radice / "etc/sudoers.d/azk-bbs").string());
}

TEST_F(Macchina, RootCommandsTrySudoThenThePasswordWindow) {
    write_file(dir / "f", "x");
    const std::vector<std::string> install = {"install", "-m", "644", (dir / "f").string(),
                                              (radice / "etc/systemd/system/azk-bbs.service").string()};
    // No rule is installed yet, so "sudo -n" is refused and pkexec gets the same words. The prefix
    // returned tells the caller which of the two worked.
    auto e = installatore().eleva(install);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.prefisso, (std::vector<std::string>{"pkexec"}));
    EXPECT_EQ(chiamate, (std::vector<std::string>{"sudo -n " + join(install, " "), "pkexec " + join(install, " ")}));

    // The password window dismissed: nothing worked, no prefix.
    password_data = false;
    chiamate.clear();
    auto no = installatore().eleva(install);
    EXPECT_FALSE(no.ok);
    EXPECT_EQ(no.uscita, "Error executing command as another user: Request dismissed");
    EXPECT_TRUE(no.prefisso.empty());
    // Both ways were tried once and no more: dismissing the window does not bring it up again.
    EXPECT_EQ(chiamate.size(), 2u);
}

TEST_F(Macchina, ARuleThatCannotBeCheckedOrIsRejectedIsNeverInstalled) {
    const fs::path regola = radice / "etc/sudoers.d/azk-bbs", copia = dati / "azk-bbs.sudoers";
    struct Caso {
        const char* nome;
        std::function<void()> prepara;
        std::string perche;
        bool visudo_chiamato;
    };
    // Long enough to push visudo's message past the 120 characters kept in the reason.
    const std::string lungo(300, 'e');
    // The cases build on each other, since nothing is undone between them: by the third, visudo is
    // still missing and USER is gone too. The reason expected there names the user, so that check
    // has to come before the search for visudo.
    const std::vector<Caso> casi = {
        {"visudo rejects it", [&] { visudo_codice = 1, visudo_uscita = "syntax error near line 4 " + lungo; },
         "il permesso non passa il controllo di visudo: " + ("syntax error near line 4 " + lungo).substr(0, 120), true},
        {"no visudo", [&] { fs::remove(radice / "usr/sbin/visudo"); }, "non trovo visudo per controllare il permesso",
         false},
        {"no user", [&] { user.emplace("USER", std::nullopt); }, "non so chi sei (manca USER)", false},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.nome);
        c.prepara();
        chiamate.clear();
        auto pronto = installatore().prepara_permesso();
        EXPECT_FALSE(pronto.ok);
        EXPECT_EQ(pronto.perche, c.perche);
        // visudo runs in the first case alone; in the others the preparation stops before there is
        // anything to check.
        EXPECT_EQ(quante((radice / "usr/sbin/visudo").string()), c.visudo_chiamato ? 1 : 0);
        // Refused, it goes nowhere: the system installation then writes the unit alone.
        auto esito = installatore().installa(false);
        // A refused rule is no error for the installation as a whole; the service still goes in.
        EXPECT_EQ(esito.errore, "");
        EXPECT_FALSE(fs::exists(regola));
        // The shell script is used when there are two files to place. With the unit alone a plain
        // install command is enough.
        EXPECT_EQ(quante("sudo -n sh") + quante("pkexec sh"), 0);
        // Removed so that the next case starts without a unit.
        fs::remove(radice / "etc/systemd/system/azk-bbs.service");
    }

    // Accepted: the very copy visudo checked, read-only, is what is handed over to go in place.
    user.emplace("USER", io());
    // Puts back the program the second case removed; together with USER and the exit code this
    // undoes all three cases.
    write_file(radice / "usr/sbin/visudo", "");
    visudo_codice = 0;
    chiamate.clear();
    auto pronto = installatore().prepara_permesso();
    EXPECT_TRUE(pronto.ok);
    EXPECT_EQ(pronto.copia, copia.string());
    EXPECT_EQ(pronto.percorso, regola.string());
    // "-c" makes visudo check without editing and "-f" names the copy, so the rule in force is not
    // involved. A single call also shows that preparing the rule asks for no root rights.
    EXPECT_EQ(chiamate, (std::vector<std::string>{(radice / "usr/sbin/visudo").string() + " -c -f " + copia.string()}));
    EXPECT_EQ(read_file(copia), installatore().permesso_sudoers().second);
    EXPECT_EQ(modo(copia), 0440);
    EXPECT_FALSE(fs::exists(regola));
}

TEST_F(Macchina, UserInstallationTwice) {
    const fs::path unita = casa / ".config/systemd/user/azk-bbs.service";
    // The second round finds the unit already there and must give the same file, messages and
    // calls, so installing again is an ordinary update.
    for (int volta = 0; volta < 2; ++volta) {
        SCOPED_TRACE(volta);
        chiamate.clear();
        con_ambiente.clear();
        auto esito = installatore().installa(true);
        EXPECT_EQ(esito.errore, "");
        EXPECT_EQ(esito.detto, "Done. " + unita.string());
        EXPECT_EQ(esito.mostrato, "Installed for this user: it starts when you log in.\n\n" + unita.string());
        EXPECT_TRUE(esito.aggiorna_stato);
        EXPECT_EQ(read_file(unita), installatore().testo_unita(true));
        EXPECT_EQ(chiamate, (std::vector<std::string>{"systemctl --user daemon-reload",
                                                      "systemctl --user enable --now azk-bbs"}));
        // Both calls to the user's service manager must carry an environment of their own.
        EXPECT_EQ(con_ambiente, (std::vector<bool>{true, true}));
    }
    // Called without a root folder: the user's unit is looked for under HOME, which SetUp points
    // at the temporary home.
    EXPECT_EQ(servizio_installato(), "utente");

    // When the service manager refuses, its output is cut to 400 characters in the message. The
    // state is still to be refreshed, as the unit file is in place even though the order failed.
    utente_codice = 1;
    utente_uscita = "Failed to connect to bus: No medium found" + std::string(500, '.');
    auto esito = installatore().installa(true);
    EXPECT_EQ(esito.errore, "The service did not obey.\n\n" + utente_uscita.substr(0, 400));
    EXPECT_TRUE(esito.aggiorna_stato);
}

// The console's own system unit and the package's unit in either vendor folder are all the system
// kind, so the console gives its orders to the packaged service as to its own; this user's unit wins.
TEST_F(Macchina, TheServiceKindIsFoundWhereverItsUnitIs) {
    EXPECT_EQ(servizio_installato(radice.string()), "");
    // Each folder is tried alone: the unit is removed at the end of the round, so a hit cannot
    // come from an earlier folder.
    for (const char* cartella : {"etc/systemd/system", "usr/lib/systemd/system", "lib/systemd/system"}) {
        SCOPED_TRACE(cartella);
        const fs::path unita = radice / cartella / "azk-bbs.service";
        fs::create_directories(unita.parent_path());
        write_file(unita, "[Service]\n");
        EXPECT_EQ(servizio_installato(radice.string()), "sistema");
        fs::remove(unita);
    }
    write_file(radice / "usr/lib/systemd/system/azk-bbs.service", "[Service]\n");
    fs::create_directories(casa / ".config/systemd/user");
    write_file(casa / ".config/systemd/user/azk-bbs.service", "[Service]\n");
    // With both units present the answer is the user's, so the order of the search matters.
    EXPECT_EQ(servizio_installato(radice.string()), "utente");
}

TEST_F(Macchina, SystemInstallationAsksThePasswordOnceThenTheRuleServes) {
    const fs::path unita = radice / "etc/systemd/system/azk-bbs.service", regola = radice / "etc/sudoers.d/azk-bbs";
    auto esito = installatore().installa(false);
    EXPECT_EQ(esito.errore, "");
    EXPECT_EQ(esito.detto, "Done. " + unita.string());
    EXPECT_EQ(esito.mostrato, "Installed system-wide: it starts when the computer does.\n\n" + unita.string() +
                                  "\n\nFrom now on it will not ask for the password again.");
    EXPECT_EQ(read_file(unita), installatore().testo_unita(false));
    EXPECT_EQ(modo(unita), 0644);
    // The copy made in the data folder stays after the installation and equals the installed unit.
    EXPECT_EQ(read_file(dati / "azk-bbs.service"), read_file(unita));
    EXPECT_EQ(modo(regola), 0440);
    EXPECT_EQ(read_file(regola), installatore().permesso_sudoers().second);
    // The rule is checked first; then sudo is tried once and the password window asked once for
    // the unit and the rule together; the service manager's commands then pass through "sudo -n"
    // by the rule alone.
    const std::string copia = (dati / "azk-bbs.service").string(), copia_regola = (dati / "azk-bbs.sudoers").string();
    // The paths reach the script as separate arguments and are quoted inside it, so the blanks in
    // the data folder do not split them. "|| exit 1" makes a failed unit fatal, while a failed
    // rule merely prints the last argument.
    const std::string root = "sh -c install -m 644 \"$1\" \"$2\" || exit 1; install -m 440 -o root -g root \"$3\" "
                             "\"$4\" || echo \"$5\" azk-bbs " +
                             copia + " " + unita.string() + " " + copia_regola + " " + regola.string() +
                             " permesso non installato";
    // Each systemctl order is first tried plainly and refused, then repeated through "sudo -n".
    // That passes because the script has just installed the rule and permessi reads it from there;
    // with the orders sent before the script, the password window would open again.
    EXPECT_EQ(chiamate, (std::vector<std::string>{
                            (radice / "usr/sbin/visudo").string() + " -c -f " + copia_regola, "sudo -n " + root,
                            "pkexec " + root, "systemctl daemon-reload", "sudo -n systemctl daemon-reload",
                            "systemctl enable azk-bbs.service", "sudo -n systemctl enable azk-bbs.service",
                            "systemctl start azk-bbs.service", "sudo -n systemctl start azk-bbs.service"}));
    EXPECT_EQ(quante("pkexec"), 1);
    EXPECT_TRUE(esito.aggiorna_stato);
}

TEST_F(Macchina, SystemInstallationWhenARootStepFails) {
    const fs::path unita = radice / "etc/systemd/system/azk-bbs.service", regola = radice / "etc/sudoers.d/azk-bbs";
    // The password window dismissed: the unit is not written and nothing else is done.
    password_data = false;
    // The unit, the rule and the orders depend on that one password, so its refusal ends the
    // installation.
    auto esito = installatore().installa(false);
    EXPECT_EQ(esito.errore, "Could not write the service file.\n\nError executing command as another user: Request dismissed");
    // Nothing changed on disk outside the data folder, so there is no state to refresh.
    EXPECT_FALSE(esito.aggiorna_stato);
    EXPECT_FALSE(fs::exists(unita));
    EXPECT_EQ(chiamate.size(), 3u);  // the rule's check, sudo, the password window

    // The rule rejected: the unit still goes in and the message says why it will ask again.
    password_data = true;
    // The exit code decides and the text is for the message: the reason is cut to 80 characters,
    // 46 of them the fixed Italian opening, which leaves 34 for visudo's own words.
    visudo_codice = 1;
    visudo_uscita = ">>> azk-bbs: syntax error near line 4 <<<";
    chiamate.clear();
    esito = installatore().installa(false);
    EXPECT_EQ(esito.errore, "");
    EXPECT_TRUE(fs::exists(unita));
    EXPECT_FALSE(fs::exists(regola));
    EXPECT_EQ(esito.mostrato, "Installed system-wide: it starts when the computer does.\n\n" + unita.string() +
                                  "\n\nNote: the permission could not be written (" +
                                  ("il permesso non passa il controllo di visudo: " + visudo_uscita).substr(0, 80) +
                                  "): it will ask for the password each time.");
    // Without a rule "sudo -n" refuses every order, so daemon-reload, enable and start each go
    // through the password window.
    EXPECT_EQ(quante("pkexec systemctl"), 3);
}

TEST(AvvioWindows, StartupFileText) {
    // start takes its first quoted argument as a window title, so the empty pair of quotes must
    // stand before the program path. "cd /d" changes the drive as well as the folder, and the
    // lines end in \r\n as batch files do.
    EXPECT_EQ(testo_avvio_windows("C:\\Programmi\\AZK BBS\\azk_bbs.exe", "C:\\Users\\Io\\AZK BBS"),
              "@echo off\r\n"
              "cd /d \"C:\\Users\\Io\\AZK BBS\"\r\n"
              "start \"\" \"C:\\Programmi\\AZK BBS\\azk_bbs.exe\" --data \"C:\\Users\\Io\\AZK BBS\"\r\n");
    // "%" would expand a variable; & and ^ are plain inside the quotes.
    EXPECT_EQ(testo_avvio_windows("C:\\a&b^c\\p.exe", "C:\\100%PATH%"),
              "@echo off\r\ncd /d \"C:\\100%%PATH%%\"\r\nstart \"\" \"C:\\a&b^c\\p.exe\" --data \"C:\\100%%PATH%%\"\r\n");
    // A quote inside a path would end the quoted part and let the rest run as a command, and a
    // line break would begin a new one. Neither can be written inside the quotes, so both are
    // refused.
    EXPECT_THROW(testo_avvio_windows("C:\\p.exe", "C:\\x\" & del /q C:\\ & \""), NonRappresentabile);
    EXPECT_THROW(testo_avvio_windows("C:\\p.exe", "C:\\x\r\ndel C:\\y"), NonRappresentabile);
}

TEST(AvvioWindows, AddAndRemove) {
    TempDir appdata;
    const fs::path file = appdata / "Microsoft/Windows/Start Menu/Programs/Startup/AZK BBS.bat";
    // The folder given is the one the Startup path hangs from; here it is a temporary one, so the
    // real startup menu is not touched.
    EXPECT_EQ(file_avvio_windows(appdata.str()), file.string());
    EXPECT_EQ(avvio_windows(true, "C:\\p.exe", "C:\\dati", appdata.str()),
              (std::pair<bool, std::string>{true, "It will start with Windows."}));
    EXPECT_EQ(read_file(file), testo_avvio_windows("C:\\p.exe", "C:\\dati"));
    // The second removal finds no file and still reports success, since what was asked for, no
    // start with Windows, already holds.
    for (int volta = 0; volta < 2; ++volta)
        EXPECT_EQ(avvio_windows(false, "C:\\p.exe", "C:\\dati", appdata.str()),
                  (std::pair<bool, std::string>{true, "Removed from startup."}));
    EXPECT_FALSE(fs::exists(file));

    // Here the refusal that testo_avvio_windows throws comes back as false with a message, so a
    // caller needs no handler for it, and no file is left behind.
    auto [ok, testo] = avvio_windows(true, "C:\\p.exe", "C:\\x\"y", appdata.str());
    EXPECT_FALSE(ok);
    EXPECT_EQ(testo.rfind("Not done.\n\n", 0), 0u);
    EXPECT_FALSE(fs::exists(file));
    // An empty folder name gives a failure, not a file at some relative path.
    EXPECT_FALSE(avvio_windows(true, "C:\\p.exe", "C:\\dati", "").first);
}

}  // namespace
