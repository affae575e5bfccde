// The real station on loopback driven through its HTTP interface: public routes, posting
// messages with their checks, every administration route, and requests meant to hurt it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <future>
#include <set>
#include <thread>

#include "azkbbs/api.hpp"
#include "azkbbs/common.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::http_call;
using azk::test::http_post_text;
using azk::test::http_raw;
using azk::test::HttpAnswer;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::TempDir;
using nlohmann::json;

namespace {

using azk::test::kKey;
const std::string kAdmin = "s3cret-pass";
const std::vector<std::pair<std::string, std::string>> kBearer = {{"Authorization", "Bearer " + kAdmin}};

class ApiStation : public ::testing::Test {
protected:
    // The archive the station starts with: three users (one banned, one on trial), four messages
    // (the first one 40 days old, read by two, the third opened by its sender), two heard stations, a notice and two sysop notices.
    void SetUp() override {
        azk::Store st((dir / "bbs.db").string());
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", kKey);
        st.user_visit("IK0ABC");
        st.user_register("IK0XYZ");
        st.set_banned("IK0XYZ", true);
        st.enroll_begin("NC0001", "QRSTUVWXYZABCDEF");
        st.add_message("IK0XYZ", "IK0ABC", "old", "old body");
        st.mark_read(1, "IW0ZZZ");
        st.mark_read(1, "IK0ABC");
        st.add_message("IK0ABC", "ALL", "hello all", "body two");
        st.add_message("IK0ABC", "IK0XYZ", "third", "body three");
        st.add_message("IK0ABC", "IK0XYZ", "fourth", "body four");
        st.mark_read(3, "IK0ABC");  // the sender opened his own copy
        st.heard("IW0AAA");
        st.heard("IW0BBB", "login");
        st.add_board("IK0ABC", "first notice");
        azk::store_detail::Db raw((dir / "bbs.db").string());
        raw.run("UPDATE messages SET date = ? WHERE id = 1", azk::Clock::format(azk::STORE_TIME, azk::Clock::now() - 40 * 86400.0));
        std::filesystem::create_directories(dir / "bollettini");
        azk::test::write_file(dir / "bollettini" / "b_net.txt", "Net on Sunday\n");
        azk::test::write_file(dir / "bollettini" / "a_field.txt", "Field day \xC3\xA8 \xFF ok");
    }
    void TearDown() override {
        if (!station) return;
        station->signal(SIGINT);
        EXPECT_EQ(station->wait(30s), 0) << station->output();
    }

    void start(const std::string& extra = "api_admin_token = " + kAdmin + "\napi_rate = 0\n",
               const std::string& binary = azk::test::station_binary()) {
        port = azk::test::free_port();
        tcp = azk::test::free_port();
        azk::test::write_file(dir / "bbs.conf",
                              "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport =\ntcp = " + std::to_string(tcp) +
                                  "\napi_port = " + std::to_string(port) +
                                  "\napi_bind = 127.0.0.1\nannounce_port = 0\nnode_url =\nbulletins = no\n"
                                  "session_timeout = 30\n" + extra);
        station = std::make_unique<Process>(
            std::vector<std::string>{binary, "--servizio", "--data", dir.str()});
        ASSERT_TRUE(station->wait_for_output("(HTTP)", 20s)) << station->output();
    }

    HttpAnswer get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& h = {}) {
        return http_call(port, target, std::nullopt, h);
    }
    HttpAnswer post(const std::string& target, const json& body,
                    const std::vector<std::pair<std::string, std::string>>& h = {}) {
        return http_call(port, target, body.dump(), h);
    }
    HttpAnswer admin_get(const std::string& subject) { return get("/api/admin/" + subject, kBearer); }
    HttpAnswer admin_post(const std::string& subject, const json& body) {
        return post("/api/admin/" + subject, body, kBearer);
    }
    json message(long long id) { return get("/api/message/" + std::to_string(id)).body; }

    TempDir dir;
    int port = 0, tcp = 0;
    std::unique_ptr<Process> station;
};

json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

