// Mail routing, notices rung in sessions or turned into calls on the air, and the sysop's controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/modem.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "support/fake_driver.hpp"
#include "support/fake_nodo.hpp"
#include "support/scripted_link.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using namespace azk;
using azk::test::TcpClient;
using azk::test::DriverFinto;
using azk::test::TempDir;
using ::testing::Contains;

namespace {

using azk::test::kKey;

// The central server's mail desk: a fixed answer, or a failure.
class PostaFinta : public azk::test::NodoMuto {
public:
    std::optional<EsitoPosta> esito;  // nothing: the call fails
    std::vector<std::string> asked;   // recipients handed over

    // Records the recipient before it looks at esito, so a call that throws still shows up in
    // asked. The other arguments are ignored, which means sender, subject and text are not checked
    // on the way to the hub.
    EsitoPosta manda_posta(const std::string& to, const std::string&, const std::string&, const std::string&,
                           bool) override {
        asked.push_back(to);
        // Made longer than the log line keeps: failed_log in the first test expects the reason cut
        // after 60 characters, in the middle of "central".
        if (!esito) throw std::runtime_error("connection timed out after 15000 ms: no answer from the central hub");
        return *esito;
    }
};

// Each test gets its own data folder and fills it before an engine exists. build() makes the
// engine, start() also runs it, and the log callback collects what it says for the tests to search
// or wait on.
class Mail : public ::testing::Test {
protected:
    // The store is a local here, so it is closed before build() makes an engine on the same
    // folder. Both stations are given kKey because login() answers the callsign prompt with
    // crc4(kKey).
    Mail() {
        Store st((dir / "bbs.db").string());
        for (const char* call : {"IK0ABC", "IK0DEF"}) {
            st.user_register(call);
            st.user_set_key(call, kKey);
        }
    }
    // The engine must go first. Its callback uses m_, cv_ and log_, which are declared after it
    // and would therefore be destroyed before it if this were left to the members' own
    // destructors. The clock is put back because a test may have advanced it.
    ~Mail() override {
        engine.reset();
        Clock::reset();
    }

    // A station on this data folder with telnet on a free port; `extra` are more lines of
    // bbs.conf. Not started yet.
    void build(const std::string& extra = "") {
        tcp_port = azk::test::free_port();
        // The extra lines come last and so fall in the [bbs] section, which is how tests add keys
        // such as place or ack. The file is written anew on each build, so nothing of an earlier
        // extra remains.
        azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport =\ntcp = " +
                                                    std::to_string(tcp_port) +
                                                    "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = no\n" +
                                                    extra);
        // Without this the assignment below would construct the new engine while the old one was
        // still alive on the same folder.
        engine.reset();
        engine = std::make_unique<Engine>(config::read((dir / "bbs.conf").string()), dir.str(),
                                          [this](const std::string& line) {
                                              // The engine logs from its own threads too, so log_
                                              // is touched only under the lock, and a test blocked
                                              // in wait_logged is woken for each line.
                                              std::lock_guard<std::mutex> g(m_);
                                              // The time takes eight characters and the blank one,
                                              // hence 9. Tests can then compare whole lines
                                              // without knowing the hour.
                                              log_.push_back(line.substr(9));  // past "%H:%M:%S "
                                              cv_.notify_all();
                                          });
    }
    void start(const std::string& extra = "") {
        build(extra);
        // Throwing ends the test with the engine's own reason. An ASSERT in a helper would only
        // leave the helper and let the test run on.
        if (!engine->start()) throw std::runtime_error(engine->error());
    }

    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    // The lines logged from position `from` on (the dispatcher logs on its own thread meanwhile).
    std::vector<std::string> since(size_t from) {
        auto l = logged();
        // The position is clamped to the size, so a from beyond the end gives an empty list and
        // not an invalid range.
        return {l.begin() + static_cast<long>(std::min(from, l.size())), l.end()};
    }
    size_t count(const std::string& line) {
        auto l = logged();
        return static_cast<size_t>(std::count(l.begin(), l.end(), line));
    }
    // Looks through the whole log, old lines included, and checks before it sleeps: a line that
    // came before the call returns true at once. A caller that needs a fresh line has to use
    // since() or count().
    bool wait_logged(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
    }

