// The link to the central server against its stand-in: registration, the jobs and their answers,
// network mail, the directory calls, the loop with its re-registration, and hostile answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/nodo.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::FakeHub;
using azk::test::TempDir;
using azk::test::count_lines;
using azk::test::eventually;
using azk::test::station_conf;
using nlohmann::json;

namespace {

TEST(Iscrivi, AnswersAndEveryRefusal) {
    FakeHub hub;
    // The address ends in a slash here, yet the request is looked up below under plain
    // /api/bbs/register, so joining base and path must cope with both forms.
    auto first = azk::iscrivi(hub.url() + "/", "", "ik0sys", "", "t", "10.0.0.9", 8080);
    EXPECT_EQ(first.node, "NB0001");
    EXPECT_EQ(first.call, "NB0001");  // a station without callsign is named by the server
    EXPECT_FALSE(first.token.empty());
    // back() picks the latest registration. The body is compared whole, so a field added, dropped
    // or renamed breaks the test, and ik0sys must have been sent in capitals.
    auto sent = hub.requests("/api/bbs/register").back();
    EXPECT_EQ(sent["body"], (json{{"call", ""}, {"sysop", "IK0SYS"}, {"note", azk::nota_sistema()}, {"version", "t"},
                                  {"lan", "10.0.0.9"}, {"port", 8080}}));
    // This also prepares the first row of the table below: IK0ABC is now taken, so asking for it
    // again is refused even though the hub is in its ok mode.
    EXPECT_EQ(azk::iscrivi(hub.url(), "ik0abc", "", "", "t", "", 0).call, "IK0ABC");

    struct Case {
        std::string mode, call, reason;
    };
    // Each row sets how the hub answers registrations, the callsign asked for and the start of the
    // expected error text. The last row shows that an answer that can't be parsed also ends in a
    // runtime_error.
    for (const Case& c : std::vector<Case>{
             {"ok", "IK0ABC", "nominativo IK0ABC gia' registrato"},  // the server's own detail
             {"409", "IK0NEW",
              "nominativo gia' registrato: chiedi al sysop AZK di riaprire l'iscrizione, poi ripremi Attiva"},
             {"429", "IK0NEW", "troppe iscrizioni da questo indirizzo: riprovare fra un'ora"},
             {"500", "IK0NEW", "switched to 500"},
             {"garbage", "IK0NEW", "risposta illeggibile"},
         }) {
        hub.mode(c.mode, "/api/bbs/register");
        try {
            azk::iscrivi(hub.url(), c.call, "", "", "t", "", 0);
            ADD_FAILURE() << c.mode << " registered";
        } catch (const std::runtime_error& e) {
            // Only the first reason.size() characters are compared, so a message may go on with
            // more detail. A message shorter than the reason still fails.
            EXPECT_EQ(std::string(e.what()).substr(0, c.reason.size()), c.reason) << c.mode;
        }
    }
    // An oversized answer has to throw as well; its wording is left open.
    hub.mode("huge", "/api/bbs/register");
    EXPECT_THROW(azk::iscrivi(hub.url(), "IK0NEW", "", "", "t", "", 0), std::runtime_error);
}

TEST(OraLocale, ServerTimes) {
    EXPECT_EQ(azk::ora_locale("  "), "");
    // 1772360430 is 2026-03-01 10:20:30 UTC in epoch seconds. The expected text is made with
    // Clock::format rather than written out, so the test holds no time zone of its own.
    EXPECT_EQ(azk::ora_locale("2026-03-01T10:20:30Z"), azk::Clock::format("%d/%m %H:%M", 1772360430.0));
    // Text that is no timestamp comes back cut to its first 16 characters, even when it has a
    // capital T in it as a date would.
    EXPECT_EQ(azk::ora_locale("yesterday at noonTime!"), "yesterday at noo");
}

// A running station (no radio, no ports) with a node registered at the hub, driven one round at
// a time.
class NodoTest : public ::testing::Test {
protected:
    // The engine must be running before the node is built, because NodoRemoto is given a reference
    // to it. start() is not called on the node, so rounds happen only when a test calls giro().
    void SetUp() override {
        engine = std::make_unique<azk::Engine>(station_conf({{"sysop", std::string("ik0sys")}}), dir.str());
        ASSERT_TRUE(engine->start());
        auto i = azk::iscrivi(hub.url(), "TEST1", "", "", "t", "", 0);
        node_name = i.node;
        token = i.token;
        nodo = std::make_unique<azk::NodoRemoto>(*engine, hub.url(), token, 60);
        // The restart hook only counts, so a restart job can be tested without ending the process.
        nodo->riavvia = [this] { restarts++; };
        // These two users are what the tests rely on: jobs and mail address them, and the list of
        // local calls sent to the hub is expected to be exactly this pair.
        engine->store()->user_register("IK0ABC");
        engine->store()->user_register("IW0OLD");
    }
    void TearDown() override {
        // The node goes first because it refers to the engine. The clock is reset last, since
        // tests move it on and the shift would otherwise carry over into the next test.
        nodo.reset();
        engine->stop();
        azk::Clock::reset();
    }

