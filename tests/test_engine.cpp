// The engine: start and stop, its log and event log, the status map and the status file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "azkbbs/engine.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using azk::test::count_lines;
using azk::test::station_conf;

namespace {

using azk::test::kKey;

// A telnet user of the station on `port`, logged in as IK0ABC at the main menu.
std::unique_ptr<azk::test::TcpClient> telnet_login(int port) {
    auto c = std::make_unique<azk::test::TcpClient>(port);
    EXPECT_TRUE(c->wait_for("Callsign:", 10s)) << c->received();
    c->send_line("IK0ABC " + azk::crc4(kKey));
    EXPECT_TRUE(c->wait_for("\r\n>", 10s)) << c->received();
    return c;
}

void enroll_ik0abc(const azk::test::TempDir& dir) {
    azk::Store st((dir / "bbs.db").string());
    st.user_register("IK0ABC");
    st.user_set_key("IK0ABC", kKey);
}

// A station that serves telnet only, on a free port.
azk::Conf telnet_only() {
    return station_conf({{"port", std::string("")}, {"tcp", static_cast<long long>(azk::test::free_port())}});
}

// A fixed port that never shows up: the start waits half a minute for it.
std::string absent_port(const azk::test::TempDir& dir) {
    fs::create_symlink(dir / "nowhere", dir / "ttyGONE");
    return (dir / "ttyGONE").string();
}

// A central server that never answers the directory of active users.
class NodoMuto : public azk::Nodo {
public:
    azk::Nominativo cerca_nominativo(const std::string&, const std::string&) override { return {}; }
    std::string registra_nominativo(const std::string&) override { return ""; }
    void conferma_nominativo(const std::string&) override {}
    std::optional<std::string> chiedi_call() override { return std::nullopt; }
    void visto(const std::string& call) override {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(call);
    }
    std::vector<azk::AttivoInRete> chi_e_attivo(int) override { throw std::runtime_error("unreachable"); }
    azk::EsitoPosta manda_posta(const std::string&, const std::string&, const std::string&, const std::string&,
                                bool) override {
        throw std::runtime_error("unreachable");
    }
    std::vector<std::string> seen_now() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }

private:
    std::mutex m;
    std::vector<std::string> seen;
};

}  // namespace

TEST(Engine, FailedCheckStartsNothing) {
    azk::test::TempDir dir;
    azk::Engine e(station_conf({{"lat", std::string("0")}, {"lon", std::string("0")}}), dir.str());
    EXPECT_FALSE(e.start());
    EXPECT_EQ(e.error(), "lat/lon: metti la posizione della stazione, servono per meteo e locator");
    EXPECT_EQ(count_lines(e, "configurazione da correggere: lat/lon"), 1u);
    EXPECT_FALSE(e.running());
    EXPECT_FALSE(fs::exists(dir / "bbs.db"));
}

TEST(Engine, BrokenFileIsReportedAndTheStationStartsOnDefaults) {
    azk::test::TempDir dir;
    auto c = station_conf();
    c[azk::config::CONF_ROTTO] = std::string("riga 2: manca '=' o ':'");
    azk::Engine e(c, dir.str());
    ASSERT_TRUE(e.start());
    EXPECT_EQ(count_lines(e, "ATTENZIONE: il bbs.conf non si legge (riga 2: manca '=' o ':')."), 1u);
    EXPECT_EQ(count_lines(e, "  la stazione parte con i valori di serie: correggi il file e riavvia"), 1u);
}