    // A telnet user logged in as `call`, listed as such among the sessions.
    std::unique_ptr<TcpClient> login(const std::string& call = "IK0ABC") {
        auto c = std::make_unique<TcpClient>(tcp_port);
        EXPECT_TRUE(c->wait_for("Callsign:", 10s)) << c->received();
        c->send_line(call + " " + crc4(kKey));
        EXPECT_TRUE(c->wait_for("\r\n>", 10s)) << c->received();
        // The prompt may reach the client before sessions() lists the call, and a notice sent in
        // between would find nobody. Polls for up to 200 x 50 ms = 10 s, then returns the client
        // in either case.
        for (int i = 0; i < 200; ++i) {
            auto s = engine->sessions();
            if (std::any_of(s.begin(), s.end(), [&](auto& r) { return r.call == call; })) break;
            std::this_thread::sleep_for(50ms);
        }
        return c;
    }

    TempDir dir;
    int tcp_port = 0;
    std::unique_ptr<Engine> engine;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> log_;
};

}  // namespace

// Walks the routing order. ALL and a registered call are stored here without asking the hub;
// IK9ZZZ, unknown here, goes to the hub if one is set, and is stored here only when there is no
// hub, it refuses or the call fails.
TEST_F(Mail, HomeFirstThenTheNetwork) {
    start();
    Store& st = *engine->store();
    auto nodo = std::make_shared<PostaFinta>();
    // Two cases share this line: the reason is taken from the fourth field of the answer when it
    // has one ("ignored" stays unused) and from the fifth otherwise. The count of 2 at the end
    // depends on it.
    const std::string refused_log = "per la rete: IK9ZZZ rifiutato (unknown station)";
    const std::string failed_log =
        "per la rete: IK9ZZZ non consegnato (connection timed out after 15000 ms: no answer from the cent)";
    struct Case {
        std::string dest;
        bool with_node;
        std::optional<EsitoPosta> esito;
        bool stored;
        std::string note;
        std::string log;
    } cases[] = {
        {"all", true, std::nullopt, true, "", "posta per ALL: in coda (1 da dire)"},
        {"ik0abc", true, std::nullopt, true, "", "posta per IK0ABC: in coda (1 da dire)"},
        {"ik9zzz", false, std::nullopt, true, "Saved, waits for net.", ""},
        {"ik9zzz", true, EsitoPosta{true, "NB0007", "consegnato", "", ""}, false, "Sent to the network.",
         "per la rete: IK9ZZZ da IK0DEF -> consegnato"},
        {"ik9zzz", true, EsitoPosta{true, "", "", "", ""}, false, "Queued for the net.",
         "per la rete: IK9ZZZ da IK0DEF -> "},
        {"ik9zzz", true, EsitoPosta{false, "", "", "unknown station", "ignored"}, true, "Saved, waits for net.",
         refused_log},
        {"ik9zzz", true, EsitoPosta{false, "", "", "", "unknown station"}, true, "Saved, waits for net.",
         refused_log},
        {"ik9zzz", true, std::nullopt, true, "Saved, waits for net.", failed_log},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest + " / " + c.note + " / " + c.log);
        nodo->esito = c.esito;
        nodo->asked.clear();
        engine->set_nodo(c.with_node ? nodo : nullptr);
        // Store and log grow from case to case, so both sizes are taken just before the call and
        // the checks below look only at what this case added.
        size_t before = st.messages().size();
        size_t from = logged().size();
        // Every part is over its limit: the subject of 45 is stored as 40, and the body lines of
        // 250 and 210 as 200 each. The limit applies per line, so the line break survives.
        Instradato r = engine->instrada(c.dest, "IK0DEF", std::string(45, 's'),
                                        std::string(250, 't') + "\n" + std::string(210, 'u'));
        EXPECT_EQ(r.nota, c.note);
        // Nobody is logged in during this test, and even the hub's "consegnato" does not set this
        // flag.
        EXPECT_FALSE(r.consegnato);
        bool local = upper(c.dest) != "IK9ZZZ";
        // The hub is handed the address in capitals, and is asked even in the case where it then
        // fails. For ALL and IK0ABC the list must stay empty although a hub is set.
        EXPECT_EQ(nodo->asked, c.with_node && !local ? std::vector<std::string>{"IK9ZZZ"}
                                                     : std::vector<std::string>{});
        EXPECT_EQ(st.messages().size(), before + (c.stored ? 1 : 0));
        if (c.stored) {
            auto m = st.message(r.numero);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->to, upper(c.dest));
            EXPECT_EQ(m->subject, std::string(40, 's'));
            EXPECT_EQ(m->body, std::string(200, 't') + "\n" + std::string(200, 'u'));
        } else {
            // Number 0 tells the caller that no copy was kept here, so there is no message to look
            // up.
            EXPECT_EQ(r.numero, 0);
        }
        if (!c.log.empty()) {
            EXPECT_THAT(since(from), Contains(c.log));
        }
        // Mail for an unknown station that stays here gets a second log line with its number,
        // besides the refusal or failure.
        if (c.stored && !local) {
            EXPECT_THAT(since(from), Contains("messaggio " + std::to_string(r.numero) +
                                              " per IK9ZZZ: sconosciuto qui e rete non disponibile, resta in attesa"));
        }
    }
    EXPECT_EQ(count(refused_log), 2u);
    EXPECT_EQ(count(failed_log), 1u);
}