TEST_F(ApiStation, PublicRoutesAnswerHelpStatusUsersAndDeliveryStatus) {
    start();
    HttpAnswer help = get("/api");
    EXPECT_EQ(help.status, 200);
    EXPECT_EQ(get("/api/").body, help.body);
    EXPECT_EQ(help.body["service"], "AZK BBS");
    EXPECT_EQ(help.body["send_needs_password"], false);
    EXPECT_EQ(help.body["call"], "TEST1");
    EXPECT_EQ(help.body["endpoints"]["POST /api/message"]["text"], "up to 600 chars");

    HttpAnswer st = get("/api/status");
    EXPECT_EQ(st.body.dump(), get("/api/status/").body.dump());
    EXPECT_EQ(st.body["ok"], true);
    EXPECT_EQ(st.body["call"], "TEST1");
    EXPECT_EQ(st.body["grid"], "JN61qp");
    EXPECT_EQ(st.body["mode"], "solo telnet");
    EXPECT_EQ(st.body["messages"], 4);
    EXPECT_EQ(st.body["users"], 3);
    EXPECT_EQ(st.body["version"], azk::VERSION);

    // Banned users are not listed; the others come sorted by callsign.
    json users = get("/api/users/").body["users"];
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["call"], "IK0ABC");
    EXPECT_EQ(users[0]["visits"], 1);
    EXPECT_FALSE(users[0]["last"].get<std::string>().empty());
    EXPECT_EQ(users[1]["call"], "NC0001");

    json m = message(1);
    EXPECT_EQ(m["from"], "IK0XYZ");
    EXPECT_EQ(m["subject"], "old");
    EXPECT_EQ(m["read_by"], json::array({"IK0ABC", "IW0ZZZ"}));
    EXPECT_EQ(m["read"], true);
    EXPECT_EQ(message(2)["read_by"], json::array());
    EXPECT_EQ(message(2)["read"], false);
    // The delivery status is the recipient's reading: the sender's own look does not count.
    EXPECT_EQ(message(3)["read_by"], json::array());
    EXPECT_EQ(message(3)["read"], false);
    EXPECT_EQ(get("/api/message/2/").body["id"], 2);

    struct Case {
        std::string target;
        int status;
        json body;
    } cases[] = {
        {"/api/message/abc", 400, error("bad id")},
        {"/api/message/", 404, {{"ok", false}, {"error", "unknown endpoint"}, {"help", "/api/"}}},
        {"/api/message/999", 404, error("not found")},
        {"/api/nothing", 404, {{"ok", false}, {"error", "unknown endpoint"}, {"help", "/api/"}}},
        {"/", 404, {{"ok", false}, {"error", "unknown endpoint"}, {"help", "/api/"}}},
    };
    for (const auto& c : cases) {
        HttpAnswer a = get(c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.body, c.body) << c.target;
    }
    EXPECT_EQ(post("/api/status", json::object()).status, 404);
}

TEST_F(ApiStation, EveryAnswerCarriesTheSameHeadersAndOnlyThreeMethodsAreServed) {
    start();
    HttpAnswer a = http_raw(port, "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    for (const char* h : {"Content-Type: application/json; charset=utf-8", "Access-Control-Allow-Origin: *",
                          "Connection: close", "Date: "})
        EXPECT_NE(a.head.find(h), std::string::npos) << h << "\n" << a.head;
    EXPECT_NE(a.head.find(std::string("Server: AZKBBS/") + azk::VERSION), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.dump().size())), std::string::npos) << a.head;

    HttpAnswer opt = http_raw(port, "OPTIONS /anything/at/all HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(opt.status, 200);
    EXPECT_EQ(opt.body, json({{"ok", true}}));
    EXPECT_NE(opt.head.find("Access-Control-Allow-Origin: *"), std::string::npos);

    for (const char* method : {"PUT", "DELETE", "PATCH", "FOO"}) {
        HttpAnswer r = http_raw(port, std::string(method) + " /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.status, 501) << method;
        EXPECT_EQ(r.body, error("unsupported method")) << method;
    }
    // A second request on the same connection is never read.
    HttpAnswer two = http_raw(port, "GET /api HTTP/1.1\r\nHost: x\r\n\r\nGET /api HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(two.status, 200);
}

TEST_F(ApiStation, PostedMessageIsCleanedCheckedAndRouted) {
    start();
    const std::string twelve = "ik0abcdefghi";
    HttpAnswer a = post("/api/message", {{"to", "ik0abc/p"}, {"from", " iw0bbb "}, {"subject", "   "}, {"text", " hi "}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"ok", true}, {"id", 5}, {"to", "IK0ABC/P"}, {"urgent", false}, {"delivered", false},
                            {"note", "Saved, waits for net."}}));
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"ok", "id", "to", "urgent", "delivered", "note"}));
    json m = message(5);
    EXPECT_EQ(m["from"], "IW0BBB");
    EXPECT_EQ(m["subject"], "(no subject)");

    EXPECT_EQ(post("/api/message", {{"to", twelve}, {"from", "IW0BBB"}, {"text", "x"}}).body["to"], "IK0ABCDEF");
    // Callsigns of any alphabet, upper-cased; numbers taken as their text; urgency from any true value.
    a = post("/api/message", {{"to", "all"}, {"from", "\xD1\x80\x33\xD0\xB0\xD0\xB1"}, {"text", 42}, {"urgent", "yes"}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["urgent"], true);
    EXPECT_EQ(a.body["note"], "");
    json all = message(a.body["id"].get<long long>());
    EXPECT_EQ(all["from"], "\xD0\xA0\x33\xD0\x90\xD0\x91");
    EXPECT_EQ(all["to"], "ALL");
    EXPECT_TRUE(station->wait_for_output("API da 127.0.0.1: msg 7 per ALL URGENTE", 5s)) << station->output();

    const long long before = get("/api/status").body["messages"];
    struct Case {
        std::string body;
        int status;
        std::string error;
    } refused[] = {
        {"not json", 400, "bad json"},
        {"[1, 2]", 400, "bad json"},
        {"\"text\"", 400, "bad json"},
        {"", 400, "to and text are required"},
        {R"({"to": "IK0ABC", "text": "   ", "from": "IW0BBB"})", 400, "to and text are required"},
        {R"({"to": "IK0ABC", "text": "hi"})", 400, "from is required: the sender must be identified"},
        {R"({"to": "IK0 ABC", "text": "hi", "from": "IW0BBB"})", 400, "bad callsign"},
        {R"({"to": "IK0ABC", "text": "hi", "from": "IW0.BB"})", 400, "bad callsign"},
        {R"({"to": true, "text": "hi", "from": "IW0BBB"})", 400, "to must be a text"},
        {R"({"to": "IK0ABC", "text": ["hi"], "from": "IW0BBB"})", 400, "text must be a text"},
        {R"({"to": "IK0ABC", "text": "hi", "from": {"a": 1}})", 400, "from must be a text"},
        {R"({"to": "IK0ABC", "text": "hi", "from": "IW0BBB", "urgent": ["yes"]})", 400,
         "urgent must be true, false, a number or a text"},
    };
    for (const auto& c : refused) {
        HttpAnswer r = http_raw(port, http_post_text("/api/message/", c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, error(c.error)) << c.body;
    }
    // A body over 64 KiB is cut there, and what is left is no JSON any more.
    const std::string big = R"({"to": "IK0ABC", "from": "IW0BBB", "text": ")" + std::string(100000, 'x') + "\"}";
    HttpAnswer r = http_raw(port, http_post_text("/api/message", big));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error("bad json"));
    EXPECT_EQ(get("/api/status").body["messages"], before);
}

