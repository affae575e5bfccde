/*
 * Shows the messages in a table with the chosen one's text below, and carries out the sysop's
 * actions on them. Reads and changes go through `std::visit` on the store in use, so one body of
 * code serves whichever kind of store that is. Delete, restore and remove collect the selected
 * numbers with `scelti` and hand them to `agisci`; purge and new message do their own work. A
 * successful action ends in `riferisci`, which reloads the table and, through `dopo_`, `dopo_da_`
 * and `letture_`, brings its text back once the reload has written its row count.
 */
#include "console/messaggi.hpp"

#include <QDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "console/app.hpp"
#include "console/stile.hpp"
#include "console/archivio.hpp"

namespace azk::console {

namespace {

// Counted from 0 in the order of `riga_messaggio`: number, from, to, subject, date, state. It has
// to move with that order, since `del_message` reads the marks from this column.
constexpr int COLONNA_STATO = 5;

// Puts `con` in place of each `via`. `con` may be longer than one character: "a;b" with ';' and
// "," gives "a,b".
std::string senza(std::string text, char via, std::string_view con) {
    std::string out;
    for (char c : text)
        if (c == via)
            out += con;
        else
            out += c;
    return out;
}

QPushButton* bottone(QWidget* parent, QHBoxLayout* bar, const QString& text, const char* name) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    bar->addWidget(b);
    return b;
}

// An entry `caratteri` characters wide.
QLineEdit* riga(QWidget* parent, const char* name, int caratteri) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    larghezza_in_caratteri(e, caratteri);
    return e;
}

}  // namespace

// Gives "", "!", "X" or "!X". `del_message` looks for the 'X' in the table's text, so the letter
// cannot be changed here alone.
std::string stato_messaggio(const Message& m) { return std::string(m.urgent ? "!" : "") + (m.deleted ? "X" : ""); }

// The names come out in the set's sorted order, not in the order of reading, and a long list is
// cut at LETTO_DA_MAX.
std::string letto_da(const std::set<std::string>& read) {
    return utf8_prefix(join(std::vector<std::string>(read.begin(), read.end()), ", "), LETTO_DA_MAX);
}

// The order must match the titles and widths given to `Elenco` in the constructor. The number has
// to stay first, because `scelti` and `show_message` read it back from column 0.
std::vector<std::string> riga_messaggio(const Message& m) {
    return {std::to_string(m.id), m.from, m.to, m.subject, m.date, stato_messaggio(m), letto_da(m.read)};
}

std::string testo_messaggio(const Message& m) {
    return fmt::sprintf("%s -> %s   %s   %s\n%s\n\n%s", m.from, m.to, m.date, m.urgent ? "URGENT" : "", m.subject, m.body);
}

// A row ends at a line feed and a field at ';', so the body gives up both: "a;b", a line feed and
// "c" become "a,b | c". The flags are written as 1 or 0.
std::string csv_messaggi(const std::vector<Message>& messages) {
    std::string out = "id;from;to;subject;date;urgent;deleted;body\n";
    for (const auto& m : messages)
        out += fmt::sprintf("%d;%s;%s;%s;%s;%d;%d;%s\n", m.id, m.from, m.to, senza(m.subject, ';', ","), m.date,
                            m.urgent ? 1 : 0, m.deleted ? 1 : 0, senza(senza(m.body, '\n', " | "), ';', ","));
    return out;
}

