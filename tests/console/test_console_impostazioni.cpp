// The console's Settings tab on the offscreen platform: the form made from the option table, its
// check, its save (the values the engine writes kept, the node-key question, the restart of the
// own station), the reset, the backup, the reload of the configuration, and the two frames.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <filesystem>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/i18n.hpp"
#include "console/app.hpp"
#include "console/impostazioni.hpp"
#include "console/servizio.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::console::SchedaImpostazioni;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::Risposta;
namespace fs = std::filesystem;
namespace config = azk::config;

namespace {

// Looks the tab up again at each call. The language test depends on this: its save builds the
// window again, so a pointer taken before must not be used after it.
SchedaImpostazioni* scheda(App& app) {
    auto* s = app.findChild<SchedaImpostazioni*>("tab_Settings");
    EXPECT_NE(s, nullptr);
    return s;
}

// Only for options edited in a text line: a check box or a combo box gives a null pointer here,
// and an option without a field makes at() throw.
QLineEdit* riga(SchedaImpostazioni* s, const std::string& name) { return qobject_cast<QLineEdit*>(s->vars().at(name)); }

// The backups `write` leaves beside the file.
size_t copie(const Cartella& c) {
    size_t n = 0;
    // Each comparison adds 0 or 1. Searching backwards from position 0 can match only at the start
    // of the name, so this is a prefix test.
    for (auto& e : fs::directory_iterator(c.dir.path())) n += e.path().filename().string().rfind("bbs.conf.bak_", 0) == 0;
    return n;
}

// A file's value changed behind the console's back, as the engine does after signing up.
void nel_file(const Cartella& c, const azk::Conf& values) {
    // Reads the whole file and lays `values` over it, so the other options stay as they were. The
    // App's own copy is not touched, which is how the tests make the two differ.
    azk::Conf file = config::read(c.conf());
    for (const auto& [k, v] : values) file[k] = v;
    config::write(c.conf(), file);
}

// Compared in full with what the message box showed, so a change to the wording of the question
// has to be made here too.
const char* const DOMANDA =
    "The node key is about to change.\n\n"
    "Without the right key this station disappears from the AZK server, and\n"
    "a callsign registers only once: a new key has to be asked to the sysop.\n\n"
    "Change it anyway?";

}  // namespace

TEST(ConsoleSettings, TheFormShowsTheBaseOptionsByGroupWithTheirFieldsValuesAndTranslatedHelp) {
    Cartella c(azk::test::Valori{{"gui_lang", "it"}, {"welcome", "Benvenuti"}, {"beacon", "no"}, {"lang", "de"}});
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    azk::Tr it("it");

    // Compared as sets, which catches a missing field as well as an extra one; the order on screen
    // is checked separately below.
    std::set<std::string> campi;
    for (const auto& [name, w] : s->vars()) campi.insert(name);
    EXPECT_EQ(campi, config::BASE());
    // Group titles top to bottom: only the groups holding a base option, in their order.
    auto* griglia = s->findChild<QGridLayout*>("griglia_impostazioni");
    ASSERT_NE(griglia, nullptr);
    std::vector<std::string> ordine;
    // Column 0 holds both the group titles and the option names. Titles are known by their object
    // name and go into the list in brackets, so a title cannot pass for an option. Rows without a
    // label there are skipped.
    for (int r = 0; r < griglia->rowCount(); ++r) {
        auto* item = griglia->itemAtPosition(r, 0);
        auto* l = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (l) ordine.push_back(l->objectName().startsWith("gruppo_") ? "[" + l->text().toStdString() + "]" : l->text().toStdString());
    }
    // The group titles are expected in Italian while the option names stay as they are written in
    // the file.
    EXPECT_EQ(ordine, (std::vector<std::string>{"[" + it("Station") + "]", "call", "sysop", "lat", "lon", "place", "freq",
                                                "[" + it("Service") + "]", "beacon", "bulletins", "[" + it("Screens") + "]",
                                                "lang", "gui_lang", "welcome"}));
    // Without this, a translator that handed back its English input would satisfy the comparison
    // above. The help text gets the same check below.
    EXPECT_NE(it("Station"), "Station");

    EXPECT_TRUE(riga(s, "call")->isReadOnly());
    EXPECT_EQ(riga(s, "call")->text(), "TEST1");
    EXPECT_FALSE(riga(s, "sysop")->isReadOnly());
    EXPECT_EQ(riga(s, "welcome")->text(), "Benvenuti");
    EXPECT_EQ(riga(s, "freq")->text(), "") << "absent: the default";
    EXPECT_FALSE(qobject_cast<QCheckBox*>(s->vars().at("beacon"))->isChecked());
    auto* lang = qobject_cast<QComboBox*>(s->vars().at("lang"));
    ASSERT_NE(lang, nullptr);
    EXPECT_FALSE(lang->isEditable());
    EXPECT_EQ(lang->currentText(), "de");
    EXPECT_EQ(lang->count(), 6);
    auto* aiuto = s->findChild<QLabel*>("aiuto_lat");
    EXPECT_EQ(aiuto->text().toStdString(), it("Latitude of the station (weather and locator)"));
    EXPECT_NE(aiuto->text(), "Latitude of the station (weather and locator)");
    EXPECT_TRUE(aiuto->styleSheet().contains("#555"));
}

