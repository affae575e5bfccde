// Self-update against the download-site stand-in: versions, the check, the download with every
// check it makes, the replacement and the restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "azkbbs/aggiorna.hpp"
#include "azkbbs/common.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace ag = azk::aggiorna;
namespace fs = std::filesystem;
using azk::test::read_file;
using azk::test::write_file;

namespace {

using azk::test::programma_di_prova;

}  // namespace

TEST(Versioni, ComparedNumberByNumber) {
    struct Case {
        const char* online;
        const char* locale;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.48", "1.0.48", false}, {"1.0.49", "1.0.48", true},   {"1.1", "1.0.48", true},
        {"2", "1.9.9", true},        {"1.0.48.0", "1.0.48", true}, {"1.0.47", "1.0.48", false},
        {"1.0.10", "1.0.9", true},   {" 1.0.49\n", "1.0.48", true}, {"1.0.48-beta2", "1.0.48", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ag::piu_nuova(c.online, c.locale), c.newer) << c.online << " vs " << c.locale;
    // The digits of one part are joined across other characters: "48-beta2" reads as 482, which is
    // why the table above calls it newer than 1.0.48.
    EXPECT_EQ(ag::_numeri("1.0.48-beta2"), (std::vector<long long>{1, 0, 482}));
    // Text without digits gives zeros instead of an error, and a fifth number is dropped.
    EXPECT_EQ(ag::_numeri("n/a"), (std::vector<long long>{0, 0, 0}));
    EXPECT_EQ(ag::_numeri("1.2.3.4.5"), (std::vector<long long>{1, 2, 3, 4}));
}

TEST(Versioni, SiteAndFileNames) {
    // Missing or repeated slashes end up as exactly one, so a file name can be appended directly;
    // a blank setting falls back to the built-in site.
    EXPECT_EQ(ag::sito_da("http://127.0.0.1:8/dl"), "http://127.0.0.1:8/dl/");
    EXPECT_EQ(ag::sito_da("http://127.0.0.1:8/dl///"), "http://127.0.0.1:8/dl/");
    EXPECT_EQ(ag::sito_da("  "), ag::SITO_DI_SERIE);
    struct Case {
        const char* system;
        const char* machine;
        const char* p;
    };
    // The machine name matters in any letter case. A 32-bit ARM Linux is not a "raspberry", and a
    // system with no published program gives the empty platform, for which nome_file below returns
    // an empty name too.
    const Case cases[] = {{"Linux", "aarch64", "raspberry"}, {"Linux", "ARM64", "raspberry"}, {"Linux", "x86_64", "linux"},
                          {"Linux", "armv7l", "linux"},      {"Windows", "AMD64", "windows_x64"}, {"Darwin", "arm64", ""}};
    for (const auto& c : cases) EXPECT_EQ(ag::piattaforma_di(c.system, c.machine), c.p) << c.system << " " << c.machine;
    EXPECT_EQ(ag::nome_file("raspberry"), "AZK_BBS_raspberry");
    EXPECT_EQ(ag::nome_versione("raspberry"), "AZK_BBS_raspberry.version");
    // Only the program itself carries ".exe"; the version and signature files are named from the
    // platform alone.
    EXPECT_EQ(ag::nome_file("windows_x64"), "AZK_BBS_windows_x64.exe");
    EXPECT_EQ(ag::nome_versione("windows_x64"), "AZK_BBS_windows_x64.version");
    EXPECT_EQ(ag::nome_firma("windows_x64"), "AZK_BBS_windows_x64.sig");
    EXPECT_EQ(ag::nome_file(""), "");
}

namespace {

// A download folder served by fake_web and an installed program in a folder of its own.
class Sito : public ::testing::Test {
protected:
    // Declaration order matters here: web serves site, and in takes its address from web and its
    // path from prefix, so both must be built before it.
    azk::test::TempDir site, prefix;
    azk::test::FakeWeb web{site.path()};
    // The address is given without a final slash on purpose: the first request seen in the check
    // test proves that sito_da put one in. The test key replaces the release key, so files signed
    // by pubblica are accepted.
    ag::Installazione in{ag::sito_da(web.url() + "/download"), (prefix / "azk_bbs").string(), true,
                         azk::test::chiave_di_prova()};
    const std::string old = programma_di_prova(4 << 20);

    Sito() { write_file(in.eseguibile, old); }

    // Nothing of a download left beside the program, which is untouched.
    void expect_untouched() {
        EXPECT_FALSE(fs::exists(in.eseguibile + ".part"));
        EXPECT_FALSE(fs::exists(in.eseguibile + ".new"));
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 4 MiB strings on a
        // mismatch.
        EXPECT_TRUE(read_file(in.eseguibile) == old);
    }
};

}  // namespace

TEST_F(Sito, CheckTellsNewerUpToDateAndWhyNot) {
    const std::string prog = programma_di_prova();
    struct Case {
        std::function<void()> publish;
        ag::Controllo expected;
    };
    // The rows depend on the running version being at least 1.0.48 and below 1.0.49. Two empty
    // strings mean "up to date"; a reason is filled in only when the site gave no usable version.
    // The last two rows overwrite just the version file of the rows before them.
    const Case cases[] = {
        {[&] { azk::test::pubblica(site.path(), "raspberry", "1.0.49", prog); }, {"1.0.49", ""}},
        {[&] { azk::test::pubblica(site.path(), "raspberry", "1.0.48", prog); }, {"", ""}},
        {[&] { azk::test::pubblica(site.path(), "raspberry", "0.9", prog); }, {"", ""}},
        {[&] { write_file(site / "AZK_BBS_raspberry.version", "n/a\n"); }, {"", "il sito non dice la versione"}},
        {[&] { write_file(site / "AZK_BBS_raspberry.version", ""); }, {"", "il sito non dice la versione"}},
    };
    for (const auto& c : cases) {
        c.publish();
        ag::Controllo got = ag::controlla("raspberry", in);
        EXPECT_EQ(got.versione, c.expected.versione);
        EXPECT_EQ(got.motivo, c.expected.motivo);
    }
    // One "/" between the folder given without it and the file.
    auto seen = web.requests("/download/");
    // An assertion that ends the test, since front() on an empty list is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "/download/AZK_BBS_raspberry.version");

    fs::remove(site / "AZK_BBS_raspberry.version");
    // Only the beginning is compared; what follows the bracket is the detail of the failure.
    EXPECT_EQ(ag::controlla("raspberry", in).motivo.rfind("sito non raggiungibile (", 0), 0u);
    // The empty platform is what piattaforma_di returns for an unsupported system. It has a reason
    // of its own, and versione_online answers it with an empty string.
    EXPECT_EQ(ag::controlla("", in).motivo, "nessun programma pubblicato per questo sistema");
    EXPECT_EQ(ag::versione_online("", in), "");
    web.mode("download", "500");
    EXPECT_EQ(ag::controlla("raspberry", in).versione, "");
}

// scarica returns the path of a complete ".new" file and leaves the installed program alone;
// putting it in place is the separate step of applica. The ".part" name must be gone by then, so a
// file called ".new" is one that passed the checks.
TEST_F(Sito, DownloadLeavesAVerifiedNewFileAndReportsProgressInQuarters) {
    // The odd 12345 bytes keep the size from being a whole number of MiB, so the last block is a
    // partial one.
    const std::string prog = programma_di_prova((5 << 20) + 12345);
    azk::test::pubblica(site.path(), "linux", "1.0.49", prog);
    std::vector<std::string> reports;
    const std::string got = ag::scarica("1.0.49", [&](const std::string& r) { reports.push_back(r); }, "linux", in);

    EXPECT_EQ(got, in.eseguibile + ".new");
    EXPECT_TRUE(read_file(got) == prog);
    // The mask leaves only the permission bits; the downloaded program must already be executable.
    EXPECT_EQ(fs::status(got).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(in.eseguibile + ".part"));
    EXPECT_TRUE(read_file(in.eseguibile) == old);
    ASSERT_FALSE(reports.empty());
    // One early report and one for each quarter make five at most, however many blocks arrive. The
    // first comes at 4% of 5255225 bytes, about 210 KB, so the user sees a sign of life long
    // before the first quarter.
    EXPECT_LE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), "scarico la 1.0.49: 4%");
    EXPECT_EQ(reports.back(), "scarico la 1.0.49: 100%");
}

