// The console's update offer: what it offers and refuses, its button in the top bar, the notice
// about a station on an older program, and updates run against the download stand-in with the
// tests' signing key, into a program file of a temporary folder (never this test program).
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include <unistd.h>

#include "azkbbs/common.hpp"
#include "azkbbs/store.hpp"
#include "console/aggiornamento.hpp"
#include "console/app.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
namespace ag = azk::aggiorna;
namespace fs = std::filesystem;
using azk::console::App;
using azk::console::OffertaAggiornamento;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::Risposta;

namespace {

// The two versions stand far above and far below the program's own, so the tests compare against
// `azk::VERSION` without knowing its value.
const std::string NUOVA = "99.0.0";
const std::string VECCHIA = "0.0.1";

// A fresh status file of a station process of this computer with `extra` fields.
void stato(const Cartella& c, const std::string& extra) {
    // The pid is that of the test process itself, so the file names a process that is really alive
    // while the test runs.
    azk::test::write_file(c.dir.path() / "bbs_status_radio.json",
                          R"({"running":true,"mode":"MODE SERVER","role":"radio","pid":)" + std::to_string(getpid()) +
                              R"(,"sessions_list":[])" + extra + "}");
}

QPushButton* pulsante(App& app) { return app.findChild<QPushButton*>("agg_btn"); }

// A window whose update works on a program file of its own, published newer on the stand-in.
struct ConsoleUpdateSite : ::testing::Test {
    Cartella c;
    azk::test::TempDir site, prefix;
    azk::test::FakeWeb web{site.path()};
    ag::Installazione in{ag::sito_da(web.url() + "/download"), (prefix / "azk_bbs").string(), true,
                         azk::test::chiave_di_prova()};
    // The two programs differ in length (4 << 20 against 5 << 20) and in fill letter, so comparing
    // the program file with them tells beyond doubt which one is in place.
    const std::string vecchio = azk::test::programma_di_prova(4 << 20, 'o');
    const std::string nuovo = azk::test::programma_di_prova(5 << 20, 'n');
    App app{c.data(), c.conf()};
    OffertaAggiornamento& agg = app.aggiornamento();
    std::vector<std::string> riavvii;
    std::vector<int> fini;

    ConsoleUpdateSite() {
        azk::test::write_file(in.eseguibile, vecchio);
        agg.usa(in, ag::piattaforma());
        // Restart and exit are replaced by recorders before any test begins: an update that
        // succeeds would otherwise act on the test process. The tests then read from the two lists
        // what was asked, and how many times.
        agg.mosse().riavvia = [this](const std::string& kind) { riavvii.push_back(kind); };
        agg.mosse().fine = [this](int status) { fini.push_back(status); };
    }
    // Requests for the program itself (not its version or signature).
    size_t scaricamenti() {
        size_t n = 0;
        // The comparison is with the whole path, so the other requests under the same prefix add 0
        // and only the program file adds 1.
        for (const auto& r : web.requests("/download/")) n += r == "/download/" + ag::nome_file();
        return n;
    }
};

}  // namespace

TEST(ConsoleUpdateDecisions, WhatIsOfferedRefusedAndToldFromAStatus) {
    EXPECT_EQ(azk::console::da_offrire(NUOVA, azk::VERSION), NUOVA);
    // The same version, an older one, an empty one and a text that is no version all give the
    // empty string, which means no offer.
    for (const std::string& v : {std::string(azk::VERSION), VECCHIA, std::string(""), std::string("n/a")}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(azk::console::da_offrire(v, azk::VERSION), "");
    }

    struct Caso {
        bool in_corso, qui, impacchettato;
        std::string testo;
    };
    // The rows also show which reason wins. In the first all three conditions would refuse, and
    // the update in progress decides; in the second the station being elsewhere comes before the
    // unpackaged program. An empty text means the update may go on.
    for (const Caso& k : std::vector<Caso>{
             {true, false, false, "-"},
             {false, false, false, "The station runs on another computer: update it from there, or from AZK HUB."},
             {false, true, false, "This window runs from the source files: update them by hand."},
             {false, true, true, ""},
         })
        EXPECT_EQ(azk::console::rifiuto(k.in_corso, k.qui, k.impacchettato), k.testo) << k.in_corso << k.qui << k.impacchettato;

    struct DaStato {
        nlohmann::json st;
        std::string cosa, versione;
    };
    const std::string v = azk::VERSION;
    // A newer `update` is an offer. An `update` equal to this program's version, with an older
    // `version`, means the station lags behind. Missing fields, a number or null in place of a
    // text, and a status that is not even an object must all give nothing rather than throw.
    for (const DaStato& k : std::vector<DaStato>{
             {{{"update", NUOVA}, {"version", VECCHIA}}, "offri", NUOVA},
             {{{"update", v}, {"version", VECCHIA}}, "indietro", VECCHIA},
             {{{"update", ""}, {"version", v}}, "", ""},
             {{{"version", NUOVA}}, "", ""},
             {{{"update", 7}, {"version", nullptr}}, "", ""},
             {{{"running", false}}, "", ""},
             {nlohmann::json::array(), "", ""},
         }) {
        auto d = azk::console::dallo_stato(k.st, v);
        EXPECT_EQ(d.cosa, k.cosa) << k.st.dump();
        EXPECT_EQ(d.versione, k.versione) << k.st.dump();
    }

    auto eco = [](const std::string& key) { return "<" + key + ">"; };
    EXPECT_EQ(azk::console::domanda(eco, NUOVA, "1.0.0"),
              "<A new version of the program is available: 99.0.0 (this is 1.0.0).>\n\n<Download it and restart the station "
              "now? It takes about a minute; the station is off the air meanwhile.>");
}

