// The console's archive tabs (Messages, Board, Users) on a real archive: the rows they show, the
// actions on several rows and their reports, the dialogs, the exports, and what reaches a station
// running beside the window or reached through its HTTP interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <filesystem>
#include <sqlite3.h>
#include <fmt/format.h>

#include "azkbbs/common.hpp"
#include "azkbbs/tessera.hpp"
#include "console/app.hpp"
#include "console/archivio.hpp"
#include "console/bacheca.hpp"
#include "console/messaggi.hpp"
#include "console/utenti.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::console::Elenco;
using azk::test::Cartella;
using azk::test::finche;
using azk::test::ferma;
using azk::test::Stazione;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::kKey;

namespace {

// Answers every message box that opens while it lives, with `button` when the box has it (else
// it closes the box), and keeps their texts in order.
class Risposte {
public:
    // A modal box holds its caller in an event loop of its own, so the test cannot answer it in
    // line. The timer fires inside that loop and presses the button from there.
    explicit Risposte(QMessageBox::StandardButton button) : timer_(std::make_unique<QTimer>()) {
        QObject::connect(timer_.get(), &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box that is still closing at the next tick must not be counted twice. The guarded
            // pointer becomes null when the box is destroyed, so a later box at the same address
            // still counts as a new one.
            if (!box || box == ultima_) return;
            ultima_ = box;
            viste.push_back(box->text().toStdString());
            if (auto* b = box->button(button))
                b->click();
            else
                box->close();
        });
        timer_->start(20);
    }
    std::vector<std::string> viste;

private:
    std::unique_ptr<QTimer> timer_;
    QPointer<QMessageBox> ultima_;
};

// Acts with `fa` on the next modal dialog named `name` (a message box is never one); gives up
// after 20 s.
class Dialogo {
public:
    Dialogo(const char* name, std::function<void(QDialog&)> fa) : timer_(std::make_unique<QTimer>()) {
        auto start = std::chrono::steady_clock::now();
        // The lambda keeps `name` as a bare pointer, so it has to be a string literal or something
        // else that outlives the timer. `fa` is moved in because it must still exist when the
        // dialog opens, after the constructor has returned.
        QObject::connect(timer_.get(), &QTimer::timeout, [this, name, fa = std::move(fa), start] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (d && d->objectName() == name) {
                // The timer stops before `fa` runs: `fa` may open a message box, whose event loop
                // would let the timer fire and start `fa` again on the same dialog.
                timer_->stop();
                titolo = d->windowTitle().toStdString();
                fa(*d);
            } else if (std::chrono::steady_clock::now() - start > 20s) {
                timer_->stop();
            }
        });
        timer_->start(20);
    }
    // Stays empty when the dialog never came up, so comparing the title also proves that it
    // opened.
    std::string titolo;

private:
    std::unique_ptr<QTimer> timer_;
};

template <class W>
W* in(QWidget* w, const char* name) {
    auto* x = w->findChild<W*>(name);
    // A fatal assertion cannot be used in a function that returns a value, so this one only
    // records the failure, with the name that was not found.
    EXPECT_NE(x, nullptr) << name;
    return x;
}

// The tab named `nome`, made the current one (which reloads it).
template <class S>
S* scheda(App& app, const char* nome) {
    // The lookup goes by object name and the cast then checks the class, so a tab of another type
    // is reported as missing too.
    auto* s = dynamic_cast<S*>(app.findChild<QWidget*>(QString("tab_") + nome));
    EXPECT_NE(s, nullptr) << nome;
    app.tabs()->setCurrentWidget(s);
    return s;
}

std::vector<std::vector<std::string>> righe(Elenco* l) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : l->tabella()->righe()) {
        std::vector<std::string> x;
        for (const auto& c : r) x.push_back(c.toStdString());
        out.push_back(x);
    }
    return out;
}