TEST_F(ApiStation, SendingPasswordAndRateLimitPerAddress) {
    start("api_send_token = letmein\napi_rate = 6\n");
    EXPECT_EQ(get("/api/").body["send_needs_password"], true);
    const json msg = {{"to", "IK0ABC"}, {"from", "IW0BBB"}, {"text", "hi"}};
    EXPECT_EQ(post("/api/message", msg).body, error("this station requires a password to send"));
    EXPECT_EQ(post("/api/message", msg, {{"Authorization", "Bearer wrong"}}).status, 401);
    EXPECT_EQ(post("/api/message?token=wrong", msg).status, 401);
    // A refused password is not counted against the address.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/api/message", msg, {{"Authorization", "bearer  letmein "}}).status, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/api/message?x=1&token=letmein&y=2", msg).status, 200);
    HttpAnswer seventh = post("/api/message?token=letmein", msg);
    EXPECT_EQ(seventh.status, 429);
    EXPECT_EQ(seventh.body, error("too many messages, wait a minute"));
    HttpAnswer other = http_raw(port, http_post_text("/api/message?token=letmein", msg.dump()), "127.0.0.2");
    EXPECT_EQ(other.status, 200) << other.head;

    // No administration password configured: administration is off for everybody.
    for (const auto& h : {kBearer, {{"Authorization", "Bearer "}}, {}})
        EXPECT_EQ(get("/api/admin/status", h).body, error("administration: password required"));
}

