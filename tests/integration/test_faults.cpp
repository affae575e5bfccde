// The real station under faults from outside: killed in the middle of its work, the radio pulled
// out or jammed, its port held by another program, the archive locked by another process, its
// data folder read-only or full, the central server and the bulletin services hanging. Whatever
// happens, the station keeps serving, says in its log what went wrong, and loses nothing it had
// confirmed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "azkbbs/store.hpp"
#include "azkbbs/tessera.hpp"
#include "support/radio_sim.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::HttpAnswer;
using azk::test::Process;
using azk::test::RadioSim;
using azk::test::TcpClient;
using azk::test::TempDir;
using nlohmann::json;

namespace {

using azk::test::kKey;

const std::string kAdmin = "s3cret-pass";
const std::vector<std::pair<std::string, std::string>> kBearer = {{"Authorization", "Bearer " + kAdmin}};
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

std::string login_line(const std::string& call) { return "#R " + call + " " + azk::crc4(kKey); }

// The settings every station here starts from: telnet, the HTTP interface with an administration
// password, no limit on posted messages, nothing else; each line of `extra` ("key = value") takes
// the place of the setting of that name.
void write_conf(const TempDir& dir, const std::string& port, int tcp, int api, const std::string& extra = "") {
    std::vector<std::pair<std::string, std::string>> conf = {
        {"call", "TEST1"}, {"lat", "41.64"}, {"lon", "13.34"}, {"port", port}, {"tcp", std::to_string(tcp)},
        {"api_port", std::to_string(api)}, {"api_bind", "127.0.0.1"}, {"api_admin_token", kAdmin}, {"api_rate", "0"},
        {"announce_port", "0"}, {"node_url", ""}, {"bulletins", "no"}, {"beacon", "no"}, {"session_timeout", "30"},
        {"resend_after", "0"}};
    std::istringstream lines(extra);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        auto it = std::find_if(conf.begin(), conf.end(), [&](auto& kv) { return kv.first == key; });
        if (it != conf.end()) it->second = value;
        else conf.emplace_back(key, value);
    }
    std::string text = "[bbs]\n";
    for (auto& [key, value] : conf) text += key + " = " + value + "\n";
    azk::test::write_file(dir / "bbs.conf", text);
    azk::Store st((dir / "bbs.db").string());
    for (const char* call : {"IK0ABC", "IK0XYZ"}) {
        st.user_register(call);
        st.user_set_key(call, kKey);
    }
    for (int i = 1; i <= 8; ++i) st.add_board("IK0XYZ", "Notice " + std::to_string(i) + std::string(60, '.'));
}