    // Members are destroyed in reverse order, so the directory and the hub declared here outlive
    // the engine and the node that use them.
    TempDir dir;
    FakeHub hub;
    std::unique_ptr<azk::Engine> engine;
    std::unique_ptr<azk::NodoRemoto> nodo;
    std::string node_name, token;
    std::atomic<int> restarts{0};
};

TEST_F(NodoTest, EveryJobGetsItsExactAnswerOnce) {
    struct Case {
        json job;
        bool ok;
        std::string out;  // the answer, or its beginning when it ends with "*"
    };
    // The rows run in order within one round, and some depend on earlier ones: free removes
    // IW0OLD, so libera on the same callsign finds nobody, and unban undoes ban before the final
    // check. Names are accepted in any case and with blanks around them, in commands and callsigns
    // alike.
    const std::vector<Case> cases = {
        {{{"cmd", "msg"}, {"args", "IK0ABC"}}, false, "serve: msg <nominativo> <testo>"},
        {{{"cmd", " MSG "}, {"args", "ik0abc !  help me now"}}, true, "messaggio 1 in casella per IK0ABC"},
        {{{"cmd", "msg"}, {"args", "IK0;AB x"}}, false, "nominativo non valido*"},
        {{{"cmd", "free"}, {"args", " iw0old "}}, true, "IW0OLD lasciato"},
        {{{"cmd", "libera"}, {"args", "IW0OLD"}}, true, "IW0OLD non era di casa qui"},
        {{{"cmd", "free"}}, false, "serve: free <nominativo>"},
        {{{"cmd", "ban"}, {"args", "ik0abc"}}, true, "bloccato"},
        {{{"cmd", "unban"}, {"args", "IK0ABC"}}, true, "sbloccato"},
        {{{"cmd", "version"}}, true, std::string(azk::VERSION) + ", accesa da 0 min"},
        {{{"cmd", "reboot"}, {"args", "now"}}, false, "comando non previsto: reboot"},
        {{{"cmd", json::array({"rm", "-rf"})}, {"args", json{{"x", 1}}}}, false, "comando non previsto: "},
        {{{"cmd", "log"}, {"args", "lots"}}, false, "serve: log <righe>"},
        {{{"cmd", "modem"}, {"args", "STATUS"}}, false, "radio non collegata"},
        {{{"cmd", "update"}}, false, "sito non raggiungibile*"},  // the tests' site is a closed port
        {{{"cmd", "users"}}, true, "IK0ABC    visite 0   ultima *"},
        {{{"cmd", "beacon"}}, true, "beacon in coda"},
        {{{"cmd", "restart"}}, true, "riavvio fra un secondo"},
    };
    // The hub numbers the jobs. Keeping the ids in the order of the table lets row i be checked
    // against result i.
    std::vector<long long> ids;
    for (auto& c : cases) ids.push_back(hub.job(node_name, c.job)["id"]);
    // This makes one job more than there are rows, so the size check below proves that it got no
    // answer.
    hub.job(node_name, {{"cmd", "status"}, {"id", "seven"}});  // no number: nothing to answer to
    nodo->giro();

    auto results = hub.state()["results"];
    ASSERT_EQ(results.size(), cases.size()) << results.dump(1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].job.dump());
        EXPECT_EQ(results[i]["id"], ids[i]);
        EXPECT_EQ(results[i]["ok"], cases[i].ok);
        const std::string out = results[i]["out"], want = cases[i].out;
        // A trailing star turns the comparison into one of beginnings; the star itself is dropped
        // from both lengths. It serves answers whose tail varies, such as a date or a network
        // error.
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(out.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << out;
        else
            EXPECT_EQ(out, want);
    }
    // The count is read straight after giro(), so the hook must have been called within the round
    // itself.
    EXPECT_EQ(restarts.load(), 1);