// A failed check must stop the save as a whole: the file stays the same byte for byte, no backup
// appears, and the App's configuration in memory keeps the old latitude.
TEST(ConsoleSettings, CheckListsALatOfAbcAndSaveThenWritesNothing) {
    Cartella c;
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    {
        // The answer is set up before the call that opens the box, and `seen` is read afterwards.
        // The untouched form passes the check, which shows that the complaint below comes from
        // "abc" alone.
        Risposta ok(QMessageBox::Ok);
        s->check_settings();
        EXPECT_EQ(ok.seen, "Done.");
    }
    riga(s, "lat")->setText("abc");
    {
        Risposta ok(QMessageBox::Ok);
        app.findChild<QPushButton*>("check_settings")->click();
        EXPECT_EQ(ok.seen, "lat: deve essere un numero (es. 41.64)");
    }
    // Read after the field was edited but before saving, so that any write by the save would show
    // as a difference.
    const std::string prima = azk::test::read_file(c.conf());
    {
        Risposta ok(QMessageBox::Ok);
        app.findChild<QPushButton*>("save_settings")->click();
        EXPECT_EQ(ok.seen, "lat: deve essere un numero (es. 41.64)");
    }
    EXPECT_EQ(azk::test::read_file(c.conf()), prima);
    EXPECT_EQ(copie(c), 0u);
    EXPECT_EQ(config::text(app.conf(), "lat"), "41.64");
}

TEST(ConsoleSettings, SaveKeepsTheNameAndKeyTheEngineWroteWhenTheFormHoldsNone) {
    // Opened before the station signed up: no name, no key.
    Cartella c(azk::test::Valori{{"call", ""}, {"node_url", "http://127.0.0.1:9"}});
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    // Done after the App has loaded its configuration, so the form and the console's copy still
    // have an empty name and no key while the file has both.
    nel_file(c, {{"call", std::string("IZ9ABC")}, {"node_token", std::string("chiave-nuova")}});
    riga(s, "sysop")->setText("IZ0NEW");
    {
        // `seen` stays empty only if no box came up. Had the question appeared, it would have been
        // answered No and its text would fail the check below.
        Risposta nessuna(QMessageBox::No, 3s);
        s->save_settings();
        EXPECT_EQ(nessuna.seen, "") << "no question: the console's copy held no key";
    }
    // The saved file is a mix of both sides: the name and the key come from the file, the sysop
    // from the form.
    auto file = config::read(c.conf());
    EXPECT_EQ(config::text(file, "call"), "IZ9ABC");
    EXPECT_EQ(config::text(file, "node_token"), "chiave-nuova");
    EXPECT_EQ(config::text(file, "sysop"), "IZ0NEW");
    // The save also brings the values found in the file back into the form, the window title and
    // the configuration in memory; otherwise the console would go on with an empty name.
    EXPECT_EQ(riga(s, "call")->text(), "IZ9ABC");
    EXPECT_TRUE(app.windowTitle().endsWith(" - IZ9ABC")) << app.windowTitle().toStdString();
    EXPECT_EQ(config::text(app.conf(), "node_token"), "chiave-nuova");
    EXPECT_EQ(app.status_text().toStdString(), "Saved. " + c.conf());
    // At least one, not exactly one: nel_file also goes through config::write, which may already
    // have left a copy of its own.
    EXPECT_GE(copie(c), 1u) << "the old file is kept before it is replaced";
}

