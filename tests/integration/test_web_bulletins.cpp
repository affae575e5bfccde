// A station pointed at the web stand-in: the weather on a telnet user's bulletin screen, and a
// strong earthquake nearby turned into an urgent message to everybody.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::FakeWeb;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::TempDir;

namespace {

using azk::test::kKey;

// An event line of the earthquake service's text format, `ago` seconds before now.
std::string event(const std::string& id, time_t ago, const std::string& where, const std::string& mag,
                  const std::string& place) {
    // Counting back from the current time keeps the events equally fresh on every run. gmtime_r
    // writes them in UTC, so the machine's time zone does not shift them.
    time_t t = std::time(nullptr) - ago;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S.000000", &tmv);
    // `where` carries its own "|", so it fills both the latitude and longitude columns:
    // "41.7000|12.6000". Depth, author and magnitude type are fixed; the field order has to match
    // the header the test serves.
    return id + "|" + when + "|" + where + "|10|SURVEY-INGV||||ML|" + mag + "|--|" + place + "|earthquake\n";
}

}  // namespace

TEST(WebBulletins, WeatherOnTelnetAndAStrongQuakeNearbyBecomesAnUrgentMessage) {
    FakeWeb fake;
    // Two quakes against the 4.0 threshold set below. Seen from 41.64, 12.5, e2 is only about 11
    // km away but has magnitude 2.1, so it must stay silent. e1 is 0.546 degrees further east,
    // about 45 km at this latitude, and its 4.6 must raise the alert.
    fake.answer("/fdsnws/event/1/query",
                "#EventID|Time|Latitude|Longitude|Depth/Km|Author|Catalog|Contributor|ContributorID|MagType|"
                "Magnitude|MagAuthor|EventLocationName|EventType\n" +
                    event("e2", 300, "41.7000|12.6000", "2.1", "Nemi") +
                    event("e1", 600, "41.6387|13.0463", "4.6", "4 km SW Fiuggi (FR)"));
    for (const char* variable : {"AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL"})
        setenv(variable, fake.url().c_str(), 1);

    TempDir dir;
    const int port = azk::test::free_port();
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 12.5\nplace = Roma\nport =\ntcp = " +
                                                std::to_string(port) +
                                                "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = yes\n"
                                                "quake_alert_mag = 4.0\n");
    {
        // The inner scope closes this store before the station opens the same database. The user
        // needs a key here for the login further down to be accepted.
        azk::Store st((dir / "bbs.db").string());
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", kKey);
    }
    Process station({azk::test::station_binary(), "--servizio", "--data", dir.str()});
    ASSERT_TRUE(station.wait_for_output("pronta come", 20s)) << station.output();
    // The first refresh round starts with the station; its weather is on disk once it is in memory.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "bollettini" / "meteo.cache"); ++i)
        std::this_thread::sleep_for(100ms);

    TcpClient c(port);
    ASSERT_TRUE(c.wait_for("Callsign:", 10s));
    // Login is the callsign followed by the crc4 of the key registered above; the ">" prompt shows
    // that the session reached the menu.
    c.send_line("IK0ABC " + azk::crc4(kKey));
    ASSERT_TRUE(c.wait_for("\r\n>", 10s)) << c.received();
    c.send_line("2");
    ASSERT_TRUE(c.wait_for("1 Weather", 10s)) << c.received();
    c.send_line("1");
    EXPECT_TRUE(c.wait_for("Roma 15/12 09:00\r\nT 12C RH 78% S14kmh\r\n1018 hPa overcast", 10s)) << c.received();
    c.close();

    // The alert check runs 20 s after the start.
    ASSERT_TRUE(station.wait_for_output("TERREMOTO M4.6 a 45 km (4km SW Fiuggi (FR), ", 60s)) << station.output();
    // Stopping the station first makes the output complete for the checks that follow, and leaves
    // the database to this process alone.
    station.signal(SIGINT);
    ASSERT_EQ(station.wait(20s), 0) << station.output();
    for (const char* name : {"meteo", "prop", "quake"})
        EXPECT_EQ(station.output().find(std::string("bollettino ") + name + ":"), std::string::npos) << station.output();

    azk::Store st((dir / "bbs.db").string());
    auto messages = st.messages();
    // Exactly one message: a second would mean that e2 had passed the threshold, or that e1 was
    // announced twice.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].from, "INGV");
    EXPECT_EQ(messages[0].to, "ALL");
    EXPECT_TRUE(messages[0].urgent);
    EXPECT_EQ(messages[0].subject, "M4.6 45km");
    EXPECT_NE(messages[0].body.find("EARTHQUAKE M4.6"), std::string::npos) << messages[0].body;
    // The ids already announced are kept on disk, and e2 must not be among them.
    EXPECT_EQ(nlohmann::json::parse(azk::test::read_file(dir / "bollettini" / "quake_alerted.json")),
              nlohmann::json::array({"e1"}));
}