// Selects the rows whose first column is one of `chiavi`, in that order.
void scegli(Elenco* l, const std::vector<std::string>& chiavi) {
    // The old selection goes first, so that the result holds the given keys and nothing else. A
    // key that is not in the table selects no row.
    l->clearSelection();
    // The keys are the outer loop, so rows are selected in the order of `chiavi` and not of the
    // table. The message body area depends on it, as it shows the last one selected.
    for (const auto& k : chiavi)
        for (int r = 0; r < l->tabella()->rowCount(); ++r)
            if (l->tabella()->righe()[r][0].toStdString() == k)
                l->selectionModel()->select(l->tabella()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The new-message dialog filled and sent.
std::function<void(QDialog&)> scrivi(std::string to, std::string subject, std::string body, bool urgent = false) {
    // Everything is captured by value: the function runs later, when the dialog opens, and the
    // parameters are gone by then.
    return [=](QDialog& d) {
        in<QLineEdit>(&d, "a")->setText(QString::fromStdString(to));
        in<QLineEdit>(&d, "oggetto")->setText(QString::fromStdString(subject));
        in<QPlainTextEdit>(&d, "testo")->setPlainText(QString::fromStdString(body));
        in<QCheckBox>(&d, "urgente")->setChecked(urgent);
        in<QPushButton>(&d, "invia")->click();
    };
}

// The save-file dialog answered with the name it proposes, `nome`, in the folder `dir`.
std::function<void(QDialog&)> salva_in(std::filesystem::path dir, std::string nome) {
    return [dir, nome](QDialog& d) {
        auto& f = static_cast<QFileDialog&>(d);
        // The proposed name is checked before it is replaced. The leading slash makes it the whole
        // file name and not just the end of a longer one.
        EXPECT_TRUE(f.selectedFiles().value(0).endsWith(QString::fromStdString("/" + nome))) << f.selectedFiles().value(0).toStdString();
        EXPECT_EQ(f.defaultSuffix(), "csv");
        // The folder is set before the file, because the bare name is taken relative to the
        // dialog's current folder.
        f.setDirectory(QString::fromStdString(dir.string()));
        f.selectFile(QString::fromStdString(nome));
        // Called through `QDialog`, where `accept` is public; `QFileDialog` makes its own override
        // protected, and the virtual call still reaches it.
        d.accept();
    };
}

std::string log_della_finestra(App& app) { return app.findChild<QPlainTextEdit*>("log")->toPlainText().toStdString(); }

// Valid only while the window has an engine with an open archive. The tests that use it start the
// engine and check it first.
azk::Store& archivio_del_motore(App& app) { return *app.engine()->store(); }

}  // namespace

// ---- what the tabs compute without a window

TEST(ConsoleArchivioTesti, RecipientSubjectAndNoticeAreCutByCharacters) {
    // The typed text is trimmed, cut to 9 characters and upper-cased. The third case is exactly 9
    // characters in 16 bytes and must come through whole, with its accented letters left as they
    // are; a cut by bytes would lose four of them.
    struct Caso {
        std::string typed, recipient;
    } casi[] = {
        {" all ", "ALL"},
        {"ik0abcdefxyz", "IK0ABCDEF"},                     // 12 characters cut to 9
        {"ab\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8", "AB\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8"},
        {"abcdefgh\xc3\xa8xyz", "ABCDEFGH\xc3\xa8"},        // the 9th character is two bytes, kept whole
    };
    for (const auto& c : casi) EXPECT_EQ(azk::console::destinatario(c.typed), c.recipient) << c.typed;
    // 39 letters and one two-byte letter make 40 characters in 41 bytes. The spaces in front are
    // trimmed before the cut, so they do not use up any of the 40.
    std::string quaranta = std::string(39, 'a') + "\xc3\xa8";
    EXPECT_EQ(azk::console::oggetto("  " + quaranta + "zzz  "), quaranta);
    std::string lunga;
    for (int i = 0; i < 130; ++i) lunga += "\xe2\x82\xac";  // euro signs, three bytes each
    // 130 signs are cut to 120 characters, and 120 times 3 bytes is 360: the limit counts
    // characters, and no sign is split.
    EXPECT_EQ(azk::utf8_length(azk::console::avviso(lunga)), 120u);
    EXPECT_EQ(azk::console::avviso(lunga).size(), 360u);
}

TEST(ConsoleArchivioTesti, SenderIsTheConfiguredSysopUpperCasedOrSysop) {
    EXPECT_EQ(azk::console::firma({{"sysop", std::string(" iz0sys ")}}), "IZ0SYS");
    // An empty name and a missing one both fall back to SYSOP.
    EXPECT_EQ(azk::console::firma({{"sysop", std::string("")}}), "SYSOP");
    EXPECT_EQ(azk::console::firma({}), "SYSOP");
}

TEST(ConsoleArchivioTesti, ReportOfAnActionOnSeveralRows) {
    using azk::console::resoconto;
    // The arguments are how many rows succeeded, how many were chosen, the text for several and
    // the text for one. The fraction appears only when some row failed: 1 of 2 gives the single
    // text with (1/2), while 3 of 3 gives the plural alone.
    EXPECT_EQ(resoconto(1, 1, "%d messages deleted.", "Done."), "Done.");
    EXPECT_EQ(resoconto(1, 2, "%d messages deleted.", "Done."), "Done.  (1/2)");
    EXPECT_EQ(resoconto(3, 3, "%d messages deleted.", "Done."), "3 messages deleted.");
    EXPECT_EQ(resoconto(2, 5, "%d messages deleted.", "Done."), "2 messages deleted.  (2/5)");
    // Without a text for several, the single one serves for any count.
    EXPECT_EQ(resoconto(2, 2, "", "Done."), "Done.");
    // The reason goes on a second line, and with no reason there is no trailing line break either.
    EXPECT_EQ(azk::console::nulla_di_fatto("Nothing done.", ""), "Nothing done.");
    EXPECT_EQ(azk::console::nulla_di_fatto("Nothing done.", "HTTP 403"), "Nothing done.\nHTTP 403");
}

TEST(ConsoleArchivioTesti, MessageRowStateAndReaders) {
    azk::Message m;
    m.id = 7;
    m.from = "IZ0SYS";
    m.to = "ALL";
    m.subject = "s";
    m.date = "01/02 03:04";
    struct Caso {
        bool urgent, deleted;
        // The two marks are independent, and when both apply the urgent one comes first.
        std::string state;
    } casi[] = {{false, false, ""}, {true, false, "!"}, {false, true, "X"}, {true, true, "!X"}};
    for (const auto& c : casi) {
        m.urgent = c.urgent;
        m.deleted = c.deleted;
        EXPECT_EQ(azk::console::stato_messaggio(m), c.state);
    }
    // The readers are listed out of order on purpose: the last column has to show them sorted.
    m.read = {"IZ2ZZZ", "IK0ABC", "IW1AAA"};
    EXPECT_EQ(azk::console::riga_messaggio(m),
              (std::vector<std::string>{"7", "IZ0SYS", "ALL", "s", "01/02 03:04", "!X", "IK0ABC, IW1AAA, IZ2ZZZ"}));
    // Cut to 40 characters, never inside a character.
    m.read = {"IK0\xc3\xa8\xc3\xa8\xc3\xa8", "IK1\xc3\xa8\xc3\xa8\xc3\xa8", "IK2\xc3\xa8\xc3\xa8\xc3\xa8", "IK3\xc3\xa8\xc3\xa8\xc3\xa8",
              "IK4\xc3\xa8\xc3\xa8\xc3\xa8", "IK5\xc3\xa8\xc3\xa8\xc3\xa8"};
    // Each reader is 6 characters, and with the comma and the space 8. Six readers make 6 * 6 + 5
    // * 2 = 46 characters, so the cut to 40 falls right after the fifth separator.
    std::string letti = azk::console::letto_da(m.read);
    EXPECT_EQ(azk::utf8_length(letti), 40u);
    EXPECT_EQ(azk::utf8_fault(letti), std::string::npos);
    // The first 11 bytes are 3 plain letters, 3 accented ones of two bytes each, the comma and the
    // space.
    EXPECT_EQ(letti.substr(0, 11), "IK0\xc3\xa8\xc3\xa8\xc3\xa8, ");
}

TEST(ConsoleArchivioTesti, KeyBannedAndAdminColumns) {
    azk::console::ParoleUtenti parole;
    azk::User u;
    EXPECT_EQ(azk::console::colonna_chiave(u, parole), "");
    u.key = kKey;
    // The list shows the short check value of the key, not the key itself.
    EXPECT_EQ(azk::console::colonna_chiave(u, parole), azk::crc4(kKey));
    u.pending = true;
    EXPECT_EQ(azk::console::colonna_chiave(u, parole), "enrolling") << "enrolling wins over a stored key";
    u.pending = false;
    u.key = std::string(16, '*');
    EXPECT_EQ(azk::console::colonna_chiave(u, parole), "****") << "a remote station's mask hides the card";
    // The setting is split at the commas, and each name is trimmed and upper-cased. The empty
    // piece between the two commas and the blank one at the end are dropped, so two names remain.
    auto admins = azk::console::amministratori({{"admin", std::string(" iz0sys ,IK0ABC,, ")}});
    EXPECT_EQ(admins, (std::set<std::string>{"IZ0SYS", "IK0ABC"}));
    u.banned = true;
    u.visits = 3;
    u.name = "Ugo";
    // The two words are passed in here, so the row shows where each is used: "si" stands once for
    // banned and once for administrator. IK0ABC is in the set built above, while IW1AAA below is
    // not.
    EXPECT_EQ(azk::console::riga_utente("IK0ABC", u, admins, {"in registrazione", "si"}),
              (std::vector<std::string>{"IK0ABC", "3", "", "****", "si", "si", "Ugo", ""}));
    u.banned = false;
    EXPECT_EQ(azk::console::riga_utente("IW1AAA", u, admins, parole)[4], "");
    EXPECT_EQ(azk::console::riga_utente("IW1AAA", u, admins, parole)[5], "");
}

// ---- the Messages tab

TEST(ConsoleMessaggi, DeleteOnRowsAlreadyDeletedOnlyPointsToDeleteForeverAndAMixedPairReportsOneOfTwo) {
    Cartella c;
    App app(c.data(), c.conf());
    app.do_start(true);
    ASSERT_NE(app.engine(), nullptr);
    ASSERT_TRUE(app.engine()->running()) << app.status_text().toStdString();
    auto& st = archivio_del_motore(app);
    long long a = st.add_message("IK0ABC", "ALL", "uno", "x");
    long long b = st.add_message("IK0ABC", "ALL", "due", "x");
    long long n = st.add_message("IK0ABC", "ALL", "tre", "x");
    // Two messages are deleted before the tab is opened, so its first list already has something
    // to hide: three are stored and one is shown.
    st.delete_message(a);
    st.delete_message(b);
    auto* m = scheda<azk::console::SchedaMessaggi>(app, "Messages");
    auto* lista = m->lista();
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 1; })) << "deleted ones hidden at start";
    EXPECT_EQ(app.status_text(), "1");
    in<QCheckBox>(m, "mostra_cancellati")->click();
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 3; }));
    EXPECT_EQ(righe(lista)[0][5], "X");

    // Every chosen row is already deleted, so there is nothing to ask: the one box only gives
    // advice, and the Yes that is waiting must find no question to confirm.
    scegli(lista, {std::to_string(a), std::to_string(b)});
    {
        Risposte r(QMessageBox::Yes);
        in<QPushButton>(m, "cancella")->click();
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Already deleted: use Delete forever to remove them from the archive."}));
    }
    EXPECT_EQ(lista->selectionModel()->selectedRows().size(), 2) << "nothing was done";

    scegli(lista, {std::to_string(a), std::to_string(n)});
    {
        Risposte r(QMessageBox::Yes);
        in<QPushButton>(m, "cancella")->click();
        // The question counts the chosen rows, 2, although only one of them can still be deleted.
        // The report afterwards gives the true result, (1/2).
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Delete 2 messages?"}));
    }
    EXPECT_TRUE(st.message(n)->deleted);
    EXPECT_FALSE(lista->selectionModel()->hasSelection());
    // The rows are in order of message number, so the third is the one just deleted.
    ASSERT_TRUE(finche([&] { return righe(lista)[2][5] == "X"; }));
    EXPECT_EQ(app.status_text(), "Done.  (1/2)");
    EXPECT_TRUE(finche([&] { return log_della_finestra(app).find(fmt::format("SYSOP: cancellato msg {}", n)) != std::string::npos; }));
    // The row that was already deleted leaves no line in the log: only real changes are written
    // there.
    EXPECT_EQ(log_della_finestra(app).find(fmt::format("SYSOP: cancellato msg {}", a)), std::string::npos);

    // The Delete key on the list, on one row not yet deleted: no question.
    st.restore_message(n);
    in<QPushButton>(m, "aggiorna")->click();
    ASSERT_TRUE(finche([&] { return righe(lista)[2][5].empty(); }));
    scegli(lista, {std::to_string(n)});
    {
        // No is the prepared answer: if a question did come up, the message would stay and the
        // check below would fail as well.
        Risposte r(QMessageBox::No);
        QTest::keyClick(lista, Qt::Key_Delete);
        EXPECT_TRUE(r.viste.empty());
    }
    EXPECT_TRUE(st.message(n)->deleted);
    ASSERT_TRUE(finche([&] { return app.status_text() == "Done."; }));

    // Restore: no question; two successes report "Done.".
    scegli(lista, {std::to_string(a), std::to_string(b)});
    in<QPushButton>(m, "ripristina")->click();
    EXPECT_FALSE(st.message(a)->deleted);
    EXPECT_FALSE(st.message(b)->deleted);
    // Both rows have to lose their mark before the status bar is read, since the report is
    // expected together with the refreshed list.
    ASSERT_TRUE(finche([&] { return righe(lista)[0][5].empty() && righe(lista)[1][5].empty(); }));
    EXPECT_EQ(app.status_text(), "Done.");
    EXPECT_TRUE(finche([&] { return log_della_finestra(app).find(fmt::format("SYSOP: ripristinato msg {}", b)) != std::string::npos; }));
    app.engine()->stop();
}

