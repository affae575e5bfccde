// The station and the simulated radio end to end: the search, the modem's configuration, MODE
// SERVER sessions, the single-session fallback, a busy modem, an unplugged radio, a second station.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/radio_sim.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::Process;
using azk::test::RadioSim;
using azk::test::TempDir;

namespace {

using azk::test::kKey;

std::string login_line(const std::string& call) { return "#R " + call + " " + azk::crc4(kKey); }

// One station data folder with enrolled users, and the station process on it.
struct Stazione {
    // `api`: the port of the HTTP interface, none when 0.
    Stazione(const TempDir& dir, const std::string& port, const std::string& extra = "beacon = no\n", int api = 0)
        : dir(dir) {
        azk::test::write_file(dir / "bbs.conf",
                              "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport = " + port + "\ntcp = 0\napi_port = " +
                                  std::to_string(api) + "\napi_bind = 127.0.0.1\nannounce_port = 0\nnode_url =\n"
                                  "bulletins = no\nsession_timeout = 30\nresend_after = 0\n" + extra);
        {
            azk::Store st((dir / "bbs.db").string());
            for (const char* call : {"IK0ABC", "IK0XYZ"}) {
                st.user_register(call);
                st.user_set_key(call, kKey);
            }
            // More notices than a radio screen holds: the board goes out as a document.
            for (int i = 1; i <= 8; ++i) st.add_board("IK0XYZ", "Notice " + std::to_string(i));
        }
        proc = std::make_unique<Process>(
            std::vector<std::string>{azk::test::station_binary(), "--servizio", "--data", dir.str()});
    }
    ~Stazione() {
        proc->signal(SIGINT);
        EXPECT_EQ(proc->wait(30s), 0) << proc->output();
    }
    bool log(const std::string& text, std::chrono::milliseconds t = 20s) { return proc->wait_for_output(text, t); }
    std::string status_mode() {
        auto j = nlohmann::json::parse(azk::test::read_file(dir / "bbs_status_radio.json"), nullptr, false);
        return j.is_object() ? j.value("mode", "") : "";
    }

    const TempDir& dir;
    std::unique_ptr<Process> proc;
};

class RadioStation : public ::testing::Test {
protected:
    // The simulated radio, found by the station's automatic search through its USB identity.
    void radio(const std::vector<std::string>& options) {
        sim = std::make_unique<RadioSim>(radio_dir / "radio", options);
        setenv("AZK_BBS_SERIAL_PORTS", sim->serial_ports().c_str(), 1);
    }
    // TX reports for `call` from report `from` on.
    std::vector<std::string> frames(const std::string& call, size_t from) {
        std::vector<std::string> out;
        auto r = sim->reports();
        for (size_t i = from; i < r.size(); ++i)
            if (r[i].rfind("TX " + call + " ", 0) == 0) out.push_back(r[i]);
        return out;
    }
    // Logs `call` in over the air; its main menu has left the station.
    void login(const std::string& call) {
        size_t from = sim->count();
        sim->command("SEND " + call + " " + login_line(call));
        ASSERT_TRUE(sim->wait_report("TX " + call + " ", 15s, from));
    }
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (auto& r : sim->reports())
            if (r.rfind("CMD ", 0) == 0) out.push_back(r.substr(4));
        return out;
    }

    TempDir radio_dir, dir;
    std::unique_ptr<RadioSim> sim;
};

const std::vector<std::string> kMatching = {"--call", "TEST1", "--ack", "OFF", "--retry", "4", "--txdelay", "0"};

}  // namespace

TEST_F(RadioStation, FoundByAutoAlreadySetUpAndTwoStationsGetOneFramePerStep) {
    radio(kMatching);
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in MODE SERVER")) << st.proc->output();
    EXPECT_TRUE(st.log("radio trovata su " + sim->link() + ": si e' presentata"));
    EXPECT_TRUE(st.log("il modem si e' presentato gia' a posto (TEST1 MODE SERVER TO ALL ACK OFF RETRY 4 TXDELAY 0)"));
    EXPECT_TRUE(st.log("frequenza presa dalla radio: 433.5000 MHz"));
    EXPECT_TRUE(commands().empty()) << commands().front();

    size_t from = sim->count();
    sim->command("SEND IK0ABC " + login_line("IK0ABC"));
    sim->command("SEND IK0XYZ " + login_line("IK0XYZ"));
    ASSERT_TRUE(sim->wait_report("TX IK0ABC ", 15s, from));
    ASSERT_TRUE(sim->wait_report("TX IK0XYZ ", 15s, from));
    size_t step = sim->count();
    sim->command("SEND IK0ABC 2");
    sim->command("SEND IK0XYZ 2");
    ASSERT_TRUE(sim->wait_report("TX IK0ABC ", 15s, step));
    ASSERT_TRUE(sim->wait_report("TX IK0XYZ ", 15s, step));
    std::this_thread::sleep_for(1500ms);  // time for a stray second frame to show
    for (const char* call : {"IK0ABC", "IK0XYZ"}) {
        auto login = frames(call, from);
        ASSERT_EQ(login.size(), 2u) << call;
        EXPECT_NE(login[0].find("1 Messages<CR>"), std::string::npos) << login[0];
        EXPECT_NE(login[0].find("<ENQ>>"), std::string::npos) << login[0];
        EXPECT_EQ(frames(call, step).size(), 1u) << call;
    }
}