TEST(ConsoleSettings, AnOlderKeyInTheConsoleAsksBeforeReplacingTheOneInTheFile) {
    struct Caso {
        QMessageBox::StandardButton risposta;
        const char* resta;
    };
    // With No the key in the file stays and the console takes it over; with Yes the console's
    // older key replaces it. Either way the file and the console hold the same key afterwards.
    for (const Caso& k : {Caso{QMessageBox::No, "chiave-nuova"}, Caso{QMessageBox::Yes, "chiave-vecchia"}}) {
        Cartella c(azk::test::Valori{{"node_token", "chiave-vecchia"}});
        App app(c.data(), c.conf());
        // The App has already loaded "chiave-vecchia", so from here the console holds the older
        // key and the file the newer one.
        nel_file(c, {{"node_token", std::string("chiave-nuova")}});
        {
            Risposta r(k.risposta);
            scheda(app)->save_settings();
            EXPECT_EQ(r.seen, DOMANDA);
        }
        EXPECT_EQ(config::text(config::read(c.conf()), "node_token"), k.resta);
        EXPECT_EQ(config::text(app.conf(), "node_token"), k.resta);
    }
}

TEST(ConsoleSettings, EveryOptionOfTheTableGoesThroughSaveAndReloadUnchanged) {
    // A value for every option other than its default, of the option's own kind.
    azk::Conf valori;
    // Text options that get a value of their own; the others get "valore di " and their name. The
    // welcome text holds ';' and '#' to show that both come back from the file as part of the
    // value.
    std::map<std::string, std::string> testi = {
        {"call", "IZ0RT"},          {"lat", "45.07"},       {"lon", "7.69"},        {"grid", "JN35"},
        {"port", "/dev/ttyUSB0"},   {"to", "ALL"},          {"api_bind", "127.0.0.1"}, {"node_url", "http://127.0.0.1:9"},
        {"welcome", "Ciao ; #tutti"}, {"data", "/altrove"}};
    for (const auto& o : config::SCHEMA()) {
        if (o.type == "int") {
            // Each value is derived from the default so that it must differ: integers go up by 1,
            // floats by 0.5, booleans are turned round, and a choice takes its first entry that is
            // not the default.
            valori[o.name] = std::get<long long>(o.def) + 1;
        } else if (o.type == "float") {
            valori[o.name] = std::get<double>(o.def) + 0.5;
        } else if (o.type == "bool") {
            valori[o.name] = !std::get<bool>(o.def);
        } else if (o.type == "choice") {
            for (const auto& scelta : o.choices)
                if (scelta != std::get<std::string>(o.def)) {
                    valori[o.name] = scelta;
                    break;
                }
        } else {
            valori[o.name] = testi.count(o.name) ? testi[o.name] : "valore di " + o.name;
        }
        // A value equal to the default would let the test pass even if the option were lost on the
        // way, so this is checked for each one.
        ASSERT_NE(config::as_text(valori[o.name]), config::as_text(o.def)) << o.name;
    }
    // The save refuses a form that fails the check, so the made-up values have to pass it before
    // the round trip can mean anything.
    ASSERT_EQ(config::check(valori), std::vector<std::string>{});
    // gui_lang is picked by the rule for choices above, and the status text below is compared in
    // English.
    ASSERT_EQ(config::text(valori, "gui_lang"), "en") << "the window stays in English";
    Cartella c;
    config::write(c.conf(), valori);

    App app(c.data(), c.conf());
    auto* s = scheda(app);
    {
        // The console loaded the same key that is in the file, so the save has nothing to ask
        // about.
        Risposta nessuna(QMessageBox::No, 3s);
        s->save_settings();
        EXPECT_EQ(nessuna.seen, "");
    }
    ASSERT_EQ(app.status_text().toStdString(), "Saved. " + c.conf());
    auto letto = config::read(c.conf());
    for (const auto& o : config::SCHEMA()) {
        EXPECT_EQ(config::as_text(letto.at(o.name)), config::as_text(valori.at(o.name))) << o.name;
        // The text alone cannot tell the number 5 from the string "5". Comparing the variant's
        // index shows that the option also came back with its type.
        EXPECT_EQ(letto.at(o.name).index(), valori.at(o.name).index()) << o.name;
    }
    // The form has fields for the base options only, yet what it collects must equal the whole
    // file: options without a field have to be carried along, or a save would lose them.
    EXPECT_EQ(s->collect_settings(), letto);

    // "Reload config" gives each field the file's value.
    nel_file(c, {{"sysop", std::string("IZ9REL")}, {"beacon", true}, {"lang", std::string("es")}});
    app.do_reload();
    EXPECT_EQ(riga(s, "sysop")->text(), "IZ9REL");
    EXPECT_TRUE(qobject_cast<QCheckBox*>(s->vars().at("beacon"))->isChecked());
    EXPECT_EQ(qobject_cast<QComboBox*>(s->vars().at("lang"))->currentText(), "es");
}