// The service holding the archive's write lock past the busy time-out: a delete says it did
// nothing (the archive's error goes to the status bar), and the message is still there, undeleted, to be deleted
// once the archive is free. (Reads never wait for a writer: the archive keeps a write-ahead log.)
TEST(ConsoleMessaggi, AnArchiveHeldByAnotherProcessFailsAWriteWithItsReasonAndLosesNothing) {
    Cartella c;
    App app(c.data(), c.conf());
    long long id;
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        id = st.add_message("IK0ABC", "IZ0SYS", "uno", "x");
    }
    auto* m = scheda<azk::console::SchedaMessaggi>(app, "Messages");
    auto* lista = m->lista();
    // The message was stored through another connection after the window opened, so the list has
    // to be waited for.
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 1; }));

    sqlite3* altro = nullptr;
    ASSERT_EQ(sqlite3_open((c.dir.path() / "bbs.db").string().c_str(), &altro), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the insert is left uncommitted. From here
    // until the ROLLBACK no other connection can write to the archive.
    ASSERT_EQ(sqlite3_exec(altro, "BEGIN IMMEDIATE; INSERT INTO board (sender, text, date) VALUES ('IK0ABC', 'x', '18/12')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    scegli(lista, {std::to_string(id)});
    {
        Risposte r(QMessageBox::Ok);
        in<QPushButton>(m, "cancella")->click();
        // The limit is generous because the delete first waits out the archive's own busy time-out
        // before it fails.
        ASSERT_TRUE(finche([&] { return !r.viste.empty(); }, std::chrono::seconds(30)));
        // Only the first words are compared, as a reason may follow them.
        EXPECT_EQ(r.viste.front().rfind("Nothing done.", 0), 0u) << r.viste.front();
    }
    // The rollback frees the lock and also discards the test's own insert, so the archive is as it
    // was before.
    ASSERT_EQ(sqlite3_exec(altro, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(altro);
    {
        // A new connection reads what is really in the file, not what the window may still be
        // showing.
        azk::Store st((c.dir.path() / "bbs.db").string());
        auto kept = st.message(id);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->deleted);
    }
    scegli(lista, {std::to_string(id)});
    in<QPushButton>(m, "cancella")->click();
    // The same action now succeeds, and the row leaves the list because deleted messages are
    // hidden by default.
    EXPECT_TRUE(finche([&] { return lista->tabella()->rowCount() == 0; }));
}

TEST(ConsoleMessaggi, DeleteForeverAsksEvenForOneAndNothingDoneWhenNoneSucceeds) {
    Cartella c;
    App app(c.data(), c.conf());
    long long a, b;
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        a = st.add_message("IK0ABC", "IZ0SYS", "uno", "x");
        b = st.add_message("IK0ABC", "IZ0SYS", "due", "x");
    }
    auto* m = scheda<azk::console::SchedaMessaggi>(app, "Messages");
    auto* lista = m->lista();
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 2; }));
    scegli(lista, {std::to_string(a)});
    {
        Risposte r(QMessageBox::No);
        in<QPushButton>(m, "togli")->click();
        // Unlike an ordinary delete, which asks nothing for a single row, this one asks for one
        // row too, since it cannot be undone.
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Remove 1 messages for good? They cannot be brought back."}));
    }
    EXPECT_EQ(lista->tabella()->rowCount(), 2);
    {
        Risposte r(QMessageBox::Yes);
        in<QPushButton>(m, "togli")->click();
        EXPECT_EQ(r.viste.size(), 1u);
    }
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 1; }));
    EXPECT_EQ(app.status_text(), "Done.");
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        // The message is gone from the archive altogether; after an ordinary delete it would still
        // be found, with its mark set.
        EXPECT_FALSE(st.message(a));
        st.delete_message(b);  // behind the window's back: the row still shows it undeleted
    }
    scegli(lista, {std::to_string(b)});
    {
        Risposte r(QMessageBox::Ok);
        // The stale row gets past the check for messages already deleted, so the request does
        // reach the archive, which finds nothing to change. That makes zero successes out of one,
        // and a box in place of the usual report.
        in<QPushButton>(m, "cancella")->click();
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Nothing done."})) << "a local archive keeps no error text";
    }
    {
        Risposte r(QMessageBox::Ok);
        // With no row chosen the button says so, and that text differs from the one for an action
        // that failed.
        lista->clearSelection();
        in<QPushButton>(m, "ripristina")->click();
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Nothing selected."}));
    }
}