SchedaMessaggi::SchedaMessaggi(App& app) : Scheda(app, "Messages") {
    auto* v = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    cancellati_ = new QCheckBox(app_.Q("Show deleted"), this);
    cancellati_->setObjectName("mostra_cancellati");
    connect(cancellati_, &QCheckBox::toggled, this, [this] { load_messages(true); });
    bar->addWidget(cancellati_);
    bar->addStretch(1);
    // Right to left from the end of the bar: Refresh, New message, Delete, Restore, Delete
    // forever, Purge, Export.
    connect(bottone(this, bar, app_.Q("Export"), "esporta"), &QPushButton::clicked, this, [this] { export_messages(); });
    connect(bottone(this, bar, app_.Q("Purge"), "purga"), &QPushButton::clicked, this, [this] { purge_messages(); });
    connect(bottone(this, bar, app_.Q("Delete forever"), "togli"), &QPushButton::clicked, this, [this] { remove_messages(); });
    connect(bottone(this, bar, app_.Q("Restore"), "ripristina"), &QPushButton::clicked, this, [this] { restore_message(); });
    connect(bottone(this, bar, app_.Q("Delete"), "cancella"), &QPushButton::clicked, this, [this] { del_message(); });
    connect(bottone(this, bar, app_.Q("New message"), "nuovo"), &QPushButton::clicked, this, [this] { new_message(); });
    connect(bottone(this, bar, app_.Q("Refresh"), "aggiorna"), &QPushButton::clicked, this, [this] { load_messages(true); });
    v->addLayout(bar);

    lista_ = new Elenco({app_.Q("No."), app_.Q("From"), app_.Q("To"), app_.Q("Subject"), app_.Q("Date"), app_.Q("State"),
                         app_.Q("Read by")},
                        {50, 90, 90, 240, 110, 70, 160}, 12, this);
    lista_->setObjectName("messaggi");
    // The Delete and Ctrl+A keys reach `eventFilter` through this.
    lista_->installEventFilter(this);
    // Fires when the selection is cleared too, which is how the body empties after an action.
    connect(lista_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { show_message(); });
    v->addWidget(lista_, 1);

    auto* riquadro = new QGroupBox(app_.Q("Body"), this);
    auto* vb = new QVBoxLayout(riquadro);
    corpo_ = new QPlainTextEdit(riquadro);
    corpo_->setObjectName("corpo");
    corpo_->setReadOnly(true);
    corpo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    corpo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont f = monospazio(10);
    corpo_->setFont(f);
    // Room for eight lines, the frame on both sides and 8 pixels more: with a line spacing of 15
    // and a frame of 1 that is 120 + 2 + 8 = 130 pixels.
    corpo_->setFixedHeight(QFontMetrics(f).lineSpacing() * 8 + 2 * corpo_->frameWidth() + 8);
    vb->addWidget(corpo_);
    v->addWidget(riquadro);
}

// Returning true stops the key here, so the table does not handle it a second time; other events
// go on to the base class.
bool SchedaMessaggi::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lista_ && event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (k->key() == Qt::Key_Delete) {
            del_message();
            return true;
        }
        if (k->key() == Qt::Key_A && (k->modifiers() & Qt::ControlModifier)) {
            lista_->selectAll();
            return true;
        }
    }
    return Scheda::eventFilter(watched, event);
}

void SchedaMessaggi::load_messages(bool force) {
    auto store = app_.store_in_uso();
    bool tutti = cancellati_->isChecked();
    // Each reload takes the next number, so that its answer can be told from that of a reload
    // begun earlier.
    long long mia = ++letture_;
    ricarica_elenco(
        lista_, force,
        [store, tutti] {
            std::vector<QStringList> righe;
            for (const auto& m : std::visit([](auto* s) { return s->messages(); }, store))
                if (!m.deleted || tutti) righe.push_back(riga_qt(riga_messaggio(m)));
            return righe;
        },
        [this, mia, force] {
            int n = lista_->tabella()->rowCount();
            // A periodic reload that finds the same number of rows stays silent and leaves the
            // status bar's text alone.
            if (force || n != contati_) app_.say(std::to_string(n));
            contati_ = n;
            // Said after the count, so it replaces it. A reload begun before the action has a
            // lower number and leaves the text waiting for a later one.
            if (!dopo_.empty() && mia >= dopo_da_) {
                app_.say(dopo_);
                dopo_.clear();
            }
        });
}

// Shows the text at once and again after the reload, whose count would otherwise cover it.
// `dopo_da_` must be set before `load_messages` raises `letture_`: with `letture_` at 4 it becomes
// 5, the reload started here is number 5, and a late answer from number 4 does not use up the
// text.
void SchedaMessaggi::riferisci(const std::string& text) {
    dopo_ = text;
    dopo_da_ = letture_ + 1;
    load_messages(true);
    app_.say(text);
}