TEST(ConsoleSettings, ResetToDefaultsTouchesOnlyTheFormAndSavingBringsTheNameBack) {
    Cartella c(azk::test::Valori{{"welcome", "Ciao"}, {"beacon", "no"}, {"lang", "it"}});
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    const std::string prima = azk::test::read_file(c.conf());
    app.findChild<QPushButton*>("defaults_settings")->click();
    // Only options with a field can be compared here, because the reset acts on the form.
    for (const auto& o : config::SCHEMA()) {
        if (s->vars().count(o.name)) {
            EXPECT_EQ(config::as_text(s->collect_settings().at(o.name)), config::as_text(o.def)) << o.name;
        }
    }
    EXPECT_EQ(riga(s, "call")->text(), "");
    EXPECT_EQ(azk::test::read_file(c.conf()), prima);
    // With a position it saves, and the name comes back from the file.
    riga(s, "lat")->setText("41.64");
    riga(s, "lon")->setText("13.34");
    // An empty call is filled in from the file, but an empty welcome is saved as empty. Only the
    // name is protected, so a sysop can still clear an ordinary text.
    s->save_settings();
    auto file = config::read(c.conf());
    EXPECT_EQ(config::text(file, "call"), "TEST1");
    EXPECT_EQ(config::text(file, "welcome"), "");
    EXPECT_EQ(config::text(file, "lang"), "en");
    EXPECT_EQ(riga(s, "call")->text(), "TEST1");
}

TEST(ConsoleSettings, SavingWhileTheOwnStationRunsRestartsItOnlyWhenTheSysopAgrees) {
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(true);
    ASSERT_NE(app.engine(), nullptr);
    ASSERT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    // Kept to tell, after the first save, whether the same engine is still there.
    azk::Engine* prima = app.engine();
    auto* s = scheda(app);
    riga(s, "sysop")->setText("IZ0AAA");
    {
        Risposta no(QMessageBox::No);
        s->save_settings();
        EXPECT_EQ(no.seen, "Are you sure? (riavvio del servizio)");
    }
    // After No, the engine is the same object and still runs with the sysop it was started with,
    // so saving does not change a running station.
    EXPECT_EQ(app.engine(), prima);
    EXPECT_EQ(config::text(app.engine()->conf(), "sysop"), "IZ0SYS") << "running as it was started";
    riga(s, "sysop")->setText("IZ0BBB");
    {
        Risposta si(QMessageBox::Yes);
        s->save_settings();
    }
    // The restart is recognised by the new sysop in the engine's configuration and not by its
    // address, since a new object may be given the address of the old one.
    ASSERT_NE(app.engine(), nullptr);
    EXPECT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    EXPECT_EQ(config::text(app.engine()->conf(), "sysop"), "IZ0BBB");
    app.engine()->stop();
}

