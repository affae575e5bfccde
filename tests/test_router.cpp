// The router: which received line opens, feeds, restarts or is refused a session.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "azkbbs/modem.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/store/db.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

using azk::test::kKey;

// A multiplexing driver that only records what would go on the air.
class FakeDriver : public azk::ServerDriver {
public:
    bool accoda(const std::string& call, const std::string& text, bool bassa) override {
        std::lock_guard<std::mutex> g(m);
        queued.push_back({call, text, bassa});
        return true;
    }
    bool alert(const std::string& call, const std::string& text) override { return accoda(call, text, true); }
    bool write_to(const std::string& call, const std::string& text) { return accoda(call, text, false); }
    bool occupato() const override { return false; }
    std::optional<double> ultimo_traffico() const override { return std::nullopt; }
    int muti(const std::string&) const override { return 0; }
    void azzera_muti(const std::string&) override {}

    struct Out {
        std::string call, text;
        bool bassa;
    };
    std::vector<Out> sent_to(const std::string& call) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Out> r;
        for (auto& o : queued)
            if (o.call == call) r.push_back(o);
        return r;
    }
    // Waits (bounded) until something was queued for `call` that holds `text`.
    bool wait_for(const std::string& call, const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            for (auto& o : sent_to(call))
                if (o.text.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::mutex m;
    std::vector<Out> queued;
};

class Router : public ::testing::Test {
protected:
    Router() : st((dir / "bbs.db").string()) {
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", kKey);
        // The driver logs its sessions' lines into the same station log as the router.
        azk::Logger log = [this](const std::string& t) {
            std::lock_guard<std::mutex> g(m);
            logged.push_back(t);
        };
        driver = std::make_shared<FakeDriver>();
        driver->logger = log;
        server = std::make_unique<azk::Router>(st, nullptr, "TEST1", "JN61qp", std::vector<std::string>{}, "P",
                                               nullptr, log);
        server->set_modem(driver);
    }
    ~Router() override {
        server.reset();
        azk::Clock::reset();
    }
    size_t logs_with(const std::string& part) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& l : logged) n += l.find(part) != std::string::npos;
        return n;
    }
    bool wait_log(const std::string& part) {
        for (int i = 0; i < 200; ++i) {
            if (logs_with(part)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::set<std::string> calls() {
        std::set<std::string> r;
        for (auto& s : server->sessions()) r.insert(s.call);
        return r;
    }
    std::string login_line() { return "#R IK0ABC " + azk::crc4(kKey); }

    azk::test::TempDir dir;
    azk::Store st;
    std::shared_ptr<FakeDriver> driver;
    std::unique_ptr<azk::Router> server;
    std::mutex m;
    std::vector<std::string> logged;
};

}  // namespace

TEST(RouterClassifiers, BeaconsAndLoginGreetings) {
    struct Case {
        std::string call, line;
        bool beacon, login;
    } cases[] = {
        {"NB0042", "NB0042 JN61fv 14:05", true, false},
        {"NB0042", "nb0042 14:05", true, false},
        {"NB0042", "NB0042", false, false},
        {"NB0042", "NB0042 JN61fv 1405", false, false},
        {"NB0042", "NB0043 JN61fv 14:05", false, false},
        {"NB0042", "NB0042 JN61fv 4:05", false, false},
        {"IK0ABC", "#R IK0ABC 1A2B", false, true},
        {"IK0ABC", "#s IK0ABC", false, true},
        {"IK0ABC", "#R", false, false},
        {"IK0ABC", "#X IK0ABC", false, false},
        {"IK0ABC", "#RR IK0ABC", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(azk::Router::e_un_beacon(c.call, c.line), c.beacon) << c.line;
        EXPECT_EQ(azk::Router::e_un_login(c.line), c.login) << c.line;
    }
}

TEST_F(Router, BeaconOfAnotherStationIsHeardAndSilencesItForAnHour) {
    server->on_line("NB0042", "NB0042 JN61fv 14:05");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(logs_with("sento la stazione NB0042: e' un'altra BBS, non le rispondo"), 1u);
    // The reader writes the heard list when the archive answers at once; when another thread holds
    // the archive at that moment the router's worker writes it a little later.
    std::vector<azk::Heard> heard;
    ASSERT_TRUE(azk::test::eventually([&] { return (heard = st.heard()).size() == 1; }));
    EXPECT_EQ(heard[0].kind, "BBS");
    server->on_line("NB0042", "NB0042 JN61fv 14:06");
    EXPECT_EQ(logs_with("sento la stazione NB0042"), 1u);  // said once per half hour
    server->on_line("NB0042", "#R NB0042 1234");
    // The opening is logged before the session's thread starts: a session that already ended
    // (this login is refused at once) is still seen, whatever the order the threads ran in.
    EXPECT_EQ(logs_with("stazione NB0042: sessione aperta"), 0u);
    EXPECT_TRUE(driver->sent_to("NB0042").empty());
    azk::Clock::advance(3601);
    server->on_line("NB0042", "NB0042");  // an older radio logging in with its callsign alone
    // Opened by the reader, or by the worker when the archive was held for a moment.
    EXPECT_TRUE(wait_log("stazione NB0042: sessione aperta"));
    EXPECT_EQ(logs_with("stazione NB0042: sessione aperta"), 1u);
}

TEST_F(Router, ExitKeyOutsideASessionIsAnsweredAtMostEveryFiveSeconds) {
    server->on_line("IK0XYZ", "q");
    azk::Clock::advance(2);
    server->on_line("IK0XYZ", " * ");
    azk::Clock::advance(4);
    server->on_line("IK0XYZ", "");
    auto out = driver->sent_to("IK0XYZ");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "LOGOUT\r\nPress M to Login\r\n");
    EXPECT_FALSE(out[0].bassa);
    EXPECT_EQ(logs_with("stazione IK0XYZ: tasto di uscita fuori sessione"), 3u);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Router, BannedStationGetsNoSession) {
    st.set_banned("IK0ABC", true);
    server->on_line("IK0ABC", login_line());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(logs_with("stazione IK0ABC: bloccata, sessione rifiutata"), 1u);
    EXPECT_TRUE(driver->sent_to("IK0ABC").empty());
}

TEST_F(Router, LinesFeedTheRunningSessionUntilALoginAfterLongSilenceRestartsIt) {
    server->on_line("IK0ABC", login_line());
    ASSERT_TRUE(driver->wait_for("IK0ABC", "1 Messages"));
    EXPECT_EQ(logs_with("stazione IK0ABC: sessione aperta"), 1u);

    server->on_line("IK0ABC", "6");
    ASSERT_TRUE(driver->wait_for("IK0ABC", "AZK BBS"));
    auto before = server->sessions();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].keys, 2);
    EXPECT_EQ(before[0].kind, "radio");

    // 100 s of silence: the greeting (the user pressed M) still belongs to the session.
    azk::Clock::advance(100);
    server->on_line("IK0ABC", login_line());
    EXPECT_EQ(logs_with("riparto da capo"), 0u);
    EXPECT_EQ(server->sessions().at(0).keys, 3);

    // 130 s: a fresh session, and the old one ends with the reason.
    azk::Clock::advance(130);
    server->on_line("IK0ABC", login_line());
    EXPECT_EQ(logs_with("stazione IK0ABC: rientra dopo 130 s di silenzio, riparto da capo"), 1u);
    EXPECT_TRUE(wait_log("rientro della stazione"));
    EXPECT_EQ(logs_with("stazione IK0ABC: sessione aperta"), 2u);
    auto after = server->sessions();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].keys, 1);
}