// A sender's tag is whatever the air carried: quotes, a backslash and a Latin-1 letter in it still
// leave the status file whole, with the sender's session listed under its tag.
TEST_F(RadioStation, OddSenderTagsLeaveTheStatusFileWhole) {
    radio(kMatching);
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in MODE SERVER")) << st.proc->output();
    const size_t from = sim->count();
    sim->command("RAW 01 51 22 5C E9 02 68 69 0D");  // SOH Q " \ e-acute STX "hi" CR
    ASSERT_TRUE(sim->wait_report("TX Q", 15s, from)) << st.proc->output();
    const std::string tag = "Q\"\\\xC3\xA9";
    bool listed = false;
    for (int i = 0; i < 60 && !listed; ++i) {
        auto j = nlohmann::json::parse(azk::test::read_file(dir / "bbs_status_radio.json"), nullptr, false);
        if (j.is_object())
            for (auto& s : j["sessions_list"]) listed = listed || s.value("call", "") == tag;
        if (!listed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(listed) << azk::test::read_file(dir / "bbs_status_radio.json");
}

TEST_F(RadioStation, ModemWithOtherSettingsGetsTheFullSequenceAndMayRefuseTxdelay) {
    radio({"--call", "TEST1", "--retry", "3", "--no-txdelay"});
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in MODE SERVER")) << st.proc->output();
    EXPECT_TRUE(st.log("il modem e' TEST1 MODE SERVER TO ALL ACK OFF RETRY 3: da correggere retry"));
    EXPECT_TRUE(st.log("il modem non conosce TXDELAY (firmware da aggiornare): si trasmette senza attesa"));
    std::vector<std::string> expected = {"+++",     "MYCALL TEST1", "MODE SERVER", "ACK OFF", "RETRY 4",
                                         "TXDELAY 0", "ECHO OFF",   "STATUS",      "EXIT"};
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(sim->command("SETTINGS").find("SETTINGS MYCALL TEST1 MODE SERVER TO ALL ACK OFF RETRY 4"), 0u);
}

TEST_F(RadioStation, RadioOutsideTheModemIsRefusedAtTheFirstEscape) {
    radio({"--not-merak"});
    Stazione st(dir, sim->link());
    ASSERT_TRUE(st.log("SENZA RADIO: solo gestione")) << st.proc->output();
    EXPECT_TRUE(st.log("la porta impostata (" + sim->link() + ") non risponde: la radio c'e' ma il MERAK non e' aperto"));
    EXPECT_EQ(commands(), std::vector<std::string>{"+++"});
}

TEST_F(RadioStation, ModemWithoutModeServerServesOneSessionAtATime) {
    radio({"--call", "TEST1", "--no-server"});
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in una sessione")) << st.proc->output();
    EXPECT_TRUE(st.log("il modem non conosce MODE SERVER (firmware da aggiornare): ripiego a una sessione per volta"));
    size_t from = sim->count();
    sim->command("SEND IK0ABC " + login_line("IK0ABC"));
    EXPECT_TRUE(sim->wait_report("1 Messages<CR>", 20s, from)) << st.proc->output();
    EXPECT_TRUE(sim->wait_report("TX - ", 1s, from));
    EXPECT_TRUE(st.log("sessione aperta da una riga: " + login_line("IK0ABC")));
}

TEST_F(RadioStation, PageCutByABusyModemIsClosed) {
    radio(kMatching);
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("in MODE SERVER")) << st.proc->output();
    login("IK0ABC");
    ASSERT_EQ(sim->command("BUSY on"), "OK");
    size_t from = sim->count();
    sim->command("SEND IK0ABC 3");
    ASSERT_TRUE(st.log("modem bloccato in scrittura verso IK0ABC: 0 byte su", 30s)) << st.proc->output();
    sim->command("BUSY off");
    EXPECT_TRUE(sim->wait_report("TX IK0ABC <ETX><CR><LF>", 10s, from)) << st.proc->output();
    EXPECT_TRUE(st.log("  documento interrotto verso IK0ABC: mandata la chiusura"));
}

TEST_F(RadioStation, UnpluggedRadioEndsTheSessionAndComesBackWhenPlugged) {
    radio(kMatching);
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("in MODE SERVER")) << st.proc->output();
    login("IK0ABC");
    sim->command("UNPLUG");
    EXPECT_TRUE(st.log("radio scollegata: chiudo le sessioni radio aperte (IK0ABC)", 10s)) << st.proc->output();
    EXPECT_TRUE(st.log("radio scollegata", 10s));
    for (int i = 0; i < 50 && st.status_mode() != "senza radio"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(st.status_mode(), "senza radio");
    std::this_thread::sleep_for(3s);  // the search has seen the port gone
    sim->command("PLUG");
    auto plugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(st.log("radio trovata su " + sim->link() + ": la stazione entra in servizio", 15s))
        << st.proc->output();
    EXPECT_LT(std::chrono::steady_clock::now() - plugged, 8s);
    EXPECT_TRUE(st.log("qualcosa e' comparso sulla USB: provo subito"));
    size_t from = sim->count();
    sim->command("SEND IK0XYZ " + login_line("IK0XYZ"));
    EXPECT_TRUE(sim->wait_report("1 Messages<CR>", 15s, from));
}

TEST_F(RadioStation, SecondStationIsRefusedByTheClaimWhileTheFirstWorks) {
    radio(kMatching);
    Stazione first(dir, "auto");
    ASSERT_TRUE(first.log("in MODE SERVER")) << first.proc->output();
    TempDir dir2;
    Stazione second(dir2, sim->link());
    ASSERT_TRUE(second.log("SENZA RADIO: solo gestione")) << second.proc->output();
    EXPECT_TRUE(second.log("e' gia' usata da un altro programma"));
    size_t from = sim->count();
    sim->command("SEND IK0ABC " + login_line("IK0ABC"));
    EXPECT_TRUE(sim->wait_report("1 Messages<CR>", 15s, from)) << first.proc->output();
}

// The sysop's console reaches the radio through the HTTP interface: a modem command answered by
// the modem itself, and a raw screen (query texts are taken as they stand) that leaves as one frame.
TEST_F(RadioStation, AdministrationOverHttpReachesTheRadio) {
    radio(kMatching);
    const int api = azk::test::free_port();
    Stazione st(dir, "auto", "beacon = no\napi_admin_token = s3cret-pass\n", api);
    ASSERT_TRUE(st.log("pronta come TEST1 in MODE SERVER")) << st.proc->output();
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();
    const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer s3cret-pass"}};

    azk::test::HttpAnswer status = azk::test::http_call(api, "/api/admin/radio", std::nullopt, bearer);
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body["cmd"], "STATUS");
    const std::string answer = status.body["answer"];
    // In MODE SERVER the status is asked without leaving data mode: the modem answers its greeting.
    EXPECT_EQ(answer.rfind("AZK MERAK TEST1 MODE SERVER", 0), 0u) << answer;
    EXPECT_NE(answer.find("FREQ 433.5000"), std::string::npos) << answer;

    size_t from = sim->count();
    azk::test::HttpAnswer raw =
        azk::test::http_call(api, "/api/admin/raw?to=IK0ABC&text=QSL-via-bureau", std::nullopt, bearer);
    ASSERT_EQ(raw.status, 200) << raw.body;
    ASSERT_TRUE(sim->wait_report("TX IK0ABC QSL-via-bureau", 10s, from)) << st.proc->output();
    std::this_thread::sleep_for(1s);  // time for a stray second frame to show
    EXPECT_EQ(frames("IK0ABC", from).size(), 1u);
}

