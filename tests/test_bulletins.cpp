/*
 * Tests the weather, propagation and earthquake bulletins from download to the lines sent by
 * radio. BulletinsTest covers what lies on disk: cached lists, their header and the sysop's text
 * files. WebBulletinsTest adds FakeWeb as all three services, a fixed date and a fixed time zone;
 * a test changes an answer, runs one source or a whole round, and compares lines, log and cache.
 * The Bulletins object calls back into the fixture's log, so it must end before the fixture does,
 * as a local of the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "azkbbs/bulletins.hpp"
#include "support/support.hpp"

using namespace azk;
using namespace std::chrono_literals;
using azk::test::FakeWeb;
using azk::test::read_file;
using azk::test::TempDir;
using azk::test::write_file;
using nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

class BulletinsTest : public ::testing::Test {
protected:
    TempDir data;
    std::filesystem::path folder() const { return data / "bollettini"; }
    // Each call makes a new object over the same data folder, which is how the tests play a
    // restart. The blanks around the default place are there to be trimmed.
    std::unique_ptr<Bulletins> open(const std::string& lat = "41.64", const std::string& place = " Roma ",
                                    Bulletins::OnQuake on_quake = {}) {
        return std::make_unique<Bulletins>(
            data.str(), lat, "12.5", place,
            [this](const std::string& line) {
                // The line can come from a background thread of the bulletins, so every access in
                // a threaded test goes through this lock.
                std::lock_guard<std::mutex> g(log_lock);
                logged.push_back(line);
            },
            std::move(on_quake));
    }
    Lines log_lines() {
        std::lock_guard<std::mutex> g(log_lock);
        // A copy, so the caller can search it after the lock is released.
        return logged;
    }
    bool logged_line(const std::string& line) {
        auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Waits (bounded) until `line` has been logged.
    bool wait_logged(const std::string& line) {
        // 200 pauses of 50 ms, ten seconds at most; the result tells whether the line came.
        for (int i = 0; i < 200; ++i) {
            if (logged_line(line)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::mutex log_lock;
    Lines logged;
};

TEST_F(BulletinsTest, FreshFolderHoldsTheWaitingTexts) {
    auto bul = open();
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    EXPECT_EQ(bul->get("meteo"), (Lines{"Weather not", "downloaded yet."}));
    EXPECT_EQ(bul->get("prop"), (Lines{"Propagation not", "downloaded yet."}));
    EXPECT_EQ(bul->get("quake"), (Lines{"Earthquakes not", "downloaded yet."}));
    // An unknown name gives an empty list, not an exception.
    EXPECT_TRUE(bul->get("other").empty());
}

TEST_F(BulletinsTest, CacheComesBackOnlyForTheSamePosition) {
    {
        auto bul = open();
        bul->stamp["prop"] = "10:30";
        bul->save_cache("prop", {"Propag. 15/12 09:00z", "SFI 150  Kp 2.0"});
    }
    // The header holds the stamp and the position key: three decimals for each coordinate and the
    // trimmed place.
    EXPECT_EQ(read_file(folder() / "prop.cache"), "#10:30|41.640,12.500,Roma\nPropag. 15/12 09:00z\nSFI 150  Kp 2.0");

    auto same = open();
    EXPECT_EQ(same->get("prop"), (Lines{"Propag. 15/12 09:00z", "SFI 150  Kp 2.0"}));
    EXPECT_EQ(same->stamp["prop"], "10:30");
    EXPECT_TRUE(logged.empty());

    // 41.7 gives the key 41.700 instead of 41.640. The old lines speak of another place and are
    // dropped, while the stamp of the last download stays.
    auto moved = open("41.7");
    EXPECT_EQ(moved->get("prop"), (Lines{"Propagation not", "downloaded yet."}));
    EXPECT_EQ(moved->stamp["prop"], "10:30");
    EXPECT_TRUE(logged_line("bollettino prop: la posizione e' cambiata, lo riscarico"));

    // Coordinates that are not numbers still give a key, "?", so opening does not fail.
    EXPECT_EQ(open("north")->chiave_posizione(), "?");
}

TEST_F(BulletinsTest, CacheWithoutPositionOrHeader) {
    std::filesystem::create_directories(folder());
    // A header without "|" has no position to compare, so its lines are accepted; empty lines are
    // left out.
    write_file(folder() / "meteo.cache", "#08:15\nRoma 15/12 08:00\n\nT 12C\n");
    // With no "#" on the first line, that line is content and must not be lost as a header.
    write_file(folder() / "quake.cache", "Quakes M2+ 100km 7d\nNone in 7 days.");
    auto bul = open();
    EXPECT_EQ(bul->get("meteo"), (Lines{"Roma 15/12 08:00", "T 12C"}));
    EXPECT_EQ(bul->stamp["meteo"], "08:15");
    EXPECT_EQ(bul->get("quake"), (Lines{"Quakes M2+ 100km 7d", "None in 7 days."}));
    // count() only looks; stamp["quake"] would create the entry being tested for.
    EXPECT_EQ(bul->stamp.count("quake"), 0u);
}

TEST_F(BulletinsTest, SysopNoticesAreTxtFilesLaidOutForTheRadio) {
    auto bul = open();
    write_file(folder() / "b.txt", "Net tonight\n\n  Repeater IR0XYZ on 145.600 from nine o'clock  \n");
    write_file(folder() / "a.txt", "bad \xff byte");
    write_file(folder() / "meteo.cache", "x");
    // A folder with the right ending: only regular files may be listed. The list is also sorted by
    // name, although b.txt was written first.
    std::filesystem::create_directories(folder() / "dir.txt");

    const Lines files{(folder() / "a.txt").string(), (folder() / "b.txt").string()};
    EXPECT_EQ(bul->sysop_files(), files);
    // Long lines break between words, outer blanks go, and empty lines stay as the sysop wrote
    // them. The last empty entry comes from the final newline.
    EXPECT_EQ(bul->sysop_text(files[1]),
              (Lines{"Net tonight", "", "Repeater IR0XYZ on", "145.600 from nine", "o'clock", ""}));
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, and the rest of the
    // line survives.
    EXPECT_EQ(bul->sysop_text(files[0]), (Lines{"bad \xEF\xBF\xBD byte"}));
    EXPECT_THROW(bul->sysop_text((folder() / "gone.txt").string()), std::runtime_error);
}

}  // namespace

namespace {

const std::string FORECAST = "/v1/forecast";
const std::string KP = "/products/noaa-planetary-k-index.json";
const std::string FLUX = "/json/f107_cm_flux.json";
const std::string SCALES = "/products/noaa-scales.json";
const std::string QUERY = "/fdsnws/event/1/query";
// An answer has this line first, then one line per event with the same 14 columns. Alone it means
// that nothing was found.
const std::string QUAKE_HEADER =
    "#EventID|Time|Latitude|Longitude|Depth/Km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
    "MagAuthor|EventLocationName|EventType\n";

// The bulletins of a station near Rome against fake_web, on 15 December 2026 at 10:00 UTC, with
// the station's local time one hour ahead.
class WebBulletinsTest : public BulletinsTest {
protected:
    static constexpr double NOW = 1797328800;  // 2026-12-15T10:00:00Z

    void SetUp() override {
        // Kept as an optional, because TearDown must tell an unset TZ from an empty one.
        if (const char* tz = std::getenv("TZ")) old_tz = tz;
        // POSIX counts the offset westwards, so "CET-1" is one hour ahead of UTC.
        setenv("TZ", "CET-1", 1);
        tzset();
        // Shifts the clock by the distance from the present. The request patterns leave the last
        // digit of the seconds open for the time a test takes.
        Clock::advance(NOW - Clock::now());
    }
    void TearDown() override {
        Clock::reset();
        if (old_tz)
            setenv("TZ", old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it read last; without this call the next tests would still
        // run in CET.
        tzset();
    }
    std::unique_ptr<Bulletins> web(const std::string& place = "Roma", Bulletins::OnQuake on_quake = {},
                                   const std::string& lat = "41.64") {
        auto b = open(lat, place, std::move(on_quake));
        // One server plays all three services, since their paths differ. Nothing is fetched until
        // a test asks for it.
        b->meteo_url = b->swpc_url = b->ingv_url = fake.url();
        return b;
    }
    // The recorded forecast with some of its current values replaced.
    static std::string forecast(const json& current) {
        json answer = json::parse(read_file(azk::test::fixtures_dir() / "fake_web/meteo/forecast.json"));
        // Only the keys given are overwritten; everything else stays as recorded, so a test
        // changes one thing at a time.
        answer["current"].update(current);
        return answer.dump();
    }
    static Lines refresh(Bulletins& b, const std::string& name) {
        for (const auto& s : b.sorgenti())
            if (s.name == name) {
                // An empty result means success; otherwise it holds the reason, which is printed
                // with the failed check. A misspelt name would run no source and return whatever
                // get() has.
                auto error = b.aggiorna(s);
                EXPECT_FALSE(error) << *error;
            }
        return b.get(name);
    }

    FakeWeb fake;
    std::optional<std::string> old_tz;
};

TEST_F(WebBulletinsTest, RecordedAnswersMakeTheThreeBulletins) {
    auto b = web();
    // One round over all three sources; true only because every one of them succeeded.
    EXPECT_TRUE(b->giro());
    EXPECT_EQ(b->get("meteo"), (Lines{"Roma 15/12 09:00", "T 12C RH 78% S14kmh", "1018 hPa overcast",
                                      "Tue 8/15 0mm overcast", "Wed 6/15 2mm rain", "Thu -0/13 11mm storm"}));
    EXPECT_EQ(b->get("prop"),
              (Lines{"Propag. 15/12 09:00z", "SFI 148  Kp 2.3", "R0 S0 G0 (NOAA)", "HF good, 20m reliable"}));
    // Not in the list: an event 130 km away, one of M1.6 and one eight days old. The two at the
    // edge of the radius (99.6 and 99.95 km) both read 99km.
    EXPECT_EQ(b->get("quake"), (Lines{"Quakes M2+ 100km 7d", "15/12 09:12 M3.2 45km", "4km SW Fiuggi (FR)",
                                      "14/12 22:03 M2.4 12km", "2km NE Ciampino (RM)", "13/12 15:45 M2.6 99km",
                                      "Citta Metropolitana d", "10/12 06:00 M2.1 99km", "Mar Tirreno Centrale"}));
    for (const char* name : Bulletins::NAMES) {
        // 10:00 UTC is 11:00 at the station: stamps are in local time.
        EXPECT_EQ(b->stamp[name], "11:00") << name;
        // 26 characters are exactly the header with its newline.
        EXPECT_EQ(read_file(folder() / (std::string(name) + ".cache")).substr(0, 26), "#11:00|41.640,12.500,Roma\n");
    }
    EXPECT_TRUE(log_lines().empty());

    EXPECT_EQ(fake.requests(FORECAST),
              Lines{"/v1/forecast?latitude=41.64&longitude=12.5&current=temperature_2m%2Crelative_humidity_2m%2C"
                    "wind_speed_10m%2Cwind_direction_10m%2Cpressure_msl%2Cweather_code&daily=temperature_2m_max%2C"
                    "temperature_2m_min%2Cprecipitation_sum%2Cweather_code&timezone=auto&forecast_days=3&"
                    "wind_speed_unit=kmh"});
    auto asked = fake.requests(QUERY);
    ASSERT_EQ(asked.size(), 1u);
    // Seven days back from the fixed date, in UTC, with the colons escaped and both coordinates
    // written with four decimals.
    EXPECT_TRUE(std::regex_match(asked[0], std::regex(R"(/fdsnws/event/1/query\?starttime=2026-12-08T10%3A00%3A0\d)"
                                                      R"(&lat=41\.6400&lon=12\.5000&maxradiuskm=100&orderby=time)"
                                                      R"(&format=text&limit=10&minmag=2\.0)")))
        << asked[0];
}

TEST_F(WebBulletinsTest, WeatherLinesAtTheirEdges) {
    struct Case {
        double wind;
        std::string line;
    };
    // Each direction covers 45 degrees around its middle, and the lower edge belongs to it: 22.4
    // is still N, 22.5 is already NE. 200 is 20 degrees from S, while 210 is closer to SO at 225.
    // 350 and -10 both wrap round to N.
    const Case winds[] = {{350, "T 12C RH 78% N14kmh"},  {22.4, "T 12C RH 78% N14kmh"}, {22.5, "T 12C RH 78% NE14kmh"},
                          {200, "T 12C RH 78% S14kmh"},  {210, "T 12C RH 78% SO14kmh"}, {-10, "T 12C RH 78% N14kmh"}};
    auto b = web("Castel Gandolfo");
    for (const Case& c : winds) {
        SCOPED_TRACE(c.wind);
        fake.answer(FORECAST, forecast({{"wind_direction_10m", c.wind}}));
        EXPECT_EQ(refresh(*b, "meteo").at(1), c.line);
    }
    // A weather code without a text of its own shows "-" and does not fail the bulletin.
    fake.answer(FORECAST, forecast({{"weather_code", 56}}));
    Lines lines = refresh(*b, "meteo");
    // The place is cut to nine characters, which keeps the line with date and time at 21.
    EXPECT_EQ(lines.at(0), "Castel Ga 15/12 09:00");
    EXPECT_EQ(lines.at(2), "1018 hPa -");
}

TEST_F(WebBulletinsTest, PropagationSummaryAndLatestRecords) {
    struct Case {
        double sfi, kp;
        std::string summary;
    };
    // A Kp of 4.0 turns "great" into "fair" at the same flux of 150, where 3.9 does not. At 5.3
    // the storm wins over a flux of 160, and with a calm Kp a flux of 120 is only "good".
    const Case cases[] = {{150, 4.0, "HF fair, 40-20m"},
                          {160, 5.3, "geomag storm: HF poor"},
                          {120, 3.7, "HF good, 20m reliable"},
                          {150, 3.9, "HF great, 10-15m open"},
                          {100, 4.9, "HF fair, 40-20m"}};
    auto b = web();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        // The latest record wins wherever it stands, the first of two equal ones; Kp may come as text.
        fake.answer(KP, json::array({{{"time_tag", "2026-12-15T06:00:00"}, {"Kp", 9}},
                                     {{"time_tag", "2026-12-15T09:00:00"}, {"Kp", std::to_string(c.kp)}},
                                     {{"time_tag", "2026-12-15T09:00:00"}, {"Kp", 9}}})
                            .dump());
        // The newest record stands first here and in the middle for Kp, so taking the last entry,
        // or the first, would be wrong for one of them. The values 9 and 999 would show at once in
        // the line.
        fake.answer(FLUX, json::array({{{"time_tag", "2026-12-15T17:00:00"}, {"flux", c.sfi}},
                                       {{"time_tag", "2026-12-14T17:00:00"}, {"flux", 999}}})
                              .dump());
        Lines lines = refresh(*b, "prop");
        EXPECT_EQ(lines.at(1), fmt::sprintf("SFI %.0f  Kp %.1f", c.sfi, c.kp));
        EXPECT_EQ(lines.at(3), c.summary);
    }
}

TEST_F(WebBulletinsTest, QuakeAnswersWithoutEventsOrWithBrokenLines) {
    auto b = web();
    // No events is a valid answer with a text of its own, not a failure.
    fake.answer(QUERY, QUAKE_HEADER);
    EXPECT_EQ(refresh(*b, "quake"), (Lines{"Quakes M2+ 100km 7d", "None in 7 days."}));

    // Lines the format does not allow are left out, once said in the log.
    fake.answer(QUERY, QUAKE_HEADER +
                           "1|2026-12-15T08:00:00|41.7|12.6|3.5|A||||ML|2.2|--|Lago Albano|earthquake\n"
                           "2|2026-12-15T07:00:00|41.7|12.6|3.5|A||||ML|2.2|--\n"
                           "3|2026-12-15T06:00:00|41.7|12.6|3.5|A||||ML|strong|--|Nemi|earthquake\n");
    // The second line stops after 12 columns and the third has a word as its magnitude; neither
    // spoils the good one. That event is about 10.7 km away and reads 11km, so distances are not
    // simply cut to whole kilometres.
    EXPECT_EQ(refresh(*b, "quake"), (Lines{"Quakes M2+ 100km 7d", "15/12 09:00 M2.2 11km", "Lago Albano"}));
    EXPECT_EQ(log_lines(), Lines{"terremoti: 2 righe della risposta illeggibili, saltate"});
}

TEST_F(WebBulletinsTest, FailedFetchesKeepThePreviousLinesAndStamp) {
    auto b = web();
    // Real lines must be there first, or keeping them would prove nothing.
    ASSERT_TRUE(b->giro());
    {
        std::lock_guard<std::mutex> g(b->lock);
        // A time that differs from the 11:00 of this test's clock, so a stamp renewed by a failed
        // download would show.
        for (const char* name : Bulletins::NAMES) b->stamp[name] = "08:00";
    }
    const Lines meteo = b->get("meteo"), prop = b->get("prop"), quake = b->get("quake");
    const std::string cache = read_file(folder() / "meteo.cache");
    // Limits the "hang" row to about a second for each request.
    b->timeout = 1;

    struct Case {
        const char* what;
        std::function<void()> arrange;
        Lines log;  // one line per source that failed, none other
    };
    // The modes replace one another from row to row, but nothing sets the addresses back, so the
    // unreachable row has to stay last. An empty log list means that only the beginning of each
    // line is checked, as the rest is the wording of a library or the system. 8388608 bytes are 8
    // MiB, the most an answer may hold.
    const Case cases[] = {
        {"HTTP errors", [&] { for (auto s : {"meteo", "swpc", "ingv"}) fake.mode(s, "500"); },
         {"bollettino meteo: HTTP 500", "bollettino prop: HTTP 500", "bollettino quake: HTTP 500"}},
        {"bodies that are not data", [&] { for (auto s : {"meteo", "swpc", "ingv"}) fake.mode(s, "malformed"); },
         {}},
        {"time-outs", [&] { for (auto s : {"meteo", "swpc", "ingv"}) fake.mode(s, "hang"); }, {}},
        {"answers without end", [&] { for (auto s : {"meteo", "swpc", "ingv"}) fake.mode(s, "endless"); },
         {"bollettino meteo: answer larger than 8388608 bytes", "bollettino prop: answer larger than 8388608 bytes",
          "bollettino quake: answer larger than 8388608 bytes"}},
        {"unreachable services", [&] { b->meteo_url = b->swpc_url = b->ingv_url = "http://127.0.0.1:" +
                                                                              std::to_string(azk::test::free_port()); },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(log_lock);
            logged.clear();
        }
        c.arrange();
        // One failed source does not stop the others: the log must have three lines, in the order
        // of NAMES.
        EXPECT_FALSE(b->giro());
        EXPECT_EQ(b->get("meteo"), meteo);
        EXPECT_EQ(b->get("prop"), prop);
        EXPECT_EQ(b->get("quake"), quake);
        for (const char* name : Bulletins::NAMES) EXPECT_EQ(b->stamp[name], "08:00");
        EXPECT_EQ(read_file(folder() / "meteo.cache"), cache);
        Lines lines = log_lines();
        // Ends the test on a wrong count, since the loop below reads three entries.
        ASSERT_EQ(lines.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(lines[i].rfind(std::string("bollettino ") + Bulletins::NAMES[i] + ": ", 0), 0u) << lines[i];
            if (!c.log.empty()) {
                EXPECT_EQ(lines[i], c.log[i]);
            }
        }
    }
}

TEST_F(WebBulletinsTest, AnswersWithoutTheirFieldsAreFailures) {
    auto b = web();
    ASSERT_TRUE(b->giro());
    const Lines meteo = b->get("meteo"), prop = b->get("prop");
    // A value the size of a whole answer, or nested deeper than any walk over it could go, is
    // a failure with a short reason like any other.
    const std::string huge(1 << 20, '7');
    // A million brackets each way: a recursive walk over such a value would run out of stack.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    auto with_deep = [&](const std::string& field) {
        std::string body = forecast({{field, "DEEP"}});
        // The nested text is put in place of the quoted marker, six characters long, after the
        // JSON was written; building it as a json value would need the same deep walk.
        return body.replace(body.find("\"DEEP\""), 6, deep);
    };
    const std::string broken_forecasts[] = {
        "{}",
        forecast({{"temperature_2m", "warm"}}),
        forecast({{"time", "15 Dec"}}),
        [] {
            json f = json::parse(forecast(json::object()));
            // Two minimum temperatures for three forecast days: lists of unequal length must be
            // noticed before the third is read.
            f["daily"]["temperature_2m_min"] = json::array({1, 2});
            return f.dump();
        }(),
        R"({"current": [], "daily": {}})",
        forecast({{"time", 5}}),
        forecast({{"temperature_2m", huge + "C"}}),
        forecast({{"time", "2026-12-15T" + huge}}),
        with_deep("temperature_2m"),
        with_deep("weather_code"),
        "[\"" + huge + "\x01\"]",
    };
    for (const std::string& body : broken_forecasts) {
        // The row is named by its position in the array, because some of the bodies are megabytes
        // long.
        SCOPED_TRACE(testing::Message() << "broken forecast #" << &body - broken_forecasts);
        fake.answer(FORECAST, body);
        auto error = b->aggiorna(b->sorgenti()[0]);
        ASSERT_TRUE(error);
        // The reason ends up in a log line, so it must not carry the huge value along.
        EXPECT_LE(error->size(), 200u) << error->substr(0, 60);
        EXPECT_EQ(b->get("meteo"), meteo);
    }
    // Each row spoils one of the services behind this bulletin; the other answers are good, so the
    // failure can come only from that one.
    const std::pair<std::string, std::string> broken_space_weather[] = {
        {KP, "[]"},
        {KP, R"([{"Kp": 2}])"},
        {KP, R"([{"time_tag": "2026-12-15T09:00:00", "Kp": null}])"},
        {KP, R"({"Kp": 2})"},
        {KP, "[5]"},
        {KP, R"([{"time_tag": 5, "Kp": 2}])"},
        {FLUX, R"([{"time_tag": "2026-12-15T17:00:00", "flux": [150]}])"},
        {SCALES, R"({"0": []})"},
        {SCALES, R"({"0": {"R": {"Scale": {}}, "S": {"Scale": "0"}, "G": {"Scale": "0"}}})"},
    };
    for (const auto& [path, body] : broken_space_weather) {
        SCOPED_TRACE(path + " " + body);
        fake.answer(path, body);
        EXPECT_TRUE(b->aggiorna(b->sorgenti()[1]));
        EXPECT_EQ(b->get("prop"), prop);
        // Brings the recorded answers back; otherwise an earlier bad body would make the next row
        // fail for the wrong reason.
        fake.reset();
    }
}

TEST_F(WebBulletinsTest, APositionThatIsNotANumberAsksNothingOfTheQuakeService) {
    auto b = web("Roma", {}, "north");
    // Sources come in the order of NAMES, so index 2 is the earthquakes.
    auto error = b->aggiorna(b->sorgenti()[2]);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "la posizione della stazione non e' un numero");
    // The position is checked before the request is made, not left for the service to reject.
    EXPECT_TRUE(fake.requests(QUERY).empty());
}

TEST_F(WebBulletinsTest, AnEarthquakeIsAlertedOnceEvenAfterARestart) {
    std::vector<Scossa> alerted;
    auto on_quake = [&](const Scossa& s) {
        alerted.push_back(s);
        // True tells the bulletins that the alert went out; only then is the event remembered.
        return true;
    };
    auto b = web("Roma", on_quake);
    // The result is the number of alerts that went out in this call.
    EXPECT_EQ(b->controlla_scosse(), 1);
    ASSERT_EQ(alerted.size(), 1u);
    const Scossa& s = alerted[0];
    EXPECT_EQ(s.id, "44001");
    // 08:12 UTC, shown in the station's time.
    EXPECT_EQ(s.quando, "15/12 09:12");
    EXPECT_DOUBLE_EQ(s.mag, 3.2);
    EXPECT_EQ(s.prof, 10);  // 10.5 to the even neighbour
    EXPECT_EQ(s.km, 45);
    EXPECT_EQ(s.dove, "4km SW Fiuggi (FR)");
    EXPECT_EQ(json::parse(read_file(folder() / "quake_alerted.json")), json::array({"44001"}));
    // The alert brought the list up to date at once.
    EXPECT_EQ(b->get("quake").at(1), "15/12 09:12 M3.2 45km");
    auto asked = fake.requests(QUERY);
    // First the alert's own question, three hours back and from magnitude 3.0, then the refresh of
    // the list.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(std::regex_match(asked[0], std::regex(R"(.*starttime=2026-12-15T07%3A00%3A0\d&lat=41\.6400&lon=12\.5000)"
                                                      R"(&maxradiuskm=100&orderby=time&format=text&minmag=3\.0)")))
        << asked[0];

    EXPECT_EQ(b->controlla_scosse(), 0);
    // The new object knows the event only through quake_alerted.json.
    b.reset();
    EXPECT_EQ(web("Roma", on_quake)->controlla_scosse(), 0);
    EXPECT_EQ(alerted.size(), 1u);
}

TEST_F(WebBulletinsTest, AnAlertThatDidNotGoOutIsOfferedAgain) {
    bool goes_out = false;
    int offered = 0;
    auto b = web("Roma", [&](const Scossa&) {
        ++offered;
        return goes_out;
    });
    EXPECT_EQ(b->controlla_scosse(), 0);
    // An alert that was refused leaves no trace, so the next check offers the same event again.
    EXPECT_FALSE(std::filesystem::exists(folder() / "quake_alerted.json"));
    goes_out = true;
    EXPECT_EQ(b->controlla_scosse(), 1);
    EXPECT_EQ(offered, 2);

    // Switched off in any of three ways, nothing is asked.
    for (auto off : std::initializer_list<std::function<void(Bulletins&)>>{
             [](Bulletins& x) { x.enabled = false; }, [](Bulletins& x) { x.alert_mag = 0; },
             [](Bulletins& x) { x.on_quake = {}; }}) {
        // Has a working callback, so each row switches off exactly one thing.
        auto quiet = web("Roma", [&](const Scossa&) { return true; });
        // Without the file the recorded event counts as new again, and only the switch can keep it
        // quiet.
        std::filesystem::remove(folder() / "quake_alerted.json");
        off(*quiet);
        size_t asked = fake.requests(QUERY).size();
        EXPECT_EQ(quiet->controlla_scosse(), 0);
        EXPECT_EQ(fake.requests(QUERY).size(), asked);
    }
}

TEST_F(WebBulletinsTest, AlertedListKeepsTheLatest200AndSurvivesAFailingCallback) {
    json old = json::array();
    // More entries than the file may keep, the oldest first.
    for (int i = 0; i < 250; ++i) old.push_back("old" + std::to_string(i));
    std::filesystem::create_directories(folder());
    write_file(folder() / "quake_alerted.json", old.dump());
    // Two new strong events: the older goes out, then the callback fails on the newer.
    fake.answer(QUERY, QUAKE_HEADER +
                           "n2|2026-12-15T09:30:00|41.7|12.6|3|A||||ML|3.8|--|Nemi|earthquake\n"
                           "n1|2026-12-15T09:00:00|41.7|12.6|3|A||||ML|3.5|--|Nemi|earthquake\n");
    auto b = web("Roma", [](const Scossa& s) {
        // The service lists the newest first, but alerts go from old to new, so n1 has already
        // gone out when this throws.
        if (s.id == "n2") throw std::runtime_error("archive busy");
        return true;
    });
    // The exception reaches the caller, yet n1 must be on disk by then, or it would be alerted a
    // second time.
    EXPECT_THROW(b->controlla_scosse(), std::runtime_error);
    json kept = json::parse(read_file(folder() / "quake_alerted.json"));
    ASSERT_EQ(kept.size(), 200u);
    // 250 old entries and n1 make 251; the first 51, old0 to old50, are dropped. n2 is absent and
    // will be offered again.
    EXPECT_EQ(kept.front(), "old51");
    EXPECT_EQ(kept.back(), "n1");
}

TEST_F(WebBulletinsTest, RefreshNowLogsEachBulletin) {
    auto b = web();
    fake.mode("swpc", "500");
    b->aggiorna_subito();
    // The refresh runs in the background. Earthquakes come last, so their line means that all
    // three are done.
    EXPECT_TRUE(wait_logged("bollettino quake aggiornato"));
    // A failed source logs its reason in place of the success line, and the next one still runs.
    EXPECT_EQ(log_lines(), (Lines{"bollettino meteo aggiornato", "bollettino prop: HTTP 500", "bollettino quake aggiornato"}));
    EXPECT_EQ(b->get("meteo").at(0), "Roma 15/12 09:00");
}

TEST_F(WebBulletinsTest, LoopsEndWithTheirOwnerEvenInAHungRequest) {
    fake.mode("meteo", "hang");
    auto b = web("Roma", [](const Scossa&) { return true; });
    b->start();
    // Waits until the request has arrived; stopping earlier would not test a hung one.
    for (int i = 0; i < 200 && fake.requests(FORECAST).empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(fake.requests(FORECAST).size(), 1u);
    // The request waits on a service that answers after a minute; stopping abandons it.
    auto asked_at = std::chrono::steady_clock::now();
    b->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 10s);
    // After stop() a refresh starts nothing, so the request count stays at one.
    b->aggiorna_subito();
    EXPECT_EQ(fake.requests(FORECAST).size(), 1u);
    EXPECT_TRUE(fake.requests(QUERY).empty());
    // A download abandoned by stop() is not reported as a failure.
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
