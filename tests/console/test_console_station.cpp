// The console beside real stations: the program in its window role on the offscreen platform,
// the window watching a headless station on the same data folder, and a remote station through
// its HTTP interface. Also: a headless station never maps a window library.
#include <gtest/gtest.h>
#include <signal.h>

#include <QLabel>
#include <QPushButton>

#include <fstream>

#include "azkbbs/screens.hpp"
#include "console/app.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::ferma;
using azk::test::Stazione;
using azk::test::Process;
using azk::test::Risposta;
using azk::test::TcpClient;
using azk::test::kKey;

TEST(ConsoleProgram, HeadlessStationMapsNoWindowLibrary) {
    Stazione s;
    auto p = s.servizio();
    std::string maps = azk::test::read_file("/proc/" + std::to_string(p->pid()) + "/maps");
    EXPECT_NE(maps.find("azk_bbs"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6"), std::string::npos);
    EXPECT_EQ(maps.find("azk_bbs_console"), std::string::npos);
    ferma(*p);
}

TEST(ConsoleProgram, WindowRoleWithQuiStartsItsOwnEngineThatATelnetUserReaches) {
    Stazione s;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Process p({azk::test::station_binary(), "--qui", "--data", s.cartella.data()});
    ASSERT_TRUE(p.wait_for_output("pronta come STAZ1", 20s)) << p.output();
    auto u = s.utente();
    EXPECT_NE(u->received().find("IK0ABC"), std::string::npos);
    p.signal(SIGTERM);
    p.wait(10s);
}

TEST(ConsoleProgram, BesideAHeadlessStationTheWindowStartsNoSecondEngineAndItsOrdersReachTheStation) {
    if (!azk::test::emulator().empty())
        GTEST_SKIP() << "under " << azk::test::emulator()
                     << " every program, this test's too, runs as the emulator's executable, so the station looks like this program";
    Stazione s;
    auto station = s.servizio();
    auto u = s.utente();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    {
        // The program in its window role: its automatic start finds the station and leaves it alone.
        Process window({azk::test::station_binary(), "--qui", "--data", s.cartella.data()});
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(window.output().find("pronta come"), std::string::npos) << window.output();
        window.signal(SIGTERM);
        window.wait(10s);
    }
    // The window in this process, watching the same folder.
    App app(s.cartella.data(), s.cartella.conf());
    auto* sessioni = app.findChild<azk::console::Elenco*>("sessioni");
    ASSERT_TRUE(finche([&] { return sessioni->tabella()->rowCount() == 1; }, 10s));
    EXPECT_EQ(sessioni->tabella()->righe()[0][0], "IK0ABC");
    // This test program is not the station's program, so the station's process is not one it
    // may name or stop; the fresh status file alone keeps the window from a second engine.
    app.do_start(true);
    EXPECT_EQ(app.status_text().toStdString(), "The station is already running as a service.");
    EXPECT_EQ(app.engine(), nullptr);
    app.findChild<QPushButton*>("beacon")->click();
    EXPECT_TRUE(station->wait_for_output("beacon richiesto dal sysop", 4s)) << station->output();
    sessioni->selectionModel()->select(sessioni->tabella()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    {
        Risposta si(QMessageBox::Yes);
        app.findChild<QPushButton*>("chiudi_sessione")->click();
    }
    EXPECT_TRUE(station->wait_for_output("SYSOP: chiusa la sessione di IK0ABC", 4s)) << station->output();
    EXPECT_TRUE(u->closed_by_peer(10s));
    ferma(*station);
}

TEST(ConsoleRemote, NodoShowsTheRemoteCallsignAndItsSessions) {
    Stazione s(azk::test::free_port());
    auto station = s.servizio();
    auto u = s.utente();
    Cartella mia;  // the console's own folder names another callsign
    App app(mia.data(), mia.conf(), std::make_shared<azk::Remoto>("127.0.0.1:" + std::to_string(s.api_port), "segreto-di-prova"));
    ASSERT_TRUE(finche([&] { return app.windowTitle().contains("STAZ1"); }, 10s)) << app.windowTitle().toStdString();
    auto* sessioni = app.findChild<azk::console::Elenco*>("sessioni");
    ASSERT_TRUE(finche([&] { return sessioni->tabella()->rowCount() == 1; }, 10s));
    EXPECT_EQ(sessioni->tabella()->righe()[0][0], "IK0ABC");
    EXPECT_TRUE(app.findChild<QLabel*>("testa")->toolTip().startsWith("running STAZ1"));
    ferma(*station);
}