TEST_F(Router, AStationKeepsItsProfileForItsNextSession) {
    // A radio announcing profile R, refused (not enrolled, no enrolling) leaves R behind.
    server->on_line("IK0NEW", "#R IK0NEW");
    ASSERT_TRUE(wait_log("sessione chiusa"));
    for (int i = 0; i < 100 && !calls().empty(); ++i) std::this_thread::sleep_for(20ms);
    std::size_t first = driver->sent_to("IK0NEW").size();
    // Calling again without any profile word: the screens are shaped for the radio (lines end in
    // CR alone, the prompt after ENQ).
    server->on_line("IK0NEW", "IK0NEW");
    for (int i = 0; i < 200 && driver->sent_to("IK0NEW").size() == first; ++i) std::this_thread::sleep_for(20ms);
    auto out = driver->sent_to("IK0NEW");
    ASSERT_GT(out.size(), first);
    EXPECT_NE(out.back().text.find("Callsign in use.\rNO CARRIER\r\n"), std::string::npos) << out.back().text;
}

TEST_F(Router, AKickedRadioSessionEndsAtOnce) {
    server->on_line("IK0ABC", login_line());
    ASSERT_TRUE(driver->wait_for("IK0ABC", "1 Messages"));
    ASSERT_EQ(calls(), std::set<std::string>{"IK0ABC"});
    EXPECT_TRUE(server->kick("ik0abc"));
    // The session time-out is ten minutes; the kicked session is gone within the wait.
    EXPECT_TRUE(wait_log("connessione caduta: chiusa dal sysop"));
    EXPECT_TRUE(wait_log("sessione chiusa (IK0ABC)"));
    for (int i = 0; i < 100 && !calls().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(driver->wait_for("IK0ABC", "NO CARRIER"));
    EXPECT_FALSE(server->kick("IK0ABC"));
}

// Another process holds the archive's write lock for longer than the archive waits: the air goes
// on, and the heard list is written once the lock is free.
TEST_F(Router, HeardListWrittenWhileTheArchiveIsLockedNeverHoldsUpTheNextLine) {
    server->on_line("IK0ABC", login_line());
    ASSERT_TRUE(driver->wait_for("IK0ABC", "1 Messages"));
    azk::store_detail::Db other((dir / "bbs.db").string());
    other.run("BEGIN IMMEDIATE");
    auto air = std::async(std::launch::async, [&] {
        server->on_line("NB0042", "NB0042 JN61fv 14:05");
        server->on_line("IK0ABC", "6");
    });
    // Well within the archive's ten seconds of waiting for the lock.
    EXPECT_TRUE(driver->wait_for("IK0ABC", "AZK BBS"));
    EXPECT_EQ(air.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    other.run("COMMIT");
    air.get();
    bool heard = false;
    for (int i = 0; i < 200 && !heard; ++i) {
        for (auto& h : st.heard()) heard = heard || (h.call == "NB0042" && h.kind == "BBS");
        if (!heard) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(heard);
}

// A flood while another connection holds the archive's write lock: the worker's queue fills, every
// line that finds it full is logged as lost and counted, and a station's later line never overtakes
// its earlier one that still waits, even once the archive answers again and lines of that station
// were lost in between.
TEST_F(Router, AFloodWithTheArchiveLockedLosesLinesInTheOpenAndKeepsEachStationsOrder) {
    // The worker held up at two points the test opens in turn.
    std::promise<void> gate1, gate2, at1, at2;
    ASSERT_TRUE(server->in_disparte([&, g = gate1.get_future().share()] {
        at1.set_value();
        g.wait();
    }));
    at1.get_future().wait();
    // Another connection takes the write lock, and a writer of this archive waits for it holding
    // the archive's own lock: the reader's ban check cannot answer at once.
    azk::store_detail::Db other((dir / "bbs.db").string());
    other.run("BEGIN IMMEDIATE");
    auto writer = std::async(std::launch::async, [&] { st.heard("NB9999", "BBS"); });
    bool busy = false;
    for (int i = 0; i < 500 && !busy; ++i) {
        busy = !st.is_banned_now("IK0XYZ").has_value();
        if (!busy) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(busy);
    ASSERT_TRUE(server->in_disparte([&, g = gate2.get_future().share()] {
        at2.set_value();
        g.wait();
    }));

    const std::string x = "IK0XYZ";
    server->on_line(x, "*");  // first line: waits for the worker
    const size_t room = azk::Router::IN_DISPARTE_MAX - 2;
    for (size_t i = 0; i < room; ++i) server->on_line("IK1A" + std::to_string(100 + i), "*");
    server->on_line(x, "#R " + x);  // the queue is full: lost
    for (int i = 0; i < 5; ++i) server->on_line("IK2B" + std::to_string(10 + i), "*");
    EXPECT_EQ(logs_with("riga persa, troppe righe in attesa"), 6u);
    EXPECT_EQ(logs_with("stazione " + x + ": riga persa"), 1u);

    // One place frees, the archive answers at once again; the station's next line must still
    // queue behind its first instead of opening a session on the reader.
    gate1.set_value();
    at2.get_future().wait();
    other.run("COMMIT");
    writer.get();
    ASSERT_TRUE(st.is_banned_now(x).has_value());
    server->on_line(x, "#R " + x);
    server->on_line(x, "1");  // full again: lost
    EXPECT_EQ(logs_with("stazione " + x + ": riga persa"), 2u);
    EXPECT_EQ(server->righe_perse(), 7);
    EXPECT_TRUE(calls().empty());

    gate2.set_value();
    ASSERT_TRUE(wait_log("stazione " + x + ": sessione aperta"));
    std::vector<std::string> own;
    {
        std::lock_guard<std::mutex> g(m);
        for (auto& l : logged)
            if (l.rfind("stazione " + x + ":", 0) == 0) own.push_back(l);
    }
    ASSERT_GE(own.size(), 4u);
    EXPECT_EQ(own[0], "stazione " + x + ": riga persa, troppe righe in attesa");
    EXPECT_EQ(own[1], "stazione " + x + ": riga persa, troppe righe in attesa");
    EXPECT_EQ(own[2], "stazione " + x + ": tasto di uscita fuori sessione");
    EXPECT_EQ(own[3], "stazione " + x + ": sessione aperta");
    EXPECT_EQ(logs_with("tasto di uscita fuori sessione"), room + 1);
    EXPECT_EQ(logs_with("sessione aperta"), 1u);
}

// A kicked session acts on nothing it had received before the kick.
TEST(StationLink, ClosingDropsTheLinesNotYetRead) {
    auto driver = std::make_shared<FakeDriver>();
    azk::StationLink link(driver, "IK0ABC");
    link.metti("9");
    link.chiudi("chiusa dal sysop");
    link.metti("late");
    try {
        link.readline(1);
        ADD_FAILURE() << "a closed link answered";
    } catch (const azk::ConnectionLost& e) {
        EXPECT_STREQ(e.what(), "chiusa dal sysop");
    }
    EXPECT_THROW(link.readline(1), azk::ConnectionLost);
}

TEST_F(Router, AKickedTelnetSessionIsClosedBySysopNotTimedOut) {
    // The session logs through its connection, so the listener logs into the station's log.
    azk::TcpLink tcp(0, [this](const std::string& t) {
        std::lock_guard<std::mutex> g(m);
        logged.push_back(t);
    });
    std::thread accept([&] { server->serve_tcp(tcp); });
    {
        azk::test::TcpClient c(tcp.port());
        ASSERT_TRUE(c.wait_for("Callsign:"));
        for (int i = 0; i < 100 && server->sessions().empty(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(server->sessions().size(), 1u);
        EXPECT_TRUE(server->kick("telnet-1"));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_TRUE(wait_log("connessione caduta: chiusa dal sysop"));
        EXPECT_EQ(logs_with("TIMEOUT"), 0u);
    }
    tcp.close();
    accept.join();
}

// Radio sessions have a cap, as telnet's have: the station past it is told the station is full.
TEST_F(Router, RadioSessionsPastTheCapAreRefused) {
    const size_t cap = azk::Router::SESSIONI_RADIO_MAX;
    for (size_t i = 0; i < cap; ++i) server->on_line("IK1A" + std::to_string(10 + i), "!!");  // no callsign: the login waits
    for (int i = 0; i < 200 && server->sessions().size() < cap; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server->sessions().size(), cap);
    server->on_line("IK9ZZZ", "!!");
    EXPECT_TRUE(wait_log("stazione IK9ZZZ: 32 sessioni radio aperte, sessione rifiutata"));
    EXPECT_TRUE(driver->wait_for("IK9ZZZ", azk::STATION_FULL));
    EXPECT_EQ(server->sessions().size(), cap);
}
