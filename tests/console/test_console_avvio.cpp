// Start, Stop and Shut down from the window, every branch: the system's service manager is a
// stand-in script first on PATH, the home folder a temporary one.
#include <gtest/gtest.h>

#include <QPushButton>

#include "console/app.hpp"
#include "console/servizio.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::Risposta;
using azk::test::Valori;
namespace fs = std::filesystem;

namespace {

// Each test gets its own folder tree and script, so the log starts out absent and calls from one
// test can't show up in another.
class Avvio : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(casa);
        vecchio_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        vecchia_casa = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("PATH", (bin.string() + ":" + vecchio_path).c_str(), 1);
        setenv("HOME", casa.string().c_str(), 1);
        systemctl("exit 0");
    }
    // The environment belongs to the whole process, so values left behind would reach the tests
    // that run next.
    void TearDown() override {
        setenv("PATH", vecchio_path.c_str(), 1);
        setenv("HOME", vecchia_casa.c_str(), 1);
    }
    // The stand-in systemctl: logs its words, then runs `corpo`.
    void systemctl(const std::string& corpo) {
        // "$*" joins the arguments with spaces, so each call leaves one line, such as "--user
        // start azk-bbs.service". The line is written before `corpo` runs, so a body that exits 1
        // still leaves its trace.
        azk::test::write_file(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + registro.string() + "'\n" + corpo + "\n");
        // Without the execute bit the script could not be run as a command.
        fs::permissions(bin / "systemctl", fs::perms::owner_all);
    }
    // The unit file is what makes do_start turn to the service manager; tests that skip this call
    // get an engine in the window instead.
    void servizio_utente() {
        fs::create_directories(fs::path(azk::unita_utente()).parent_path());
        azk::test::write_file(azk::unita_utente(), "[Unit]\n");
    }
    // A missing log means the script never ran, and reads as "" so that tests can compare it
    // directly.
    std::string chiamate() { return fs::exists(registro) ? azk::test::read_file(registro) : ""; }

    // Must stay declared first: the paths below are initialised from tmp.path(), in declaration
    // order.
    azk::test::TempDir tmp;
    fs::path bin = tmp.path() / "bin", casa = tmp.path() / "casa", registro = tmp.path() / "systemctl.log";
    std::string vecchio_path, vecchia_casa;
};

// Reaches Stop's note, which comes back from its background task.
std::string dopo_stop(App& app) {
    // Emptied first, because the wait below ends at any non-empty text and an older message would
    // be taken for the note.
    app.say("");
    app.do_stop();
    finche([&] { return !app.status_text().isEmpty(); });
    return app.status_text().toStdString();
}

}  // namespace

TEST_F(Avvio, StartTwiceAndStopTheOwnEngine) {
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(false);
    ASSERT_TRUE(app.engine() && app.engine()->running());
    EXPECT_EQ(app.status_text(), "Station started in this window.");
    // Kept to prove that the second start leaves the same engine in place rather than building
    // another.
    auto* primo = app.engine();
    app.do_start(false);
    EXPECT_EQ(app.status_text(), "The station is already running in this window.");
    EXPECT_EQ(app.engine(), primo);
    EXPECT_EQ(dopo_stop(app), "engine stopped");
    // Stopping keeps the engine object, so the pointer is still valid here and only running()
    // changes.
    EXPECT_FALSE(app.engine()->running());
    EXPECT_EQ(dopo_stop(app), "Nothing was running here.");
    EXPECT_EQ(chiamate(), "") << "no service installed: the service manager is never asked";
}

TEST_F(Avvio, StartOfAStationOnAnotherComputerIsRefused) {
    Cartella c;
    App app(c.data(), c.conf(), std::make_shared<azk::Remoto>("192.0.2.1:9"));
    const std::string text =
        "That station runs on another computer: switch it on from there, or open the console without connecting to it.";
    app.do_start(true);
    EXPECT_EQ(app.status_text().toStdString(), text);
    // With true the refusal went to the status text; with false it comes in a message box, which
    // this object answers and records.
    Risposta ok(QMessageBox::Ok);
    app.do_start(false);
    EXPECT_EQ(ok.seen, text);
    EXPECT_EQ(app.engine(), nullptr);
    // Stop with nothing of its own: the remote client refuses the stop order, nothing is left.
    EXPECT_EQ(dopo_stop(app), "Nothing was running here.");
}