TEST(Engine, StartsWithoutRadioOnceAndStopsCleanly) {
    struct Case {
        long long tcp;
        const char* mode;
        const char* ready;
    } cases[] = {{0, "senza radio", " SENZA RADIO: solo gestione"}, {-1, "solo telnet", " (solo telnet)"}};
    for (auto& c : cases) {
        azk::test::TempDir dir;
        long long tcp = c.tcp < 0 ? azk::test::free_port() : 0;
        azk::Engine e(station_conf({{"tcp", tcp}, {"admin", std::string(" ik0adm, ,IK0ABC ")}}), dir.str());
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(e.start());  // already running: nothing more is started
        EXPECT_EQ(e.mode(), c.mode);
        EXPECT_EQ(count_lines(e, "nessuna radio in MERAK sulle porte di questo computer"), 1u);
        EXPECT_EQ(count_lines(e, std::string("BBS 1.0.48 pronta come TEST1") + c.ready +
                                     " - amministratori: IK0ADM, IK0ABC"),
                  1u);
        EXPECT_EQ(e.error(), "nessuna radio: riprovo ogni minuto");

        auto s = e.status();
        EXPECT_EQ(s["running"], true);
        EXPECT_EQ(s["mode"], c.mode);
        EXPECT_EQ(s["grid"], "JN61qp");
        EXPECT_EQ(s["tcp"], tcp);
        EXPECT_EQ(s["radio_ok"], false);
        EXPECT_EQ(s["radio_muta_da"], -1);
        EXPECT_EQ(s["next_beacon"], -1);
        for (const char* k : {"db_calls", "db_last_caller", "db_messages", "db_deleted", "db_urgent", "db_unread",
                              "db_board", "db_users", "db_banned", "db_heard", "db_top"})
            EXPECT_TRUE(s.contains(k)) << k;

        // With a serial port configured the role is "radio"; its file appears within a round and goes
        // when the engine stops.
        fs::path file = dir / "bbs_status_radio.json";
        for (int i = 0; i < 100 && !fs::exists(file); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(file));
        auto j = nlohmann::json::parse(azk::test::read_file(file));
        EXPECT_EQ(j["role"], "radio");
        EXPECT_EQ(j["pid"], static_cast<long long>(getpid()));
        EXPECT_TRUE(j["sessions_list"].is_array());
        EXPECT_GT(j["ts"].get<double>(), 0);
        EXPECT_EQ(j["call"], "TEST1");

        // Rewritten every round, and whole whenever it is read.
        const double first = j["ts"].get<double>();
        double later = first;
        for (int i = 0; i < 100 && later <= first; ++i) {
            std::this_thread::sleep_for(50ms);
            auto again = nlohmann::json::parse(azk::test::read_file(file), nullptr, false);
            ASSERT_TRUE(again.is_object());
            later = again["ts"].get<double>();
        }
        EXPECT_GT(later, first);

        e.stop();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
        auto after = e.status();
        EXPECT_EQ(after["running"], false);
        EXPECT_EQ(after["uptime"], 0);
        EXPECT_EQ(after["mode"], "-");
        EXPECT_EQ(count_lines(e, "BBS fermata"), 1u);
    }
}

TEST(Engine, LogLinesGoToTheEventLogUnderTheirKindAndCallsign) {
    azk::test::TempDir dir;
    {
        azk::Engine e(station_conf(), dir.str());
        ASSERT_TRUE(e.start());
        struct Case {
            const char* text;
            const char* kind;
            const char* call;  // the station the line is about, where it names one
        } cases[] = {
            {"USB > IK0ABC 12 byte", "usb", ""},
            {"LOGIN IK0ABC (SYSOP) schermo PC visita 2", "login", "IK0ABC"},
            {"LOGIN RIFIUTATO IW0ZZZ: tessera 1234, attesa 5678", "login", "IW0ZZZ"},
            {"LOGOUT NC0001 dopo 3 min", "logout", "NC0001"},
            {"ISCRIZIONE IK0ABC/P: proposta 1/3", "info", "IK0ABC/P"},
            {"SYSOP IK0SYS: bacheca svuotata", "sysop", "IK0SYS"},
            {"MSG per IK0ABC", "msg", ""},
            {"SYSOP a IK0ABC: ciao", "sysop", ""},
            {"SYSOP (rete): bacheca svuotata", "sysop", ""},
            {"LOGIN Q\"x schermo radio", "login", ""},
            {"urgente: avviso a ALL in coda", "beacon", ""},
            {"modem: *** NO ACK", "modem", ""},
            {"qualcos'altro", "info", ""},
        };
        for (auto& c : cases) e.log(c.text);
        e.log("  una riga di seguito");
        e.stop();
        azk::Store st((dir / "bbs.db").string());
        auto entries = st.log_after(0, 1000);
        for (auto& c : cases) {
            auto it = std::find_if(entries.begin(), entries.end(), [&](auto& le) { return le.text == c.text; });
            ASSERT_NE(it, entries.end()) << c.text;
            EXPECT_EQ(it->kind, c.kind) << c.text;
            EXPECT_EQ(it->call, c.call) << c.text;
        }
        for (auto& le : entries) EXPECT_EQ(le.text.find("una riga di seguito"), std::string::npos);
    }
}