// What the station transmits unasked, and the console's orders left in the archive by another
// process while the station runs.
TEST_F(RadioStation, CallsBeaconAndOrdersOnTheAir) {
    radio(kMatching);
    {
        azk::Store st((dir / "bbs.db").string());
        st.push_cmd("radio", "stop");  // left over from before this start
    }
    Stazione st(dir, "auto", "beacon = yes\n");
    {
        azk::Store db((dir / "bbs.db").string());
        db.add_message("IK0ABC", "IK0XYZ", "hello", "text");
    }
    ASSERT_TRUE(st.log("in MODE SERVER")) << st.proc->output();
    EXPECT_TRUE(st.log("ordine di spegnimento vecchio: ignorato"));
    // The first round finds the mail of the absent user.
    EXPECT_TRUE(sim->wait_report("MAIL from IK0ABC", 15s)) << st.proc->output();
    ASSERT_FALSE(frames("IK0XYZ", 0).empty());
    EXPECT_NE(frames("IK0XYZ", 0)[0].find("MAIL from IK0ABC"), std::string::npos);

    azk::Store db((dir / "bbs.db").string());
    size_t from = sim->count();
    auto sent = std::chrono::steady_clock::now();
    db.push_cmd("radio", "send", "IK0ABC|hello|world");
    ASSERT_TRUE(sim->wait_report("TX IK0ABC hello|world", 10s, from)) << st.proc->output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);

    db.push_cmd("radio", "modem", "STATUS");
    EXPECT_TRUE(st.log("AZK MERAK TEST1 MODE SERVER", 20s)) << st.proc->output();

    // An absent station's unanswered calls are counted up to the warning.
    sim->command("NOACK IK0XYZ on");
    for (int i = 0; i < 3; ++i) db.push_cmd("radio", "send", "IK0XYZ|are you there");
    EXPECT_TRUE(st.log("IK0XYZ non risponde da tre chiamate: si rallenta", 60s)) << st.proc->output();

    // A range test: the beacon on a quiet channel every 10 s, and none while a station works.
    db.push_cmd("radio", "beacon_test", "10");
    from = sim->count();
    EXPECT_TRUE(sim->wait_report("TX ALL TEST1 JN61qp ", 25s, from)) << st.proc->output();
    login("IK0ABC");
    size_t working = sim->count();
    for (int i = 0; i < 6; ++i) {
        sim->command("SEND IK0ABC ?");
        std::this_thread::sleep_for(2s);
    }
    EXPECT_TRUE(frames("ALL", working).empty()) << frames("ALL", working).front();

    // A fresh stop order ends the process with status 0.
    db.push_cmd("radio", "stop");
    EXPECT_TRUE(st.log("SYSOP: spegnimento chiesto dalla console", 10s));
    EXPECT_EQ(st.proc->wait(15s), 0) << st.proc->output();
}