// `selectedRows` gives one index for each row, in column 0, where the message number stands.
std::vector<long long> SchedaMessaggi::scelti() const {
    std::vector<long long> out;
    for (const auto& i : lista_->selectionModel()->selectedRows()) out.push_back(i.data().toLongLong());
    return out;
}

// With several rows selected it shows the current row's message, or the last of the selection when
// the current row is not part of it. The body is cleared first, so it stays empty when nothing is
// selected, the message is no longer in the store or the read throws.
void SchedaMessaggi::show_message() {
    corpo_->clear();
    auto righe = lista_->selectionModel()->selectedRows();
    if (righe.isEmpty()) return;
    QModelIndex scelta = righe.back();
    for (const auto& i : righe)
        if (i.row() == lista_->currentIndex().row()) scelta = i;
    long long n = scelta.siblingAtColumn(0).data().toLongLong();
    try {
        auto m = std::visit([n](auto* s) { return s->message(n); }, app_.store_in_uso());
        if (!m) return;
        std::string testa = righe.size() > 1 ? fmt::sprintf(app_.T("%d messages selected."), righe.size()) + "\n\n" : "";
        corpo_->setPlainText(QString::fromStdString(testa + testo_messaggio(*m)));
    } catch (const std::exception& e) {
        app_.say(e.what());
    }
}

// Runs `fa` on each number and goes on past failures: false skips the message without a word, an
// exception is shown in the status bar, and only a success is counted and noted in the log. With
// three numbers and one refusal, `resoconto` gets 2 and 3. `con_conto` is the untranslated text
// with the count, or null when the action has none.
void SchedaMessaggi::agisci(const std::vector<long long>& numeri, const char* parola, const char* con_conto,
                            const std::function<bool(long long)>& fa) {
    int riusciti = 0;
    for (long long n : numeri) {
        try {
            if (!fa(n)) continue;
            ++riusciti;
            annota(app_, fmt::sprintf("SYSOP: %s msg %d", parola, n));
        } catch (const std::exception& e) {
            app_.say(e.what());
        }
    }
    // Taken before the reload, whose request would replace the remote client's last error.
    std::string errore = ultimo_errore(app_.store_in_uso());
    // A selected row would hold off the periodic reload.
    lista_->clearSelection();
    // One success is enough for the report in the status bar; the warning box is for when nothing
    // at all was done.
    if (riusciti > 0) {
        riferisci(resoconto(riusciti, static_cast<int>(numeri.size()), con_conto ? app_.T(con_conto) : "", app_.T("Done.")));
        return;
    }
    load_messages(true);
    app_.avvisa(nulla_di_fatto(app_.T("Nothing done."), errore));
}

void SchedaMessaggi::del_message() {
    auto numeri = scelti();
    if (numeri.empty()) {
        app_.mostra_info(app_.T("Nothing selected."));
        return;
    }
    // Refused only when each selected row already carries the 'X'. A mixed selection goes ahead
    // whole, marked rows included. The marks are those the table shows, not a fresh read of the
    // store.
    bool tutti_x = true;
    for (const auto& i : lista_->selectionModel()->selectedRows(COLONNA_STATO))
        if (!i.data().toString().contains('X')) tutti_x = false;
    if (tutti_x) {
        app_.mostra_info(app_.T("Already deleted: use Delete forever to remove them from the archive."));
        return;
    }
    // A single message goes without a question, since `restore_message` can bring it back.
    if (numeri.size() > 1 && !app_.ask(fmt::sprintf(app_.T("Delete %d messages?"), numeri.size()))) return;
    auto store = app_.store_in_uso();
    // `store` is captured by reference, which holds because `agisci` calls the function before it
    // returns and does not keep it.
    agisci(numeri, "cancellato", "%d messages deleted.",
           [&](long long n) { return std::visit([n](auto* s) { return s->delete_message(n); }, store); });
}