// Each row publishes one kind of bad download and names the exact reason expected, so a file
// refused by the wrong check fails the test as well. Afterwards the folder must look as it did
// before the download.
TEST_F(Sito, EveryLyingSiteIsRefusedAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::function<void()> publish;
        std::string p = "linux";
        std::string expected;  // the whole reason, or its beginning when it ends in "("
    };
    // The valid program every row but the first starts from; it passes the size check, so a row
    // reaches the check it is meant for.
    const std::string good = programma_di_prova();
    // `good` with its byte `at` changed by `mask`: another file type, word size or machine type.
    auto altered = [&](size_t at, char mask) {
        std::string other = good;
        // With the ELF layout, byte 1 turns from 'E' to 'e' under 0x20 and breaks the magic
        // number, byte 18 is the low byte of the machine type, and byte 4 goes from 2 (64 bit) to
        // 1 (32 bit) under 3.
        other[at] ^= mask;
        return other;
    };
    // pubblica signs the altered bytes too, so in the header rows the signature is valid and only
    // the look at the header can refuse them. The 3 MiB row arrives complete, 3145728 bytes of
    // 3145728, and is still refused: a matching length does not excuse a file too small to be the
    // program.
    Case cases[] = {
        {"3 MiB with its true length", [&] { azk::test::pubblica(site.path(), "linux", "1.0.49", programma_di_prova(3 << 20)); },
         "linux", "scaricato a meta' (3145728 byte su 3145728)"},
        {"not a Linux program", [&] { azk::test::pubblica(site.path(), "linux", "1.0.49", altered(1, 0x20)); }, "linux",
         "il file scaricato non e' un programma Linux"},
        {"a program for another processor", [&] { azk::test::pubblica(site.path(), "linux", "1.0.49", altered(18, 0x40)); },
         "linux", "il file scaricato e' un programma per un'altra macchina"},
        {"a program of the other word size", [&] { azk::test::pubblica(site.path(), "linux", "1.0.49", altered(4, 3)); },
         "linux", "il file scaricato e' un programma per un'altra macchina"},
        {"a Linux program for Windows", [&] { azk::test::pubblica(site.path(), "windows_x64", "1.0.49", good); },
         "windows_x64", "il file scaricato non e' un programma Windows"},
        {"no signature", [&] { azk::test::pubblica(site.path(), "linux", "1.0.49", good, false); }, "linux",
         "firma del programma non valida"},
        {"a tampered file",
         [&] {
             azk::test::pubblica(site.path(), "linux", "1.0.49", good);
             std::string bad = good;
             // One bit flipped 1 MiB into the file, after signing: header and length stay right,
             // so only the signature can tell.
             bad[1 << 20] ^= 1;
             write_file(site / "AZK_BBS_linux", bad);
         },
         "linux", "firma del programma non valida"},
        {"an old signed build offered as new",
         [&] {
             azk::test::pubblica(site.path(), "linux", "1.0.47", good);
             // The file and its signature belong together, but were signed as 1.0.47. The signed
             // text contains the version, so announcing 1.0.49 makes the signature wrong; without
             // that, an old build could be passed off as an update.
             write_file(site / "AZK_BBS_linux.version", "1.0.49\n");
         },
         "linux", "firma del programma non valida"},
        {"a signature by another key",
         [&] {
             azk::test::pubblica(site.path(), "linux", "1.0.49", good);
             // Any key other than the one that signed will do. The release key is taken unless it
             // happens to equal the test key, in which case 32 bytes of value 1 replace it.
             in.chiave = ag::chiave_rilascio() == in.chiave ? std::string(32, '\1') : ag::chiave_rilascio();
         },
         "linux", "firma del programma non valida"},
        {"a connection cut short",
         [&] {
             azk::test::pubblica(site.path(), "linux", "1.0.49", good);
             // The connection ends after 1 MiB, well before the full length.
             web.cut("AZK_BBS_linux", 1 << 20);
         },
         "linux", "sito non raggiungibile ("},
        {"a broken site", [&] { web.mode("download", "500"); }, "linux", "sito non raggiungibile ("},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows change the mode, the cut and the key, so all three are set back before the next row
        // publishes. A cut at 2^40 bytes lies beyond any file here and amounts to none.
        web.mode("download", "ok");
        web.cut("AZK_BBS_linux", 1LL << 40);
        in.chiave = azk::test::chiave_di_prova();
        c.publish();
        try {
            ag::scarica("1.0.49", {}, c.p, in);
            // Reached only when scarica returns. An exception of a type other than Errore is not
            // caught below and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const ag::Errore& e) {
            const std::string why = e.what();
            if (c.expected.back() == '(')
                EXPECT_EQ(why.rfind(c.expected, 0), 0u) << why;
            else
                EXPECT_EQ(why, c.expected);
        }
        expect_untouched();
    }
}