TEST(Engine, LogRingKeepsTheLastLines) {
    azk::test::TempDir dir;
    azk::Engine e(station_conf({{"log_lines", 3LL}}), dir.str());
    for (int i = 0; i < 5; ++i) e.log("riga", i);
    auto lines = e.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines.front().find(" riga 2"), std::string::npos);
    EXPECT_EQ(lines.back().substr(8), " riga 4");
}

// The station's log never waits for the archive: while another connection holds the archive's
// write lock (the console does this), a telnet user's screens keep coming, and the event-log rows
// logged meanwhile are all written, in order, once the lock is released.
TEST(Engine, LogDoesNotWaitForALockedArchive) {
    azk::test::TempDir dir;
    enroll_ik0abc(dir);
    const int port = azk::test::free_port();
    azk::Engine e(station_conf({{"tcp", static_cast<long long>(port)}, {"port", std::string("")}}), dir.str());
    ASSERT_TRUE(e.start());
    auto nodo = std::make_shared<NodoMuto>();
    e.set_nodo(nodo);
    auto c = telnet_login(port);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "bbs.db").string().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);  // the station may be writing the login's rows right now
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The network directory logs its failure each time: three menus, three event-log rows. The
    // archive's busy wait is ten seconds, so every screen must come well before it.
    for (int i = 0; i < 3; ++i) {
        c->send_line("5");
        ASSERT_TRUE(c->wait_for("Network not reachable", 5s)) << i << c->unread();
        c->send_line("*");
        ASSERT_TRUE(c->wait_for("\r\n>", 5s)) << i << c->unread();
    }
    const auto lines = e.lines();
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // Every row of the log from the login on, in the order the log has them.
    std::vector<std::string> want;
    bool from_login = false;
    for (auto& l : lines) {
        std::string text = l.substr(9);
        from_login = from_login || text.rfind("LOGIN IK0ABC", 0) == 0;
        if (from_login && text.rfind("  ", 0) != 0) want.push_back(text);
    }
    ASSERT_EQ(std::count(want.begin(), want.end(), "rubrica rete non disponibile (unreachable)"), 3);
    std::vector<std::string> got;
    for (int i = 0; i < 100; ++i) {
        got.clear();
        bool from = false;
        for (auto& le : azk::Store((dir / "bbs.db").string()).log_after(0, 1000)) {
            from = from || le.text.rfind("LOGIN IK0ABC", 0) == 0;
            if (from) got.push_back(le.text);
        }
        if (got.size() >= want.size()) break;
        std::this_thread::sleep_for(50ms);
    }
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want);
    EXPECT_EQ(e.eventi_persi(), 0);
}

// Stopping ends the sessions before a new start replaces the archive they use; the login's visit
// to the central server goes through the engine's own worker.
TEST(Engine, StopThenStartServesANewLogin) {
    azk::test::TempDir dir;
    enroll_ik0abc(dir);
    const int port = azk::test::free_port();
    azk::Engine e(station_conf({{"tcp", static_cast<long long>(port)}, {"port", std::string("")}}), dir.str());
    ASSERT_TRUE(e.start());
    auto first = telnet_login(port);
    e.stop();
    EXPECT_TRUE(first->closed_by_peer(5s));
    EXPECT_TRUE(e.sessions().empty());

    ASSERT_TRUE(e.start());
    auto nodo = std::make_shared<NodoMuto>();
    e.set_nodo(nodo);
    // The old session, had it lived on, would now read the archive that start replaced.
    first->send_line("4");
    auto second = telnet_login(port);
    second->send_line("4");
    EXPECT_TRUE(second->wait_for("IK0ABC", 10s)) << second->unread();
    for (int i = 0; i < 100 && nodo->seen_now().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nodo->seen_now(), std::vector<std::string>{"IK0ABC"});
    e.stop();
}

