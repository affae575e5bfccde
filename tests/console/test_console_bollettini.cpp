// The console's Bulletins tab on the offscreen platform: the bulletin text from the cache files
// and from the own engine, reloads that change only what changed, "Refresh now" in each binding,
// and the sysop notices' list and editor.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "azkbbs/engine.hpp"
#include "azkbbs/store.hpp"
#include "console/app.hpp"
#include "console/bollettini.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::console::SchedaBollettini;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::Risposta;
namespace fs = std::filesystem;

namespace {

SchedaBollettini* scheda(App& app) {
    auto* s = app.findChild<SchedaBollettini*>("tab_Bulletins");
    EXPECT_NE(s, nullptr);
    return s;
}

fs::path cartella(const Cartella& c) { return c.dir.path() / "bollettini"; }

std::vector<std::string> nomi(SchedaBollettini* s) {
    std::vector<std::string> out;
    for (const auto& r : s->avvisi()->tabella()->righe()) out.push_back(r.at(0).toStdString());
    return out;
}

void scegli(SchedaBollettini* s, const QString& name) {
    auto* t = s->avvisi()->tabella();
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->index(r, 0).data().toString() == name)
            s->avvisi()->selectionModel()->select(t->index(r, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// One reload, waited for: it has ended once the list shows `n` names.
bool ricarica_e_attendi(SchedaBollettini* s, size_t n) {
    s->load_bulletins();
    return finche([&] { return s->avvisi()->tabella()->righe().size() == n; });
}

// The files of the data folder, but the archive's (the window opens it when it likes).
std::set<std::string> contenuto(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(e.path(), dir).string();
        if (name.rfind("bbs.db", 0) != 0) out.insert(name);
    }
    return out;
}

// Answers the "New file" dialog, once it shows, with `name` and its Save button.
class NuovoNome {
public:
    explicit NuovoNome(QString name) : name_(std::move(name)) {
        auto start = std::chrono::steady_clock::now();
        QObject::connect(&timer_, &QTimer::timeout, [this, start] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (d && d->objectName() == "dialogo_avviso") {
                timer_.stop();
                title = d->windowTitle().toStdString();
                d->findChild<QLineEdit*>("nome_avviso")->setText(name_);
                d->findChild<QPushButton*>("salva_avviso")->click();
            } else if (std::chrono::steady_clock::now() - start > 20s) {
                timer_.stop();
                if (d) d->reject();
            }
        });
        timer_.start(20);
    }
    std::string title;

private:
    QString name_;
    QTimer timer_;
};

}  // namespace

TEST(ConsoleBulletins, CacheFilesMakeTheTextAndUnchangedReloadsNeverMoveTheReader) {
    Cartella c;
    fs::create_directories(cartella(c));
    std::string meteo = "#12:00|41.640,13.340,\n";
    std::string atteso;
    for (int i = 0; i < 60; ++i) {
        meteo += "meteo " + std::to_string(i) + "\n" + (i % 10 == 0 ? "\n" : "");
        atteso += (i ? "\n" : "") + ("meteo " + std::to_string(i));
    }
    azk::test::write_file(cartella(c) / "meteo.cache", meteo);
    // Lines ended the other way round, and no "quake" cache at all: skipped.
    azk::test::write_file(cartella(c) / "prop.cache", "#12:00|?\r\nSFI 150\r\n\r\nK 2\r\n");
    atteso += "\n\nSFI 150\nK 2";

    App app(c.data(), c.conf());
    app.show();
    auto* s = scheda(app);
    app.tabs()->setCurrentWidget(s);
    ASSERT_TRUE(finche([&] { return !s->testo()->toPlainText().isEmpty(); }));
    EXPECT_EQ(s->testo()->toPlainText().toStdString(), atteso);

    auto* bar = s->testo()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20);
    bar->setValue(bar->maximum() / 2);
    const int posto = bar->value();
    int cambi = 0;
    QObject::connect(s->testo()->document(), &QTextDocument::contentsChanged, [&] { ++cambi; });
    // Each reload is known to be over once the notice it brings shows in the list.
    for (int i = 0; i < 3; ++i) {
        azk::test::write_file(cartella(c) / ("n" + std::to_string(i) + ".txt"), "x\n");
        ASSERT_TRUE(ricarica_e_attendi(s, static_cast<size_t>(i + 1)));
    }
    EXPECT_EQ(cambi, 0);
    EXPECT_EQ(bar->value(), posto);

    // A changed bulletin is rewritten and the reader stays at the same fraction of it.
    std::string nuovo = meteo;
    nuovo.replace(nuovo.find("meteo 59"), 8, "meteo XX");
    azk::test::write_file(cartella(c) / "meteo.cache", nuovo);
    s->load_bulletins();
    ASSERT_TRUE(finche([&] { return s->testo()->toPlainText().contains("meteo XX"); }));
    EXPECT_GT(cambi, 0);
    EXPECT_NEAR(bar->value(), posto, 1);
}