    // Message 1 comes from the second row, as the first was refused for lack of text. The sender
    // is the configured sysop in capitals, and the exclamation mark became the urgent flag and was
    // removed from the text along with the spaces after it.
    auto msg = engine->store()->message(1);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->from, "IK0SYS");
    EXPECT_EQ(msg->subject, "help me now");
    EXPECT_TRUE(msg->urgent);
    EXPECT_FALSE(engine->store()->user("IW0OLD"));
    EXPECT_FALSE(engine->store()->user("IK0ABC")->banned);
}

TEST_F(NodoTest, StatusAndLogJobs) {
    // More lines than the 300 a log job may return, so the upper limit is really reached.
    for (int i = 0; i < 400; ++i) engine->log("riga", i);
    // Four ways to ask for lines: 1000 is cut to 300, 0 is raised to 1, the bare number 3 works
    // like text, and an empty argument gives the default of 40.
    for (json args : {json("1000"), json("0"), json(3), json("")}) hub.job(node_name, {{"cmd", "log"}, {"args", args}});
    hub.job(node_name, {{"cmd", "stato"}});
    nodo->giro();
    auto results = hub.state()["results"];
    ASSERT_EQ(results.size(), 5u);
    auto lines = [&](int i) {
        std::string out = results[i]["out"];
        // The last line has no newline after it, hence the one added: 300 lines hold 299 newlines.
        return std::count(out.begin(), out.end(), '\n') + 1;
    };
    EXPECT_EQ(lines(0), 300);
    EXPECT_EQ(lines(1), 1);
    EXPECT_EQ(lines(2), 3);
    EXPECT_EQ(lines(3), 40);
    // The status answer is JSON carried inside a string field, so it needs a second parse.
    json status = json::parse(results[4]["out"].get<std::string>());
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["call"], "TEST1");
}

TEST_F(NodoTest, NetworkMailIsStoredAcknowledgedAndAnnounced) {
    const std::string text = "a rather long text that goes beyond thirty-two characters";
    // The sender and recipient are in small letters and the subject is empty on purpose: the
    // stored message must have both callsigns in capitals and the first 32 characters of the text
    // as its subject.
    long long good = hub.mail(node_name, {{"from", "iw0xyz"}, {"to", "ik0abc"}, {"subject", ""}, {"text", text},
                                          {"urgent", true}})["id"];
    long long no_to = hub.mail(node_name, {{"from", "iw0xyz"}, {"text", "lost"}})["id"];
    // A recipient with a line break inside is refused as a whole, not cut at the break and
    // delivered to IK0ABC.
    long long bad_to = hub.mail(node_name, {{"to", "IK0ABC\nLOGIN"}, {"text", "x"}})["id"];
    // Only the recipient is indispensable. With no sender and with a subject and text of the wrong
    // types, the mail is still stored, with "?" as its sender.
    long long no_from = hub.mail(node_name, {{"to", "IK0ABC"}, {"subject", 7}, {"text", json::array()}})["id"];
    nodo->giro();

    auto acks = hub.state()["acks"];
    // Refused mail is acknowledged too, with ok false, so the four mails give four
    // acknowledgements in the order they were queued.
    ASSERT_EQ(acks.size(), 4u) << acks.dump();
    EXPECT_EQ(acks[0], (json{{"node", node_name}, {"id", good}, {"ok", true}}));
    EXPECT_EQ(acks[1], (json{{"node", node_name}, {"id", no_to}, {"ok", false}}));
    EXPECT_EQ(acks[2], (json{{"node", node_name}, {"id", bad_to}, {"ok", false}}));
    EXPECT_EQ(acks[3], (json{{"node", node_name}, {"id", no_from}, {"ok", true}}));

    auto m = engine->store()->message(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, "IW0XYZ");
    EXPECT_EQ(m->to, "IK0ABC");
    EXPECT_EQ(m->subject, text.substr(0, 32));
    EXPECT_EQ(m->body, text);
    EXPECT_TRUE(m->urgent);
    // The two refused mails used up no number in the store, so the second accepted one is message
    // 2.
    EXPECT_EQ(engine->store()->message(2)->from, "?");
    EXPECT_EQ(count_lines(*engine, "dalla rete: messaggio 1 per IK0ABC da IW0XYZ URGENTE"), 1u);
    EXPECT_EQ(count_lines(*engine, "posta urgente per IK0ABC: in coda"), 1u);
}