TEST(ConsoleUpdate, TheAmberButtonStandsLeftOfTheBadgeAndSurvivesALanguageSwitch) {
    Cartella c;
    App app(c.data(), c.conf());
    auto& agg = app.aggiornamento();
    ASSERT_NE(pulsante(app), nullptr);
    EXPECT_TRUE(pulsante(app)->isHidden());

    // The program's own version is not an offer: the button stays hidden and no version is
    // remembered.
    agg.mostra_aggiornamento(azk::VERSION);
    EXPECT_TRUE(pulsante(app)->isHidden());
    EXPECT_EQ(agg.versione(), "");

    agg.mostra_aggiornamento(NUOVA);
    QPushButton* b = pulsante(app);
    EXPECT_FALSE(b->isHidden());
    EXPECT_TRUE(b->isEnabled());
    EXPECT_EQ(b->text().toStdString(), "UPDATE to 99.0.0");
    EXPECT_NE(b->styleSheet().indexOf("#f9a825"), -1);
    EXPECT_NE(b->styleSheet().indexOf(":pressed { background: #ffca28"), -1);
    EXPECT_EQ(app.status_text().toStdString(),
              std::string("A new version of the program is available: 99.0.0 (this is ") + azk::VERSION + ").");
    // Just left of the modem badge in the top bar.
    auto* badge = app.findChild<QLabel*>("badge");
    auto* top = qobject_cast<QHBoxLayout*>(b->parentWidget()->layout()->itemAt(0)->layout());
    ASSERT_NE(top, nullptr);
    // The badge must take the very next place in the row, so a widget put between the two would
    // fail here as well.
    EXPECT_EQ(top->indexOf(b) + 1, top->indexOf(badge));

    // The same version again changes nothing, not even the status bar.
    app.say("x");
    agg.mostra_aggiornamento(NUOVA);
    EXPECT_EQ(app.status_text().toStdString(), "x");

    app.change_lang("Italiano");
    // The button is looked up again instead of reusing the old pointer, so the check holds even if
    // the switch builds a new one.
    b = pulsante(app);
    EXPECT_FALSE(b->isHidden());
    EXPECT_EQ(b->text().toStdString(), "AGGIORNA a 99.0.0");
}

TEST(ConsoleUpdate, AStationOnAnOlderProgramIsToldOncePerVersion) {
    Cartella c;
    App app(c.data(), c.conf());
    auto& agg = app.aggiornamento();
    // Through the tick: the station's own find is offered.
    stato(c, R"(,"version":")" + std::string(azk::VERSION) + R"(","update":")" + NUOVA + "\"");
    // Nobody calls the offer here: the window has to read the status file by itself while the wait
    // lets its events run.
    ASSERT_TRUE(finche([&] { return !pulsante(app)->isHidden(); }));
    EXPECT_EQ(agg.versione(), NUOVA);

    auto nota = [](const std::string& v) {
        return "The station is still running version " + v + ", this program is " + azk::VERSION +
               ": stop and start it again to use the new one.";
    };
    // The status is now handed in directly, not through the file, which still names the newer
    // version. It carries no `update`, so the earlier offer is withdrawn along with the notice
    // being given.
    agg.dal_stato({{"version", VECCHIA}});
    EXPECT_EQ(app.status_text().toStdString(), nota(VECCHIA));
    EXPECT_TRUE(pulsante(app)->isHidden());
    EXPECT_EQ(agg.versione(), "");
    // The "x" is a marker: if the same old version were told a second time, the notice would
    // overwrite it. A different old version, 0.0.2, is told again.
    app.say("x");
    agg.dal_stato({{"version", VECCHIA}});
    EXPECT_EQ(app.status_text().toStdString(), "x");
    agg.dal_stato({{"version", "0.0.2"}});
    EXPECT_EQ(app.status_text().toStdString(), nota("0.0.2"));
}

