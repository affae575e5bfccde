// The station binary end to end: command line, headless start, exit statuses, interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "azkbbs/common.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::Process;
using azk::test::TempDir;

namespace {

const std::string kGoodConf =
    "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport = auto\nnode_url =\napi_port = 0\nannounce_port = 0\n"
    "bulletins = no\n";

// The program's path goes first, as the argument vector expects, then the options in the order
// given.
std::vector<std::string> station(std::initializer_list<std::string> args) {
    std::vector<std::string> v{azk::test::station_binary()};
    v.insert(v.end(), args);
    return v;
}

// Each search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(Cli, HelpShowsDescriptionAndEveryOption) {
    Process p(station({"--help"}));
    // A process still running when the time is up gives an empty optional, which never equals 0,
    // so a hang fails here just as a wrong status does.
    ASSERT_EQ(p.wait(10s), 0);
    std::string out = p.output();
    EXPECT_NE(out.find("AZK BBS 1.0.48 - console del sysop"), std::string::npos) << out;
    // Each text is looked for by itself, so a failure names the one that is missing, and the order
    // or layout of the help can change freely.
    for (const char* text : {"cartella dei dati (archivio, bollettini, bbs.conf)", "file di configurazione",
                             "apre la console SENZA accendere la stazione", "stazione lontana (indirizzo:porta): salta la ricerca",
                             "password del sysop per la stazione lontana", "non cercare stazioni: lavora su questa macchina",
                             "fa girare la BBS SENZA finestra", "--non-avviare", "--servizio", "--qui", "--start"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

TEST(Cli, UnknownOptionOrMissingValueExitsWithUsage) {
    // The second case ends in --data with no value after it. In both cases the offending option is
    // the last argument, which is why args.back() labels a failure.
    for (auto args : {station({"--bogus"}), station({"--servizio", "--data"})}) {
        Process p(args);
        EXPECT_EQ(p.wait(10s), 2) << args.back();
        EXPECT_NE(p.output().find("--servizio"), std::string::npos) << p.output();
    }
}

TEST(Cli, VersionPrintsTheVersionAndExitsZero) {
    Process p(station({"--version"}));
    ASSERT_EQ(p.wait(10s), 0);
    // The whole output is compared, so even one extra line, such as a warning, fails the test.
    EXPECT_EQ(p.output(), std::string("AZK BBS ") + azk::VERSION + "\n");
}

// A newcomer's wrong --data is named as such, not as the settings missing from a file not found.
TEST(Cli, DataFolderThatIsMissingNotAFolderOrNotWritableIsNamed) {
    TempDir dir;
    azk::test::write_file(dir / "file", "");
    // The configuration is valid and lies outside the three data folders tried below. Passed with
    // --conf, it leaves the data folder as the one thing that can stop the start.
    azk::test::write_file(dir / "bbs.conf", kGoodConf);
    std::filesystem::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0555);
    // Root writes in any folder of its own; no one creates files in a process's /proc folder.
    const std::string locked = ::access((dir / "locked").c_str(), W_OK) == 0 ? "/proc/1" : (dir / "locked").string();
    // The third text stops at the opening bracket, because the reason that follows it is left
    // unchecked.
    struct Case {
        std::string data, says;
    } cases[] = {
        {(dir / "nowhere").string(), "avvio fallito: la cartella dei dati " + (dir / "nowhere").string() + " non esiste (--data)"},
        {(dir / "file").string(), "avvio fallito: " + (dir / "file").string() + " non e' una cartella (--data)"},
        {locked, "avvio fallito: nella cartella dei dati " + locked + " non si puo' scrivere ("},
    };
    for (const Case& c : cases) {
        Process p(station({"--servizio", "--data", c.data, "--conf", (dir / "bbs.conf").string()}));
        ASSERT_EQ(p.wait(20s), 2) << p.output();
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
        // A complaint about the position would mean that the valid configuration was not read, and
        // would send the newcomer to the wrong problem.
        EXPECT_EQ(p.output().find("lat/lon"), std::string::npos) << p.output();
    }
    // A refused start must not create the folder it was given, or a mistyped path would be
    // accepted on the next run.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    ::chmod((dir / "locked").c_str(), 0755);
}

TEST(Cli, FolderWithoutConfigurationSaysSoBeforeTheChecks) {
    TempDir dir;
    Process p(station({"--servizio", "--data", dir.str()}));
    ASSERT_EQ(p.wait(20s), 2) << p.output();
    const std::string out = p.output();
    const size_t warned = out.find("ATTENZIONE: " + (dir / "bbs.conf").string() +
                                   " non c'e': la stazione parte con i valori di serie");
    // This has to stop the test: npos is the largest size_t, so it would make no sense as a
    // position in the comparison that follows.
    ASSERT_NE(warned, std::string::npos) << out;
    EXPECT_LT(warned, out.find("avvio fallito: call: metti il nominativo"));
}

TEST(Cli, BrokenConfigurationNamesItsLineInTheFailure) {
    TempDir dir;
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nbeacon\nlat = 41.64\n");
    Process p(station({"--servizio", "--data", dir.str()}));
    ASSERT_EQ(p.wait(20s), 2) << p.output();
    EXPECT_NE(p.output().find("avvio fallito: " + (dir / "bbs.conf").string() +
                              " non si legge (riga 3: manca '=' o ':'); lat/lon: metti la posizione"),
              std::string::npos)
        << p.output();
}

TEST(Cli, UnknownOptionsAndUnreadableValuesAreWarnedOnceEachAndTheStationStarts) {
    TempDir dir;
    azk::test::write_file(dir / "bbs.conf", kGoodConf + "ack = MAYBE\nbaud = fast\nlang = xx\napi_prot = 9000\n");
    Process p(station({"--servizio", "--data", dir.str()}));
    // Reaching the ready line shows that none of the four bad lines stopped the start. It also
    // means the settings have been dealt with by the time the warnings are counted.
    ASSERT_TRUE(p.wait_for_output("pronta come", 20s)) << p.output();
    const std::string conf = (dir / "bbs.conf").string();
    for (const char* warning : {"riga 10: ack = MAYBE non e' tra ON, OFF: uso OFF",
                                "riga 11: baud = fast non e' un numero intero: uso 115200",
                                "riga 12: lang = xx non e' tra en, it, de, es, pt, ru: uso en",
                                "riga 13: l'opzione api_prot non esiste e non conta (forse api_port?)"})
        EXPECT_EQ(count(p.output(), "ATTENZIONE: " + conf + " " + warning), 1u) << warning << "\n" << p.output();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
}

TEST(Cli, WindowRoleWithoutTheConsoleModuleSaysSoInOneLine) {
    // The program alone, without the module that is normally installed beside it.
    TempDir dir;
    // The copy sits in the temporary folder that also serves as the data folder. The process is
    // built directly, without station(), because that helper would run the installed program with
    // its neighbours.
    auto alone = dir.path() / "azk_bbs";
    std::filesystem::copy_file(azk::test::station_binary(), alone);
    Process p({alone.string(), "--data", dir.str(), "--qui"});
    // Status 1 sets this case apart from a bad command line or a refused start, which end with 2
    // in the other tests.
    EXPECT_EQ(p.wait(10s), 1);
    std::string out = p.output();
    EXPECT_EQ(count(out, "\n"), 1u) << out;
    EXPECT_NE(out.find("console del sysop"), std::string::npos) << out;
    EXPECT_NE(out.find("--servizio"), std::string::npos) << out;
}

TEST(Cli, FailedCheckWithoutNodeTokenExitsTwo) {
    TempDir dir;
    // Empty configuration: no call and no node_url, no position, nowhere to listen.
    azk::test::write_file(dir / "bbs.conf", "[bbs]\nnode_url =\nport =\n");
    Process p(station({"--servizio", "--data", dir.str(), "--nodo", "10.0.0.1:9"}));
    ASSERT_EQ(p.wait(20s), 2);
    std::string out = p.output();
    // All the problems are gathered into one failure line: the first follows the prefix directly
    // and the others are joined with "; ", as the next three checks expect.
    EXPECT_EQ(count(out, "avvio fallito:"), 1u) << out;
    EXPECT_NE(out.find("avvio fallito: call: metti il nominativo della BBS"), std::string::npos) << out;
    EXPECT_NE(out.find("; lat/lon: metti la posizione della stazione"), std::string::npos) << out;
    EXPECT_NE(out.find("; port/tcp: senza porta seriale"), std::string::npos) << out;
    EXPECT_NE(out.find("servizio: configurazione da " + (dir / "bbs.conf").string()), std::string::npos);
}

TEST(Cli, ValuesOutOfRangeRefuseTheStart) {
    // The setting is a whole configuration line, and its key is taken from the text before the
    // first space. The message is what must follow "avvio fallito: " in the output.
    struct Case {
        const char* setting;
        const char* message;
    } cases[] = {
        {"tcp = 70000", "tcp: porta da 0 a 65535 (0 = spenta)"},
        {"tcp = -1", "tcp: porta da 0 a 65535 (0 = spenta)"},
        {"session_timeout = 0", "session_timeout: almeno 1 secondo"},
        {"session_timeout = -5", "session_timeout: almeno 1 secondo"},
        {"lat = 500", "lat: da -90 a 90"},
        {"lat = 1e300", "lat: da -90 a 90"},
        {"lon = -1e9", "lon: da -180 a 180"},
        // Taken as an int these would wrap: a purge of every message, a session cut at once.
        {"auto_purge_days = -1", "auto_purge_days: da 0 a 2147483647"},
        {"auto_purge_days = 4294967296", "auto_purge_days: da 0 a 2147483647"},
        {"session_timeout = 4294967296", "session_timeout: da 0 a 2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        // A key written twice breaks the file: the good value goes first.
        std::string conf = kGoodConf;
        std::string key = std::string(c.setting).substr(0, std::string(c.setting).find(' '));
        // The newline before the key and the " =" after it make only a whole key match. For "lat =
        // 500" the newline is found at 18 and the next one at 30, so 12 characters go from 19 on:
        // "lat = 41.64" and its newline. Keys that kGoodConf lacks, such as tcp, remove nothing.
        if (auto at = conf.find("\n" + key + " ="); at != std::string::npos)
            conf.erase(at + 1, conf.find('\n', at + 1) - at);
        azk::test::write_file(dir / "bbs.conf", conf + c.setting + "\n");
        Process p(station({"--servizio", "--data", dir.str()}));
        ASSERT_EQ(p.wait(20s), 2) << p.output();
        EXPECT_NE(p.output().find(std::string("avvio fallito: ") + c.message), std::string::npos) << p.output();
    }
}

TEST(Cli, FailedCheckWithNodeTokenStaysUpRetriesAndStopsOnInterrupt) {
    TempDir dir;
    // The position is missing, so the check fails, but a node token is set. That token is what
    // keeps the station running here, where the test without one sees it exit with 2.
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nnode_url =\nnode_token = secret\nport = auto\n");
    Process p(station({"--servizio", "--data", dir.str()}));
    ASSERT_TRUE(p.wait_for_output("resto in piedi per la manutenzione a distanza: riprovo la radio ogni minuto", 20s))
        << p.output();
    EXPECT_EQ(count(p.output(), "configurazione da correggere:"), 1u);
    // The retry comes a minute later and checks the same configuration again.
    auto deadline = std::chrono::steady_clock::now() + 75s;
    // The wait paces the loop at half a second a turn and also fails the test at once if the
    // station ends before its retry. The 75 seconds leave 15 to spare over the one-minute
    // interval.
    while (count(p.output(), "configurazione da correggere:") < 2 && std::chrono::steady_clock::now() < deadline)
        ASSERT_FALSE(p.wait(500ms).has_value()) << p.output();
    // Exactly two, so a station that retried more often than it announces would fail as well.
    EXPECT_EQ(count(p.output(), "configurazione da correggere:"), 2u) << p.output();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
}

TEST(Cli, InterruptStopsARunningStation) {
    TempDir dir;
    azk::test::write_file(dir / "bbs.conf", kGoodConf);
    Process p(station({"--servizio", "--data", dir.str()}));
    ASSERT_TRUE(p.wait_for_output("servizio: configurazione da", 20s)) << p.output();
    // Still running after a second, so the exit checked below is the answer to the signal and not
    // a start that failed by itself.
    EXPECT_FALSE(p.wait(1s).has_value()) << p.output();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
    EXPECT_NE(p.output().find("BBS fermata"), std::string::npos) << p.output();
}

TEST(Cli, TerminationSignalStopsTheStationCleanly) {
    TempDir dir;
    azk::test::write_file(dir / "bbs.conf", kGoodConf);
    Process p(station({"--servizio", "--data", dir.str()}));
    ASSERT_TRUE(p.wait_for_output("pronta come", 20s)) << p.output();
    // The status file must be seen before the signal is sent; otherwise its absence at the end
    // would not show that the stop removed it.
    ASSERT_TRUE(azk::test::eventually([&] { return std::filesystem::exists(dir / "bbs_status_radio.json"); }));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20s), 0) << p.output();
    EXPECT_NE(p.output().find("BBS fermata"), std::string::npos) << p.output();
    EXPECT_FALSE(std::filesystem::exists(dir / "bbs_status_radio.json"));
}

TEST(Cli, InterruptDuringALongStartStopsWithoutWaitingForIt) {
    TempDir dir;
    // A fixed port that never shows up: the start waits half a minute for it.
    std::filesystem::create_symlink(dir / "nowhere", dir / "ttyGONE");
    // Written out in full instead of adding to kGoodConf, since a second port line would break the
    // file. The port is a link to a path that is never created.
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport = " + (dir / "ttyGONE").string() +
                                                "\nnode_url =\napi_port = 0\nannounce_port = 0\nbulletins = no\n");
    Process p(station({"--servizio", "--data", dir.str()}));
    // This message shows that the start has reached its wait for the port, so the interrupt lands
    // inside that wait and not before it.
    ASSERT_TRUE(p.wait_for_output("non c'e' ancora", 20s)) << p.output();
    p.signal(SIGINT);
    // Well inside the half minute the start would otherwise wait.
    EXPECT_EQ(p.wait(10s), 0) << p.output();
    // The start must be abandoned, not hurried to its end: the station may not announce itself as
    // ready on the way out.
    EXPECT_EQ(p.output().find("pronta come"), std::string::npos) << p.output();
}