TEST_F(Sito, AVersionChangedDuringTheDownloadIsRefused) {
    azk::test::pubblica(site.path(), "linux", "1.0.49", programma_di_prova());
    // The progress callback runs while the download is under way, which makes it the place to
    // change the version file. The program and signature for 1.0.49 stay valid, so the refusal has
    // to come from reading the version again after the transfer began.
    auto flap = [&](const std::string&) { write_file(site / "AZK_BBS_linux.version", "1.0.50\n"); };
    try {
        ag::scarica("1.0.49", flap, "linux", in);
        ADD_FAILURE() << "accepted";
    } catch (const ag::Errore& e) {
        EXPECT_STREQ(e.what(), "il sito ha cambiato versione mentre scaricavo (1.0.50)");
    }
    expect_untouched();
}

TEST_F(Sito, ADevelopmentRunOrAClosedFolderNeverDownloads) {
    azk::test::pubblica(site.path(), "linux", "1.0.49", programma_di_prova());
    // A run from the sources has no packaged program to replace.
    in.impacchettato = false;
    try {
        ag::scarica("1.0.49", {}, "linux", in);
        ADD_FAILURE() << "accepted";
    } catch (const ag::Errore& e) {
        EXPECT_STREQ(e.what(), "il programma gira dai sorgenti: si aggiorna copiando i file");
    }
    // Refused before the first request, not after a useless download.
    EXPECT_TRUE(web.requests("/download/").empty());
    in.impacchettato = true;
    // Mode bits do not hold root back, so the rest could not fail as expected; the skip leaves the
    // test here.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    // Without write permission on the folder no ".part" can be created, and this case has its own
    // exception type, so that a caller can tell it from a bad download.
    fs::permissions(prefix.path(), fs::perms(0555));
    EXPECT_THROW(ag::scarica("1.0.49", {}, "linux", in), ag::PermessoNegato);
    // Writing is allowed again before the checks, so that the temporary folder can be emptied when
    // the test ends.
    fs::permissions(prefix.path(), fs::perms(0755));
    expect_untouched();
}

