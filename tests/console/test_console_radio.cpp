// The Radio tab: the modem status of the station shown, the note about the system service, a line
// and a modem command handed to a station process as orders, and both carried out by the window's
// own engine on the simulated radio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <filesystem>

#include "azkbbs/radio.hpp"
#include "azkbbs/store.hpp"
#include "console/app.hpp"
#include "support/radio_sim.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::test::Cartella;
using azk::test::finche;

namespace {

// The English text; after a change of language the same note has to be looked for in its
// translation.
const char* const NOTA = "The radio belongs to the system service: what you send from here is forwarded to it.";

// The Radio tab's widgets.
struct Radio {
    // Finds the tab's widgets by their object names. The pointers hold only until the window is
    // rebuilt, as by a change of language; after that a new Radio is needed.
    explicit Radio(App& app) : app(app) {
        tab = app.findChild<QWidget*>("tab_Radio");
        EXPECT_NE(tab, nullptr);
        stato = tab->findChild<QLabel*>("stato_modem");
        dest = tab->findChild<QLineEdit*>("destinazione");
        riga = tab->findChild<QLineEdit*>("riga");
        comando = tab->findChild<QLineEdit*>("comando");
        terminale = tab->findChild<QPlainTextEdit*>("terminale");
        invia_riga = tab->findChild<QPushButton*>("invia_riga");
        invia_comando = tab->findChild<QPushButton*>("invia_comando");
        EXPECT_TRUE(stato && dest && riga && comando && terminale && invia_riga && invia_comando);
    }
    // Fills both entries and presses the button as a user would, so the tab's own handling of the
    // text is tested too.
    void manda(const QString& a, const QString& text) {
        dest->setText(a);
        riga->setText(text);
        invia_riga->click();
    }
    std::string testo() const { return terminale->toPlainText().toStdString(); }
    int volte(const std::string& text) const { return static_cast<int>(terminale->toPlainText().count(QString::fromStdString(text))); }

    App& app;
    QWidget* tab;
    QLabel* stato;
    QLineEdit *dest, *riga, *comando;
    QPlainTextEdit* terminale;
    QPushButton *invia_riga, *invia_comando;
};

// A station process's status file, fresh; `extra` adds or replaces fields.
void stato(const Cartella& c, const std::string& extra = R"("port":"/dev/ttyACM0","next_beacon":75,)") {
    // The extra text goes into the middle of the object, so it must end with a comma. The process
    // number is this test's own, which certainly belongs to a running process.
    azk::test::write_file(c.dir.path() / "bbs_status_radio.json",
                          R"({"running":true,"mode":"MODE SERVER","role":"radio",)" + extra + R"("pid":)" +
                              std::to_string(getpid()) + R"(,"sessions_list":[{"call":"NC0001","role":"radio"}]})");
}

// Removing the file is how these tests let a watched station stop.
void nessuno_stato(const Cartella& c) { std::filesystem::remove(c.dir.path() / "bbs_status_radio.json"); }

// Opens the window's database a second time and takes the orders meant for the radio role, as the
// station process would.
std::vector<azk::Order> ordini(const Cartella& c) {
    azk::Store s((c.dir.path() / "bbs.db").string());
    return s.pop_cmds("radio");
}

}  // namespace

TEST(ConsoleRadio, TakesThePlaceOfItsPlaceholderAndStartsEmpty) {
    Cartella c;
    App app(c.data(), c.conf());
    Radio r(app);
    EXPECT_EQ(app.tabs()->indexOf(r.tab), 7);
    EXPECT_EQ(r.stato->text(), "-");
    EXPECT_EQ(r.dest->text(), "ALL");
    EXPECT_TRUE(r.terminale->toPlainText().isEmpty());
}

