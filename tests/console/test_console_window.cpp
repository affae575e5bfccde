// The console window on the offscreen platform: its frame, the Monitor tab, the three ways it
// binds to a station, the language switch.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "azkbbs/common.hpp"
#include "azkbbs/i18n.hpp"
#include "console/app.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::Risposta;

namespace {

// Finds a widget by its object name, so the names set in the window are part of what these tests
// rely on. EXPECT_NE records a missing widget with its name, but the null pointer is still
// returned.
template <class W>
W* trova(App& app, const char* name) {
    auto* w = app.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Titles come in tab order, so comparing the whole vector checks position as well as presence.
std::vector<std::string> titoli(App& app) {
    std::vector<std::string> out;
    for (int i = 0; i < app.tabs()->count(); ++i) out.push_back(app.tab_title(i).toStdString());
    return out;
}

// A status file as a station process writes it, fresh.
void stato(const Cartella& c, const std::string& role, const std::string& sessions) {
    // The role is part of the file name, so files of several roles can stand in one folder. The
    // pid is this test's own, a process that is surely alive. `sessions` is pasted in as raw JSON
    // and must be a complete array, "[]" when there are none.
    azk::test::write_file(c.dir.path() / ("bbs_status_" + role + ".json"),
                          R"({"running":true,"mode":"MODE SERVER","role":")" + role + R"(","radio_ok":true,"port":"/dev/ttyACM0",)"
                          R"("radio_muta_da":1000,"uptime":70,"next_beacon":5,"pid":)" + std::to_string(getpid()) +
                          R"(,"db_calls":12,"sessions_list":)" + sessions + "}");
}

}  // namespace

TEST(ConsoleFrame, TitleSizesTabsAndStatusBar) {
    Cartella c;
    App app(c.data(), c.conf());
    EXPECT_EQ(app.windowTitle().toStdString(), std::string("AZK BBS ") + azk::VERSION + " - TEST1");
    EXPECT_EQ(app.minimumSize(), QSize(940, 620));
    EXPECT_EQ(app.size(), QSize(1180, 760));
    EXPECT_EQ(titoli(app), (std::vector<std::string>{"Monitor", "Messages", "Board", "Users", "Bulletins", "Map", "Settings",
                                                     "Radio", "About"}));
    EXPECT_EQ(app.status_text(), "Ready");
    auto* lingua = trova<QComboBox>(app, "lingua");
    ASSERT_EQ(lingua->count(), 6);
    EXPECT_EQ(lingua->itemText(3), "Espanol");
    EXPECT_EQ(lingua->currentText(), "English");
    // The About text of the window language, its placeholders filled with the configured values.
    std::string expected = azk::fill_about(azk::about("en"), {azk::VERSION, "IZ0SYS", "TEST1", *azk::maidenhead("41.64", "13.34"), c.data()});
    // The sysop, callsign and the coordinates behind the locator are those Cartella writes to
    // bbs.conf, so a match also shows that the window read that file.
    EXPECT_EQ(trova<QTextEdit>(app, "about")->toPlainText().toStdString(), expected);
    // Nothing runs: red lamp, grey badge, the head line says stopped.
    ASSERT_TRUE(finche([&] { return !trova<QLabel>(app, "badge")->text().isEmpty(); }));
    // The badge stays empty until a tick fills it, hence the wait before its text is compared.
    EXPECT_EQ(trova<QLabel>(app, "badge")->text(), "MODEM OFF");
    EXPECT_TRUE(trova<QLabel>(app, "testa")->toolTip().startsWith("stopped TEST1"));
}

TEST(ConsoleMonitor, WatchedStationFillsHeadLineBadgeSessionsAndCountersAndReplaysItsLog) {
    Cartella c;
    {
        // The inner block closes this store before the window opens the same database.
        azk::Store s((c.dir.path() / "bbs.db").string());
        std::vector<azk::Store::EventRow> rows;
        // With 200 rows a tick, 450 need three ticks: 200, 200 and 50. A replay that stopped after
        // one batch would never show "riga 449".
        for (int i = 0; i < 450; ++i) rows.push_back({"info", "", "riga " + std::to_string(i), azk::Clock::now()});
        ASSERT_TRUE(s.log_events_now(rows));
        s.heard("IZ0HRD", "BBS");
    }
    stato(c, "radio", R"([{"call":"NC0001","since":0,"last":0,"where":"menu","keys":3,"kind":"radio","role":"radio"}])");
    App app(c.data(), c.conf());
    auto* badge = trova<QLabel>(app, "badge");
    ASSERT_TRUE(finche([&] { return badge->text().startsWith("MODEM CONNECTED"); }));
    EXPECT_EQ(badge->text(), "MODEM CONNECTED  /dev/ttyACM0");
    EXPECT_TRUE(badge->styleSheet().contains("#f9a825")) << "silent for 1000 s: amber";
    EXPECT_TRUE(trova<QLabel>(app, "testa")->toolTip().startsWith("running TEST1"));
    // These values come from the status file: uptime 70 is shown as 1:10, next_beacon 5 as "beacon
    // 5 s", and the session count is the length of the one-entry list.
    EXPECT_TRUE(trova<QLabel>(app, "testa")->toolTip().endsWith("MODE SERVER  |  up 1:10  |  sessions 1  |  beacon 5 s"));
    auto* sessioni = trova<azk::console::Elenco>(app, "sessioni");
    EXPECT_EQ(sessioni->tabella()->righe().at(0).at(0), "NC0001");
    EXPECT_TRUE(trova<QLabel>(app, "contatori")->text().startsWith("Calls      12\n"));
    EXPECT_EQ(trova<azk::console::Elenco>(app, "sentiti")->tabella()->righe().at(0).at(0), "IZ0HRD");
    // 450 stored rows come 200 a tick, oldest first.
    auto* log = trova<QPlainTextEdit>(app, "log");
    ASSERT_TRUE(finche([&] { return log->toPlainText().contains("riga 449"); }));
    // Row 449 arrives last, so by now the whole replay is in; finding row 0 as well shows that the
    // default line cap did not trim it.
    EXPECT_TRUE(log->toPlainText().contains("riga 0\n"));
}

TEST(ConsoleMonitor, LogKeepsCapMinusOneLinesAndColoursByFirstRule) {
    // The configured 50 does not become the cap: the checks below find 100 text blocks, the last
    // of them empty.
    Cartella c(azk::test::Valori{{"log_lines", "50"}});
    App app(c.data(), c.conf());
    for (int i = 0; i < 300; ++i) app.logq().add("12:00:00 riga " + std::to_string(i));
    app.logq().add("12:00:01 SYSOP: errore");
    auto* log = trova<QPlainTextEdit>(app, "log");
    ASSERT_TRUE(finche([&] { return log->toPlainText().contains("SYSOP"); }));
    EXPECT_EQ(log->toPlainText().count('\n'), 99);
    // 301 lines went in and 99 stay: the SYSOP line and the 98 before it, "riga 202" to "riga
    // 299".
    EXPECT_TRUE(log->toPlainText().startsWith("12:00:00 riga 202\n"));
    // Each line ends with a newline, so the last block is empty and the SYSOP line is the one
    // before it.
    QTextBlock last = log->document()->lastBlock().previous();
    // The line holds both "SYSOP" and "errore", so more than one colour rule could claim it; a
    // single expected colour pins down which one wins.
    EXPECT_EQ(last.begin().fragment().charFormat().foreground().color(), QColor("#d79fff"));
}

TEST(ConsoleMonitor, RangeTestStartStatesAndSpringBackWhenNothingRuns) {
    {
        // A beacon every 45 s opens the window with the range test on and that pace chosen; the 60
        // s used further down opens it with the test off and the pace at 30 s.
        Cartella c(azk::test::Valori{{"beacon_every", "45"}});
        App app(c.data(), c.conf());
        EXPECT_TRUE(trova<QCheckBox>(app, "range")->isChecked());
        EXPECT_EQ(trova<QComboBox>(app, "ritmo")->currentText(), "45 s");
        EXPECT_EQ(app.ritmo_scelto(), 45);
    }
    Cartella c(azk::test::Valori{{"beacon_every", "60"}});
    App app(c.data(), c.conf());
    auto* range = trova<QCheckBox>(app, "range");
    EXPECT_FALSE(range->isChecked());
    EXPECT_EQ(trova<QComboBox>(app, "ritmo")->currentText(), "30 s");
    // The click ticks the box, then its handler finds no station running and unticks it before
    // click() returns, so no wait is needed.
    range->click();
    EXPECT_FALSE(range->isChecked());
    EXPECT_EQ(app.status_text(), "The BBS is stopped.");
}

TEST(ConsoleMonitor, OrdersReachTheWatchedStationsQueueWithTheSessionsRole) {
    Cartella c;
    // One session in each of two status files: the window has to merge them into one list and
    // still remember which role each session belongs to.
    stato(c, "radio", R"([{"call":"NC0001","role":"radio","kind":"radio"}])");
    stato(c, "telnet", R"([{"call":"IZ0TEL","role":"telnet","kind":"telnet"}])");
    App app(c.data(), c.conf());
    auto* sessioni = trova<azk::console::Elenco>(app, "sessioni");
    ASSERT_TRUE(finche([&] { return sessioni->tabella()->rowCount() == 2; }));
    {
        // Risposta must exist before the click. The message box runs its own event loop inside
        // click(), and only the timer already ticking there can answer it; without it the call
        // would not return.
        Risposta nulla(QMessageBox::Ok);
        trova<QPushButton>(app, "chiudi_sessione")->click();
        EXPECT_EQ(nulla.seen, "Nothing selected.");
        EXPECT_EQ(nulla.title, "AZK BBS");
    }
    // Row 1 is the telnet session. Its order must land in the telnet queue, while the beacon
    // orders that follow go to the radio queue.
    sessioni->selectionModel()->select(sessioni->tabella()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    {
        Risposta si(QMessageBox::Yes);
        trova<QPushButton>(app, "chiudi_sessione")->click();
        EXPECT_EQ(si.seen, "Are you sure?");
    }
    trova<QPushButton>(app, "beacon")->click();
    EXPECT_EQ(app.status_text(), "Sent to the service.");
    // The pace is set while the box is still off, which queues nothing by itself: the radio queue
    // ends with exactly two orders. Ticking the box then sends the chosen 10 s as the argument
    // "10".
    trova<QComboBox>(app, "ritmo")->setCurrentText("10 s");
    trova<QCheckBox>(app, "range")->click();
    EXPECT_EQ(app.status_text(), "Range test: a beacon every 10 s");
    // The test now takes the stations' place and collects the orders of each role from the shared
    // database.
    azk::Store s((c.dir.path() / "bbs.db").string());
    auto telnet = s.pop_cmds("telnet");
    // The size is asserted before indexing, so a missing order ends the test here instead of
    // reading past the end.
    ASSERT_EQ(telnet.size(), 1u);
    EXPECT_EQ(telnet[0].kind, "kick");
    EXPECT_EQ(telnet[0].arg, "IZ0TEL");
    auto radio = s.pop_cmds("radio");
    ASSERT_EQ(radio.size(), 2u);
    EXPECT_EQ(radio[0].kind, "beacon");
    EXPECT_EQ(radio[1].kind, "beacon_test");
    EXPECT_EQ(radio[1].arg, "10");
}

TEST(ConsoleMonitor, HeardStationsAreRemovedOneByOneOrAllTogether) {
    Cartella c;
    {
        azk::Store s((c.dir.path() / "bbs.db").string());
        s.heard("IZ0AAA", "BBS");
        s.heard("IZ0BBB", "BBS");
    }
    stato(c, "radio", "[]");
    App app(c.data(), c.conf());
    auto* sentiti = trova<azk::console::Elenco>(app, "sentiti");
    ASSERT_TRUE(finche([&] { return sentiti->tabella()->rowCount() == 2; }));
    sentiti->selectionModel()->select(sentiti->tabella()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The callsign is read before the removal, since the row will be gone afterwards; the test
    // does not assume which of the two stations is listed first.
    std::string tolto = sentiti->scelto().toStdString();
    {
        Risposta si(QMessageBox::Yes);
        trova<QPushButton>(app, "togli_sentito")->click();
        EXPECT_EQ(si.seen, "Remove " + tolto + " from the heard list?");
    }
    // Checked straight after the click with no wait: the list is refreshed as part of the order,
    // not at a later tick.
    EXPECT_EQ(sentiti->tabella()->rowCount(), 1);
    {
        Risposta si(QMessageBox::Yes);
        trova<QPushButton>(app, "svuota_sentiti")->click();
        EXPECT_EQ(si.seen, "Clear the whole heard list?");
    }
    EXPECT_EQ(sentiti->tabella()->rowCount(), 0);
    // A separate store reads the database itself, proving that the rows were deleted there and not
    // just hidden in the list.
    azk::Store s((c.dir.path() / "bbs.db").string());
    EXPECT_TRUE(s.heard().empty());
}

TEST(ConsoleLists, ReloadLeavesASelectedListAloneUnlessForcedAndKeepsSelectionAndScroll) {
    azk::console::Elenco e({"Callsign", "Kind"}, {80, 80}, 6, nullptr);
    e.resize(300, 200);
    e.show();
    std::vector<QStringList> righe;
    // Numbers are padded to four digits, so row 50 is "IZ0050", the callsign looked for after the
    // reload.
    for (int i = 0; i < 100; ++i) righe.push_back({QString("IZ%1").arg(i, 4, 10, QChar('0')), "x"});
    ASSERT_TRUE(e.ricarica(righe, false));
    // The view lays out its rows in the event loop; the scroll bar has no dependable range until
    // that has run.
    QTest::qWait(10);
    auto* bar = e.verticalScrollBar();
    // The middle is chosen so that a reload that jumped to either end would be noticed.
    bar->setValue(bar->maximum() / 2);
    int prima = bar->value();
    e.selectionModel()->select(e.tabella()->index(50, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    auto altre = righe;
    // The change is in row 0, away from the selected row 50: a selection anywhere holds back the
    // whole unforced reload.
    altre[0][1] = "changed";
    EXPECT_FALSE(e.ricarica(altre, false));
    EXPECT_EQ(e.tabella()->righe()[0][1], "x");
    altre.erase(altre.begin() + 10);  // the selected row moves up by one
    EXPECT_TRUE(e.ricarica(altre, true));
    EXPECT_EQ(e.tabella()->righe()[0][1], "changed");
    // The selection follows the callsign and not the row number: with row 10 erased, IZ0050 goes
    // from row 50 to row 49.
    EXPECT_EQ(e.scelto(), "IZ0050");
    EXPECT_EQ(e.riga_scelta(), 49);
    EXPECT_NEAR(bar->value(), prima, 2);
}

TEST(ConsoleRemote, AnotherHostLosesSettingsRadioAndTheLocalButtons) {
    Cartella c;
    App app(c.data(), c.conf(), std::make_shared<azk::Remoto>("192.0.2.1:9"));
    EXPECT_EQ(titoli(app), (std::vector<std::string>{"Monitor", "Messages", "Board", "Users", "Bulletins", "Map", "About"}));
    // With no answer from the remote station, the title falls back on the callsign of the local
    // configuration and adds the remote address.
    EXPECT_EQ(app.windowTitle().toStdString(), std::string("AZK BBS ") + azk::VERSION + " - TEST1  (192.0.2.1:9)");
    // Start, stop and reload act on this computer's station and are disabled; beacon and shutdown
    // can travel as orders to the remote one.
    for (const char* b : {"start", "stop", "reload"}) EXPECT_FALSE(trova<QPushButton>(app, b)->isEnabled()) << b;
    for (const char* b : {"beacon", "shutdown"}) EXPECT_TRUE(trova<QPushButton>(app, b)->isEnabled()) << b;
    // The unreachable station never holds the window: ticks go on.
    auto t0 = std::chrono::steady_clock::now();
    QTest::qWait(1500);
    // The wait alone takes 1.5 s. A tick that blocked on the network would hold the event loop and
    // push the total past 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(trova<QLabel>(app, "badge")->text(), "MODEM OFF");
}

// A station that hangs: the system takes every connection on a loopback port, and nobody ever
// reads a request or answers one.
class StazioneMuta {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back.
    StazioneMuta() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters: || stops at the first failure, and the port is known only after bind.
        // After listen the kernel completes connections by itself, up to the backlog, so a client
        // connects and sends but waits in vain for a reply.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
    }
    ~StazioneMuta() { ::close(fd_); }
    std::string indirizzo() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

TEST(ConsoleRemote, AStationThatHangsLeavesTheWindowPaintingUntilItsRequestGivesUp) {
    Cartella c;
    // Declared before the window, so it is destroyed after it and the port stays open as long as
    // the window may use it.
    StazioneMuta muta;
    // The test keeps its own share of the client to watch errore() while the window uses the same
    // object.
    auto remoto = std::make_shared<azk::Remoto>(muta.indirizzo());
    App app(c.data(), c.conf(), remoto);
    auto* log = trova<QPlainTextEdit>(app, "log");
    app.logq().add("12:00:00 mentre la stazione tace");
    ASSERT_TRUE(finche([&] { return log->toPlainText().contains("mentre la stazione tace"); }));
    EXPECT_TRUE(remoto->errore().empty()) << "painted while the first request was still waiting";

    // The request gives up at the client's time-out: the station shows as stopped, and the
    // window goes on painting while the next request waits in its turn.
    ASSERT_TRUE(finche([&] { return !remoto->errore().empty(); }, std::chrono::seconds(static_cast<int>(azk::Remoto::TIMEOUT) + 10)));
    // A failed request leaves the window with no remote state, and the badge follows from that.
    EXPECT_TRUE(app.remote().empty());
    EXPECT_EQ(trova<QLabel>(app, "badge")->text(), "MODEM OFF");
    app.logq().add("12:00:11 dopo il tempo scaduto");
    EXPECT_TRUE(finche([&] { return log->toPlainText().contains("dopo il tempo scaduto"); }));
}

TEST(ConsoleRemote, ThisComputerLosesOnlyTheRadioTabAndSaysSo) {
    Cartella c;
    // A loopback address counts as this computer even though the window goes through the HTTP
    // client, so Settings and Start remain. No station has to answer for that.
    App app(c.data(), c.conf(), std::make_shared<azk::Remoto>("127.0.0.1:9"));
    EXPECT_EQ(titoli(app), (std::vector<std::string>{"Monitor", "Messages", "Board", "Users", "Bulletins", "Map", "Settings",
                                                     "About"}));
    EXPECT_EQ(app.status_text(), "The BBS runs here as a service: Stop passes the order to it.");
    EXPECT_TRUE(trova<QPushButton>(app, "start")->isEnabled());
}

TEST(ConsoleLanguage, SwitchShowsTheNewTextsAndLeavesTheOwnEngineRunning) {
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(true);
    ASSERT_NE(app.engine(), nullptr);
    ASSERT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    EXPECT_EQ(app.status_text(), "Station started in this window.");
    // Kept to compare addresses later: the same engine object must survive, not a new one started
    // in its place.
    azk::Engine* prima = app.engine();
    app.logq().add("12:00:00 riga prima del cambio");
    ASSERT_TRUE(finche([&] { return trova<QPlainTextEdit>(app, "log")->toPlainText().contains("riga prima"); }));
    // The argument is the name shown in the language box; what gets stored is its code, "ru".
    app.change_lang("Russkiy");
    EXPECT_EQ(app.engine(), prima);
    EXPECT_TRUE(app.engine()->running());
    azk::Tr ru("ru");
    // Widgets are looked up again after the switch, because the window rebuilds them and earlier
    // pointers may no longer hold.
    EXPECT_EQ(trova<QPushButton>(app, "start")->text().toStdString(), ru("Start"));
    // Guards the comparisons around it: if the translation were missing and fell back to English,
    // they would pass without any switch.
    EXPECT_NE(ru("Start"), "Start");
    EXPECT_EQ(app.tab_title(0).toStdString(), ru("Monitor"));
    EXPECT_EQ(app.status_text().toStdString(), ru("Done."));
    // The choice lives in the window's configuration in memory and is not written to bbs.conf,
    // which is why the reload below brings English back.
    EXPECT_EQ(azk::config::text(app.conf(), "gui_lang"), "ru");
    EXPECT_EQ(trova<QComboBox>(app, "lingua")->currentText(), "Russkiy");
    EXPECT_TRUE(trova<QPlainTextEdit>(app, "log")->toPlainText().contains("riga prima")) << "the log outlives the rebuild";
    app.do_reload();
    EXPECT_EQ(app.status_text(), "Done.") << "the file still says English";
    // Stops the engine while the window and the data folder still exist.
    app.engine()->stop();
}