// A message typed on a terminal takes the station's routing: a network address goes to the
// central server, a local recipient in session is rung.
TEST_F(Mail, MessageTypedOverTelnetIsRouted) {
    start();
    auto nodo = std::make_shared<PostaFinta>();
    nodo->esito = EsitoPosta{true, "NB0042", "consegnato", "", ""};
    engine->set_nodo(nodo);
    // The reader has to be in session before the mail is written, or there would be no line to
    // ring at the end of the test.
    auto reader = login("IK0ABC");
    auto writer = login("IK0DEF");
    writer->send_line("1");
    ASSERT_TRUE(writer->wait_for("(1)>", 10s)) << writer->received();
    // Each answer is sent only once its prompt has arrived. The ASSERTs leave just this lambda, so
    // after a failure the test goes on to the checks that follow.
    auto write = [&](const std::string& to, const std::string& said) {
        writer->send_line("5");
        for (auto [prompt, answer] : {std::pair{"To (ALL=everyone):", to}, std::pair{"Subject:", std::string("QSO")},
                                      std::pair{"Urgent? (1=yes)", std::string("2")}}) {
            ASSERT_TRUE(writer->wait_for(prompt, 10s)) << writer->received();
            writer->send_line(answer);
        }
        ASSERT_TRUE(writer->wait_for("Text (empty=end)\r\n", 10s)) << writer->received();
        writer->send_line("Sunday 10:00 on 145.500");
        // The empty line ends the text and sets off the routing.
        writer->send_line("");
        ASSERT_TRUE(writer->wait_for(said, 10s)) << writer->received();
    };
    write("ik9zzz@nb0042", "Sent to the network.\r\n");
    EXPECT_EQ(nodo->asked, std::vector<std::string>{"IK9ZZZ@NB0042"});
    // This recipient is registered here, so the message is saved with a number. The number itself
    // is left open, which is why the expected text stops after "no. ".
    write("ik0abc", "Saved no. ");
    EXPECT_TRUE(reader->wait_for("\aMAIL from IK0DEF\r\n", 10s)) << reader->unread();
}

