// What the window computes without drawing: merged status files, log colours, durations, the
// range test's interval, the address of a remote station.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "console/dati.hpp"
#include "support/support.hpp"

using azk::test::TempDir;
using azk::test::write_file;
namespace fs = std::filesystem;
namespace c = azk::console;

namespace {

// Sets the file's modification time back by `seconds`, so a status file looks stale without the
// test having to wait. The tests below use 16, an age at which read_remote no longer counts a
// station.
void invecchia(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

}  // namespace

TEST(StatusFiles, RadioAndTelnetStationsMergeAndOldOrBrokenFilesCountAsNoStation) {
    TempDir dir;
    write_file(dir.path() / "bbs_status_radio.json",
               R"({"running":true,"mode":"MODE SERVER","role":"radio","uptime":100,"next_beacon":-1,
                   "call":"IZ0ABC","sessions_list":[{"call":"NC0001","role":"radio","kind":"radio"}]})");
    write_file(dir.path() / "bbs_status_telnet.json",
               R"({"running":true,"mode":"solo telnet","role":"telnet","uptime":250,"next_beacon":42,
                   "sessions_list":[{"call":"IZ0XYZ","role":"telnet","kind":"telnet"}]})");
    // Each merged value has its own rule: the longer uptime wins (250 over 100), the radio's
    // next_beacon of -1 gives way to telnet's 42, and the two session lists are joined, radio
    // first.
    auto st = c::read_remote(dir.str());
    EXPECT_EQ(st["mode"], "MODE SERVER + telnet");
    EXPECT_EQ(st["uptime"], 250);
    EXPECT_EQ(st["next_beacon"], 42);
    EXPECT_EQ(st["sessions"], 2);
    EXPECT_EQ(st["sessions_list"][1]["call"], "IZ0XYZ");
    // Only the radio file carries a call, so it must survive the merge with a file that has none.
    EXPECT_EQ(st["call"], "IZ0ABC");

    invecchia(dir.path() / "bbs_status_telnet.json", 16);
    // This file is fresh, so it can only be left out because its JSON does not parse.
    write_file(dir.path() / "bbs_status_x.json", R"({"running":true,"mode":"MODE SE)");  // half-written
    st = c::read_remote(dir.str());
    EXPECT_EQ(st["mode"], "MODE SERVER");
    EXPECT_EQ(st["sessions"], 1);

    // Now the only fresh file is the broken one, so the result is empty. A folder that does not
    // exist gives the same empty result instead of an exception.
    invecchia(dir.path() / "bbs_status_radio.json", 16);
    EXPECT_TRUE(c::read_remote(dir.str()).empty());
    EXPECT_TRUE(c::read_remote((dir.path() / "missing").string()).empty());
}

// Both files are valid JSON of the wrong shape. The radio one still counts as a station, with "-"
// for its numeric mode and no sessions for the string; the array adds nothing.
TEST(StatusFiles, WrongTypesAreReadAsAbsent) {
    TempDir dir;
    write_file(dir.path() / "bbs_status_radio.json", R"({"running":true,"mode":7,"role":"radio","sessions_list":"x"})");
    write_file(dir.path() / "bbs_status_telnet.json", R"([1,2,3])");
    auto st = c::read_remote(dir.str());
    EXPECT_EQ(st["mode"], "-");
    EXPECT_EQ(st["sessions"], 0);
}