TEST(ConsoleMessaggi, NewMessageStoresCutUpperCasedRecipientSignedSysopAndKeepsTheDialogWhenAFieldIsEmpty) {
    // The empty sysop name makes the window sign as SYSOP, which the stored sender shows further
    // down.
    Cartella c(azk::test::Valori{{"sysop", ""}});
    App app(c.data(), c.conf());
    app.do_start(true);
    ASSERT_TRUE(app.engine() && app.engine()->running()) << app.status_text().toStdString();
    auto* m = scheda<azk::console::SchedaMessaggi>(app, "Messages");
    {
        Risposte r(QMessageBox::Ok);
        // Set inside the dialog's function and checked after it, because the dialog must be looked
        // at while it is still open. If the function never ran, it would stay false and the test
        // would fail.
        bool vuoto_visto = false;
        Dialogo d("dialogo_messaggio", [&](QDialog& dlg) {
            EXPECT_EQ(in<QLineEdit>(&dlg, "a")->text(), "ALL");
            EXPECT_EQ(dlg.size(), QSize(560, 420));
            scrivi("all", "prova", "   ")(dlg);  // the body is blank: a warning, the dialog stays
            // The click on send returns once the warning box has been answered, so at this point
            // the dialog has already decided to stay.
            vuoto_visto = dlg.isVisible() && r.viste == std::vector<std::string>{"Nothing selected."};
            scrivi(" all ", " avviso a tutti ", "riga uno\nriga due\n", true)(dlg);
        });
        in<QPushButton>(m, "nuovo")->click();
        EXPECT_EQ(d.titolo, "New message");
        EXPECT_TRUE(vuoto_visto);
    }
    auto& st = archivio_del_motore(app);
    auto tutti = st.messages();
    // Exactly one message: the first, blank attempt must not have been stored.
    ASSERT_EQ(tutti.size(), 1u);
    EXPECT_EQ(tutti[0].to, "ALL");
    EXPECT_EQ(tutti[0].from, "SYSOP");
    EXPECT_EQ(tutti[0].subject, "avviso a tutti");
    // The last line break is trimmed away and the one inside the text is kept.
    EXPECT_EQ(tutti[0].body, "riga uno\nriga due");
    EXPECT_TRUE(tutti[0].urgent);
    ASSERT_TRUE(finche([&] { return m->lista()->tabella()->rowCount() == 1; }));
    EXPECT_EQ(app.status_text().toStdString(), "Saved. " + std::to_string(tutti[0].id));
    EXPECT_TRUE(finche([&] {
        return log_della_finestra(app).find(fmt::format("SYSOP: scritto msg {} a ALL URGENTE", tutti[0].id)) != std::string::npos;
    })) << log_della_finestra(app);
    EXPECT_TRUE(finche([&] { return log_della_finestra(app).find("posta urgente per ALL: in coda") != std::string::npos; }))
        << "the running engine was told";

    {
        // Both limits at once: 12 letters of callsign become 9, and 45 of subject become 40.
        Dialogo d("dialogo_messaggio", scrivi("ik0abcdefxyz", std::string(45, 's'), "ciao"));
        in<QPushButton>(m, "nuovo")->click();
    }
    auto dopo = st.messages();
    ASSERT_EQ(dopo.size(), 2u);
    EXPECT_EQ(dopo[1].to, "IK0ABCDEF");
    EXPECT_EQ(dopo[1].subject, std::string(40, 's'));
    EXPECT_FALSE(dopo[1].urgent);
    EXPECT_TRUE(finche([&] {
        // The line break right after the callsign matters: it proves that no urgent mark follows
        // in the log line.
        return log_della_finestra(app).find(fmt::format("SYSOP: scritto msg {} a IK0ABCDEF\n", dopo[1].id)) != std::string::npos;
    }));

    // The body area: the message with the focus, or the last selected, under the count.
    auto* lista = m->lista();
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 2; }));
    scegli(lista, {std::to_string(dopo[1].id)});
    auto* corpo = in<QPlainTextEdit>(m, "corpo");
    // The heading ends with three spaces, after which an urgent message would have its mark. Then
    // come the subject, a blank line and the body.
    EXPECT_EQ(corpo->toPlainText().toStdString(), "SYSOP -> IK0ABCDEF   " + dopo[1].date + "   \n" + std::string(40, 's') + "\n\nciao");
    // The urgent message is selected last although it stands first in the list, so the text shown
    // has to follow the selection and not the table.
    scegli(lista, {std::to_string(dopo[1].id), std::to_string(dopo[0].id)});
    EXPECT_EQ(corpo->toPlainText().toStdString(),
              "2 messages selected.\n\nSYSOP -> ALL   " + dopo[0].date + "   URGENT\navviso a tutti\n\nriga uno\nriga due");
    // Ctrl+A selects every row.
    lista->clearSelection();
    QTest::keyClick(lista, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(lista->selectionModel()->selectedRows().size(), 2);
    app.engine()->stop();
}