TEST_F(ApiStation, MessagePostedOverHttpRingsInTheTelnetSession) {
    start();
    TcpClient c(tcp);
    ASSERT_TRUE(c.wait_for("Callsign:", 10s));
    c.send_line("IK0ABC " + azk::crc4(kKey));
    ASSERT_TRUE(c.wait_for("\r\n>", 10s)) << c.received();
    for (int i = 0; i < 100 && get("/api/status").body["sessions"] != 1; ++i) std::this_thread::sleep_for(50ms);
    HttpAnswer a = post("/api/message", {{"to", "ik0abc"}, {"from", "iw0bbb"}, {"text", "ring"}});
    EXPECT_EQ(a.body["delivered"], true);
    EXPECT_TRUE(c.wait_for("\x07MAIL from IW0BBB\r\n", 10s)) << c.received();

    // The sysop closes the session over HTTP.
    json sessions = admin_get("sessions").body["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["call"], "IK0ABC");
    EXPECT_EQ(sessions[0]["kind"], "telnet");
    EXPECT_EQ(admin_get("kick?call=ik0abc").body, json({{"ok", true}, {"call", "IK0ABC"}, {"closed", true}}));
    EXPECT_TRUE(c.closed_by_peer(10s));
    for (int i = 0; i < 100 && !admin_get("sessions").body["sessions"].empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(admin_get("kick/IK0ABC").body["closed"], false);
}

TEST_F(ApiStation, AdministrationReads) {
    start();
    struct Refusal {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string target;
    } refusals[] = {{{}, "/api/admin/status"},
                    {{{"Authorization", "Bearer wrong"}}, "/api/admin/status"},
                    {{}, "/api/admin/status?token=s3cret"},
                    {{}, "/api/admin/nothing"}};
    for (const auto& r : refusals)
        EXPECT_EQ(get(r.target, r.headers).body, error("administration: password required")) << r.target;
    EXPECT_EQ(http_raw(port, "POST /api/admin/board HTTP/1.1\r\nContent-Length: 3\r\n\r\n{x}").status, 401);
    EXPECT_EQ(get("/api/admin/users?token=s3cret%2Dpass").status, 401);  // the query is not decoded
    EXPECT_EQ(get("/api/admin/users?a=1&token=s3cret-pass&b=2").status, 200);

    HttpAnswer sa = admin_get("status");
    json st = sa.body;
    EXPECT_EQ(st["running"], true);
    EXPECT_EQ(st["db_messages"], 4);
    EXPECT_EQ(st["sessions_list"], json::array());
    auto keys = sa.keys();
    EXPECT_EQ(keys.front(), "running");
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"sessions_list", "ok"}));

    json msgs = admin_get("messages").body["messages"];
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0]["read_by"], json::array({"IK0ABC", "IW0ZZZ"}));
    EXPECT_EQ(msgs[2]["read_by"], json::array({"IK0ABC"}));  // the archive as it is, for the sysop
    EXPECT_TRUE(msgs[0]["body"].is_null());
    EXPECT_EQ(admin_get("messages?bodies=1").body["messages"][1]["body"], "body two");

    json users = admin_get("users").body["users"];
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0], json({{"call", "IK0ABC"}, {"visits", 1}, {"last", users[0]["last"]}, {"banned", false},
                              {"enrolled", true}, {"pending", false}, {"name", ""}, {"qth", ""}}));
    EXPECT_EQ(users[1]["banned"], true);
    EXPECT_EQ(users[2]["pending"], true);

    json heard = admin_get("heard").body["heard"];
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0]["kind"].get<std::string>() + heard[1]["kind"].get<std::string>(),
              heard[0]["call"] == "IW0BBB" ? "loginsession" : "sessionlogin");
    EXPECT_EQ(admin_get("board").body["board"][0]["text"], "first notice");
    EXPECT_EQ(admin_get("nodes").body, json({{"ok", true}, {"nodes", json::array()}, {"rete", false}}));

    json bul = admin_get("bulletins").body;
    EXPECT_EQ(bul["weather"], json::array({"Weather not", "downloaded yet."}));
    ASSERT_EQ(bul["notices"].size(), 2u);
    EXPECT_EQ(bul["notices"][0], json({{"name", "a_field"}, {"text", "Field day \xC3\xA8 \xEF\xBF\xBD ok"}}));
    EXPECT_EQ(bul["notices"][1], json({{"name", "b_net"}, {"text", "Net on Sunday\n"}}));

    json log = admin_get("log").body["log"];
    ASSERT_FALSE(log.empty());
    const long long last = log.back()["id"];
    EXPECT_EQ(admin_get("log?after=" + std::to_string(last)).body["log"], json::array());
    EXPECT_EQ(admin_get("log?after=12abc").body, error("after: a whole number of 0 or more"));

    struct Case {
        std::string subject;
        int status;
        json body;
    } cases[] = {
        {"kick", 404, {{"ok", false}, {"error", "unknown admin endpoint"}, {"help", "/api/"}}},
        {"message/abc", 404, {{"ok", false}, {"error", "unknown admin endpoint"}, {"help", "/api/"}}},
        {"nothing", 404, {{"ok", false}, {"error", "unknown admin endpoint"}, {"help", "/api/"}}},
        {"radio", 503, error("no radio")},
        {"raw?to=IK0ABC&text=hi", 503, error("no radio")},
        {"beacon", 200, {{"ok", true}, {"beacon", "at the next free round"}}},
        {"bulletins?refresh=1", 200, {{"ok", true}, {"refreshing", true}}},
    };
    for (const auto& c : cases) {
        HttpAnswer a = admin_get(c.subject);
        EXPECT_EQ(a.status, c.status) << c.subject;
        EXPECT_EQ(a.body, c.body) << c.subject;
    }
    EXPECT_TRUE(station->wait_for_output("beacon richiesto dal sysop", 5s));
    // The refresh went on after the answer; nothing listens where the services are, here.
    EXPECT_TRUE(station->wait_for_output("bollettino quake: ", 20s)) << station->output();
}