// Several lines fit more than one rule, so the order of the rules matters: "SYSOP: errore di
// prova" must be sysop and not err, and "SBLOCCO: LOGIN" must be sblocco and not login.
TEST(LiveLog, FirstMatchingRuleColoursTheLine) {
    struct Case {
        const char* line;
        const char* tag;
    } cases[] = {
        {"12:00:00 SYSOP: errore di prova", "sysop"},
        {"12:00:00 SBLOCCO: LOGIN NC0001", "sblocco"},
        {"12:00:00 USB > 01 02", "usb"},
        {"12:00:00 NC0001 LOGIN", "login"},
        {"12:00:00 NC0001 LOGOUT", "logout"},
        {"12:00:00 nuovo msg per ALL", "msg"},
        {"12:00:00 beacon inviato", "beacon"},
        {"12:00:00 NO ACK da NC0002", "err"},
        {"12:00:00 la radio non risponde", "err"},
    };
    for (const auto& k : cases) {
        const auto* r = c::regola_di_riga(k.line);
        ASSERT_NE(r, nullptr) << k.line;
        EXPECT_STREQ(r->tag, k.tag) << k.line;
    }
    EXPECT_EQ(c::regola_di_riga("12:00:00 BBS pronta"), nullptr);
    EXPECT_STREQ(c::regola_di_riga("x SYSOP y errore")->colore, "#d79fff");
}

// The result is one less than the setting, after raising it to at least 100: 50 becomes 100 and
// gives 99. Zero gives the same 499 as the defaults.
TEST(LiveLog, KeepsLogLinesAtLeastOneHundredMinusOne) {
    auto conf = azk::config::DEFAULTS();
    EXPECT_EQ(c::righe_del_log(conf), 499);
    conf["log_lines"] = 50LL;
    EXPECT_EQ(c::righe_del_log(conf), 99);
    conf["log_lines"] = 0LL;
    EXPECT_EQ(c::righe_del_log(conf), 499);
}

// Fractions are cut, not rounded (59.9 is "59 s"). From a minute up it reads minutes:seconds, and
// 26 hours plus 120 seconds reads "26h02", with the minutes padded to two digits.
TEST(Durations, HumanReadsAsTheSysopDoes) {
    EXPECT_EQ(c::human(0), "0 s");
    EXPECT_EQ(c::human(59.9), "59 s");
    EXPECT_EQ(c::human(61), "1:01");
    EXPECT_EQ(c::human(3599), "59:59");
    EXPECT_EQ(c::human(3600 * 26 + 120), "26h02");
}

// Text without a number gives 30, and a number that is too small is raised, so "2 s" becomes 5. At
// the start, a beacon_every of 45 turns the test on at 45, while 60 and 0 leave it off at 30.
TEST(RangeTest, IntervalAndStartState) {
    EXPECT_EQ(c::ritmo_scelto("abc"), 30);
    EXPECT_EQ(c::ritmo_scelto("2 s"), 5);
    EXPECT_EQ(c::ritmo_scelto("20 s"), 20);
    EXPECT_EQ(c::ritmo_scelto(""), 30);
    auto conf = azk::config::DEFAULTS();
    conf["beacon_every"] = 45LL;
    EXPECT_EQ(c::range_iniziale(conf), std::make_pair(true, 45));
    conf["beacon_every"] = 60LL;
    EXPECT_EQ(c::range_iniziale(conf), std::make_pair(false, 30));
    conf["beacon_every"] = 0LL;
    EXPECT_EQ(c::range_iniziale(conf), std::make_pair(false, 30));
}

TEST(RemoteAddress, HostOfTheUrlAndWhetherItIsThisComputer) {
    EXPECT_EQ(c::_indirizzo_del_nodo(" HTTP://192.168.1.7:8080/api "), "192.168.1.7");
    EXPECT_EQ(c::_indirizzo_del_nodo("http://[fe80::1]:8080"), "fe80::1");
    EXPECT_EQ(c::_indirizzo_del_nodo(""), "");
    EXPECT_EQ(c::_indirizzo_del_nodo("localhost:80"), "127.0.0.1");
    auto mine = c::indirizzi_di_questo_computer();
    EXPECT_TRUE(mine.count("127.0.0.1"));
    EXPECT_TRUE(mine.count("::1"));
    EXPECT_TRUE(c::indirizzo_qui("http://127.0.0.1:8080"));
    EXPECT_TRUE(c::indirizzo_qui("http://LOCALHOST:8080"));
    EXPECT_FALSE(c::indirizzo_qui("http://192.0.2.55:8080"));  // documentation range, never a local address
}