TEST(ConsoleMessaggi, ExportWritesEveryMessageOnOneLineEachByteForByte) {
    Cartella c;
    App app(c.data(), c.conf());
    long long a, b;
    std::string da, db;
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        // The subject and the body hold semicolons and line breaks, the two things that would
        // break a file with one record to a line and fields split by semicolons.
        a = st.add_message("IK0ABC", "ALL", "prezzi; novit\xc3\xa0", "riga uno\nriga; due\nriga tre", true);
        b = st.add_message("IZ0SYS", "IK0ABC", "ciao", "x");
        // The second message is deleted, so the list hides it; the export must contain it all the
        // same, with 1 in its deleted column.
        st.delete_message(b);
        // The archive puts the dates on the messages itself, so they are read back from it and not
        // written into the expected text.
        da = st.message(a)->date;
        db = st.message(b)->date;
    }
    auto* m = scheda<azk::console::SchedaMessaggi>(app, "Messages");
    std::string path = (c.dir.path() / "azk_bbs_messages.csv").string();
    {
        Dialogo d("salva_csv", salva_in(c.dir.path(), "azk_bbs_messages.csv"));
        in<QPushButton>(m, "esporta")->click();
    }
    // In the fields a semicolon becomes a comma and a line break becomes " | ", so each record
    // keeps its eight columns on a single line.
    EXPECT_EQ(azk::test::read_file(path), "id;from;to;subject;date;urgent;deleted;body\n" + std::to_string(a) +
                                              ";IK0ABC;ALL;prezzi, novit\xc3\xa0;" + da + ";1;0;riga uno | riga, due | riga tre\n" +
                                              std::to_string(b) + ";IZ0SYS;IK0ABC;ciao;" + db + ";0;1;x\n");
    EXPECT_EQ(app.status_text(), "Saved.");
}

