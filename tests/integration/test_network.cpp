// The real station in the network of the central server's stand-in: it registers at start, takes
// jobs and mail at its polls, hands mail for other stations to the network, shows who is active in
// the network, enrolls an official callsign through the server, and restarts when told to.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "azkbbs/config.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/radio_sim.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::FakeHub;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::TempDir;
using azk::test::eventually;
using nlohmann::json;

namespace {

using azk::test::kKey;

// A station with no node key yet, pointed at the hub, with IK0ABC enrolled.
std::unique_ptr<Process> station(const TempDir& dir, const FakeHub& hub, const std::string& port, int tcp, int api) {
    azk::test::write_file(dir / "bbs.conf",
                          "[bbs]\ncall = TEST1\nsysop = ik0sys\nlat = 41.64\nlon = 13.34\nport = " + port +
                              "\ntcp = " + std::to_string(tcp) + "\napi_port = " + std::to_string(api) +
                              "\napi_bind = 127.0.0.1\nannounce_port = 0\nnode_url = " + hub.url() +
                              "\nnode_poll = 10\nbulletins = no\nbeacon = no\nsession_timeout = 30\n");
    {
        azk::Store st((dir / "bbs.db").string());
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", kKey);
    }
    return std::make_unique<Process>(
        std::vector<std::string>{azk::test::station_binary(), "--servizio", "--data", dir.str()});
}

TEST(InRete, RegistersTakesJobsAndMailSendsMailOutAndRestartsWhenTold) {
    TempDir dir;
    FakeHub hub;
    hub.call({{"call", "IW0FAR"}, {"key", "K"}, {"node", "NB0009"}});
    const int tcp = azk::test::free_port(), api = azk::test::free_port();
    auto proc = station(dir, hub, "", tcp, api);
    ASSERT_TRUE(proc->wait_for_output("(HTTP)", 20s)) << proc->output();
    EXPECT_NE(proc->output().find("registrata sul server come TEST1 (nodo NB0001)"), std::string::npos);
    azk::Conf file = azk::config::read((dir / "bbs.conf").string());
    EXPECT_EQ(azk::config::text(file, "node_token"), hub.state()["nodes"][0]["token"]);
    ASSERT_TRUE(proc->wait_for_output("nodo: annunciato al server come NB0001", 10s)) << proc->output();

    TcpClient user(tcp);
    ASSERT_TRUE(user.wait_for("Callsign:", 10s));
    user.send_line("IK0ABC " + azk::crc4(kKey));
    ASSERT_TRUE(user.wait_for("\r\n>", 10s)) << user.received();
    // The login is told to the network, whose directory the network users screen shows.
    ASSERT_TRUE(eventually([&] { return hub.state()["seen"].size() == 1; }, 10s));
    user.send_line("5");
    ASSERT_TRUE(user.wait_for("  IK0ABC      NB0001   ", 10s)) << user.received();

    // A message for a user of another station leaves through the network.
    auto sent = azk::test::http_call(api, "/api/message", json{{"to", "iw0far"}, {"from", "ik0abc"}, {"text", "ciao"}}.dump(),
                                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(sent.body["note"], "Sent to the network.") << sent.text;
    EXPECT_EQ(sent.body["id"], 0);
    ASSERT_EQ(hub.state()["sent"].size(), 1u);
    EXPECT_EQ(hub.state()["sent"][0]["to_node"], "NB0009");

    // Work for the next poll: mail for the user in session and a message from the sysop.
    long long mail_id = hub.mail("NB0001", {{"from", "iw0xyz"}, {"to", "IK0ABC"}, {"subject", "hi"}, {"text", "from afar"}})["id"];
    hub.job("NB0001", {{"cmd", "msg"}, {"args", "IK0ABC !come home"}});
    EXPECT_TRUE(user.wait_for("MAIL from IW0XYZ", 30s)) << user.received();
    // A restart ends the process at once after its answer, so it comes alone in a later poll.
    hub.job("NB0001", {{"cmd", "restart"}});
    EXPECT_EQ(proc->wait(30s), 4) << proc->output();

    auto st = hub.state();
    ASSERT_EQ(st["acks"].size(), 1u);
    EXPECT_EQ(st["acks"][0]["id"], mail_id);
    EXPECT_EQ(st["acks"][0]["ok"], true);
    ASSERT_EQ(st["results"].size(), 2u);
    EXPECT_EQ(st["results"][0]["out"], "messaggio 1 in casella per IK0ABC");
    EXPECT_EQ(st["results"][1]["out"], "riavvio fra un secondo");
    EXPECT_NE(proc->output().find("nodo: riavvio chiesto da remoto"), std::string::npos);
    azk::Store after((dir / "bbs.db").string());
    EXPECT_EQ(after.message(2)->from, "IW0XYZ");
    EXPECT_TRUE(after.message(1)->urgent);  // jobs run before the mail of the same poll
    // The key never shows in what the station logs.
    EXPECT_EQ(proc->output().find(azk::config::text(file, "node_token")), std::string::npos);
}

TEST(InRete, RestartJobStopsTheStationBeforeTheProcessEnds) {
    TempDir dir;
    FakeHub hub;
    const int tcp = azk::test::free_port();
    auto proc = station(dir, hub, "", tcp, 0);
    ASSERT_TRUE(proc->wait_for_output("nodo: annunciato al server come NB0001", 20s)) << proc->output();
    TcpClient user(tcp);
    ASSERT_TRUE(user.wait_for("Callsign:", 10s));
    user.send_line("IK0ABC " + azk::crc4(kKey));
    ASSERT_TRUE(user.wait_for("\r\n>", 10s)) << user.received();

    hub.job("NB0001", {{"cmd", "restart"}});
    EXPECT_TRUE(user.wait_for("NO CARRIER", 30s)) << user.received();
    EXPECT_EQ(proc->wait(30s), 4) << proc->output();
    // The event log kept the last rows, down to the stop itself.
    azk::Store after((dir / "bbs.db").string());
    std::vector<std::string> texts;
    for (auto& row : after.log_after(0, 1000)) texts.push_back(row.text);
    for (const char* last : {"nodo: riavvio chiesto da remoto", "BBS fermata"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), last), texts.end()) << last;
}

TEST(InRete, AnOfficialCallsignEnrollsOverTheRadioThroughTheServer) {
    TempDir dir, radio_dir;
    FakeHub hub;
    azk::test::RadioSim sim(radio_dir / "radio");
    setenv("AZK_BBS_SERIAL_PORTS", sim.serial_ports().c_str(), 1);
    auto proc = station(dir, hub, "auto", 0, 0);
    ASSERT_TRUE(proc->wait_for_output("pronta come TEST1 in MODE SERVER", 30s)) << proc->output();
    // The frequency the radio reported reaches the server at once.
    EXPECT_TRUE(proc->output().find("frequenza presa dalla radio: 433.5000 MHz") != std::string::npos);
    ASSERT_TRUE(eventually([&] { return hub.requests("/api/bbs/announce").size() >= 2; }, 10s));
    EXPECT_EQ(hub.requests("/api/bbs/announce").back()["body"]["freq"], "433.5000");

    size_t from = sim.count();
    sim.command("SEND IK0NEW #R IK0NEW -");
    ASSERT_TRUE(sim.wait_report("ENROLL IK0NEW ", 20s, from)) << proc->output();
    std::smatch m;
    std::string proposal;
    for (auto& r : sim.reports())
        if (r.find("ENROLL IK0NEW ") != std::string::npos) proposal = r;
    ASSERT_TRUE(std::regex_search(proposal, m, std::regex("ENROLL IK0NEW ([A-Z0-9]{16}) ([0-9A-F]{4})"))) << proposal;
    const std::string key = m[1], check = m[2];
    EXPECT_EQ(hub.state()["rubrica"]["IK0NEW"]["key"], key);  // the server made the key
    sim.command("SEND IK0NEW ENROLLOK IK0NEW " + check);
    ASSERT_TRUE(sim.wait_report("ENROLLEND IK0NEW", 15s, from));
    ASSERT_TRUE(sim.wait_report("NO CARRIER", 15s, from));
    EXPECT_EQ(hub.state()["rubrica"]["IK0NEW"]["in_prova"], true);

    // The radio returns with the new key: the registration becomes final on the server.
    sim.command("SEND IK0NEW #R IK0NEW " + azk::crc4(key));
    ASSERT_TRUE(proc->wait_for_output("nominativo IK0NEW: registrazione confermata al server", 20s)) << proc->output();
    EXPECT_EQ(hub.state()["rubrica"]["IK0NEW"]["in_prova"], false);
    proc->signal(SIGINT);
    EXPECT_EQ(proc->wait(30s), 0) << proc->output();
    unsetenv("AZK_BBS_SERIAL_PORTS");
}

}  // namespace