TEST_F(ApiStation, AdministrationChanges) {
    start();
    // Messages: delete, restore, remove, whatever the case of the action word.
    EXPECT_EQ(admin_post("message/3", {{"action", "DELETE"}}).body, json({{"ok", true}, {"id", 3}, {"action", "delete"}}));
    EXPECT_EQ(message(3)["deleted"], true);
    EXPECT_EQ(admin_get("message/3?action=restore").body["action"], "restore");
    EXPECT_EQ(message(3)["deleted"], false);
    EXPECT_EQ(admin_post("message/3", {{"action", "remove"}}).status, 200);
    EXPECT_EQ(get("/api/message/3").status, 404);
    EXPECT_EQ(admin_post("message/99", {{"action", "delete"}}).status, 200);
    EXPECT_EQ(admin_post("message/2", {{"action", "drop"}}).body, error("action: delete, restore or remove"));

    // Purge: 30 days by default, 0 removes everything; a bad number is the caller's mistake.
    for (const json& days : {json("x"), json(-1), json(100001), json("")}) {
        HttpAnswer bad = admin_post("purge", {{"days", days}});
        EXPECT_EQ(bad.status, 400) << days;
        EXPECT_EQ(bad.body, error("days: a whole number from 0 to 100000")) << days;
    }
    EXPECT_EQ(admin_get("purge?days=ten").body, error("days: a whole number from 0 to 100000"));
    EXPECT_EQ(admin_post("purge", json::object()).body, json({{"ok", true}, {"days", 30}, {"removed", 1}}));
    EXPECT_EQ(admin_get("purge?days=0").body["removed"], 2);

    // Users.
    EXPECT_EQ(admin_post("user/ik0xyz", {{"ban", false}, {"name", "Mario"}}).body,
              json({{"ok", true}, {"call", "IK0XYZ"}, {"done", {"unban", "card"}}}));
    EXPECT_EQ(admin_get("user/IK0ABC?ban=yes").body["done"], json::array({"ban"}));
    EXPECT_EQ(admin_post("user/IK0ABC", json::object()).body, error("nothing to do: ban, name, qth, free_key, delete"));
    EXPECT_EQ(admin_post("user/IK0ABC", {{"qth", "Roma"}, {"free_key", true}}).body["done"],
              json::array({"card", "free_key"}));
    EXPECT_EQ(admin_post("user/NC0001", {{"delete", 1}}).body["done"], json::array({"delete"}));
    json users = admin_get("users").body["users"];
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["banned"], true);
    EXPECT_EQ(users[0]["enrolled"], false);
    EXPECT_EQ(users[0]["name"], "");
    EXPECT_EQ(users[0]["qth"], "Roma");
    EXPECT_EQ(users[1]["banned"], false);
    EXPECT_EQ(users[1]["name"], "Mario");

    // Board.
    EXPECT_EQ(admin_post("board", {{"text", std::string(250, 'n')}, {"from", "iw0bbbbbbbbb"}}).body,
              json({{"ok", true}, {"added", true}}));
    EXPECT_EQ(admin_post("board", {{"text", "sysop's"}}).status, 200);
    json board = admin_get("board").body["board"];
    ASSERT_EQ(board.size(), 3u);
    EXPECT_EQ(board[1]["from"], "IW0BBBBBB");
    EXPECT_EQ(board[1]["text"], std::string(200, 'n'));
    EXPECT_EQ(board[2]["from"], "SYSOP");
    EXPECT_EQ(admin_post("board", {{"clear", true}}).body, json({{"ok", true}, {"cleared", true}}));
    EXPECT_EQ(admin_get("board").body["board"], json::array());

    // Heard stations.
    EXPECT_EQ(admin_post("heard", {{"drop", "iz9zzz"}}).body, json({{"ok", true}, {"call", "IZ9ZZZ"}, {"dropped", false}}));
    EXPECT_EQ(admin_get("heard/iw0aaa").body["dropped"], true);
    EXPECT_EQ(admin_post("heard", {{"clear", 1}}).body, json({{"ok", true}, {"cleared", 1}}));

    for (const char* line :
         {"SYSOP (rete): delete msg 3", "SYSOP (rete): restore msg 3", "SYSOP (rete): remove msg 3",
          "SYSOP (rete): pulizia oltre 30 giorni, 1 messaggi", "SYSOP (rete): unban, card su IK0XYZ",
          "SYSOP (rete): ban su IK0ABC", "SYSOP (rete): bacheca svuotata",
          "SYSOP (rete): tolta IW0AAA dalle stazioni sentite",
          "SYSOP (rete): elenco stazioni sentite svuotato (1)"})
        EXPECT_TRUE(station->wait_for_output(line, 5s)) << line << "\n" << station->output();
    EXPECT_EQ(station->output().find("IZ9ZZZ"), std::string::npos);
    // Secrets never reach the log.
    EXPECT_EQ(station->output().find(kAdmin), std::string::npos);
}