TEST_F(Sito, ReplacingPutsTheNewFileInPlace) {
    write_file(in.eseguibile + ".new", "nuovo");
    // A mode without execute permission: applica must set 0755 itself instead of keeping what the
    // new file had.
    fs::permissions(in.eseguibile + ".new", fs::perms(0600));
    EXPECT_EQ(ag::applica(in.eseguibile + ".new", in), "sostituito");
    EXPECT_EQ(read_file(in.eseguibile), "nuovo");
    EXPECT_EQ(fs::status(in.eseguibile).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(in.eseguibile + ".new"));
    // The first call used up the ".new" file. A second one must fail without touching the program
    // already in place.
    EXPECT_THROW(ag::applica(in.eseguibile + ".new", in), ag::Errore);
    EXPECT_EQ(read_file(in.eseguibile), "nuovo");
}

TEST(Riavvio, NewSessionCleanEnvironmentNoInheritedDescriptors) {
    azk::test::TempDir dir;
    // A descriptor without close-on-exec, as a careless library would leave one.
    const int leak = 57;
    // dup2 leaves close-on-exec off on the copy, so the descriptor reaches the new program unless
    // rilancia closes it.
    ASSERT_EQ(dup2(1, leak), leak);
    const std::string out = (dir / "out").string();
    // The script writes five lines: its arguments, whether the descriptor is open, the library
    // path, its session id (field 6 of stat) and its process id. It writes to a ".tmp" file and
    // renames it, so the wait below never reads half an answer.
    write_file(dir / "azk_bbs",
               "#!/bin/sh\n{ echo \"$*\"; [ -e /proc/$$/fd/" + std::to_string(leak) +
                   " ] && echo leaked || echo closed; echo \"$LD_LIBRARY_PATH\"; cut -d' ' -f6 /proc/$$/stat; echo $$; } > " +
                   out + ".tmp && mv " + out + ".tmp " + out + "\n");
    fs::permissions(dir / "azk_bbs", fs::perms(0755));
    // The first value must not reach the new program; the one saved under "_ORIG" has to come back
    // in its place.
    setenv("LD_LIBRARY_PATH", "/opt/launcher", 1);
    setenv("LD_LIBRARY_PATH_ORIG", "/usr/lib/mine", 1);
    ag::Installazione in{"", (dir / "azk_bbs").string(), true, ""};
    ag::rilancia({"--servizio", "--data", "/a b"}, in);
    // Cleared at once, since the environment is shared with the tests that follow in this process.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("LD_LIBRARY_PATH_ORIG");
    // The new program runs on its own, so its file is polled for at most 100 × 50 ms, five
    // seconds.
    for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
    close(leak);
    std::istringstream lines(read_file(out));
    std::string args, fd, path, sid, pid;
    std::getline(lines, args);
    std::getline(lines, fd);
    std::getline(lines, path);
    std::getline(lines, sid);
    std::getline(lines, pid);
    EXPECT_EQ(args, "--servizio --data /a b");
    EXPECT_EQ(fd, "closed");
    EXPECT_EQ(path, "/usr/lib/mine");
    EXPECT_EQ(sid, pid);  // a session leader: the end of this process does not take it along
    EXPECT_NE(sid, std::to_string(getsid(0)));

    ag::Installazione missing{"", (dir / "none").string(), true, ""};
    // A program that cannot be started is reported to the caller, who is still running and can say
    // so.
    EXPECT_THROW(ag::rilancia({}, missing), ag::Errore);
}