TEST(Engine, StartOnAnUnwritableBulletinFolderFailsWithItsReasonAndLeavesNothingBehind) {
    azk::test::TempDir dir;
    // A file where the bulletin folder goes: the folder cannot be made.
    azk::test::write_file(dir / "bollettini", "not a folder");
    azk::Engine e(telnet_only(), dir.str());
    EXPECT_FALSE(e.start());
    EXPECT_NE(e.error().find("la cartella dei bollettini"), std::string::npos) << e.error();
    EXPECT_FALSE(e.running());
    EXPECT_EQ(count_lines(e, "BBS fermata"), 0u);
    // Nothing of the failed start is in the way of the next one: the role's lock, the event log.
    fs::remove(dir / "bollettini");
    ASSERT_TRUE(e.start()) << e.error();
    e.stop();
    EXPECT_EQ(count_lines(e, "BBS fermata"), 1u);
}

TEST(Engine, TwoStopsAtOnceStopOnce) {
    azk::test::TempDir dir;
    azk::Engine e(telnet_only(), dir.str());
    ASSERT_TRUE(e.start());
    std::thread a([&] { e.stop(); }), b([&] { e.stop(); });
    a.join();
    b.join();
    e.stop();
    EXPECT_FALSE(e.running());
    EXPECT_EQ(count_lines(e, "BBS fermata"), 1u);
    EXPECT_FALSE(fs::exists(e.status_path()));
}

TEST(Engine, StopDuringAStartEndsTheStartAndUndoesIt) {
    azk::test::TempDir dir;
    const std::string port = absent_port(dir);
    azk::Engine e(station_conf({{"port", port}}), dir.str());
    std::atomic<int> started{-1};
    std::thread starter([&] { started = e.start() ? 1 : 0; });
    ASSERT_TRUE(azk::test::eventually([&] { return count_lines(e, "la porta " + port + " non c'e' ancora") == 1; }));
    e.stop();
    starter.join();
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(e.error(), "avvio interrotto");
    EXPECT_FALSE(e.running());
    EXPECT_EQ(count_lines(e, "pronta come"), 0u);
    // The role's lock went with the undone start: another engine takes the folder.
    azk::Engine other(telnet_only(), dir.str());
    EXPECT_TRUE(other.start()) << other.error();
    other.stop();
}

TEST(Engine, ExitRequestStopsAStartAndTheOwnerEndsWithItsStatus) {
    azk::test::TempDir dir;
    const std::string port = absent_port(dir);
    azk::Engine e(station_conf({{"port", port}}), dir.str());
    std::thread starter([&] {
        EXPECT_TRUE(azk::test::eventually([&] { return count_lines(e, "non c'e' ancora") == 1; }));
        e.request_exit(4, [] { return 7; });
        e.request_exit(1);  // the first request wins
    });
    EXPECT_FALSE(e.start());
    starter.join();
    EXPECT_TRUE(e.wait_exit(0));
    EXPECT_EQ(e.finish_exit(), 7);
    EXPECT_FALSE(e.start());  // a closing process starts nothing
}

TEST(Engine, StopOrderAsksTheOwnerToEndTheProcess) {
    azk::test::TempDir dir;
    azk::Engine e(telnet_only(), dir.str());
    ASSERT_TRUE(e.start());
    azk::Clock::advance(30);  // an order younger than the start would be a leftover
    e.store()->push_cmd("telnet", "stop");
    ASSERT_TRUE(e.wait_exit(10)) << azk::test::count_lines(e, "spegnimento");
    EXPECT_EQ(count_lines(e, "SYSOP: spegnimento chiesto dalla console"), 1u);
    EXPECT_EQ(e.finish_exit(), 0);
    EXPECT_FALSE(e.running());
    EXPECT_EQ(count_lines(e, "BBS fermata"), 1u);
    azk::Clock::reset();
}