// A flag reads the same on every route, in the query and in the body: an empty form field, a zero or
// a false never clears, deletes, bans or reveals anything; "1", "yes", 1 and true act.
TEST_F(ApiStation, FlagsActOnlyWhenPresentNotEmptyAndNotZero) {
    start();
    azk::Store db((dir / "bbs.db").string());
    // Each route that acts on a flag: what it needs to have something to act on, its request with
    // the flag (or without it), and whether it acted: seen in the archive, or in the answer of the
    // routes that only read.
    struct Route {
        std::string name;
        std::function<void()> prepare;
        std::function<HttpAnswer(const std::optional<json>& value, bool in_query)> ask;
        std::function<bool()> acted;
    };
    // The administration request on `subject` carrying the flag `name`, in its query or its body.
    auto admin_flag = [&](const std::string& subject, const std::string& name, const std::optional<json>& v,
                          bool in_query) {
        if (in_query) return admin_get(subject + (v ? "?" + name + "=" + v->get<std::string>() : ""));
        json body = json::object();
        if (v) body[name] = *v;
        return admin_post(subject, body);
    };
    bool shown = false;   // what the last read-only request showed
    long long posted = 0;  // the last message posted
    const std::vector<Route> routes = {
        {"board clear", [&] { db.add_board("IK0ABC", "keep me"); },
         [&](auto v, bool q) { return admin_flag("board", "clear", v, q); }, [&] { return db.board().empty(); }},
        {"heard clear", [&] { db.heard("IW0AAA"); },
         [&](auto v, bool q) { return admin_flag("heard", "clear", v, q); }, [&] { return db.heard().empty(); }},
        {"user delete", [&] { db.user_register("IW0DEL"); },
         [&](auto v, bool q) { return admin_flag("user/IW0DEL", "delete", v, q); },
         [&] { return !db.user("IW0DEL"); }},
        {"user free_key", [&] { db.user_set_key("IK0ABC", kKey); },
         [&](auto v, bool q) { return admin_flag("user/IK0ABC", "free_key", v, q); },
         [&] { return db.user_key("IK0ABC").empty(); }},
        {"user ban", [&] { db.set_banned("IW0BAN", false); },
         [&](auto v, bool q) { return admin_flag("user/IW0BAN", "ban", v, q); },
         [&] { return db.user("IW0BAN")->banned; }},
        {"messages bodies", [&] { shown = false; },
         [&](auto v, bool q) {
             HttpAnswer a = admin_flag("messages", "bodies", v, q);
             shown = !a.body["messages"][1]["body"].is_null();
             return a;
         },
         [&] { return shown; }},
        {"bulletins refresh", [&] { shown = false; },
         [&](auto v, bool q) {
             HttpAnswer a = admin_flag("bulletins", "refresh", v, q);
             shown = a.body.contains("refreshing");
             return a;
         },
         [&] { return shown; }},
        {"message urgent", [&] { posted = 0; },
         [&](auto v, bool) {
             json body = {{"to", "IK0ABC"}, {"from", "IW0BBB"}, {"text", "hi"}};
             if (v) body["urgent"] = *v;
             HttpAnswer a = post("/api/message", body);
             posted = a.body.value("id", 0LL);
             return a;
         },
         [&] { return posted > 0 && db.message(posted)->urgent; }},
    };
    db.user_register("IW0BAN");

    struct Value {
        std::optional<json> v;  // none: the flag is absent
        bool truth;
    };
    const Value values[] = {{json(""), false},   {json("0"), false}, {json(0), false},   {json(false), false},
                            {json(nullptr), false}, {std::nullopt, false}, {json("1"), true}, {json("yes"), true},
                            {json(1), true},     {json(true), true}};
    for (const auto& r : routes)
        for (const auto& [v, truth] : values)
            for (bool in_query : {true, false}) {
                // A query carries texts only; the public route reads its fields from the body alone.
                if (in_query && v && !v->is_string()) continue;
                if (in_query && r.name == "message urgent") continue;
                r.prepare();
                ASSERT_FALSE(r.acted()) << r.name;
                HttpAnswer a = r.ask(v, in_query);
                EXPECT_LT(a.status, 500) << r.name << " " << a.body;
                EXPECT_EQ(r.acted(), truth) << r.name << (in_query ? " in the query: " : " in the body: ")
                                            << (v ? v->dump() : "absent") << " " << a.body;
            }
}