TEST(ConsoleMessaggi, PurgeTakesTheDaysAndTheTwoSwitches) {
    Cartella c;
    App app(c.data(), c.conf());
    long long a, b;
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        a = st.add_message("IK0ABC", "ALL", "uno", "x");
        b = st.add_message("IK0ABC", "ALL", "due", "x");
        st.delete_message(b);
    }
    auto* m = scheda<azk::console::SchedaMessaggi>(app, "Messages");
    ASSERT_TRUE(finche([&] { return m->lista()->tabella()->rowCount() == 1; }));
    {
        Dialogo d("dialogo_purga", [](QDialog& dlg) {
            EXPECT_EQ(in<QSpinBox>(&dlg, "giorni")->value(), 30);
            EXPECT_EQ(in<QSpinBox>(&dlg, "giorni")->maximum(), 3650);
            EXPECT_TRUE(in<QCheckBox>(&dlg, "solo_cancellati")->isChecked());
            EXPECT_FALSE(in<QCheckBox>(&dlg, "solo_letti")->isChecked());
            // With 0 days even a message written a moment ago is old enough, so age spares neither
            // of the two and only the switches decide.
            in<QSpinBox>(&dlg, "giorni")->setValue(0);
            in<QPushButton>(&dlg, "purga")->click();
        });
        in<QPushButton>(m, "purga")->click();
        EXPECT_EQ(d.titolo, "Purge");
    }
    azk::Store st((c.dir.path() / "bbs.db").string());
    // The message that was not deleted is as old as the other and survives only because of the
    // switch for deleted ones, left on as it was found.
    EXPECT_TRUE(st.message(a));
    EXPECT_FALSE(st.message(b)) << "only the deleted one goes";
    ASSERT_TRUE(finche([&] { return app.status_text() == "Purge 1"; }));
}

// ---- the Board tab

TEST(ConsoleBacheca, NoticeSignedSysopCutTo120AndClearedAfterAsking) {
    Cartella c(azk::test::Valori{{"sysop", ""}});
    App app(c.data(), c.conf());
    auto* b = scheda<azk::console::SchedaBacheca>(app, "Board");
    // After trimming, the first 120 characters are 119 plain letters and one accented letter, 121
    // bytes in all. The five letters after them must be cut and the accented one kept whole.
    std::string lunga = "  " + std::string(119, 'n') + "\xc3\xa8" + "oltre  ";
    {
        Dialogo d("dialogo_avviso", [&](QDialog& dlg) {
            in<QLineEdit>(&dlg, "avviso")->setText(QString::fromStdString(lunga));
            in<QPushButton>(&dlg, "salva")->click();
        });
        in<QPushButton>(b, "aggiungi")->click();
        EXPECT_EQ(d.titolo, "Add notice");
    }
    {
        // A blank notice adds nothing: the wait below expects exactly one row after both dialogs.
        Dialogo d("dialogo_avviso", [&](QDialog& dlg) {
            in<QLineEdit>(&dlg, "avviso")->setText("   ");
            in<QPushButton>(&dlg, "salva")->click();
        });
        in<QPushButton>(b, "aggiungi")->click();
    }
    ASSERT_TRUE(finche([&] { return b->lista()->tabella()->rowCount() == 1; }));
    auto riga = righe(b->lista())[0];
    EXPECT_EQ(riga[2], "SYSOP");
    // The last character allowed is the two-byte one, so a limit counted in bytes would show here
    // as half a letter.
    EXPECT_EQ(riga[3], std::string(119, 'n') + "\xc3\xa8");
    {
        Risposte r(QMessageBox::No);
        in<QPushButton>(b, "svuota")->click();
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Are you sure?"}));
    }
    {
        Risposte r(QMessageBox::Yes);
        in<QPushButton>(b, "svuota")->click();
    }
    ASSERT_TRUE(finche([&] { return b->lista()->tabella()->rowCount() == 0; }));
}

// ---- the Users tab