TEST(ConsoleRadio, StatusOfAWatchedStationStaysWhileItIsStoppedAndTheNoteIsWrittenOnce) {
    Cartella c;
    App app(c.data(), c.conf());
    Radio r(app);
    // Nothing runs yet: no note, no status.
    QTest::qWait(900);
    EXPECT_EQ(r.stato->text(), "-");
    EXPECT_TRUE(r.terminale->toPlainText().isEmpty());

    stato(c);
    ASSERT_TRUE(finche([&] { return r.stato->text() != "-"; }));
    // 75 seconds are written as 1:15, and the one entry in sessions_list makes one session.
    EXPECT_EQ(r.stato->text(), "port /dev/ttyACM0   mode MODE SERVER   sessions 1\nnext beacon in 1:15");
    EXPECT_EQ(r.volte(NOTA), 1);

    // The station stops: the label keeps what it showed.
    nessuno_stato(c);
    ASSERT_TRUE(finche([&] { return app.remote().empty(); }));
    // The window already knows that the station is gone; the extra wait gives the tab the time to
    // clear its label if it were going to.
    QTest::qWait(800);
    EXPECT_EQ(r.stato->text(), "port /dev/ttyACM0   mode MODE SERVER   sessions 1\nnext beacon in 1:15");

    // It starts again, without a port and with the beacon off: new status, no second note.
    stato(c, R"("port":"","next_beacon":-1,)");
    ASSERT_TRUE(finche([&] { return r.stato->text().startsWith("port -"); }));
    // An empty port and a beacon of -1 are both shown as a dash, not as an empty space or a
    // negative time.
    EXPECT_EQ(r.stato->text(), "port -   mode MODE SERVER   sessions 1\nnext beacon -");
    EXPECT_EQ(r.volte(NOTA), 1);

    // The note is the window's, not the tab's: a rebuild of the window does not write it again.
    app.change_lang("Deutsch");
    QTest::qWait(800);
    // The rebuild has replaced the widgets, hence the new Radio. The text is looked for in German,
    // since the English one would be missing in any case.
    EXPECT_EQ(Radio(app).volte(azk::Tr("de")(NOTA)), 0);
}

TEST(ConsoleRadio, LineAndCommandBecomeOrdersForTheWatchedStationDestinationInUpperCase) {
    Cartella c;
    stato(c);
    App app(c.data(), c.conf());
    Radio r(app);
    ASSERT_TRUE(finche([&] { return !app.remote().empty(); }));

    // The leading space goes and the call is put in capitals, but the text stays as typed, with
    // its own bar.
    r.manda(" ik0abc", "ciao | a tutti");
    EXPECT_EQ(r.riga->text(), "");
    EXPECT_TRUE(r.testo().ends_with("-> IK0ABC: ciao | a tutti (Sent to the service.)")) << r.testo();
    r.comando->setText("  STATUS ");
    // The Return key must do the same as the button, which the next test uses for its command.
    QTest::keyClick(r.comando, Qt::Key_Return);
    EXPECT_EQ(r.comando->text(), "");
    EXPECT_TRUE(r.testo().ends_with("\nSTATUS (Sent to the service.)")) << r.testo();
    // An empty command is nothing to send.
    r.comando->setText("   ");
    r.invia_comando->click();

    auto o = ordini(c);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].kind, "send");
    // The first bar ends the destination. The second belongs to the message, so whoever reads the
    // order must split it at the first one only.
    EXPECT_EQ(o[0].arg, "IK0ABC|ciao | a tutti");
    EXPECT_EQ(o[1].kind, "modem");
    EXPECT_EQ(o[1].arg, "STATUS");
}

TEST(ConsoleRadio, NothingToTakeTheLineOrTheCommandKeepsTheEntries) {
    Cartella c;
    App app(c.data(), c.conf());
    Radio r(app);
    r.manda("ik0abc", "ciao");
    EXPECT_EQ(app.status_text(), "The BBS is stopped.");
    // Nobody took the line, so it stays in its entry to be sent again, and the destination isn't
    // even put in capitals.
    EXPECT_EQ(r.riga->text(), "ciao");
    EXPECT_EQ(r.dest->text(), "ik0abc");
    // Clears the message of the first attempt; otherwise the check after the command would pass
    // without the command having said anything.
    app.say("");
    r.comando->setText("STATUS");
    r.invia_comando->click();
    EXPECT_EQ(app.status_text(), "The BBS is stopped.");
    EXPECT_EQ(r.comando->text(), "STATUS");
    EXPECT_TRUE(r.terminale->toPlainText().isEmpty());
    EXPECT_TRUE(ordini(c).empty());
}

TEST(ConsoleRadio, AStoppedOwnEngineHandsTheLineToAServiceThatRunsHere) {
    Cartella c;
    App app(c.data(), c.conf());
    Radio r(app);
    app.do_start(true);
    ASSERT_NE(app.engine(), nullptr);
    ASSERT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    // The own engine runs: its own status, and no note about a service.
    ASSERT_TRUE(finche([&] { return r.stato->text().contains("sessions 0"); }));
    // The engine object is still there after the stop. The choice of who takes the line must
    // therefore depend on its running, not on its existence.
    app.engine()->stop();
    stato(c);
    ASSERT_TRUE(finche([&] { return !app.remote().empty(); }));
    EXPECT_EQ(r.volte(NOTA), 1);
    r.manda("iz0xyz", "prova");
    EXPECT_TRUE(r.testo().ends_with("-> IZ0XYZ: prova (Sent to the service.)")) << r.testo();
    auto o = ordini(c);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].arg, "IZ0XYZ|prova");
}