TEST_F(ApiStation, AdministrationRefusesBrokenArgumentsAndChangesNothing) {
    start();
    struct Case {
        std::string subject, body;
        int status;
        std::string error;  // what the error text holds
    } cases[] = {
        {"board", "not json", 400, "bad json"},
        {"purge", "[30]", 400, "bad json"},
        {"board", R"({"text": ["x"]})", 500, "text must be a text"},
        {"message/2", R"({"action": ["delete"]})", 500, "action must be a text"},
        {"message/2", R"({"action": 5})", 400, "action: delete, restore or remove"},
        {"message/99999999999999999999", R"({"action": "delete"})", 500, "out_of_range"},
        {"purge", R"({"days": true})", 400, "days: a whole number"},
        {"purge", R"({"days": 1.5})", 400, "days: a whole number"},
        {"purge", R"({"days": 1e300})", 400, "days: a whole number"},
        {"purge", R"({"days": "99999999999999999999"})", 400, "days: a whole number"},
        {"user/IK0ABC", R"({"name": {"first": "Mario"}})", 500, "name must be a text"},
        {"heard", R"({"drop": false})", 500, "drop must be a text"},
        {"log", R"({"after": "1.5"})", 400, "after: a whole number"},
        // A flag is a boolean, a number or a text; nothing else is taken for one.
        {"board", R"({"clear": {"all": true}})", 400, "clear must be true, false, a number or a text"},
        {"heard", R"({"clear": [1]})", 400, "clear must be"},
        {"user/IK0ABC", R"({"name": "Mario", "ban": true, "free_key": ["x"]})", 400, "free_key must be"},
        {"user/IK0XYZ", R"({"delete": {}})", 400, "delete must be"},
        {"messages", R"({"bodies": [true]})", 400, "bodies must be"},
        {"bulletins", R"({"refresh": {}})", 400, "refresh must be"},
    };
    for (const auto& c : cases) {
        HttpAnswer a = http_call(port, "/api/admin/" + c.subject, c.body, kBearer);
        EXPECT_EQ(a.status, c.status) << c.subject << " " << c.body;
        EXPECT_EQ(a.body["ok"], false) << c.subject << " " << c.body;
        EXPECT_NE(a.body["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
    }
    EXPECT_EQ(admin_get("messages").body["messages"].size(), 4u);
    EXPECT_EQ(message(2)["deleted"], false);
    EXPECT_EQ(admin_get("board").body["board"].size(), 1u);
    json users = admin_get("users").body["users"];
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0], json({{"call", "IK0ABC"}, {"visits", 1}, {"last", users[0]["last"]}, {"banned", false},
                              {"enrolled", true}, {"pending", false}, {"name", ""}, {"qth", ""}}));
    EXPECT_EQ(admin_get("heard").body["heard"].size(), 2u);
    EXPECT_EQ(station->output().find("SYSOP (rete)"), std::string::npos) << station->output();
}

TEST_F(ApiStation, FloodsAndSlowClientsNeitherStopTheInterfaceNorTelnet) {
    start();
    // Clients that connect and never finish their request, more than the request threads.
    std::vector<std::unique_ptr<TcpClient>> slow;
    for (size_t i = 0; i < azk::Api::THREADS + 8; ++i) {
        slow.push_back(std::make_unique<TcpClient>(port));
        slow.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n");
    }
    // And a flood of connections that send nothing at all.
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<TcpClient>(port));

    TcpClient user(tcp);
    EXPECT_TRUE(user.wait_for("Callsign:", 10s)) << user.received();
    HttpAnswer a = get("/api/status");
    EXPECT_EQ(a.status, 200);
    // The station hangs up on every slow client within a bounded time.
    for (auto& c : slow) EXPECT_TRUE(c->closed_by_peer(30s));
    EXPECT_EQ(get("/api/status").body["messages"], 4);
}

namespace {
size_t threads_of(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}
}  // namespace

// An idle interface keeps only a few request threads; connections that hold them start more, each
// of them is served, and the interface answers again once they are gone.
// The HTTP reader is a module loaded at the first connection: a program beside a module that
// cannot be loaded keeps its port, answers every request 503, says why once, and serves telnet.
TEST_F(ApiStation, AnUnloadableHttpModuleIsAnswered503AndTelnetServesOn) {
    const std::filesystem::path bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(azk::test::station_binary(), bin / "azk_bbs");
    azk::test::write_file(bin / "azk_bbs_http.so", "not a library");
    start("api_rate = 0\n", (bin / "azk_bbs").string());
    for (int i = 0; i < 3; ++i) {
        HttpAnswer a = http_raw(port, "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(a.status, 503) << a.head;
        EXPECT_EQ(a.body, error("HTTP module unavailable")) << a.text;
    }
    const std::string said = "modulo HTTP non disponibile";
    ASSERT_TRUE(station->wait_for_output(said, 10s)) << station->output();
    const std::string out = station->output();
    EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << out;
    TcpClient c(tcp);
    EXPECT_TRUE(c.wait_for("Callsign:", 10s)) << c.received();
}

// Installed (the packages' layout, wherever the tree is put), the program finds the module in its
// library folder.
TEST_F(ApiStation, AnInstalledProgramFindsItsHttpModule) {
    start("api_rate = 0\n", azk::test::install_program(dir / "usr").string());
    EXPECT_EQ(get("/api/status").status, 200);
    EXPECT_EQ(station->output().find("modulo HTTP non disponibile"), std::string::npos) << station->output();
}

TEST_F(ApiStation, RequestThreadsAreStartedAsConnectionsCome) {
    start();
    ASSERT_EQ(get("/api/status").status, 200);
    const size_t idle = threads_of(station->pid());
    EXPECT_LT(idle, azk::Api::THREADS);
    // Each of these holds a request thread until the station gives up on it.
    std::vector<std::unique_ptr<TcpClient>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<TcpClient>(port));
        slow.back()->send("GET /api/status HTTP/1.1\r\nHost: x\r\n");
    }
    // A loaded machine may take seconds to start them all: the clients send a header line now and
    // then, so that none is dropped for silence before the last one is served.
    size_t busy = idle;
    for (int i = 0; i < 400 && busy < idle + 10; ++i) {
        std::this_thread::sleep_for(50ms);
        if (i % 20 == 19)
            for (auto& c : slow) c->send("X-Wait: 1\r\n");
        busy = threads_of(station->pid());
    }
    EXPECT_GE(busy, idle + 10);
    // The threads started for them leave room for one more request while they are held.
    HttpAnswer a = get("/api/status");
    EXPECT_EQ(a.status, 200);
    for (auto& c : slow) EXPECT_TRUE(c->closed_by_peer(30s));
    EXPECT_EQ(get("/api/status").status, 200);
}

