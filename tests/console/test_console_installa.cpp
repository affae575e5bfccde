// The "Install service" dialog from the window: what it asks, and the user's installation it
// starts, against a stand-in for the system's commands and a temporary home folder.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "console/app.hpp"
#include "console/dialogo_servizio.hpp"
#include "window.hpp"

using azk::console::App;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::Risposta;
namespace fs = std::filesystem;

namespace {

// Presses the named button of the install dialog when it opens, and keeps what it showed.
class Scelta {
public:
    // The dialog is modal and holds up the test until it is answered, so a timer running in the
    // dialog's own event loop presses the button. It must be created before the call that opens
    // the dialog. `bottone` is kept as a pointer, so it has to outlive the timer; the tests pass
    // literals.
    explicit Scelta(const char* bottone) {
        QObject::connect(&timer_, &QTimer::timeout, [this, bottone] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!d || d->objectName() != "dialogo_servizio") {
                // Gives up after about 1000 turns of 20 ms, some 20 seconds, so the timer does not
                // run on when no dialog comes.
                if (++giri_ > 1000) timer_.stop();
                return;
            }
            // Stopped before the click, so that the dialog is read and answered once only.
            timer_.stop();
            titolo = d->windowTitle().toStdString();
            sopra = d->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            // Labels and buttons are kept in the order findChildren gives, and the test compares
            // the lists exactly, so the order in which the dialog creates them matters.
            for (auto* l : d->findChildren<QLabel*>()) testi.push_back({l->text().toStdString(), l->font().bold()});
            for (auto* b : d->findChildren<QPushButton*>()) bottoni.push_back(b->text().toStdString());
            if (auto* b = d->findChild<QPushButton*>(bottone)) b->click();
        });
        timer_.start(20);
    }
    std::string titolo;
    bool sopra = false;
    std::vector<std::pair<std::string, bool>> testi;  // text, bold
    std::vector<std::string> bottoni;

private:
    QTimer timer_;
    int giri_ = 0;
};

// Gives each test a temporary home folder and records the system commands instead of running them,
// so nothing is installed for the real user.
class Installa : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(casa);
        // Copied into a string, because setenv may make the pointer from getenv invalid.
        vecchia_casa = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", casa.string().c_str(), 1);
    }
    // The tests share one process, so HOME must not go on pointing at a folder that is removed
    // with the fixture.
    void TearDown() override { setenv("HOME", vecchia_casa.c_str(), 1); }

    // Each command is noted as one line and reported as successful (exit code 0, no output), so
    // the installation runs to its end. The function captures `this`, so it must not be used after
    // the fixture is gone.
    azk::Sistema sistema() {
        azk::Sistema s;
        s.radice = (tmp.path() / "radice").string();
        s.esegui = [this](const std::vector<std::string>& c, const std::optional<azk::Ambiente>&, double) {
            chiamate.push_back(azk::join(c, " "));
            return std::pair<int, std::string>{0, ""};
        };
        return s;
    }

    // Declared before `casa`, whose initialiser uses it: members are initialised in the order of
    // their declaration.
    azk::test::TempDir tmp;
    fs::path casa = tmp.path() / "casa";
    std::string vecchia_casa;
    std::vector<std::string> chiamate;
};

}  // namespace

TEST_F(Installa, ForMeInstallsTheUserServiceAndRefreshesTheState) {
    Cartella c;
    App app(c.data(), c.conf());
    int aggiornato = 0;
    Scelta scelta("per_me");
    Risposta info(QMessageBox::Ok);
    azk::console::installa_servizio(app, [&] { ++aggiornato; }, sistema());

    EXPECT_EQ(scelta.titolo, "Install service");
    EXPECT_TRUE(scelta.sopra);
    EXPECT_EQ(scelta.testi, (std::vector<std::pair<std::string, bool>>{
                                {"How should the station start by itself?", true},
                                {"For me: starts when I log in to this computer. No password needed.\n"
                                 "System-wide: starts when the computer is switched on, even before anyone logs in.\n"
                                 "It asks for the password once, in the system window.",
                                 false}}));
    EXPECT_EQ(scelta.bottoni, (std::vector<std::string>{"For me", "System-wide", "Cancel"}));

    const std::string unita = (casa / ".config/systemd/user/azk-bbs.service").string();
    // The order counts: systemd has to reload its units before it can enable the one just written.
    // Both commands carry --user, so nothing is done system-wide.
    EXPECT_EQ(chiamate, (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user enable --now azk-bbs"}));
    EXPECT_EQ(info.seen, "Installed for this user: it starts when you log in.\n\n" + unita);
    EXPECT_EQ(app.status_text().toStdString(), "Done. " + unita);
    EXPECT_NE(azk::test::read_file(unita).find("Description=AZK BBS (stazione TEST1)\n"), std::string::npos);
    // The callback may run after the call has returned, so the test waits for it.
    EXPECT_TRUE(finche([&] { return aggiornato == 1; }));
}

// No command was recorded and no .config folder exists, so cancelling leaves neither a unit file
// nor an empty folder for one.
TEST_F(Installa, CancelDoesNothing) {
    Cartella c;
    App app(c.data(), c.conf());
    Scelta scelta("annulla");
    azk::console::installa_servizio(app, {}, sistema());
    EXPECT_EQ(scelta.titolo, "Install service");
    EXPECT_TRUE(chiamate.empty());
    EXPECT_FALSE(fs::exists(casa / ".config"));
}
