// Orders left in the archive by a console: each carried out once, in order; bad ones logged and
// skipped without stopping the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "azkbbs/aggiorna.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

// Starts a real engine on a temporary folder, hands it orders through the archive's push_cmd, and
// judges what it did from its log lines, its status and the files on disk. The engine's own loop
// takes the orders, so the tests poll the log up to a time limit instead of calling something that
// runs them. Positions in the log prove the order of events and counts prove that nothing was done
// twice. The update tests build on the same fixture and add a local web server that plays the
// download site, where a release is published before the engine is asked about it.
class Orders : public ::testing::Test {
protected:
    // Declared before the engine because members are destroyed in reverse order: the folder
    // holding bbs.db must outlast the engine that uses it.
    azk::test::TempDir dir;
    std::unique_ptr<azk::Engine> e;

    Orders() {
        azk::Conf c = azk::config::DEFAULTS();
        c["call"] = std::string("TEST1");
        c["lat"] = std::string("41.64");
        c["lon"] = std::string("13.34");
        c["port"] = std::string("auto");  // a radio station, searching for its radio
        c["tcp"] = 0LL;
        c["node_url"] = std::string("");
        c["api_port"] = 0LL;
        c["announce_port"] = 0LL;
        c["bulletins"] = false;
        // The test with 400 orders looks up every one of its lines after the last has come, so the
        // early ones must still be in the log.
        c["log_lines"] = 5000LL;
        e = std::make_unique<azk::Engine>(c, dir.str());
    }
    // Runs even when an ASSERT leaves a test early. In the test that stops the engine itself this
    // is a second call, so stop() has to accept being repeated.
    ~Orders() override { e->stop(); }