TEST(ConsoleUpdate, AWindowRunFromItsBuildFolderOnlyTellsHowToUpdate) {
    Cartella c;
    App app(c.data(), c.conf());
    app.aggiornamento().mostra_aggiornamento(NUOVA);
    Risposta ok(QMessageBox::Ok);
    app.aggiornamento().do_update(true);
    // The refusal comes in a message box, whose text `seen` keeps, and it comes before anything is
    // marked as in progress.
    EXPECT_EQ(ok.seen, "This window runs from the source files: update them by hand.");
    EXPECT_FALSE(app.aggiornamento().in_corso());
}

TEST_F(ConsoleUpdateSite, TheWindowLooksForANewerProgramByItselfSoonAfterOpening) {
    azk::test::pubblica(site.path(), ag::piattaforma(), NUOVA, nuovo);
    // No look is asked for here, so the button can only appear through the window's own check; the
    // longer wait leaves it time to start.
    ASSERT_TRUE(finche([&] { return !pulsante(app)->isHidden(); }, 15s));
    EXPECT_EQ(pulsante(app)->text().toStdString(), "UPDATE to 99.0.0");
    EXPECT_EQ(scaricamenti(), 0u) << "looking downloads nothing";
    // A later look that finds nothing newer takes the offer back.
    azk::test::pubblica(site.path(), ag::piattaforma(), azk::VERSION, nuovo);
    agg.controlla_aggiornamenti();
    ASSERT_TRUE(finche([&] { return pulsante(app)->isHidden(); }));
    EXPECT_EQ(agg.versione(), "");
}

TEST_F(ConsoleUpdateSite, NothingNewerOnTheSiteIsSaidInTheStatusBar) {
    azk::test::pubblica(site.path(), ag::piattaforma(), azk::VERSION, nuovo);
    agg.do_update(true);
    // The status bar is read right after the call with no wait, so the look at the site must be
    // over when `do_update` returns.
    EXPECT_EQ(app.status_text().toStdString(), "Already up to date.");
    web.mode("download", "500");
    agg.do_update(true);
    // Only the beginning is compared, since the text in brackets depends on how the request
    // failed. A site that cannot be read must not pass for "up to date".
    EXPECT_EQ(app.status_text().toStdString().rfind("sito non raggiungibile (", 0), 0u) << app.status_text().toStdString();
    EXPECT_FALSE(agg.in_corso());
    EXPECT_EQ(scaricamenti(), 0u);
}

TEST_F(ConsoleUpdateSite, TwoPressesDownloadOnceThenTheProgramIsReplacedAndStartedAgain) {
    azk::test::pubblica(site.path(), ag::piattaforma(), NUOVA, nuovo);
    agg.mostra_aggiornamento(NUOVA);
    {
        Risposta no(QMessageBox::No);
        pulsante(app)->click();
        EXPECT_EQ(no.seen, std::string("A new version of the program is available: 99.0.0 (this is ") + azk::VERSION +
                               ").\n\nDownload it and restart the station now? It takes about a minute; the station is "
                               "off the air meanwhile.");
    }
    // The answer No leaves everything as it was, so the next press can ask again.
    EXPECT_FALSE(agg.in_corso());
    {
        Risposta si(QMessageBox::Yes);
        pulsante(app)->click();
    }
    EXPECT_TRUE(agg.in_corso());
    EXPECT_FALSE(pulsante(app)->isEnabled());
    // A click on a disabled button does nothing in Qt, so the direct call that follows is what
    // tries the guard behind the button. Together they must still give a single download.
    pulsante(app)->click();
    agg.do_update(false);
    ASSERT_TRUE(finche([&] { return !fini.empty(); }, 20s));
    EXPECT_EQ(scaricamenti(), 1u);
    EXPECT_TRUE(azk::test::read_file(in.eseguibile) == nuovo);
    // One restart with an empty kind and one exit with status 0: a second run of the update would
    // make either list longer.
    EXPECT_EQ(riavvii, std::vector<std::string>{""});
    EXPECT_EQ(fini, std::vector<int>{0});
}

