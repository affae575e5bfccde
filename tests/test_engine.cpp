// The engine: start and stop, its log and event log, the status map and the status file.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

azk::Conf station_conf(std::initializer_list<std::pair<std::string, azk::ConfValue>> extra = {}) {
    azk::Conf c = azk::config::DEFAULTS();
    c["call"] = std::string("TEST1");
    c["lat"] = std::string("41.64");
    c["lon"] = std::string("13.34");
    c["port"] = std::string("auto");
    c["node_url"] = std::string("");
    c["api_port"] = 0LL;
    c["announce_port"] = 0LL;
    c["bulletins"] = false;
    for (auto& [k, v] : extra) c[k] = v;
    return c;
}

size_t count_lines(const azk::Engine& e, const std::string& part) {
    size_t n = 0;
    for (auto& l : e.lines()) n += l.find(part) != std::string::npos;
    return n;
}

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

        e.stop();
        EXPECT_FALSE(fs::exists(file));
        auto after = e.status();
        EXPECT_EQ(after["running"], false);
        EXPECT_EQ(after["uptime"], 0);
        EXPECT_EQ(after["mode"], "-");
        EXPECT_EQ(count_lines(e, "BBS fermata"), 1u);
    }
}

TEST(Engine, LogLinesGoToTheEventLogUnderTheirKind) {
    azk::test::TempDir dir;
    {
        azk::Engine e(station_conf(), dir.str());
        ASSERT_TRUE(e.start());
        struct Case {
            const char* text;
            const char* kind;
        } cases[] = {
            {"USB > IK0ABC 12 byte", "usb"},      {"LOGIN IK0ABC schermo PC", "login"},
            {"LOGOUT IK0ABC dopo 3 min", "logout"}, {"MSG per IK0ABC", "msg"},
            {"SYSOP a IK0ABC: ciao", "sysop"},     {"urgente: avviso a ALL in coda", "beacon"},
            {"modem: *** NO ACK", "modem"},        {"qualcos'altro", "info"},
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