TEST_F(RadioStation, CallsAndBeaconWithoutModeServer) {
    radio({"--call", "TEST1", "--no-server"});
    Stazione st(dir, "auto", "beacon = yes\n");
    {
        azk::Store db((dir / "bbs.db").string());
        db.add_message("IK0ABC", "IK0XYZ", "hello", "text");
    }
    ASSERT_TRUE(st.log("pronta come TEST1 in una sessione")) << st.proc->output();
    EXPECT_TRUE(sim->wait_report("MAIL from IK0ABC", 20s)) << st.proc->output();
    EXPECT_TRUE(sim->wait_report("CMD TO IK0XYZ", 1s));
    azk::Store db((dir / "bbs.db").string());
    db.push_cmd("radio", "beacon_test", "10");
    size_t from = sim->count();
    EXPECT_TRUE(sim->wait_report("TEST1 JN61qp ", 60s, from)) << st.proc->output();
    db.push_cmd("radio", "modem", "STATUS");
    EXPECT_TRUE(st.log("modem> STATUS -> ", 20s)) << st.proc->output();
}

// The console's line to a station, on a modem without MODE SERVER: a call on the air from the
// single-session loop, and a line the station never confirms is reported as not delivered.
TEST_F(RadioStation, SysopLineGoesOnTheAirWithoutModeServer) {
    radio({"--call", "TEST1", "--no-server"});
    Stazione st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in una sessione")) << st.proc->output();
    azk::Store db((dir / "bbs.db").string());
    size_t from = sim->count();
    db.push_cmd("radio", "send", "ik0abc|hello|world");
    ASSERT_TRUE(sim->wait_report("TX - hello|world<CR><LF>", 20s, from)) << st.proc->output();
    auto sent = commands();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "TO IK0ABC"), sent.end());
    EXPECT_TRUE(st.log("SYSOP a IK0ABC: hello|world", 30s)) << st.proc->output();

    sim->command("NOACK IK0XYZ on");
    db.push_cmd("radio", "send", "IK0XYZ|are you there");
    EXPECT_TRUE(st.log("invio a IK0XYZ fallito: nessuna conferma", 40s)) << st.proc->output();
    EXPECT_EQ(st.proc->output().find("SYSOP a IK0XYZ"), std::string::npos);
}

// The status tells the time left to the next beacon: at most its interval, a minute by default.
TEST_F(RadioStation, StatusTellsTheTimeLeftToTheNextBeacon) {
    radio(kMatching);
    Stazione st(dir, "auto", "beacon = yes\n");
    ASSERT_TRUE(st.log("in MODE SERVER")) << st.proc->output();
    long long left = -1;
    for (int i = 0; i < 100 && left < 0; ++i) {
        auto j = nlohmann::json::parse(azk::test::read_file(dir / "bbs_status_radio.json"), nullptr, false);
        if (j.is_object()) left = j.value("next_beacon", -1LL);
        if (left < 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(left, 0);
    EXPECT_LE(left, 60);
}