TEST_F(ConsoleUpdateSite, ABadSignatureFailsWithABoxAndLeavesTheProgramAlone) {
    // The last argument publishes the program with a signature that does not verify.
    azk::test::pubblica(site.path(), ag::piattaforma(), NUOVA, nuovo, false);
    agg.mostra_aggiornamento(NUOVA);
    Risposta ok(QMessageBox::Ok);
    agg.do_update(false);
    ASSERT_TRUE(finche([&] { return !ok.seen.empty(); }, 20s));
    EXPECT_EQ(ok.seen, "Update failed: firma del programma non valida");
    EXPECT_EQ(app.status_text().toStdString(), ok.seen);
    EXPECT_FALSE(agg.in_corso());
    // After a failure the button works again for another try, the old program is there byte for
    // byte, no ".new" file is left beside it, and no exit was asked, so the window goes on.
    EXPECT_TRUE(pulsante(app)->isEnabled());
    EXPECT_TRUE(azk::test::read_file(in.eseguibile) == vecchio);
    EXPECT_FALSE(fs::exists(in.eseguibile + ".new"));
    EXPECT_TRUE(fini.empty());
}

TEST_F(ConsoleUpdateSite, AProgramFileOfAnotherUserIsLeftToTheRunningStation) {
    // The refusal the download meets when the service's user owns the program's folder.
    agg.mosse().scarica = [](const std::string&, const ag::Progresso&, const std::string&,
                             const ag::Installazione& in) -> std::string {
        throw ag::PermessoNegato("non posso scrivere " + in.eseguibile + ".part (Permission denied)");
    };
    azk::test::pubblica(site.path(), ag::piattaforma(), NUOVA, nuovo);
    agg.mostra_aggiornamento(NUOVA);
    stato(c, "");
    // The window must have seen the station first: the update falls back on the station only when
    // `remote()` has something in it, as the second half of the test shows.
    ASSERT_TRUE(finche([&] { return !app.remote().empty(); }));
    agg.do_update(false);
    ASSERT_TRUE(finche([&] { return !agg.in_corso(); }));
    EXPECT_EQ(app.status_text().toStdString(), "Cannot replace the program file (non posso scrivere " + in.eseguibile +
                                                   ".part (Permission denied)): the service will do it by itself.");
    // Nothing is in progress in this window any more, yet the button stays off, because the order
    // has already been left to the service.
    EXPECT_FALSE(pulsante(app)->isEnabled());
    azk::Store db((fs::path(c.data()) / "bbs.db").string());
    // The order waits in the shared archive under "radio", the role written in the status file,
    // and there must be exactly one.
    auto ordini = db.pop_cmds("radio");
    ASSERT_EQ(ordini.size(), 1u);
    EXPECT_EQ(ordini[0].kind, "update");

    // With no station to take the order, the same refusal is a failure.
    fs::remove(fs::path(c.data()) / "bbs_status_radio.json");
    // The window has to notice that the file is gone before the second try, or it would still
    // count on the station.
    ASSERT_TRUE(finche([&] { return app.remote().empty(); }));
    Risposta ok(QMessageBox::Ok);
    agg.do_update(false);
    ASSERT_TRUE(finche([&] { return !ok.seen.empty(); }));
    EXPECT_EQ(ok.seen.rfind("Update failed: non posso scrivere", 0), 0u) << ok.seen;
}

TEST_F(ConsoleUpdateSite, TheServersRequestThroughTheOwnEngineUpdatesWithoutAQuestion) {
    azk::test::pubblica(site.path(), ag::piattaforma(), NUOVA, nuovo);
    app.do_start(true);
    ASSERT_NE(app.engine(), nullptr);
    ASSERT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    // The engine gets the same temporary installation as the window, so its part of the update
    // also works on the test's program file.
    app.engine()->set_installazione(in);
    // A question would be answered No, and so stop the update.
    Risposta nessuna(QMessageBox::No);
    auto [ok, detto] = app.engine()->aggiorna_programma("server");
    EXPECT_TRUE(ok) << detto;
    ASSERT_TRUE(finche([&] { return !fini.empty(); }, 20s));
    // An empty `seen` proves that no box was opened at all. The engine must also be stopped by the
    // time the exit is asked.
    EXPECT_EQ(nessuna.seen, "");
    EXPECT_EQ(scaricamenti(), 1u);
    EXPECT_FALSE(app.engine()->running());
    EXPECT_TRUE(azk::test::read_file(in.eseguibile) == nuovo);
    EXPECT_EQ(fini, std::vector<int>{0});
}