TEST(Riavvio, EnvironmentArgumentsAndWindowsBatch) {
    struct Case {
        std::vector<std::string> env, expected;
    };
    // A saved "_ORIG" value is put back as a new entry at the end; an empty or absent one means
    // the variable was not set before, so it is dropped. Other entries keep their order.
    const Case cases[] = {
        {{"A=1", "LD_LIBRARY_PATH=/tmp/x", "LD_LIBRARY_PATH_ORIG=/usr/lib"},
         {"A=1", "LD_LIBRARY_PATH_ORIG=/usr/lib", "LD_LIBRARY_PATH=/usr/lib"}},
        {{"LD_LIBRARY_PATH=/tmp/x", "LD_LIBRARY_PATH_ORIG="}, {"LD_LIBRARY_PATH_ORIG="}},
        {{"DYLD_LIBRARY_PATH=/tmp/y", "B=2"}, {"B=2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ag::ambiente_pulito(c.env), c.expected);
    // Every argument is quoted, so the folder with a space stays one argument.
    EXPECT_EQ(ag::_virgolette({"--servizio", "--data", "C:\\dati bbs"}), "\"--servizio\" \"--data\" \"C:\\dati bbs\"");

    const std::string bat = ag::testo_batch("C:\\AZK\\AZK_BBS_windows_x64.exe", "C:\\AZK\\AZK_BBS_windows_x64.exe.new",
                                            4242, "C:\\AZK\\aggiornamento_non_riuscito.txt", {"--qui"});
    // The text is compared whole because every line counts for cmd. The batch waits for process
    // 4242 to end, as a running program cannot be overwritten on Windows. Then it tries the move:
    // N grows after each failure and "lss 30" stops at 30, which makes 30 tries a second apart.
    // Both outcomes start EXE with the same arguments, so a failed swap reopens the old program
    // and leaves a note.
    EXPECT_EQ(bat,
              "@echo off\r\n"
              "rem AZK BBS: scambia il programma con la versione scaricata e lo riapre.\r\n"
              "rem Lo scrive il programma stesso e si cancella da solo alla fine.\r\n"
              "set \"EXE=C:\\AZK\\AZK_BBS_windows_x64.exe\"\r\n"
              "set \"NUOVO=C:\\AZK\\AZK_BBS_windows_x64.exe.new\"\r\n"
              ":attesa\r\n"
              "timeout /t 1 /nobreak >nul\r\n"
              "tasklist /FI \"PID eq 4242\" 2>nul | \"%SystemRoot%\\System32\\find.exe\" \"4242\" >nul && goto attesa\r\n"
              "set N=0\r\n"
              ":copia\r\n"
              "move /y \"%NUOVO%\" \"%EXE%\" >nul 2>&1 && goto riparti\r\n"
              "set /a N+=1\r\n"
              "if %N% lss 30 (timeout /t 1 /nobreak >nul & goto copia)\r\n"
              "echo Non sono riuscito a mettere \"%NUOVO%\" al posto di \"%EXE%\". > "
              "\"C:\\AZK\\aggiornamento_non_riuscito.txt\"\r\n"
              "echo Chiudi tutte le finestre AZK BBS e copialo a mano. >> \"C:\\AZK\\aggiornamento_non_riuscito.txt\"\r\n"
              "start \"\" \"%EXE%\" \"--qui\"\r\n"
              "exit /b 1\r\n"
              ":riparti\r\n"
              "start \"\" \"%EXE%\" \"--qui\"\r\n"
              "(goto) 2>nul & del \"%~f0\"\r\n");
    // UTF-8 becomes one byte per character: è is E8, € is 80, œ is 9C. The snowman has no place in
    // code page 1252 and turns into "?".
    EXPECT_EQ(ag::a_cp1252("caff\xc3\xa8 \xe2\x82\xac \xe2\x98\x83 \xc5\x93"), "caff\xe8 \x80 ? \x9c");
}