TEST_F(NodoTest, HeadersLocalCallsAndAddressChanges) {
    // The hub now reports this public address in its answers, while the node has none on record
    // yet.
    hub.set({{"wan", "203.0.113.7"}});
    nodo->giro();
    nodo->giro();
    auto calls = hub.requests("/api/bbs/calls");
    ASSERT_EQ(calls.size(), 1u);  // the local list goes out at most every 15 minutes
    EXPECT_EQ(calls[0]["body"]["calls"], json::array({"IK0ABC", "IW0OLD"}));
    // Setting the time of the last sending to zero makes the list due again without moving the
    // clock.
    nodo->rubrica_il = 0;  // an enrollment asks for it at once
    nodo->giro();
    EXPECT_EQ(hub.requests("/api/bbs/calls").size(), 2u);

    // The first poll reported a public address the node had not announced: it announced again.
    auto announces = hub.requests("/api/bbs/announce");
    // Three rounds have run by now with a single announcement: the reported address is remembered,
    // so later polls that repeat it count as no change. The "?" in the log line stands for the
    // address not known before.
    ASSERT_EQ(announces.size(), 1u);
    EXPECT_EQ(count_lines(*engine, "nodo: indirizzo pubblico cambiato (? -> 203.0.113.7): mi riannuncio"), 1u);
    EXPECT_EQ(announces[0]["body"]["call"], "TEST1");

    const json st = hub.state();
    for (auto& r : st["requests"]) {
        // Registration is what hands out the token, so those requests can't carry it and are left
        // out.
        if (r["path"] == "/api/bbs/register") continue;
        EXPECT_EQ(r["token"], token);
        EXPECT_EQ(r["agent"], std::string("AZK-BBS/") + azk::VERSION);
        // Only a POST has a body, so other requests are expected to have no content type.
        EXPECT_EQ(r["type"], r["method"] == "POST" ? "application/json" : "");
    }
    // The token never shows in the station's log.
    for (auto& l : engine->lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

TEST_F(NodoTest, DirectoryCalls) {
    // Official callsigns: registered, looked up with the tessera, confirmed.
    std::string key = nodo->registra_nominativo("IK0NEW");
    ASSERT_EQ(key.size(), 16u);
    // The lookup presents a short checksum of the key, not the key. When it matches, the answer is
    // "tua" and brings back the full key; a checksum that doesn't match gives "altrui", and an
    // unregistered callsign gives "libero".
    auto n = nodo->cerca_nominativo("IK0NEW", azk::crc4(key));
    EXPECT_EQ(n.stato, "tua");
    EXPECT_EQ(n.key, key);
    EXPECT_TRUE(n.in_prova);
    EXPECT_FALSE(n.prima);
    // Until this call the new callsign is on trial: in_prova is true before it and false after it.
    nodo->conferma_nominativo("IK0NEW");
    EXPECT_FALSE(nodo->cerca_nominativo("IK0NEW", azk::crc4(key)).in_prova);
    EXPECT_EQ(nodo->cerca_nominativo("IK0NEW", "0000").stato, "altrui");
    EXPECT_EQ(nodo->cerca_nominativo("IK0FREE", "").stato, "libero");
    // Puts a callsign owned by another node straight into the hub, so that the registration below
    // meets a conflict. The caller sees an empty key, not an exception.
    hub.call({{"call", "IK0ELSE"}, {"key", "K"}, {"node", "NB0999"}});
    EXPECT_EQ(nodo->registra_nominativo("IK0ELSE"), "");  // someone else's: 409 is an answer
    nodo->libera_nominativo("ik0new");
    EXPECT_EQ(nodo->cerca_nominativo("IK0NEW", azk::crc4(key)).stato, "libero");
    EXPECT_EQ(nodo->chiedi_call(), "NC5001");

    nodo->visto(" ik0abc ");
    auto active = nodo->chi_e_attivo(2);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].call, "IK0ABC");
    EXPECT_EQ(active[0].node, node_name);
    // Eleven characters is the length of a time such as "01/03 10:20", day and month, then hours
    // and minutes.
    EXPECT_EQ(active[0].last.size(), 11u);
    // The caller gives hours and the request carries minutes: 2 becomes 120.
    EXPECT_EQ(hub.requests("/api/bbs/active")[0]["target"], "/api/bbs/active?minutes=120");

    // Mail for a user of another node is delivered there.
    auto other = azk::iscrivi(hub.url(), "TEST2", "", "", "t", "", 0);
    // Both nodes share one engine here; the hub tells them apart by their tokens alone.
    azk::NodoRemoto second(*engine, hub.url(), other.token, 60);
    // This has to come before the mail: it tells the hub that IW0FAR is known at the second node,
    // which is how the delivery finds its way there.
    second.dico_chi_conosco({"IW0FAR"});
    auto esito = nodo->manda_posta("IW0FAR", "IK0ABC", std::string(100, 's'), "hi", false);
    EXPECT_TRUE(esito.ok);
    EXPECT_EQ(esito.node, other.node);
    // The subject was given as 100 characters and reaches the hub's sent list as 64.
    EXPECT_EQ(hub.state()["sent"][0]["mail"]["subject"], std::string(64, 's'));

    // The station list is asked once a minute; a failed refresh keeps the last good list.
    hub.mode("500");
    EXPECT_THROW(nodo->chi_e_attivo(2), std::exception);  // not an empty list
    // No list has been fetched so far, so there is nothing to fall back on and the result is
    // empty.
    EXPECT_FALSE(nodo->nodi_rete());
    hub.mode("ok");
    // The failure above did not start the one-minute wait, so this call asks again at once. The
    // call on the next line is then served from the list just received.
    ASSERT_TRUE(nodo->nodi_rete());
    EXPECT_EQ(nodo->nodi_rete()->size(), 2u);
    EXPECT_EQ(hub.requests("/api/bbs/nodes").size(), 2u);  // the failed one and one more
    azk::Clock::advance(61);
    hub.mode("500");
    // The minute is over, so a new request goes out and fails, as the count of 3 below shows, but
    // the caller still gets the two nodes from before.
    EXPECT_EQ(nodo->nodi_rete()->size(), 2u);
    EXPECT_EQ(hub.requests("/api/bbs/nodes").size(), 3u);
}