// The station process on a data folder, with the telnet and HTTP ports it was given.
struct Station {
    // `prefix` runs the station through another program; `prepare` runs before it starts.
    Station(const TempDir& dir, const std::string& port, const std::string& extra = "",
            const std::vector<std::string>& prefix = {}, const std::function<void()>& prepare = {})
        : dir(dir), tcp(azk::test::free_port()), api(azk::test::free_port()) {
        write_conf(dir, port, tcp, api, extra);
        if (prepare) prepare();
        std::vector<std::string> args = prefix;
        for (const std::string& a : {azk::test::station_binary(), std::string("--servizio"), std::string("--data"), dir.str()})
            args.push_back(a);
        proc = std::make_unique<Process>(args);
    }
    ~Station() {
        if (proc->wait(0ms)) return;  // already ended (the test killed it)
        proc->signal(SIGINT);
        EXPECT_EQ(proc->wait(30s), 0) << proc->output();
    }
    // The output so far: a mark for `log_since`.
    size_t mark() { return proc->output().size(); }
    // Waits until `text` shows in the output written after `from`.
    bool log_since(size_t from, const std::string& text, std::chrono::milliseconds t = 20s) {
        auto deadline = std::chrono::steady_clock::now() + t;
        while (proc->output().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            proc->wait_for_output("\n\x01never", 50ms);  // a text no log line holds: reads for 50 ms
        }
        return true;
    }
    bool log(const std::string& text, std::chrono::milliseconds t = 20s) { return log_since(0, text, t); }
    bool alive() { return !proc->wait(0ms); }
    json status_file(const std::string& role) {
        return json::parse(azk::test::read_file(dir / ("bbs_status_" + role + ".json")), nullptr, false);
    }
    // A telnet user logs in and reaches the main menu: the station serves.
    ::testing::AssertionResult serves_telnet(const std::string& call = "IK0XYZ") {
        TcpClient c(tcp);
        if (!c.wait_for("Callsign:", 10s)) return ::testing::AssertionFailure() << "no banner: " << c.received();
        c.send_line(call + " " + azk::crc4(kKey));
        // A choice of the main menu, whichever screen the user's profile gives.
        if (!c.wait_for("Info", 15s)) return ::testing::AssertionFailure() << "no menu: " << c.received();
        c.send_line("6");
        c.close();
        return ::testing::AssertionSuccess();
    }
    HttpAnswer post(const std::string& text, const std::string& to = "IK0ABC") {
        return azk::test::http_call(api, "/api/message", json{{"to", to}, {"from", "IW0API"}, {"text", text}}.dump(),
                                    kJson);
    }

    const TempDir& dir;
    int tcp, api;
    std::unique_ptr<Process> proc;
};

// The archive read with a connection of our own: whether it is whole, and message texts by number.
struct Archive {
    explicit Archive(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("archive not opened");
        sqlite3_busy_timeout(db, 10000);
    }
    ~Archive() { sqlite3_close(db); }
    std::string integrity() {
        std::string r;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) r += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return r;
    }
    std::map<long long, std::string> texts() {
        std::map<long long, std::string> r;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, body FROM messages", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW)
            r[sqlite3_column_int64(s, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        sqlite3_finalize(s);
        return r;
    }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db = nullptr;
};

// Mounts made by this test process stay its own and vanish with it, so a file system mounted for
// a test never shows to the rest of the machine, even when the test dies. The station, its child,
// sees them. False where the machine allows no mount namespace.
bool own_mounts() {
    static const bool ok = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

class Faults : public ::testing::Test {
protected:
    void radio(const std::vector<std::string>& options = {"--call", "TEST1", "--ack", "OFF", "--retry", "4", "--txdelay", "0"}) {
        sim = std::make_unique<RadioSim>(radio_dir / "radio", options);
        setenv("AZK_BBS_SERIAL_PORTS", sim->serial_ports().c_str(), 1);
    }
    void TearDown() override {
        for (const char* variable : {"AZK_BBS_SERIAL_PORTS", "AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL"})
            unsetenv(variable);
    }

    TempDir radio_dir, dir;
    std::unique_ptr<RadioSim> sim;
};

}  // namespace

// Killed without warning in the middle of a stream of posted messages, the station leaves an
// archive that is whole and holds every message whose number it had answered, with its text.
TEST_F(Faults, KilledDuringMessagePostsKeepsEveryAnsweredMessage) {
    Station st(dir, "");
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();
    std::mutex m;
    std::map<long long, std::string> answered;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; n < 2000 && !stop.load(); ++n) {
                const std::string text = "post " + std::to_string(c) + "-" + std::to_string(n);
                HttpAnswer a;
                try {
                    a = st.post(text);
                } catch (const std::exception&) {
                    continue;  // the station is gone: no number, nothing promised
                }
                if (a.status != 200) continue;
                std::lock_guard<std::mutex> g(m);
                answered[a.body["id"].get<long long>()] = text;
            }
        });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> g(m);
            if (answered.size() >= 100) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    st.proc->signal(SIGKILL);
    ASSERT_TRUE(st.proc->wait(10s));
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_GE(answered.size(), 100u);

    Archive db(dir / "bbs.db");
    EXPECT_EQ(db.integrity(), "ok");
    auto stored = db.texts();
    for (auto& [id, text] : answered) {
        ASSERT_TRUE(stored.count(id)) << "message " << id << " answered but lost";
        EXPECT_EQ(stored[id], text) << id;
    }
}