void SchedaMessaggi::restore_message() {
    auto numeri = scelti();
    if (numeri.empty()) {
        app_.mostra_info(app_.T("Nothing selected."));
        return;
    }
    auto store = app_.store_in_uso();
    // Null for the counted text: `agisci` then hands `resoconto` an empty one beside "Done.".
    agisci(numeri, "ripristinato", nullptr,
           [&](long long n) { return std::visit([n](auto* s) { return s->restore_message(n); }, store); });
}

void SchedaMessaggi::remove_messages() {
    auto numeri = scelti();
    if (numeri.empty()) {
        app_.mostra_info(app_.T("Nothing selected."));
        return;
    }
    // Asked even for a single message, unlike in `del_message`, because no action here undoes a
    // removal.
    if (!app_.ask(fmt::sprintf(app_.T("Remove %d messages for good? They cannot be brought back."), numeri.size()))) return;
    auto store = app_.store_in_uso();
    agisci(numeri, "tolto", "%d messages deleted.",
           [&](long long n) { return std::visit([n](auto* s) { return s->remove_message(n); }, store); });
}

void SchedaMessaggi::purge_messages() {
    auto store = app_.store_in_uso();
    // A remote station purges by age only: its switches are shown off and cannot be changed.
    bool remoto = std::holds_alternative<Remoto*>(store);
    QDialog d(this);
    d.setObjectName("dialogo_purga");
    d.setWindowTitle(app_.Q("Purge"));
    auto* v = new QVBoxLayout(&d);
    auto* h = new QHBoxLayout();
    h->addWidget(new QLabel("giorni", &d));
    auto* giorni = new QSpinBox(&d);
    giorni->setObjectName("giorni");
    giorni->setRange(0, 3650);
    giorni->setValue(30);
    h->addWidget(giorni);
    h->addStretch(1);
    v->addLayout(h);
    auto* solo_cancellati = new QCheckBox("solo cancellati", &d);
    solo_cancellati->setObjectName("solo_cancellati");
    solo_cancellati->setChecked(!remoto);
    auto* solo_letti = new QCheckBox("solo gia' letti", &d);
    solo_letti->setObjectName("solo_letti");
    for (auto* c : {solo_cancellati, solo_letti}) {
        c->setEnabled(!remoto);
        v->addWidget(c);
    }
    auto* bar = new QHBoxLayout();
    bar->addStretch(1);
    connect(bottone(&d, bar, app_.Q("Purge"), "purga"), &QPushButton::clicked, &d, &QDialog::accept);
    connect(bottone(&d, bar, app_.Q("Cancel"), "annulla"), &QPushButton::clicked, &d, &QDialog::reject);
    v->addLayout(bar);
    if (d.exec() != QDialog::Accepted) return;
    int days = giorni->value();
    bool c = solo_cancellati->isChecked(), l = solo_letti->isChecked();
    try {
        long long n = std::visit(
            [&](auto* s) -> long long {
                // The lambda is compiled once for each kind of store, and `Remoto` is called with
                // the days alone. `if constexpr` drops the other branch for that type; a plain
                // `if` would need both calls to compile for both.
                if constexpr (std::is_same_v<decltype(s), Remoto*>)
                    return s->purge(days);
                else
                    return s->purge(days, c, l);
            },
            store);
        // A remote station that refused answers 0 and keeps the reason.
        std::string errore = ultimo_errore(store);
        // Either way the table is reloaded: 12 messages purged read as the translated "Purge"
        // followed by 12, a refusal as its reason.
        riferisci(errore.empty() ? app_.T("Purge") + " " + std::to_string(n) : errore);
    } catch (const std::exception& e) {
        app_.say(e.what());
    }
}

void SchedaMessaggi::export_messages() {
    QString path = scegli_csv(this, "azk_bbs_messages.csv");
    if (path.isEmpty()) return;
    try {
        // Exports the whole store, whatever is selected and whether or not deleted messages are
        // shown; the `deleted` column tells them apart.
        auto ms = std::visit([](auto* s) { return s->messages(); }, app_.store_in_uso());
        std::string errore = scrivi_file(path, csv_messaggi(ms));
        app_.say(errore.empty() ? app_.T("Saved.") : errore);
    } catch (const std::exception& e) {
        app_.say(e.what());
    }
}