TEST_F(NodoTest, HostileAnswersFailTheRoundOnly) {
    // The bad answers are limited to the poll path. giro() lets the exception out to its caller,
    // and the node must stay usable, which the good round further down checks.
    for (const char* mode : {"garbage", "huge"}) {
        hub.mode(mode, "/api/bbs/poll");
        EXPECT_THROW(nodo->giro(), std::exception) << mode;
    }
    hub.mode("ok");
    // Fields of the wrong types are read as missing.
    hub.mail(node_name, {{"id", 3}, {"to", json::object()}});
    hub.job(node_name, {{"cmd", 42}, {"args", nullptr}});
    EXPECT_NO_THROW(nodo->giro());
    auto st = hub.state();
    EXPECT_EQ(st["acks"][0]["ok"], false);
    // A number still has a text form, so the command 42 is named in the answer. In the job table
    // above, a command given as an array is answered with an empty name instead.
    EXPECT_EQ(st["results"][0]["out"], "comando non previsto: 42");
}

TEST_F(NodoTest, AnyPollIntervalOfTheServerEndsWithinItsBounds) {
    // Numbers far outside any interval, of every JSON kind, must clamp rather than wrap or overflow.
    struct Case {
        json poll;
        int ogni;
    };
    // The bounds are 10 and 3600 seconds and fractions are dropped, so 90.7 gives 90. The lowest
    // 64-bit value is written as a subtraction because its digits without the sign don't fit a
    // long long. The last row must leave the interval at 10, which the check after the loop relies
    // on.
    for (const Case& c : std::vector<Case>{{json(1e300), 3600},
                                           {json(-1e300), 10},
                                           {json(18446744073709551615ULL), 3600},
                                           {json(-9223372036854775807LL - 1), 10},
                                           {json(90.7), 90},
                                           {json(7200), 3600},
                                           {json(3), 10}}) {
        hub.set({{"poll", c.poll}});
        EXPECT_NO_THROW(nodo->annuncia()) << c.poll.dump();
        EXPECT_EQ(nodo->ogni(), c.ogni) << c.poll.dump();
    }
    // The text "120" is not converted: the 10 left by the last row stays in force.
    hub.set({{"poll", "120"}});  // not a number: the interval stays
    EXPECT_NO_THROW(nodo->annuncia());
    EXPECT_EQ(nodo->ogni(), 10);
}