TEST(ConsoleUtenti, ColumnsCardBanFreeCallsignAndExport) {
    // The administrators are written in lower case, and IK0ABC must still be recognised as one.
    Cartella c(azk::test::Valori{{"admin", "ik0abc, iw1aaa"}});
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        st.user_register("IZ9ZZZ");
        st.user_register("IK0ABC");
        st.user_set_key("IK0ABC", kKey);
        st.set_user_info("IK0ABC", "Ugo; detto Ughetto", "Roma;Prati");
        // This enrollment is begun and not confirmed, so the third user has a key and is still
        // pending.
        st.enroll_begin("NC0001", kKey);
    }
    App app(c.data(), c.conf());
    auto* u = scheda<azk::console::SchedaUtenti>(app, "Users");
    auto* lista = u->lista();
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 3; }));
    auto r = righe(lista);
    // In column order: callsign, visits, last visit, card, banned, administrator, name and place.
    // The semicolons are left alone in the list; only the export replaces them.
    EXPECT_EQ(r[0], (std::vector<std::string>{"IK0ABC", "0", "", azk::crc4(kKey), "", "yes", "Ugo; detto Ughetto", "Roma;Prati"}));
    EXPECT_EQ(r[1][0], "IZ9ZZZ");
    EXPECT_EQ(r[1][3], "");
    EXPECT_EQ(r[1][5], "");
    EXPECT_EQ(r[2][0], "NC0001");
    EXPECT_EQ(r[2][3], "enrolling") << "a pending enrollment beside a stored key";

    {
        Risposte nulla(QMessageBox::Ok);
        lista->clearSelection();
        // Each of the five buttons must warn by itself, which makes five equal texts, and none may
        // go on to its own dialog.
        for (const char* b : {"blocca", "scheda", "libera", "elimina", "scrivi"}) in<QPushButton>(u, b)->click();
        EXPECT_EQ(nulla.viste, std::vector<std::string>(5, "Nothing selected."));
    }

    scegli(lista, {"IZ9ZZZ"});
    in<QPushButton>(u, "blocca")->click();
    // The rows are sorted by callsign, so IZ9ZZZ is the second; column 4 is the banned mark.
    ASSERT_TRUE(finche([&] { return righe(lista)[1][4] == "yes"; }));
    // A second connection to the same file, kept until the end of the test, checks what the window
    // has really written.
    azk::Store st((c.dir.path() / "bbs.db").string());
    EXPECT_TRUE(st.is_banned("IZ9ZZZ"));

    scegli(lista, {"IK0ABC"});
    {
        Dialogo d("dialogo_utente", [](QDialog& dlg) {
            EXPECT_EQ(in<QLineEdit>(&dlg, "nome")->text().toStdString(), "Ugo; detto Ughetto");
            // The card dialog shows the whole key, where the list has only its short check value.
            EXPECT_EQ(in<QLabel>(&dlg, "chiave")->text().toStdString(), kKey);
            in<QLineEdit>(&dlg, "nome")->setText("  Ugo  ");
            in<QLineEdit>(&dlg, "qth")->setText(" Roma ");
            in<QPushButton>(&dlg, "salva")->click();
        });
        in<QPushButton>(u, "scheda")->click();
        EXPECT_EQ(d.titolo, "User card - IK0ABC");
    }
    EXPECT_EQ(st.user("IK0ABC")->name, "Ugo");
    EXPECT_EQ(st.user("IK0ABC")->qth, "Roma");
    EXPECT_EQ(app.status_text(), "Saved.");
    // The semicolons that the dialog's save has just removed are put back, since the export below
    // has to deal with them.
    st.set_user_info("IK0ABC", "Ugo; detto Ughetto", "Roma;Prati");

    std::string path = (c.dir.path() / "azk_bbs_users.csv").string();
    {
        Dialogo d("salva_csv", salva_in(c.dir.path(), "azk_bbs_users.csv"));
        in<QPushButton>(u, "esporta")->click();
    }
    // The export has no column for the key, not even in its short form, and every semicolon inside
    // a name or a place has become a comma.
    EXPECT_EQ(azk::test::read_file(path), "call;visits;last;banned;name;qth\n"
                                          "IK0ABC;0;;0;Ugo, detto Ughetto;Roma,Prati\n"
                                          "IZ9ZZZ;0;;1;;\n"
                                          "NC0001;0;;0;;\n");

    scegli(lista, {"IK0ABC"});
    {
        Risposte r(QMessageBox::Yes);
        in<QPushButton>(u, "libera")->click();
        EXPECT_EQ(r.viste, (std::vector<std::string>{
                               "The callsign goes back free: the next radio that asks for it gets a new key.\n\nAre you sure?"}));
    }
    // Freeing a callsign empties its key and keeps the user: its row is still first in the list,
    // now with an empty card column.
    EXPECT_EQ(st.user_key("IK0ABC"), "");
    EXPECT_EQ(app.status_text(), "Done.");
    ASSERT_TRUE(finche([&] { return righe(lista)[0][3].empty(); }));

    scegli(lista, {"IZ9ZZZ"});
    {
        Risposte r(QMessageBox::Yes);
        in<QPushButton>(u, "elimina")->click();
        EXPECT_EQ(r.viste, (std::vector<std::string>{"Are you sure?"}));
    }
    // Deleting removes the user itself, so of the three rows two are left.
    EXPECT_FALSE(st.user("IZ9ZZZ"));
    ASSERT_TRUE(finche([&] { return lista->tabella()->rowCount() == 2; }));
}

TEST(ConsoleUtenti, WriteToUserOpensTheMessageDialogForTheCallsign) {
    Cartella c;
    {
        azk::Store st((c.dir.path() / "bbs.db").string());
        st.user_register("IK0ABC");
    }
    App app(c.data(), c.conf());
    auto* u = scheda<azk::console::SchedaUtenti>(app, "Users");
    ASSERT_TRUE(finche([&] { return u->lista()->tabella()->rowCount() == 1; }));
    scegli(u->lista(), {"IK0ABC"});
    std::string a;
    {
        Dialogo d("dialogo_messaggio", [&](QDialog& dlg) {
            // The recipient is read before the dialog is filled, so the later check is on what the
            // window proposed and not on what the test typed.
            a = in<QLineEdit>(&dlg, "a")->text().toStdString();
            scrivi("IK0ABC", "ciao", "come va")(dlg);
        });
        in<QPushButton>(u, "scrivi")->click();
        EXPECT_EQ(d.titolo, "New message - IK0ABC");
    }
    EXPECT_EQ(a, "IK0ABC");
    azk::Store st((c.dir.path() / "bbs.db").string());
    ASSERT_EQ(st.messages().size(), 1u);
    EXPECT_EQ(st.messages()[0].to, "IK0ABC");
    // The sender is the sysop name of the test's default settings, which this folder leaves
    // unchanged.
    EXPECT_EQ(st.messages()[0].from, "IZ0SYS");
    EXPECT_TRUE(st.pop_cmds("telnet").empty()) << "no station runs: no order is left";
}

// ---- beside a real station

namespace {

// Writes to IK0ABC from the Users tab, then bans it; its session hears `avviso` of the message
// and its next login is refused.
void scrivi_e_blocca(App& app, Stazione& s, TcpClient& sessione, const std::string& avviso) {
    // Shared by the two tests below, which reach the station by different roads; `avviso` differs
    // because the station words its notice differently in each case. The user must have a session
    // open already, or nobody would hear it.
    auto* u = scheda<azk::console::SchedaUtenti>(app, "Users");
    ASSERT_TRUE(finche([&] { return u->lista()->tabella()->rowCount() >= 1; }, 15s));
    scegli(u->lista(), {"IK0ABC"});
    {
        Dialogo d("dialogo_messaggio", scrivi("IK0ABC", "ciao", "dalla console"));
        in<QPushButton>(u, "scrivi")->click();
    }
    EXPECT_TRUE(sessione.wait_for(avviso, 15s)) << sessione.received();
    // The row is chosen again because writing the message may have refreshed the list and dropped
    // the selection.
    scegli(u->lista(), {"IK0ABC"});
    in<QPushButton>(u, "blocca")->click();
    // The list can be empty for a moment while it reloads, so that is tested before the first row
    // is read.
    ASSERT_TRUE(finche([&] { return !righe(u->lista()).empty() && righe(u->lista())[0][4] == "yes"; }, 15s));
    TcpClient di_nuovo(s.tcp);
    ASSERT_TRUE(di_nuovo.wait_for("Callsign:", 10s)) << di_nuovo.received();
    // The callsign comes with the right check value of its key, so a refusal can only be due to
    // the ban.
    di_nuovo.send_line("IK0ABC " + azk::crc4(kKey));
    EXPECT_TRUE(di_nuovo.wait_for("Access denied.", 10s)) << di_nuovo.received();
}

}  // namespace