    // Index of the first log line after `after` containing `part`, or -1.
    long index_of(const std::string& part, long after = -1) const {
        // A copy for each call: both iterators come from the same list even while the engine goes
        // on logging.
        auto lines = e->lines();
        auto it = std::find_if(lines.begin() + (after + 1), lines.end(),
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
        return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        // Adds one for a line that matches, so text found twice in the same line still counts
        // once.
        for (auto& l : e->lines()) n += l.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(Orders, EachKindCarriedOutInOrderAndBadOnesSkipped) {
    ASSERT_TRUE(e->start());
    azk::Store& st = *e->store();
    struct Case {
        const char* kind;
        const char* arg;
        const char* logged;
    };
    // After the bar, 1 and True make a notify urgent, while yes or nothing leaves it ordinary;
    // nb0042 comes back in upper case. An empty callsign, a send without text and a kick without
    // callsign fail. A beacon_test argument that is not a number ends the test instead of failing,
    // and the unreadable kind is checked only up to the colon.
    const Case cases[] = {
        {"notify", "NB0041|1", "posta urgente per NB0041: in coda"},
        {"notify", "nb0042|yes", "posta per NB0042: in coda"},
        {"notify", "NB0043|True", "posta urgente per NB0043: in coda"},
        {"notify", "NB0044", "posta per NB0044: in coda"},
        {"notify", "|1", "ordine notify fallito"},
        {"reboot", "", "ordine sconosciuto dalla console: reboot"},
        {"\x07\xc3\x28", "\xff", "ordine sconosciuto dalla console: "},
        {"update", "", "aggiornamento: sito non raggiungibile ("},
        {"send", "NB0045", "ordine send fallito"},
        {"send", "NB0045|hello|world", "ordine send a NB0045: nessuna radio"},
        {"kick", "", "ordine kick fallito"},
        {"kick", "NB0046", "ordine kick: nessuna sessione di NB0046"},
        {"beacon_test", "15", "prova di portata: beacon ogni 15 s"},
        {"beacon_test", "\x01\xff", "prova di portata finita"},
        {"beacon", "", "beacon richiesto dal sysop"},
        {"stop", "", "ordine di spegnimento vecchio: ignorato"},
    };
    for (auto& c : cases) st.push_cmd("radio", c.kind, c.arg);
    st.push_cmd("telnet", "beacon_test", "20");  // another role's order stays for it
    // The status loop takes them by itself, every two seconds.
    for (int i = 0; i < 80 && index_of("ordine di spegnimento vecchio") < 0; ++i) std::this_thread::sleep_for(100ms);

    // Each search starts after the line found for the row before, so a match proves the order too.
    // A missing row leaves this where it was, and the rows after it are still judged properly.
    long last = -1;
    for (auto& c : cases) {
        long at = index_of(c.logged, last);
        EXPECT_GE(at, 0) << "missing or out of order: " << c.logged;
        if (at >= 0) last = at;
    }
    // The search above is content with one match or more; this catches an order carried out twice.
    EXPECT_EQ(count("ordine kick: nessuna sessione di NB0046"), 1u);
    EXPECT_TRUE(e->running());
    EXPECT_TRUE(st.pop_cmds("radio").empty());
    EXPECT_EQ(st.pop_cmds("telnet").size(), 1u);
}

TEST_F(Orders, ManyOrdersWrittenByAnotherProcessAreEachCarriedOutOnceInOrder) {
    ASSERT_TRUE(e->start());
    // The console's own connection to the archive, writing while the station takes them.
    azk::Store console((dir / "bbs.db").string());
    constexpr int N = 400;
    // From NB1000 to NB1399 the width is the same, so no callsign is the beginning of another and
    // a text search finds just its own order.
    auto call = [](int i) { return "NB" + std::to_string(1000 + i); };
    for (int i = 0; i < N; ++i) console.push_cmd("radio", i % 2 ? "notify" : "kick", call(i) + (i % 2 ? "|1" : ""));
    // N - 1 is 399, an odd number, so the last order is the notify for NB1399 and its line closes
    // the series. At most about 20 seconds are allowed.
    for (int i = 0; i < 200 && index_of("posta urgente per " + call(N - 1) + ":") < 0; ++i) std::this_thread::sleep_for(100ms);

    long last = -1;
    for (int i = 0; i < N; ++i) {
        const std::string logged = i % 2 ? "posta urgente per " + call(i) + ":" : "nessuna sessione di " + call(i);
        EXPECT_EQ(count(logged), 1u) << logged;
        long at = index_of(logged, last);
        // A missing line gives -1, which is not above `last` even at the start, so it fails here
        // as well as in the count.
        EXPECT_GT(at, last) << "out of order: " << logged;
        if (at >= 0) last = at;
    }
    EXPECT_TRUE(e->running());
    EXPECT_TRUE(console.pop_cmds("radio").empty());
}

// The engine's update against the download-site stand-in, as a program run from the build tree
// (the test itself) or as an installed one (a folder of the test's).
class UpdateOrders : public Orders {
protected:
    // Declared before the web server, which is built from the path of `site`. `prefix` plays the
    // folder of an installed program.
    azk::test::TempDir site, prefix;
    azk::test::FakeWeb web{site.path()};
    std::string program = azk::test::programma_di_prova();

    UpdateOrders() {
        // The engine was already built by the base constructor, so this works only because the
        // address is read later, when the site is asked.
        setenv("AZK_BBS_SITO", (web.url() + "/download").c_str(), 1);
        azk::test::write_file(prefix / "azk_bbs", "old");
    }
    // The variable belongs to the whole process and would otherwise go on naming a server that is
    // gone.
    ~UpdateOrders() override { setenv("AZK_BBS_SITO", "http://127.0.0.1:9", 1); }

    void publish(const std::string& version, bool signed_ = true) {
        azk::test::pubblica(site.path(), azk::aggiorna::piattaforma(), version, program, signed_);
    }
    // Gives the engine a program path in `prefix` and the test key for signatures. Without this
    // call it answers as a program run from its sources.
    void installed() {
        e->set_installazione({azk::aggiorna::SITO(), (prefix / "azk_bbs").string(), true, azk::test::chiave_di_prova()});
    }
    bool wait_log(const std::string& part) {
        for (int i = 0; i < 100 && index_of(part) < 0; ++i) std::this_thread::sleep_for(100ms);
        return index_of(part) >= 0;
    }
};

TEST_F(UpdateOrders, TheOrderAnswersWhyNotAndTheCheckLogsOnlyChanges) {
    ASSERT_TRUE(e->start());
    const std::string now = azk::VERSION;
    publish(now);
    EXPECT_EQ(e->aggiorna_programma(), std::make_pair(false, "gia' all'ultima versione (" + now + ")"));
    publish("9.0");
    e->store()->push_cmd("radio", "update");
    ASSERT_TRUE(wait_log("aggiornamento: gira dai sorgenti: si aggiorna copiando i file (sul sito c'e' la 9.0)"));
    EXPECT_EQ(e->status()["update"], "9.0");

    // The check loop: a new version is told once, a reason once until it changes.
    e->controlla_aggiornamenti();
    // The order above already told of 9.0 and put it in the status, so this check finds nothing
    // new.
    EXPECT_EQ(count("NUOVA VERSIONE DEL PROGRAMMA"), 0u);  // 9.0 was already known
    publish("9.1");
    e->controlla_aggiornamenti();
    e->controlla_aggiornamenti();
    EXPECT_EQ(count("NUOVA VERSIONE DEL PROGRAMMA: sul sito c'e' la 9.1, questa e' la " + now + "."), 1u);
    EXPECT_EQ(count("  dalla console: pulsante giallo AGGIORNA in alto."), 1u);
    azk::test::write_file(site / azk::aggiorna::nome_versione(), "n/a");
    e->controlla_aggiornamenti();
    e->controlla_aggiornamenti();
    web.mode("download", "500");
    e->controlla_aggiornamenti();
    web.mode("download", "ok");
    publish(now);
    e->controlla_aggiornamenti();
    // Two checks read n/a and give one line; the HTTP 500 is a different reason and gets its own.
    // Going back to the current version then empties the status.
    EXPECT_EQ(count("controllo aggiornamenti: il sito non dice la versione"), 1u);
    EXPECT_EQ(count("controllo aggiornamenti: sito non raggiungibile (HTTP 500)"), 1u);
    EXPECT_EQ(e->status()["update"], "");
}

TEST_F(UpdateOrders, AnAttachedConsoleDoesTheUpdateItself) {
    ASSERT_TRUE(e->start());
    publish("9.0");
    installed();
    std::vector<std::string> asked;
    e->set_on_update([&](const std::string& v) { asked.push_back(v); });
    EXPECT_EQ(e->aggiorna_programma("server"), std::make_pair(true, std::string("la console scarica la 9.0 e riapre il programma")));
    EXPECT_EQ(asked, std::vector<std::string>{"9.0"});
    EXPECT_GE(index_of("aggiornamento alla 9.0 chiesto da server: lo fa la console"), 0);
    // An exception from the callback becomes the reason in the answer. The callback is reached
    // although the first request was accepted, so handing an update to the console does not leave
    // one marked as running.
    e->set_on_update([](const std::string&) { throw std::runtime_error("finestra chiusa"); });
    EXPECT_EQ(e->aggiorna_programma(), std::make_pair(false, std::string("la console non ha risposto ('finestra chiusa')")));
}

TEST_F(UpdateOrders, ARefusedDownloadLeavesTheStationAsItWas) {
    {
        // Both in the first round of the status loop, while the first download runs.
        azk::Store st((dir / "bbs.db").string());
        st.push_cmd("radio", "update");
        st.push_cmd("radio", "update");
    }
    // Published without a valid signature and before the start, so the first round already finds
    // something to download and then refuse.
    publish("9.0", false);
    installed();
    ASSERT_TRUE(e->start());
    ASSERT_TRUE(wait_log("  la stazione resta com'e' (" + std::string(azk::VERSION) + ")"));
    EXPECT_GE(index_of("aggiornamento: scarico la 9.0 e riparto: la stazione torna fra un minuto"), 0);
    EXPECT_GE(index_of("aggiornamento: aggiornamento gia' in corso"), 0);
    EXPECT_GE(index_of("AGGIORNAMENTO alla 9.0 chiesto da console: scarico dal sito"), 0);
    EXPECT_GE(index_of("AGGIORNAMENTO non riuscito: firma del programma non valida"), 0);
    EXPECT_EQ(azk::test::read_file(prefix / "azk_bbs"), "old");
    EXPECT_FALSE(std::filesystem::exists(prefix / "azk_bbs.part"));
    EXPECT_TRUE(e->running());
    // The failed update is over: the next request starts another.
    EXPECT_TRUE(e->aggiorna_programma().first);
    for (int i = 0; i < 100 && count("AGGIORNAMENTO non riuscito") < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("AGGIORNAMENTO non riuscito: firma del programma non valida"), 2u);
}

TEST_F(UpdateOrders, AStopDoesNotWaitForAHangingSite) {
    ASSERT_TRUE(e->start());
    web.mode("download", "hang");
    e->store()->push_cmd("radio", "update");
    // The stop must fall during the request, so the test waits until the server has seen it.
    for (int i = 0; i < 100 && web.requests("/download/").empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(web.requests("/download/").empty());
    e->stop();
    // Given up because the station stopped, not after the site's timeout.
    EXPECT_GE(index_of("aggiornamento: sito non raggiungibile (request cancelled)"), 0);
}

}  // namespace