TEST(Cli, UnwritableBulletinFolderFailsTheStartAndTheStationStaysUpForManagement) {
    TempDir dir;
    // A plain file takes the name of the bulletin folder, so the folder can be neither created nor
    // written, even by root.
    azk::test::write_file(dir / "bollettini", "not a folder");
    // Unlike kGoodConf, this does not turn bulletins off, so their folder is needed, and it sets a
    // node token, so the failed start does not end the process.
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport = auto\nnode_url =\n"
                                            "node_token = secret\napi_port = 0\nannounce_port = 0\n");
    Process p(station({"--servizio", "--data", dir.str()}));
    ASSERT_TRUE(p.wait_for_output("resto in piedi per la manutenzione a distanza", 20s)) << p.output();
    EXPECT_EQ(count(p.output(), "avvio fallito: la cartella dei bollettini"), 1u) << p.output();
    EXPECT_FALSE(p.wait(1s).has_value()) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(20s), 0) << p.output();
}

TEST(Cli, SecondStationOfTheSameRoleOnOneFolderRefusesAndLeavesTheFirstAlone) {
    TempDir dir;
    azk::test::write_file(dir / "bbs.conf", kGoodConf);
    Process first(station({"--servizio", "--data", dir.str()}));
    ASSERT_TRUE(first.wait_for_output("pronta come", 20s)) << first.output();
    const auto status = dir / "bbs_status_radio.json";
    // Parsing without exceptions turns a missing or unreadable status file into a value that is
    // not an object. The result is then -1, which no process has as its number, so callers can
    // simply poll.
    auto status_pid = [&] {
        auto j = nlohmann::json::parse(azk::test::read_file(status), nullptr, false);
        return j.is_object() ? j.value("pid", -1LL) : -1LL;
    };
    // Up to 50 turns of 100 ms, about five seconds, for the file to carry the first station's
    // number. Without this, the later check that it is unchanged would have nothing to compare
    // with.
    for (int i = 0; i < 50 && status_pid() != first.pid(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(status_pid(), first.pid());

    Process second(station({"--servizio", "--data", dir.str()}));
    ASSERT_EQ(second.wait(20s), 2) << second.output();
    // The refusal must name the process that holds the folder, so the sysop knows which one to
    // stop.
    const std::string refusal = "avvio fallito: un'altra stazione radio e' gia' in servizio su questa cartella "
                                "(processo " + std::to_string(first.pid()) + ")";
    EXPECT_NE(second.output().find(refusal), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("pronta come"), std::string::npos) << second.output();

    // The first still runs, and its status file is still there and still its own.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(first.wait(0ms).has_value()) << first.output();
    EXPECT_EQ(status_pid(), first.pid());
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(20s), 0);
    // Once the first has stopped, a station starts there again.
    Process third(station({"--servizio", "--data", dir.str()}));
    // The refusal must last only as long as the first station does: nothing it leaves behind in
    // the folder may block the next start.
    EXPECT_TRUE(third.wait_for_output("pronta come", 20s)) << third.output();
    third.signal(SIGINT);
    EXPECT_EQ(third.wait(20s), 0);
}

TEST(Cli, ConfInAnotherFolderThanData) {
    TempDir data, elsewhere;
    azk::test::write_file(elsewhere / "station.conf", kGoodConf);
    // A bbs.conf in the data folder that would fail the check must be ignored.
    azk::test::write_file(data / "bbs.conf", "[bbs]\n");
    Process p(station({"--servizio", "--data", data.str(), "--conf", (elsewhere / "station.conf").string()}));
    ASSERT_TRUE(p.wait_for_output("servizio: configurazione da " + (elsewhere / "station.conf").string(), 20s));
    EXPECT_FALSE(p.wait(2s).has_value()) << p.output();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
    // Checked after the process has ended, so the output of the whole run is covered, including
    // anything written while stopping.
    EXPECT_EQ(p.output().find("configurazione da correggere"), std::string::npos) << p.output();
}