// ---- a remote station that refuses

TEST(ConsoleRemotoArchivio, NothingDoneCarriesTheRemoteClientsLastError) {
    Stazione s(azk::test::free_port());
    auto station = s.servizio();
    Cartella c;
    // A wrong sysop password: the station refuses every request.
    auto nodo = std::make_shared<azk::Remoto>("127.0.0.1:" + std::to_string(s.api_port), "sbagliato");
    App app(c.data(), c.conf(), nodo);
    // The tab is looked up without being made current: that would reload it from a station which
    // refuses, while the test needs the row it puts in by hand.
    auto* m = dynamic_cast<azk::console::SchedaMessaggi*>(app.findChild<QWidget*>("tab_Messages"));
    ASSERT_NE(m, nullptr);
    // A row the station showed before the password changed.
    m->lista()->tabella()->metti({QStringList{"5", "IK0ABC", "ALL", "s", "01/01 00:00", "", ""}});
    scegli(m->lista(), {"5"});
    {
        Risposte r(QMessageBox::Ok);
        in<QPushButton>(m, "cancella")->click();
        ASSERT_EQ(r.viste.size(), 1u);
        // The same request from another client gives the same reason.
        azk::Remoto altro(nodo->url(), "sbagliato");
        // The expected reason is taken from a second client with the same wrong password, so the
        // test does not depend on the station's wording. It must not be empty, or the comparison
        // would prove little.
        EXPECT_FALSE(altro.delete_message(5));
        ASSERT_FALSE(altro.errore().empty());
        EXPECT_EQ(r.viste[0], "Nothing done.\n" + altro.errore());
    }
    // Its purge takes days only: the switches are off and cannot be changed.
    Dialogo d("dialogo_purga", [](QDialog& dlg) {
        EXPECT_FALSE(in<QCheckBox>(&dlg, "solo_cancellati")->isEnabled());
        EXPECT_FALSE(in<QCheckBox>(&dlg, "solo_cancellati")->isChecked());
        EXPECT_FALSE(in<QCheckBox>(&dlg, "solo_letti")->isEnabled());
        in<QPushButton>(&dlg, "annulla")->click();
    });
    in<QPushButton>(m, "purga")->click();
    EXPECT_EQ(d.titolo, "Purge");
    // The station is stopped here so that the next request fails on the connection and no longer
    // on the password.
    ferma(*station);
    // A message that does not reach it (the station is gone): the reason, and the dialog stays
    // for another try.
    {
        Risposte avvisi(QMessageBox::Ok);
        bool resta = false;
        Dialogo d("dialogo_messaggio", [&](QDialog& dlg) {
            scrivi("IK0ABC", "ciao", "x")(dlg);
            // Looked at right after the failed send and before the test itself closes the dialog.
            // The cancel that follows is needed, or the dialog would stay open and the click that
            // opened it would not return.
            resta = dlg.isVisible();
            in<QPushButton>(&dlg, "annulla")->click();
        });
        in<QPushButton>(m, "nuovo")->click();
        EXPECT_TRUE(resta);
        ASSERT_EQ(avvisi.viste.size(), 1u);
        EXPECT_EQ(avvisi.viste[0].rfind("Nothing done.\n", 0), 0u) << avvisi.viste[0];
        // The text must be longer than its fixed beginning: some reason is there, whatever the
        // words of the failed connection are.
        EXPECT_GT(avvisi.viste[0].size(), std::string("Nothing done.\n").size());
    }
}

TEST(ConsoleArchivioStazione, WatchedStationAnnouncesTheConsolesMessageAndKeepsTheBannedOut) {
    Stazione s;
    auto station = s.servizio();
    auto sessione = s.utente();
    // The window uses the station's own folder and has no remote client, so what it does reaches
    // the station through the files they share.
    App app(s.cartella.data(), s.cartella.conf());
    ASSERT_TRUE(finche([&] { return !app.remote().empty(); }, 15s)) << "the window sees the station";
    // The order reaches the station, which queues the notice as its own engine would.
    scrivi_e_blocca(app, s, *sessione, "New mail for you.");
    ferma(*station);
}

TEST(ConsoleArchivioStazione, RemoteStationAnnouncesTheConsolesMessageAndKeepsTheBannedOut) {
    Stazione s(azk::test::free_port());
    auto station = s.servizio();
    auto sessione = s.utente();
    // The window has a folder of its own, apart from the station's, so the message and the ban can
    // only get there through the HTTP interface.
    Cartella mia;
    App app(mia.data(), mia.conf(), std::make_shared<azk::Remoto>("127.0.0.1:" + std::to_string(s.api_port), "segreto-di-prova"));
    // The station never sends a key: its mask shows as a hidden card.
    auto* u = scheda<azk::console::SchedaUtenti>(app, "Users");
    ASSERT_TRUE(finche([&] { return u->lista()->tabella()->rowCount() >= 1; }, 15s));
    EXPECT_EQ(righe(u->lista())[0][3], "****");
    // The station took the message through its HTTP interface and announced it with its sender.
    scrivi_e_blocca(app, s, *sessione, "MAIL from IZ0SYS");
    // The station's archive is opened directly, which proves that the message was stored there and
    // not in the window's folder, and stored once.
    azk::Store st((s.cartella.dir.path() / "bbs.db").string());
    ASSERT_EQ(st.messages().size(), 1u);
    EXPECT_EQ(st.messages()[0].to, "IK0ABC");
    ferma(*station);
}