// The window's own engine on the simulated radio.
class ConsoleRadioAir : public ::testing::Test {
protected:
    void accendi(const std::vector<std::string>& options, bool multiplexing) {
        sim = std::make_unique<azk::test::RadioSim>(radio_dir.path() / "radio", options);
        // Set before the window starts its engine, which finds the simulated modem through this
        // variable instead of a real serial port.
        setenv("AZK_BBS_SERIAL_PORTS", sim->serial_ports().c_str(), 1);
        app = std::make_unique<App>(c.data(), c.conf());
        app->do_start(true);
        ASSERT_NE(app->engine(), nullptr);
        ASSERT_TRUE(app->engine()->running()) << app->status_text().toStdString();
        // The radio is opened some time after the start, so radio() can be null at first. The wait
        // ends once the driver has settled on the kind of modem the test asked for.
        ASSERT_TRUE(finche([&] {
            auto d = app->engine()->radio();
            return d && d->multiplexing() == multiplexing;
        }, 30s));
    }
    void TearDown() override {
        // The engine stops first, while the simulated radio still exists, then the window goes,
        // and last the variable, so that the next test doesn't inherit it.
        if (app && app->engine()) app->engine()->stop();
        app.reset();
        unsetenv("AZK_BBS_SERIAL_PORTS");
    }
    azk::test::TempDir radio_dir;
    // With the beacon off no transmission of the station's own gets among the reports, and the
    // status shows a dash for the next one.
    Cartella c{azk::test::Valori{{"beacon", "no"}}};
    std::unique_ptr<azk::test::RadioSim> sim;
    std::unique_ptr<App> app;
};

TEST_F(ConsoleRadioAir, ALineReachesAUserRadioAndACommandTheModemThenAStopHandsThemToTheService) {
    accendi({"--call", "TEST1"}, true);
    Radio r(*app);
    ASSERT_TRUE(finche([&] { return r.stato->text().contains("mode MODE SERVER"); }));
    EXPECT_TRUE(r.stato->text().endsWith("next beacon -")) << r.stato->text().toStdString();

    azk::test::TcpClient utente(sim->users_port());
    // A user of the simulated radio gives its call as the first line, which is how the message
    // finds it.
    utente.send_line("IK0ABC");
    // Remembers how many reports there are, so that the wait below accepts only those that come
    // after the line was sent.
    size_t da = sim->count();
    r.manda("ik0abc", "ciao dal sysop");
    EXPECT_EQ(r.riga->text(), "");
    EXPECT_TRUE(r.testo().ends_with("-> IK0ABC: ciao dal sysop")) << r.testo();
    EXPECT_TRUE(sim->wait_report("TX IK0ABC ciao dal sysop", 10s, da));
    EXPECT_TRUE(utente.wait_for("ciao dal sysop", 10s)) << utente.received();

    r.comando->setText("STATUS");
    r.invia_comando->click();
    EXPECT_EQ(r.comando->text(), "") << "emptied at once, before the modem answers";
    ASSERT_TRUE(finche([&] { return r.terminale->toPlainText().contains("STATUS -> "); }, 20s));
    // The status request is answered by the modem's greeting, without the escape.
    EXPECT_NE(r.testo().find("\nSTATUS -> AZK MERAK TEST1 MODE SERVER"), std::string::npos) << r.testo();
    EXPECT_EQ(r.volte(NOTA), 0);

    // Stopped, the engine holds no radio: a service running here takes the line.
    app->engine()->stop();
    // Without this the line might still go out over the engine's own radio, and the order expected
    // below would not be there.
    ASSERT_EQ(app->engine()->radio(), nullptr);
    stato(c);
    ASSERT_TRUE(finche([&] { return !app->remote().empty(); }));
    r.manda("ik0abc", "di nuovo");
    auto o = ordini(c);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].kind, "send");
    EXPECT_EQ(o[0].arg, "IK0ABC|di nuovo");
}

TEST_F(ConsoleRadioAir, TheSingleSessionModemTakesACommandBetweenEscapeAndExit) {
    // Without its server mode the modem serves one session, so the driver has to report no
    // multiplexing.
    accendi({"--call", "TEST1", "--no-server", "--mode", "BCAST"}, false);
    Radio r(*app);
    size_t da = sim->count();
    r.comando->setText("ECHO OFF");
    QTest::keyClick(r.comando, Qt::Key_Return);
    // This modem must be brought out of the session before it takes a command and back afterwards,
    // so the answer is given more time than in the other test.
    ASSERT_TRUE(finche([&] { return r.terminale->toPlainText().contains("ECHO OFF -> "); }, 40s));
    EXPECT_TRUE(r.testo().ends_with("ECHO OFF -> ok")) << r.testo();
    ASSERT_TRUE(sim->wait_report("CMD ECHO OFF", 5s, da));
    // Both waits start from the same mark, so an EXIT sent during the start of the modem doesn't
    // count.
    EXPECT_TRUE(sim->wait_report("CMD EXIT", 5s, da));
}