// The radio pulled out while a page goes out, while a new radio is being enrolled, and while a
// modem command waits for its answer: each time the station says so in its log, ends the radio's
// sessions (an enrollment cut short leaves no half-enrolled user), answers the command, keeps
// serving telnet, searches the radio again and is back in service once it is plugged in.
TEST_F(Faults, RadioUnpluggedMidWorkIsSearchedAndComesBack) {
    radio();
    Station st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in MODE SERVER")) << st.proc->output();
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();

    struct Case {
        std::string name;
        // Starts the work the unplug lands in; answers what to check after it.
        std::function<std::function<void()>()> start;
    };
    std::vector<Case> cases = {
        {"a page",
         [&] {
             size_t from = sim->count();
             sim->command("SEND IK0ABC " + login_line("IK0ABC"));
             EXPECT_TRUE(sim->wait_report("TX IK0ABC ", 15s, from));
             sim->command("BUSY on");  // the board's page stays in the middle of going out
             sim->command("SEND IK0ABC 3");
             std::this_thread::sleep_for(1s);
             return std::function<void()>([&] {
                 EXPECT_TRUE(st.log("radio scollegata: chiudo le sessioni radio aperte (IK0ABC)", 15s))
                     << st.proc->output();
                 sim->command("BUSY off");
             });
         }},
        {"an enrollment",
         [&] {
             size_t from = sim->count();
             sim->command("SEND NC0007 #R NC0007 -");  // a temporary callsign enrolls without the server
             EXPECT_TRUE(sim->wait_report("ENROLL NC0007 ", 15s, from)) << st.proc->output();
             return std::function<void()>([&] {
                 EXPECT_TRUE(st.log("ISCRIZIONE NC0007: collegamento caduto (radio scollegata)", 15s))
                     << st.proc->output();
                 auto users = azk::test::http_call(st.api, "/api/users");
                 ASSERT_EQ(users.status, 200) << users.text;
                 for (auto& u : users.body["users"]) EXPECT_NE(u.value("call", ""), "NC0007") << users.text;
             });
         }},
        {"a modem command",
         [&] {
             sim->command("BUSY on");  // the command cannot reach the modem
             auto answer = std::make_shared<std::future<HttpAnswer>>(std::async(std::launch::async, [&] {
                 return azk::test::http_call(st.api, "/api/admin/radio?cmd=STATUS", std::nullopt, kBearer);
             }));
             std::this_thread::sleep_for(1s);
             return std::function<void()>([&, answer] {
                 ASSERT_EQ(answer->wait_for(30s), std::future_status::ready);
                 HttpAnswer a = answer->get();
                 // Answered, and never with a status the modem did not give: the documented
                 // errors, or the driver's word that the command failed.
                 const bool failed = a.status == 503 || a.status == 504 ||
                                     (a.status == 200 && a.body.value("answer", "").rfind("comando fallito", 0) == 0);
                 EXPECT_TRUE(failed) << a.status << " " << a.text;
                 sim->command("BUSY off");
             });
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = c.start();
        size_t from = st.mark();
        ASSERT_EQ(sim->command("UNPLUG"), "OK");
        EXPECT_TRUE(st.log_since(from, "radio scollegata", 15s)) << st.proc->output();
        check();
        EXPECT_TRUE(azk::test::eventually([&] { return st.status_file("radio").value("mode", "") == "senza radio"; }))
            << st.proc->output();
        EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
        std::this_thread::sleep_for(3s);  // the search has seen the port gone
        size_t back = st.mark();
        ASSERT_EQ(sim->command("PLUG"), "OK");
        ASSERT_TRUE(st.log_since(back, "radio trovata su " + sim->link() + ": la stazione entra in servizio", 20s))
            << st.proc->output();
        size_t air = sim->count();
        sim->command("SEND IK0XYZ " + login_line("IK0XYZ"));
        EXPECT_TRUE(sim->wait_report("TX IK0XYZ ", 15s, air)) << st.proc->output();
        sim->command("SEND IK0XYZ 6");  // logs out, so the next case starts from a quiet air
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(st.alive());
}

// The radio's port held by another program: the station says so, stays up for telnet without
// radio, and takes the radio once the port is free.
TEST_F(Faults, PortHeldByAnotherProgramIsWaitedFor) {
    radio();
    int fd = ::open(sim->link().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::ioctl(fd, TIOCEXCL);
    Station st(dir, sim->link());
    ASSERT_TRUE(st.log("pronta come TEST1 (solo telnet)")) << st.proc->output();
    EXPECT_TRUE(st.log("e' gia' usata da un altro programma")) << st.proc->output();
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
    EXPECT_TRUE(azk::test::eventually([&] {
        return st.status_file("radio").value("error", "").find("gia' usata da un altro programma") != std::string::npos;
    })) << st.proc->output();

    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    // The port comes and goes on the computer, as when the other program lets go of a radio that
    // is then plugged in again: the search tries at once.
    size_t from = st.mark();
    sim->command("UNPLUG");
    std::this_thread::sleep_for(3s);
    sim->command("PLUG");
    ASSERT_TRUE(st.log_since(from, "la stazione entra in servizio", 20s)) << st.proc->output();
    size_t air = sim->count();
    sim->command("SEND IK0ABC " + login_line("IK0ABC"));
    EXPECT_TRUE(sim->wait_report("TX IK0ABC ", 15s, air)) << st.proc->output();
}

// A modem that takes no bytes for longer than a frame's allowance (held here for 12 s: the
// allowance is 8 s at least, so this stands for any longer jam) costs the page that was going out
// and nothing else: telnet and HTTP answer all along, the radio is not given up, and the next
// login on the air is served once the modem takes bytes again.
TEST_F(Faults, BusyModemThatTakesNoBytesCostsOnlyThePage) {
    radio();
    Station st(dir, "auto");
    ASSERT_TRUE(st.log("pronta come TEST1 in MODE SERVER")) << st.proc->output();
    size_t air = sim->count();
    sim->command("SEND IK0ABC " + login_line("IK0ABC"));
    ASSERT_TRUE(sim->wait_report("TX IK0ABC ", 15s, air));
    ASSERT_EQ(sim->command("BUSY on"), "OK");
    auto jammed = std::chrono::steady_clock::now();
    sim->command("SEND IK0ABC 3");
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
    EXPECT_EQ(azk::test::http_call(st.api, "/api/status").status, 200);
    EXPECT_TRUE(st.log("modem bloccato in scrittura verso IK0ABC", 30s)) << st.proc->output();
    std::this_thread::sleep_until(jammed + 12s);
    air = sim->count();
    sim->command("BUSY off");
    sim->command("SEND IK0XYZ " + login_line("IK0XYZ"));
    EXPECT_TRUE(sim->wait_report("TX IK0XYZ ", 20s, air)) << st.proc->output();
    EXPECT_EQ(st.proc->output().find("radio scollegata"), std::string::npos);
    EXPECT_EQ(st.proc->output().find("radio bloccata"), std::string::npos);
    EXPECT_EQ(st.status_file("radio").value("mode", ""), "MODE SERVER");
}

// The archive locked by another process for longer than the station waits for it (10 s): a posted
// message is refused with the archive's error instead of a number, the station keeps answering,
// and once the lock goes the messages flow again with nothing lost.
TEST_F(Faults, ArchiveLockedByAnotherProcessRefusesAndLosesNothing) {
    Station st(dir, "");
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();
    HttpAnswer before = st.post("before the lock");
    ASSERT_EQ(before.status, 200) << before.text;

    Archive other(dir / "bbs.db");
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    auto during = std::async(std::launch::async, [&] { return st.post("during the lock"); });
    EXPECT_EQ(azk::test::http_call(st.api, "/api/status").status, 200);
    {
        TcpClient c(st.tcp);
        EXPECT_TRUE(c.wait_for("Callsign:", 10s)) << c.received();
    }
    ASSERT_EQ(during.wait_for(30s), std::future_status::ready);
    HttpAnswer refused = during.get();
    EXPECT_EQ(refused.status, 503) << refused.text;
    EXPECT_EQ(refused.body.value("error", "").rfind("archive: ", 0), 0u) << refused.text;
    ASSERT_TRUE(other.exec("COMMIT"));

    HttpAnswer after = st.post("after the lock");
    ASSERT_EQ(after.status, 200) << after.text;
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
    EXPECT_TRUE(st.alive());
    auto stored = other.texts();
    EXPECT_EQ(stored[before.body["id"].get<long long>()], "before the lock");
    EXPECT_EQ(stored[after.body["id"].get<long long>()], "after the lock");
    for (auto& [id, text] : stored) EXPECT_NE(text, "during the lock") << "a refused message was kept as " << id;
    EXPECT_EQ(other.integrity(), "ok");
}

// The data folder made read-only while the station runs: the status file and the bulletin caches
// cannot be written, and the station says so, while it keeps serving telnet and storing messages
// (the archive's files are open already); when the folder is writable again the status file is
// written again. A station run by root would write anyway, so root runs it as the unprivileged
// user 65534.
TEST_F(Faults, ReadOnlyDataFolderIsLoggedAndServiceGoesOn) {
    std::vector<std::string> prefix;
    if (geteuid() == 0) prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    if (!prefix.empty() && !std::filesystem::exists(prefix[0])) GTEST_SKIP() << "running as root without setpriv";
    azk::test::FakeWeb web;
    for (const char* variable : {"AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL"})
        setenv(variable, web.url().c_str(), 1);
    // The folder and what the test put in it belong to the station's user.
    auto hand_over = [&] {
        if (prefix.empty()) return;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) (void)::chown(e.path().c_str(), 65534, 65534);
        (void)::chown(dir.path().c_str(), 65534, 65534);
    };
    Station st(dir, "", "bulletins = yes\n", prefix, hand_over);
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();
    ASSERT_TRUE(azk::test::eventually([&] { return std::filesystem::exists(dir / "bollettini" / "meteo.cache"); }, 20s))
        << st.proc->output();
    ASSERT_TRUE(azk::test::eventually([&] { return st.status_file("telnet").is_object(); }));

    size_t from = st.mark();
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    std::filesystem::permissions(dir / "bollettini", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    {
        azk::Store orders((dir / "bbs.db").string());
        orders.push_cmd("telnet", "bulletins");
    }
    EXPECT_TRUE(st.log_since(from, "file di stato non scritto", 10s)) << st.proc->output();
    EXPECT_TRUE(st.log_since(from, "bollettino meteo non salvato", 20s)) << st.proc->output();
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
    HttpAnswer kept = st.post("while read-only");
    EXPECT_EQ(kept.status, 200) << kept.text;
    EXPECT_TRUE(st.alive());

    const double stale = st.status_file("telnet").value("ts", 0.0);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::filesystem::permissions(dir / "bollettini", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_TRUE(azk::test::eventually([&] { return st.status_file("telnet").value("ts", 0.0) > stale; }))
        << st.proc->output();
    EXPECT_TRUE(st.log_since(from, "file di stato di nuovo scritto", 10s)) << st.proc->output();
}

// The central server and the bulletin services accept the connection and never answer: the
// station gives up on each after its time-out and says so, and telnet users are served at once all
// the while.
TEST_F(Faults, HangingServerAndBulletinServicesTimeOutWhileTelnetServes) {
    azk::test::FakeHub hub;
    hub.mode("hang");
    azk::test::FakeWeb web;
    for (const char* service : {"meteo", "swpc", "ingv"}) web.mode(service, "hang");
    for (const char* variable : {"AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL"})
        setenv(variable, web.url().c_str(), 1);
    Station st(dir, "", "bulletins = yes\nnode_url = " + hub.url() + "\nnode_token = tok-123\n");
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
    EXPECT_EQ(azk::test::http_call(st.api, "/api/status").status, 200);
    // Served while both were still hanging: neither had timed out yet.
    const std::string meanwhile = st.proc->output();
    EXPECT_EQ(meanwhile.find("bollettino meteo:"), std::string::npos) << meanwhile;
    EXPECT_EQ(meanwhile.find("nodo: server non raggiungibile ("), std::string::npos) << meanwhile;
    EXPECT_TRUE(st.log("bollettino meteo:", 40s)) << st.proc->output();
    EXPECT_TRUE(st.log("nodo: server non raggiungibile (", 40s)) << st.proc->output();
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
}

// A full disk under the data folder (a small file system of its own): posted messages are refused
// with the archive's error, the status file stays whole, telnet and HTTP still answer;
// once space is freed everything works again and the archive is whole with every confirmed message.
TEST_F(Faults, FullDiskRefusesMessagesAndRecovers) {
    if (!own_mounts()) GTEST_SKIP() << "this machine allows no mount namespace";
    if (mount("azk-test", dir.str().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << "this machine allows no tmpfs mount";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.str()};

    Station st(dir, "");
    ASSERT_TRUE(st.log("(HTTP)")) << st.proc->output();
    ASSERT_TRUE(azk::test::eventually([&] { return st.status_file("telnet").is_object(); }));
    HttpAnswer before = st.post("before the disk filled");
    ASSERT_EQ(before.status, 200) << before.text;

    // Fill what is left of the disk.
    const auto filler = dir / "filler";
    {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(65536, 'x');
        for (int i = 0; i < 1000 && ::write(fd, block.data(), block.size()) > 0;) ++i;
        std::string byte(1, 'x');
        while (::write(fd, byte.data(), 1) > 0) {
        }
        ::close(fd);
    }
    std::vector<HttpAnswer> refused;
    for (int i = 0; i < 50; ++i) {
        HttpAnswer a = st.post("while full " + std::to_string(i) + std::string(150, '.'));
        if (a.status != 200) {
            refused.push_back(a);
            break;
        }
    }
    ASSERT_FALSE(refused.empty()) << "fifty messages fit on a full disk";
    EXPECT_EQ(refused[0].status, 503) << refused[0].text;
    EXPECT_EQ(refused[0].body.value("error", "").rfind("archive: ", 0), 0u) << refused[0].text;
    {
        // A login cannot be recorded on a full disk, but the station still answers.
        TcpClient c(st.tcp);
        EXPECT_TRUE(c.wait_for("Callsign:", 10s)) << c.received();
    }
    EXPECT_EQ(azk::test::http_call(st.api, "/api/status").status, 200);
    EXPECT_TRUE(st.alive());
    // Whatever the disk let through, a reader never finds the status file half written.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(st.status_file("telnet").is_object());
        std::this_thread::sleep_for(1s);
    }

    std::filesystem::remove(filler);
    HttpAnswer after = st.post("after space was freed");
    ASSERT_EQ(after.status, 200) << after.text;
    EXPECT_TRUE(st.serves_telnet()) << st.proc->output();
    Archive db(dir / "bbs.db");
    EXPECT_EQ(db.integrity(), "ok");
    auto stored = db.texts();
    EXPECT_EQ(stored[before.body["id"].get<long long>()], "before the disk filled");
    EXPECT_EQ(stored[after.body["id"].get<long long>()], "after space was freed");
}