TEST_F(Mail, NoticesForAnAbsentStationBecomeOneCallOnTheAir) {
    // Queued before the dispatcher runs, so that all 45 meet in one list.
    build();
    // Only the last of the 45 is urgent. Each call returns false because the station is not in
    // session, so nothing can be rung on the spot.
    for (int i = 0; i < 45; ++i) EXPECT_FALSE(engine->mail_arrived("nb0001", i == 44, "IK0ABC"));
    // The list for one recipient stops at 40: 45 notices went in and 40 are still to be said.
    // "urgente" comes from the last notice.
    EXPECT_EQ(logged().back(), "posta urgente per NB0001: in coda (40 da dire)");
    // An empty recipient is turned away, and before start() there is no air object to call on.
    EXPECT_FALSE(engine->mail_arrived(""));
    EXPECT_FALSE(engine->air());

    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(wait_logged("posta per NB0001: chiamata in aria"));
    auto air = engine->air();
    ASSERT_TRUE(air);
    EXPECT_TRUE(air->chiamata_in_attesa());
    EXPECT_EQ(air->prossima_chiamata(), "NB0001");
    // Taking the call uses it up. The 40 notices made a single call, so a second request gets an
    // empty name.
    EXPECT_FALSE(air->chiamata_in_attesa());
    EXPECT_EQ(air->prossima_chiamata(), "");
    EXPECT_EQ(count("posta per NB0001: chiamata in aria"), 1u);
}

TEST_F(Mail, RingingLinesInSession) {
    start();
    auto c = login();
    struct Case {
        bool all;
        bool urgent;
        std::string sender;
        std::string line;
    } cases[] = {
        {false, true, "NB0042", "\aURGENT from NB0042"},
        {false, true, "", "\aURGENT: new mail"},
        {false, false, "NB0042", "\aMAIL from NB0042"},
        {false, false, "", "\aNew mail for you."},
        {false, false, "IK0ABC@NB0042", "\aMAIL from IK0ABC@NB0"},  // the whole line, BEL included: 21
        {true, true, "K1AB", "\aURGENT ALL from K1AB"},
        {true, true, "", "\aURGENT ALL from "},
        {true, false, "NB0042", "\aMAIL ALL from NB0042"},
        {true, false, "", "\aNew mail for all."},
        {true, true, "NB0042", "\aURGENT ALL from NB004"},       // BEL, then the text cut to 21
        {true, false, "IK0ABC@NB0042", "\aMAIL ALL from IK0ABC@"},
    };
    // The cut to 21 differs by path. "MAIL from IK0ABC@NB0042" loses "042" because BEL counts as
    // one of the 21, while the lines for ALL put BEL in front of 21 characters of text: "URGENT
    // ALL from NB004".
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line.substr(1));
        if (k.all) {
            // The return value is the number of sessions rung, here the one client. The line break
            // awaited below proves that the text ends exactly where expected.
            EXPECT_EQ(engine->notify_all(k.urgent, k.sender), 1);
            EXPECT_EQ(logged().back(),
                      std::string("avvisate in sessione 1 stazioni: posta") + (k.urgent ? " URGENTE" : "") + " per ALL");
        } else {
            EXPECT_TRUE(engine->notify_mail("ik0abc", k.urgent, k.sender));
            EXPECT_EQ(logged().back(),
                      std::string("avvisata in sessione IK0ABC: nuova posta") + (k.urgent ? " URGENTE" : ""));
        }
        ASSERT_TRUE(c->wait_for(k.line + "\r\n", 5s)) << c->unread();
    }
    // A station without a session is reported as not rung, so the caller can tell that the notice
    // is still to be given.
    EXPECT_FALSE(engine->notify_mail("IK0XYZ", true, "NB0042"));
}