// Returns the new message's number, or 0 after a warning box has told why it was not stored. The
// log line and the notice to the station come only once the store has given a number above 0, so a
// failed message leaves neither.
long long SchedaMessaggi::spedisci(const std::string& to, const std::string& subject, const std::string& body, bool urgent) {
    auto store = app_.store_in_uso();
    long long n = 0;
    try {
        n = std::visit([&](auto* s) { return s->add_message(firma(app_.conf()), to, subject, body, urgent); }, store);
    } catch (const std::exception& e) {
        app_.avvisa(nulla_di_fatto(app_.T("Nothing done."), e.what()));
        return 0;
    }
    if (n <= 0) {
        app_.avvisa(nulla_di_fatto(app_.T("Nothing done."), ultimo_errore(store)));
        return 0;
    }
    annota(app_, fmt::sprintf("SYSOP: scritto msg %d a %s%s", n, to, urgent ? " URGENTE" : ""));
    notify_station(app_, to, urgent);
    return n;
}

void SchedaMessaggi::new_message(const std::string& dest) {
    QDialog d(this);
    d.setObjectName("dialogo_messaggio");
    d.setWindowTitle(app_.Q("New message") + (dest.empty() ? QString() : QString::fromStdString(" - " + dest)));
    d.resize(560, 420);
    auto* v = new QVBoxLayout(&d);
    auto* h = new QHBoxLayout();
    h->addWidget(new QLabel(app_.Q("To"), &d));
    auto* a = riga(&d, "a", 20);
    a->setText(QString::fromStdString(dest.empty() ? "ALL" : dest));
    h->addWidget(a);
    auto* urgente = new QCheckBox(app_.Q("Urgent message"), &d);
    urgente->setObjectName("urgente");
    h->addWidget(urgente);
    h->addStretch(1);
    v->addLayout(h);
    auto* h2 = new QHBoxLayout();
    h2->addWidget(new QLabel(app_.Q("Subject"), &d));
    auto* ogg = riga(&d, "oggetto", 48);
    h2->addWidget(ogg);
    h2->addStretch(1);
    v->addLayout(h2);
    auto* testo = new QPlainTextEdit(&d);
    testo->setObjectName("testo");
    testo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    testo->setMinimumHeight(testo->fontMetrics().lineSpacing() * 14 + 2 * testo->frameWidth() + 8);
    v->addWidget(testo, 1);
    auto* bar = new QHBoxLayout();
    bar->addStretch(1);
    auto* invia = bottone(&d, bar, app_.Q("Send"), "invia");
    connect(bottone(&d, bar, app_.Q("Cancel"), "annulla"), &QPushButton::clicked, &d, &QDialog::reject);
    v->addLayout(bar);
    long long n = 0;
    // Captures by reference the fields, the dialog and `n`, which live on this function's stack or
    // belong to `d`; `exec` below returns before they go.
    connect(invia, &QPushButton::clicked, &d, [&] {
        std::string to = trim(a->text().toStdString()), subject = trim(ogg->text().toStdString()),
                    body = trim(testo->toPlainText().toStdString());
        // Checked after trimming, so a field holding only spaces counts as empty. The dialog stays
        // open with what was typed.
        if (to.empty() || subject.empty() || body.empty()) {
            app_.avvisa(app_.T("Nothing selected."));
            return;
        }
        n = spedisci(destinatario(to), oggetto(subject), body, urgente->isChecked());
        // Closes only on a stored message; after a failure the text is still there to be sent
        // again.
        if (n > 0) d.accept();
    });
    if (d.exec() != QDialog::Accepted) return;
    // `accept` is called only with `n` above 0, so the number reported here is a stored message's.
    riferisci(app_.T("Saved.") + " " + std::to_string(n));
}

}  // namespace azk::console