TEST(ConsoleBulletins, ANoticeAddedByAnotherProgramShowsUpInOneReloadAndTheSelectionStays) {
    Cartella c;
    fs::create_directories(cartella(c));
    azk::test::write_file(cartella(c) / "beta.txt", "primo\n");
    // Not UTF-8: opened with the bad byte replaced.
    azk::test::write_file(cartella(c) / "delta.txt", "ciao \xff mondo\n");
    azk::test::write_file(cartella(c) / "non un avviso.cache", "#\nx\n");
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    ASSERT_TRUE(ricarica_e_attendi(s, 2));
    EXPECT_EQ(nomi(s), (std::vector<std::string>{"beta", "delta"}));
    scegli(s, "delta");
    EXPECT_EQ(s->editor()->toPlainText().toStdString(), "ciao \xef\xbf\xbd mondo\n");

    // The sysop is typing; another program adds a notice that sorts before the selected one.
    s->editor()->setPlainText("non ancora salvato");
    azk::test::write_file(cartella(c) / "alfa.txt", "nuovo\n");
    ASSERT_TRUE(ricarica_e_attendi(s, 3));
    EXPECT_EQ(nomi(s), (std::vector<std::string>{"alfa", "beta", "delta"}));
    EXPECT_EQ(s->avvisi()->scelto(), "delta");
    EXPECT_EQ(s->editor()->toPlainText(), "non ancora salvato") << "a kept selection opens nothing again";

    // The selected notice removed by another program: the list follows, nothing stays selected.
    fs::remove(cartella(c) / "delta.txt");
    ASSERT_TRUE(ricarica_e_attendi(s, 2));
    EXPECT_EQ(s->avvisi()->scelto(), "");
}

TEST(ConsoleBulletins, NewFileTakesOnlyAPlainNameAndKeepsAnExistingNotice) {
    Cartella c;
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    ASSERT_TRUE(fs::is_directory(cartella(c))) << "the folder is made when missing";
    auto prima = contenuto(c.dir.path());
    for (const char* name : {"../fuori", "sotto/nome", "sotto\\nome", ".", "..", "  ", "", "/assoluto"}) {
        EXPECT_FALSE(s->crea_avviso(name)) << name;
        EXPECT_EQ(contenuto(c.dir.path()), prima) << name;
    }
    {
        NuovoNome n("../fuori");
        s->new_notice();
        EXPECT_EQ(n.title, "New file");
    }
    EXPECT_EQ(contenuto(c.dir.path()), prima);

    {
        NuovoNome n("  Fiera di maggio  ");
        s->new_notice();
    }
    ASSERT_TRUE(finche([&] { return nomi(s) == std::vector<std::string>{"Fiera di maggio"}; }));
    EXPECT_EQ(azk::test::read_file(cartella(c) / "Fiera di maggio.txt"), "");
    // The same name again leaves the notice's text alone.
    azk::test::write_file(cartella(c) / "Fiera di maggio.txt", "sabato\n");
    EXPECT_TRUE(s->crea_avviso("Fiera di maggio"));
    EXPECT_EQ(azk::test::read_file(cartella(c) / "Fiera di maggio.txt"), "sabato\n");
}