TEST(NodoLoop, IntervalBoundsAndReRegistrationAfterA401) {
    TempDir dir;
    FakeHub hub;
    // The file must exist beforehand, because the renewed key is written into it and read back at
    // the end of the test.
    azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.6\nlon = 13.3\nnode_url =\n");
    azk::Engine engine(station_conf(), dir.str());
    ASSERT_TRUE(engine.start());
    auto old = azk::iscrivi(hub.url(), "TEST1", "", "", "t", "", 0);
    {
        azk::NodoRemoto fast(engine, hub.url(), old.token, 5);
        // The lower bound holds for the constructor's argument too, before any server has
        // answered.
        EXPECT_EQ(fast.ogni(), 10);
    }
    hub.set({{"poll", 7200}});
    // From here on the hub doesn't know the old token, so the node has to register again before
    // its announcement can succeed.
    hub.forget(old.node);  // the network's sysop rebuilt the network
    azk::NodoRemoto n(engine, hub.url(), old.token, 60);
    n.start();
    // The loop runs on its own thread, so the test waits for the line that comes last in the
    // sequence: key refused, registered anew, announced. The counts after it are then settled.
    ASSERT_TRUE(eventually([&] { return count_lines(engine, "nodo: annunciato al server come") > 0; }))
        << azk::join({engine.lines().begin(), engine.lines().end()}, "\n");
    EXPECT_EQ(count_lines(engine, "nodo: il server non riconosce la chiave - provo a iscrivermi di nuovo"), 1u);
    EXPECT_EQ(count_lines(engine, "nodo: iscrizione rifatta da sola, torno in rete"), 1u);
    EXPECT_EQ(n.ogni(), 3600);
    EXPECT_NE(n.token(), old.token);
    // The new key is in the file, for the next start.
    azk::Conf file = azk::config::read((dir / "bbs.conf").string());
    EXPECT_EQ(azk::config::text(file, "node_token"), n.token());
    EXPECT_EQ(azk::config::text(file, "call"), "TEST1");
    EXPECT_EQ(hub.state()["nodes"].size(), 1u);
    EXPECT_EQ(hub.state()["nodes"][0]["node"], old.node);  // the station kept its name
    n.stop();
    EXPECT_FALSE(n.vivo());
    engine.stop();
}