TEST(ConsoleSettings, BackupCopiesTheArchiveHereAndARemoteStationCannot) {
    Cartella c;
    {
        // This App lives in its own block, so it is gone before the second one opens the same data
        // folder.
        App app(c.data(), c.conf());
        fs::path copia = c.dir.path() / "copia.db";
        ASSERT_TRUE(scheda(app)->backup_a(copia.string()));
        EXPECT_TRUE(fs::exists(copia));
        EXPECT_EQ(app.status_text().toStdString(), "Saved. " + copia.string());
    }
    // A remote station pointed at this computer keeps its Settings tab, but its archive is not here.
    App app(c.data(), c.conf(), std::make_shared<azk::Remoto>("127.0.0.1:9"));
    fs::path copia = c.dir.path() / "remota.db";
    {
        // The refusal has to show in three ways: the call returns false, the box tells the sysop
        // where to make the copy, and no file is left behind.
        Risposta ok(QMessageBox::Ok);
        EXPECT_FALSE(scheda(app)->backup_a(copia.string()));
        EXPECT_EQ(ok.title, "AZK BBS");
        EXPECT_EQ(ok.seen, "la copia dell'archivio si fa sulla macchina della BBS");
    }
    EXPECT_FALSE(fs::exists(copia));
}

TEST(ConsoleSettings, ServiceAndRemoteMaintenanceFrames) {
    struct Caso {
        const char* token;
        const char* riga;
    };
    // A key made only of spaces counts as no key, so the first case expects the line about signing
    // up.
    for (const Caso& k : {Caso{"  ", "Signing up by itself: it needs the internet, and it keeps trying."},
                          Caso{"chiave", "Active: the station reports its address to http://127.0.0.1:9."}}) {
        Cartella c(azk::test::Valori{{"node_token", k.token}, {"node_url", "http://127.0.0.1:9"}});
        App app(c.data(), c.conf());
        EXPECT_EQ(app.findChild<QLabel*>("stato_nodo")->text(), k.riga);
    }
    // What follows holds only on a computer without the service, and the test presses the stop
    // button, which must not reach a real one. The skip comes after the loop so that its checks
    // run everywhere.
    if (!azk::servizio_installato().empty()) GTEST_SKIP() << "this computer has the service installed";
    Cartella c;
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    // The label is not filled in at once, so the test waits for its text before comparing it.
    ASSERT_TRUE(finche([&] { return !s->etichetta_servizio()->text().isEmpty(); }));
    EXPECT_EQ(s->etichetta_servizio()->text(), "No service installed: the station runs in this window.");
    EXPECT_EQ(app.findChild<QPushButton*>("status_service")->text(), "status");
    Risposta ok(QMessageBox::Ok);
    app.findChild<QPushButton*>("stop_service")->click();
    EXPECT_EQ(ok.seen, "No service installed on this computer: use Install service, or run the station in this window with Start.");
}

TEST(ConsoleSettings, SavingANewWindowLanguageBuildsTheWindowAgainOnTheSettingsTab) {
    Cartella c;
    App app(c.data(), c.conf());
    app.tabs()->setCurrentWidget(scheda(app));
    auto* gui = qobject_cast<QComboBox*>(scheda(app)->vars().at("gui_lang"));
    gui->setCurrentText("it");
    scheda(app)->save_settings();
    azk::Tr it("it");
    // The new window may not be ready when the save returns. The button is looked up again at each
    // try because the rebuild replaces it.
    ASSERT_TRUE(finche([&] { return app.findChild<QPushButton*>("start")->text().toStdString() == it("Start"); }));
    EXPECT_NE(it("Start"), "Start");
    // The object name stays in English whatever the language, so it identifies the tab, while the
    // visible title must be the translated one.
    EXPECT_EQ(app.tabs()->currentWidget()->objectName(), "tab_Settings");
    EXPECT_EQ(app.tab_title(app.tabs()->currentIndex()).toStdString(), it("Settings"));
    EXPECT_EQ(qobject_cast<QComboBox*>(scheda(app)->vars().at("gui_lang"))->currentText(), "it");
    EXPECT_EQ(config::text(config::read(c.conf()), "gui_lang"), "it");
}