// Out of descriptors, a request thread waits for room instead of giving up: the connection that
// found none is served once there is room again.
TEST_F(ApiStation, OutOfDescriptorsTheInterfaceWaitsAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers open a pipe of their own to check an object's type, and there is none to have";
#else
    start();
    // The HTTP reader is loaded at the first connection, which takes descriptors of its own.
    ASSERT_EQ(get("/api/status").status, 200);
    struct rlimit normal;
    ASSERT_EQ(prlimit(station->pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
    // A new descriptor takes the lowest free number: a limit at that number leaves none.
    std::set<int> taken;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(station->pid()) + "/fd"))
        taken.insert(std::stoi(e.path().filename().string()));
    int lowest_free = 0;
    while (taken.count(lowest_free)) ++lowest_free;
    struct rlimit none = normal;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(prlimit(station->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    // A thread already waiting for a connection holds the number for it and serves one more;
    // every thread that comes for a connection after that finds none, and the rest wait.
    std::vector<std::future<int>> answers;
    for (size_t i = 0; i < azk::Api::THREADS + 8; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return get("/api/status").status; }));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(prlimit(station->pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
    for (auto& a : answers) EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(get("/api/status").status, 200);
#endif
}

// An answer is gathered before it goes out: a client waiting for "100 Continue" must still get
// it before it sends its body, and an answer far larger than what is gathered arrives whole.
TEST_F(ApiStation, ContinueGoesOutAtOnceAndLargeAnswersArriveWhole) {
    {
        azk::Store st((dir / "bbs.db").string());
        st.in_one_commit([&] {
            for (int i = 0; i < 3000; ++i) st.user_register("IU" + std::to_string(1000 + i));
        });
    }
    start();
    const std::string body = R"({"to": "IK0ABC", "from": "IW0BBB", "text": "after the continue"})";
    TcpClient c(port);
    c.send("POST /api/message HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(c.wait_for("HTTP/1.1 100 Continue\r\n\r\n", 2s)) << c.received();
    c.send(body);
    EXPECT_TRUE(c.wait_for("\"ok\":true", 5s)) << c.received();

    HttpAnswer users = get("/api/users");
    ASSERT_EQ(users.status, 200);
    EXPECT_GT(users.text.size(), size_t{32768});
    EXPECT_GE(users.body["users"].size(), size_t{3000});
}

TEST_F(ApiStation, EndlessAndTricklingRequestsAreCutOff) {
    start();
    // Requests that never end: the station stops taking them at a bound instead of keeping them.
    struct Endless {
        std::string what, opening, chunk;
    } endless[] = {
        {"request line", "GET /api/status?", std::string(65536, 'a')},
        {"one header", "GET /api/status HTTP/1.1\r\nX-Long: ", std::string(65536, 'a')},
        {"headers", "GET /api/status HTTP/1.1\r\n", [] {
             std::string many;
             for (int i = 0; i < 512; ++i) many += "X-Filler: " + std::string(100, 'a') + "\r\n";
             return many;
         }()},
        {"body", "POST /api/message HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", std::string(65536, ' ')},
        {"chunk size", "POST /api/message HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::string(65536, 'f')},
    };
    for (const auto& e : endless) {
        TcpClient c(port);
        c.send(e.opening);
        const size_t sent = c.flood(e.chunk, 2s, 10s);
        EXPECT_LT(sent, size_t{32} << 20) << e.what;
        EXPECT_TRUE(c.closed_by_peer(10s)) << e.what;
    }

    // A client that sends a byte now and then and never ends its headers is hung up on.
    TcpClient trickle(port);
    trickle.send("GET /api/status HTTP/1.1\r\n");
    const std::string header = "X-Slow: y\r\n";
    bool closed = false;
    for (size_t i = 0; i < 60 && !closed; ++i) {
        try {
            trickle.send(header.substr(i % header.size(), 1));
        } catch (const std::runtime_error&) {
            closed = true;  // the station reset the connection
            break;
        }
        closed = trickle.closed_by_peer(500ms);
    }
    EXPECT_TRUE(closed) << trickle.received();
    EXPECT_EQ(get("/api/status").status, 200);
}

}  // namespace