TEST(NodoLoop, UnreachableServerIsToldOnceAndAHangingOneNeverHoldsUpTheStop) {
    TempDir dir;
    FakeHub hub;
    azk::Engine engine(station_conf(), dir.str());
    ASSERT_TRUE(engine.start());
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(azk::test::free_port());
    {
        // This node is left running when the block ends, so its destructor has to end the loop
        // without an explicit stop().
        azk::NodoRemoto n(engine, nowhere, "t", 10);
        n.start();
        ASSERT_TRUE(eventually([&] { return !n.errore().empty(); }));
        EXPECT_EQ(count_lines(engine, "nodo: server non raggiungibile ("), 1u);
    }
    hub.mode("hang");
    azk::NodoRemoto n(engine, hub.url(), "t", 10);
    n.start();
    // Waits until the hub has received the request and is holding it, so that stop() meets a call
    // in progress and not an idle loop.
    ASSERT_TRUE(eventually([&] { return !hub.requests("/api/bbs/announce").empty(); }));
    auto t0 = std::chrono::steady_clock::now();
    n.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the hub would hang for 30
    // The one line counted is that of the first node. The second adds none: a request broken off
    // by stop() is not reported as an unreachable server.
    EXPECT_EQ(count_lines(engine, "nodo: server non raggiungibile"), 1u);
    engine.stop();
}

// ---- the engine's side: registration at start and its retry loop

TEST(Registrazione, AStationWithoutKeyRegistersAtStartAndWritesNameAndKey) {
    TempDir dir;
    FakeHub hub;
    azk::test::write_file(dir / "bbs.conf", "[bbs]\n# the sysop's own words\ncall =\nlat = 41.6\nlon = 13.3\n");
    // An address without a key is what makes the engine register by itself; the empty callsign
    // leaves the naming to the server.
    azk::Engine engine(station_conf({{"call", std::string("")}, {"node_url", hub.url()}}), dir.str());
    ASSERT_TRUE(engine.start());
    // Checked right after start() without waiting, so the registration must be finished before
    // start() returns. The announcement further down comes from the loop, and so it is waited for.
    EXPECT_EQ(count_lines(engine, "registrata sul server: questa stazione si chiama NB0001 (nodo NB0001)"), 1u);
    azk::Conf file = azk::config::read((dir / "bbs.conf").string());
    EXPECT_EQ(azk::config::text(file, "call"), "NB0001");
    EXPECT_EQ(azk::config::text(file, "node_url"), hub.url());
    EXPECT_EQ(azk::config::text(file, "node_token"), hub.state()["nodes"][0]["token"]);
    EXPECT_EQ(count_lines(engine, "nodo remoto: mi annuncio a " + hub.url() + " ogni 60 s"), 1u);
    EXPECT_TRUE(eventually([&] { return hub.requests("/api/bbs/announce").size() == 1; }));
    EXPECT_EQ(hub.requests("/api/bbs/announce")[0]["body"]["call"], "NB0001");
    engine.stop();
    // Stopping the engine also drops its node; nodo() is empty afterwards.
    EXPECT_FALSE(engine.nodo());
}

TEST(Registrazione, ARefusedRegistrationIsTriedAgainLater) {
    TempDir dir;
    FakeHub hub;
    hub.mode("429", "/api/bbs/register");
    azk::Engine engine(station_conf({{"node_url", hub.url()}}), dir.str());
    // A refused registration doesn't keep the station from starting: start() still returns true,
    // only without a node.
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(count_lines(engine, "registrazione al server non riuscita: troppe iscrizioni"), 1u);
    EXPECT_EQ(count_lines(engine, "ATTENZIONE: questa stazione NON e' registrata sul server"), 1u);
    EXPECT_FALSE(engine.nodo());
    // The retries wait on the station's clock: moving it on stands for the minutes between them.
    ASSERT_TRUE(eventually([&] {
        // The condition is tried repeatedly and moves the clock on by 301 seconds at each try,
        // until the second refusal is in the log.
        azk::Clock::advance(301);
        return count_lines(engine, "registrazione al server non riuscita") == 2;
    }));
    hub.mode("ok");
    ASSERT_TRUE(eventually([&] {
        azk::Clock::advance(301);
        return engine.nodo() != nullptr;
    }));
    // The three requests are the refused one at start, the refused retry and the accepted one.
    EXPECT_EQ(hub.requests("/api/bbs/register").size(), 3u);
    EXPECT_EQ(count_lines(engine, "registrata sul server come TEST1 (nodo NB0001)"), 1u);
    engine.stop();
    // This test has no fixture to put the clock back, so it does so itself for the tests that
    // follow.
    azk::Clock::reset();
}

}  // namespace