TEST_F(Mail, NoticesInSessionAreSpacedAndMailForAllAlsoGoesOnTheAir) {
    start();
    auto c = login();
    const std::string ring = "\aURGENT from NB0042\r\n";
    // A dispatcher pass may fall between the two calls and ring the first alone; then try again.
    bool together = false;
    for (int attempt = 0; attempt < 3 && !together; ++attempt) {
        EXPECT_TRUE(engine->mail_arrived("ik0abc", true, "NB0042"));
        EXPECT_TRUE(engine->mail_arrived("ik0abc", true, "NB0042"));
        together = logged().back() == "posta urgente per IK0ABC: in coda (2 da dire)";
        // Both rings are read off before another attempt, so that the waits further down cannot
        // match one left over from this round.
        if (!together) {
            ASSERT_TRUE(c->wait_for(ring, 5s));
            ASSERT_TRUE(c->wait_for(ring, 5s));
        }
    }
    ASSERT_TRUE(together);
    ASSERT_TRUE(c->wait_for(ring, 5s)) << c->unread();
    // The second waits for the session spacing, measured on the station's clock.
    EXPECT_FALSE(c->wait_for(ring, 1500ms)) << c->unread();
    // Moving the station's clock releases the second notice without sleeping through the real
    // spacing.
    Clock::advance(Engine::AVVISO_IN_SESSIONE);
    EXPECT_TRUE(c->wait_for(ring, 5s)) << c->unread();

    // Mail for ALL takes both ways: the session is rung with the sender's name, and a call is
    // queued on the air for those not connected.
    Instradato r = engine->instrada("ALL", "K1AB", "Net", "Tonight on 145.500", true);
    EXPECT_GT(r.numero, 0);
    EXPECT_TRUE(c->wait_for("\aURGENT ALL from K1AB\r\n", 5s)) << c->unread();
    EXPECT_TRUE(wait_logged("posta per ALL: 1 in sessione, chiamata in aria"));
    EXPECT_TRUE(engine->air()->chiamata_in_attesa());
    EXPECT_EQ(engine->air()->prossima_chiamata(), "ALL");
}

TEST_F(Mail, EarthquakeIsUrgentMailForAll) {
    struct Case {
        std::string place_line;
        std::string fourth;
    } cases[] = {
        {"", "35km from station"},
        {"place = Isola del Liri\n", "35km from Isola del "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fourth);
        // Both passes use the same folder, so the first message is still stored during the second.
        // That is why the checks read the last message and not the only one.
        start(k.place_line);
        size_t from = logged().size();
        // The numbers are magnitude 4.3, depth 10 km and distance 35 km, as the expected body
        // shows. With a place set, the fourth line is cut to 20 characters: "35km from Isola del "
        // keeps its trailing blank.
        Scossa q{"ev1", "14/03 10:22", 4.3, 10, 35, "3km E Sora"};
        EXPECT_TRUE(engine->avviso_terremoto(q));
        auto msgs = engine->store()->messages();
        ASSERT_FALSE(msgs.empty());
        const Message& m = msgs.back();
        EXPECT_EQ(m.from, "INGV");
        EXPECT_EQ(m.to, "ALL");
        EXPECT_TRUE(m.urgent);
        EXPECT_EQ(m.subject, "M4.3 35km");
        EXPECT_EQ(m.body, "EARTHQUAKE M4.3\n14/03 10:22\n3km E Sora\n" + k.fourth + "\nDepth 10km\nSource INGV");
        EXPECT_THAT(since(from), Contains("TERREMOTO M4.3 a 35 km (3km E Sora, 14/03 10:22): avviso urgente ad ALL, "
                                          "messaggio " +
                                          std::to_string(m.id)));
        EXPECT_THAT(since(from), Contains("posta urgente per ALL: in coda (1 da dire)"));
        engine.reset();
    }
}