TEST_F(Avvio, AnInstalledServiceIsStartedInsteadOfAnEngine) {
    servizio_utente();
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(true);
    EXPECT_EQ(app.status_text(), "Service started. (for this user)");
    // Exact equality also proves that the manager was called only once.
    EXPECT_EQ(chiamate(), "--user start azk-bbs.service\n");
    EXPECT_EQ(app.engine(), nullptr);
}

TEST_F(Avvio, AServiceThatDoesNotObeyIsToldAndTheEngineStartsInTheWindow) {
    servizio_utente();
    // Replaces the obedient script from SetUp; the exit code 1 makes the start fail.
    systemctl("echo 'Failed to start: boom'; exit 1");
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(true);
    EXPECT_NE(chiamate().find("--user start azk-bbs.service"), std::string::npos);
    ASSERT_NE(app.engine(), nullptr);
    EXPECT_TRUE(app.engine()->running());
    app.engine()->stop();
}

TEST_F(Avvio, AFreshStatusFileOfAGoneProcessCountsAsARunningService) {
    Cartella c;
    // No unit is installed here, so this file alone makes do_start report a service and build no
    // engine.
    azk::test::write_file(c.dir.path() / "bbs_status_radio.json", R"({"running":true,"pid":999999,"role":"radio"})");
    App app(c.data(), c.conf());
    app.do_start(true);
    EXPECT_EQ(app.status_text(), "The station is already running as a service.");
    {
        Risposta no(QMessageBox::No);
        app.do_start(false);
        EXPECT_EQ(no.seen, "The service is running: stop it to use the radio from here.");
    }
    EXPECT_EQ(app.engine(), nullptr);
}

TEST_F(Avvio, AnEngineThatRefusesToStartSaysWhy) {
    // With an empty port and tcp 0 the engine refuses to start, and its reason begins with
    // "port/tcp:".
    Cartella c(Valori{{"port", ""}, {"tcp", "0"}});
    App app(c.data(), c.conf());
    app.do_start(true);
    EXPECT_TRUE(app.status_text().startsWith("The station did not start. port/tcp:")) << app.status_text().toStdString();
    Risposta ok(QMessageBox::Ok);
    app.do_start(false);
    // rfind with position 0 can match only at the beginning: it gives 0 when the text has this
    // prefix and npos otherwise.
    EXPECT_EQ(ok.seen.rfind("The station did not start.\n\nport/tcp:", 0), 0u) << ok.seen;
}

TEST_F(Avvio, ShutDownAsksThenStopsEngineAndServiceAndSaysStationOff) {
    Cartella c;
    App app(c.data(), c.conf());
    // Shown so that the isVisible check at the end proves that the shutdown closed the window.
    app.show();
    app.do_start(true);
    ASSERT_TRUE(app.engine()->running());
    {
        Risposta no(QMessageBox::No);
        app.do_shutdown();
        EXPECT_EQ(no.seen, "Shut the station down?\n\nThe BBS goes off the air: nobody can connect until it is started again.");
    }
    EXPECT_TRUE(app.engine()->running());
    // Installed only now, so the start above ran an engine and the shutdown finds both an engine
    // and a service to stop.
    servizio_utente();
    {
        // Two boxes come up in one call: `si` confirms the question, `fine` takes the closing
        // message.
        Risposta si(QMessageBox::Yes);
        Risposta fine(QMessageBox::Ok, 40s);
        app.do_shutdown();
        EXPECT_EQ(fine.seen, "Station off.\n\nengine stopped - service stopped");
    }
    EXPECT_FALSE(app.engine()->running());
    EXPECT_EQ(chiamate(), "--user stop azk-bbs.service\n");
    EXPECT_FALSE(app.isVisible());
}

TEST_F(Avvio, ShutDownWithNothingRunning) {
    Cartella c;
    App app(c.data(), c.conf());
    Risposta si(QMessageBox::Yes);
    Risposta fine(QMessageBox::Ok, 40s);
    app.do_shutdown();
    EXPECT_EQ(fine.seen, "Station off.\n\nNothing was running here.");
}