TEST(ConsoleBulletins, SaveWritesTheTrimmedTextAndDeleteAsksFirst) {
    Cartella c;
    fs::create_directories(cartella(c));
    azk::test::write_file(cartella(c) / "avviso.txt", "vecchio\n");
    App app(c.data(), c.conf());
    auto* s = scheda(app);
    ASSERT_TRUE(ricarica_e_attendi(s, 1));

    // Nothing selected: neither writes nor asks.
    s->editor()->setPlainText("altro");
    s->save_notice();
    s->del_notice();
    EXPECT_EQ(azk::test::read_file(cartella(c) / "avviso.txt"), "vecchio\n");

    scegli(s, "avviso");
    ASSERT_EQ(s->editor()->toPlainText(), "vecchio\n");
    s->editor()->setPlainText("riga uno\n\nriga due  \n\n \t");
    app.findChild<QPushButton*>("save_notice")->click();
    EXPECT_EQ(azk::test::read_file(cartella(c) / "avviso.txt"), "riga uno\n\nriga due\n");
    EXPECT_EQ(app.status_text(), "Saved.");

    {
        Risposta no(QMessageBox::No);
        s->del_notice();
        EXPECT_EQ(no.seen, "Are you sure?");
    }
    EXPECT_TRUE(fs::exists(cartella(c) / "avviso.txt"));
    {
        Risposta si(QMessageBox::Yes);
        s->del_notice();
    }
    EXPECT_FALSE(fs::exists(cartella(c) / "avviso.txt"));
    EXPECT_TRUE(s->editor()->toPlainText().isEmpty());
    ASSERT_TRUE(finche([&] { return nomi(s).empty(); }));
}

TEST(ConsoleBulletins, RefreshNowWithNoStationSaysStoppedAndWithAWatchedOneLeavesTheOrder) {
    Cartella c;
    App app(c.data(), c.conf());
    app.findChild<QPushButton*>("refresh_bulletins")->click();
    EXPECT_EQ(app.status_text(), "The BBS is stopped.");

    // A station process of this computer, known by its fresh status file.
    azk::test::write_file(c.dir.path() / "bbs_status_radio.json",
                          R"({"running":true,"mode":"MODE SERVER","role":"radio","uptime":70,"pid":)" +
                              std::to_string(getpid()) + R"(,"sessions_list":[]})");
    app.findChild<QPushButton*>("refresh_bulletins")->click();
    EXPECT_EQ(app.status_text(), "Sent to the service.");
    azk::Store st((c.dir.path() / "bbs.db").string());
    auto ordini = st.pop_cmds("radio");
    ASSERT_EQ(ordini.size(), 1u);
    EXPECT_EQ(ordini[0].kind, "bulletins");
}

TEST(ConsoleBulletins, OwnEngineShowsItsBulletinsAndItsRefreshLogsEachFailedSource) {
    // Every bulletin service on a port where nothing listens: each fetch fails at once.
    int porta = azk::test::free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(porta);
    for (const char* v : {"AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL"}) setenv(v, url.c_str(), 1);
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(true);
    for (const char* v : {"AZK_BBS_METEO_URL", "AZK_BBS_SWPC_URL", "AZK_BBS_INGV_URL"}) unsetenv(v);
    ASSERT_NE(app.engine(), nullptr);
    ASSERT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    auto* s = scheda(app);
    s->load_bulletins();
    // The engine's own lists, not the cache files: none exists yet.
    ASSERT_TRUE(finche([&] { return !s->testo()->toPlainText().isEmpty(); }));
    EXPECT_EQ(s->testo()->toPlainText(),
              "Weather not\ndownloaded yet.\n\nPropagation not\ndownloaded yet.\n\nEarthquakes not\ndownloaded yet.");

    app.findChild<QPushButton*>("refresh_bulletins")->click();
    EXPECT_EQ(app.status_text(), "...");
    auto righe = [&](const std::string& part) { return azk::test::count_lines(*app.engine(), part); };
    ASSERT_TRUE(finche([&] { return righe("bollettino quake: ") == 1; }, 30s));
    EXPECT_EQ(righe("bollettino meteo: "), 1u);
    EXPECT_EQ(righe("bollettino prop: "), 1u);
    app.engine()->stop();
}