TEST_F(Mail, ThirdUnansweredCallSlowsDownAndWarnsAboutAck) {
    struct Case {
        std::string ack;
        size_t lines;
    } cases[] = {{"on", 4}, {"OFF", 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ack);
        start("ack = " + k.ack + "\n");
        engine->radio_non_risponde("NB0042");
        engine->radio_non_risponde("NB0042");
        // Taken after two failures that are not checked, so the difference below is what the third
        // one logs: four lines with ack on, one with it off, since the advice is to turn it off.
        size_t before = logged().size();
        engine->radio_non_risponde("NB0042");
        auto l = logged();
        ASSERT_EQ(l.size(), before + k.lines);
        EXPECT_EQ(l[before], "NB0042 non risponde da tre chiamate: si rallenta");
        if (k.lines == 4) {
            EXPECT_EQ(l.back(), "  quando il messaggio e' arrivato. Mettilo su OFF e riprova.");
        }
        // A fourth failure adds to the count but logs nothing, and an empty call is not counted at
        // all.
        engine->radio_non_risponde("NB0042");
        engine->radio_non_risponde("");
        EXPECT_EQ(logged().size(), before + k.lines);
        // Both passes expect 4 on the same folder, so failures counted in one run must not carry
        // over into the next start.
        EXPECT_EQ(engine->store()->alert_fail("NB0042"), 4);
        engine.reset();
    }
}

TEST_F(Mail, RangeTestBeaconIsTakenAtOnce) {
    start();
    auto air = engine->air();
    ASSERT_TRUE(air);
    struct Case {
        std::string seconds;
        int every;
        std::string log;
    } cases[] = {
        {"15", 15, "prova di portata: beacon ogni 15 s"},
        {"0", 0, "prova di portata finita: beacon al ritmo normale"},
        {" 20 ", 20, "prova di portata: beacon ogni 20 s"},
        {"", 0, "prova di portata finita: beacon al ritmo normale"},
        {"-5", 0, "prova di portata finita: beacon al ritmo normale"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.seconds);
        // Any value but 0 will do: the change of rhythm must put it back to 0, and that could not
        // be seen if it were 0 already.
        air->beacon_il = 1234;
        // Blanks around the number are accepted; an empty or negative value counts as 0, which
        // ends the range test.
        EXPECT_TRUE(engine->imposta_beacon(k.seconds));
        EXPECT_EQ(logged().back(), k.log);
        EXPECT_EQ(air->beacon_every(), k.every);
        EXPECT_EQ(air->beacon_il.load(), 0);
        // The air of a later start takes it too.
        EXPECT_EQ(config::integer(engine->conf(), "beacon_every"), k.every);
    }
}

TEST_F(Mail, SysopBeaconAndDirectLine) {
    start();
    EXPECT_FALSE(engine->air()->prendi_beacon());
    engine->beacon_now();
    EXPECT_EQ(logged().back(), "beacon richiesto dal sysop: parte al prossimo giro libero");
    // The request is used up by the first taker, so one press gives one beacon.
    EXPECT_TRUE(engine->air()->prendi_beacon());
    EXPECT_FALSE(engine->air()->prendi_beacon());

    // Without a modem on the router there is no way out to the radio, and the call returns false.
    EXPECT_FALSE(engine->send_to("nb0042", "Hello"));
    auto drv = std::make_shared<DriverFinto>();
    engine->router()->set_modem(drv);
    std::string long_text(70, 'x');
    EXPECT_TRUE(engine->send_to("nb0042", long_text));
    // The radio gets all 70 characters and a line end; only the log cuts the text, to 60.
    EXPECT_EQ(drv->written, (std::vector<std::pair<std::string, std::string>>{{"NB0042", long_text + "\r\n"}}));
    EXPECT_EQ(logged().back(), "SYSOP a NB0042: " + std::string(60, 'x'));
    // From here the driver's write fails. The caller gets false, and the driver's reason ends up
    // in the log.
    drv->fails = true;
    EXPECT_FALSE(engine->send_to("nb0042", "Hello"));
    EXPECT_EQ(logged().back(), "invio a NB0042 fallito: write timeout");
    engine->router()->set_modem(nullptr);
}
