/*
 * Shows the bulletin text above and a small editor of notice files below, both fed from one
 * folder. A reload reads names and text in the background into a `Letto`, and `_mostra` then
 * touches only the widgets whose content differs. The console fetches bulletins itself when its
 * own engine has them, and otherwise sends an order and reloads later. The name selected in the
 * list decides which file is opened, saved or deleted, and `riempio_` keeps a refill of the list
 * from opening a notice over the text being edited.
 */
#include "console/bollettini.hpp"

#include <QDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>
#include <filesystem>
#include <fmt/printf.h>
#include <fstream>
#include <sstream>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/common.hpp"
#include "azkbbs/engine.hpp"
#include "console/app.hpp"
#include "console/stile.hpp"

namespace fs = std::filesystem;

namespace azk::console {

namespace {

constexpr int ORDINE_MS = 6000;  // the station fetches the bulletins meanwhile
// Counted from when the window's loop takes up the end of the fetch, not from the fetch itself.
constexpr int DOPO_GIRO_MS = 10;
constexpr int RIGHE_TESTO = 9;
constexpr int LARGHEZZA_ELENCO = 26;  // characters
constexpr int RIGHE_ELENCO = 14;

// The scroll of a text area as the fraction of its content above the top edge.
double frazione(const QScrollBar* bar) {
    // A scroll bar's maximum is the last top position, so the whole content is the maximum plus
    // one page: with maximum 90, page 10 and value 45 the fraction is 45 / 100 = 0.45.
    double contenuto = bar->maximum() + bar->pageStep();
    return contenuto > 0 ? bar->value() / contenuto : 0;
}

// Both separators are refused on every platform. `crea_avviso` trims first, so a name made of
// blanks arrives here empty and is refused too.
bool nome_semplice(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

}  // namespace

SchedaBollettini::SchedaBollettini(App& app) : Scheda(app, "Bulletins") {
    auto* v = new QVBoxLayout(this);

    auto* barra = new QHBoxLayout();
    barra->addStretch(1);
    auto* aggiorna = new QPushButton(app_.Q("Refresh now"), this);
    aggiorna->setObjectName("refresh_bulletins");
    connect(aggiorna, &QPushButton::clicked, this, [this] { refresh_bulletins(); });
    barra->addWidget(aggiorna);
    v->addLayout(barra);

    auto* sopra = new QGroupBox(QString::fromStdString(app_.T("Weather") + " / " + app_.T("Propagation") + " / " +
                                                       app_.T("Earthquakes")),
                                this);
    auto* vs = new QVBoxLayout(sopra);
    testo_ = new QPlainTextEdit(sopra);
    testo_->setObjectName("testo_bollettini");
    testo_->setReadOnly(true);
    testo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    testo_->setFont(monospazio(10));
    testo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Frame and document margin count twice, for top and bottom. With a line spacing of 15, a
    // frame of 1 and a margin of 4 the height is 15 * 9 + 2 + 8 = 145 pixels.
    int margini = 2 * testo_->frameWidth() + static_cast<int>(2 * testo_->document()->documentMargin());
    testo_->setFixedHeight(QFontMetrics(testo_->font()).lineSpacing() * RIGHE_TESTO + margini);
    vs->addWidget(testo_);
    v->addWidget(sopra);

    auto* sotto = new QGroupBox(app_.Q("Sysop notices"), this);
    auto* h = new QHBoxLayout(sotto);
    auto* sinistra = new QVBoxLayout();
    avvisi_ = new Elenco({app_.Q("Name")}, {}, RIGHE_ELENCO, sotto);
    avvisi_->setObjectName("avvisi");
    avvisi_->header()->hide();
    avvisi_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Room for the characters, both frame edges and the scroll bar, so that a long list does not
    // cover the names: with 7 pixel characters, a frame of 1 and a bar of 16 it is 182 + 2 + 16 =
    // 200. The buttons below take the same width.
    int largo = avvisi_->fontMetrics().averageCharWidth() * LARGHEZZA_ELENCO + 2 * avvisi_->frameWidth() +
                avvisi_->verticalScrollBar()->sizeHint().width();
    avvisi_->setFixedWidth(largo);
    // Tied to the selection model the list has now: a later `setModel` on the list would bring a
    // new one, and this connection would no longer fire.
    connect(avvisi_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!riempio_) open_notice();
    });
    sinistra->addWidget(avvisi_, 1);
    auto bottone = [&](const char* key, const char* name, void (SchedaBollettini::*fn)()) {
        auto* b = new QPushButton(app_.Q(key), sotto);
        b->setObjectName(name);
        b->setFixedWidth(largo);
        connect(b, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
        sinistra->addWidget(b);
    };
    bottone("New file", "new_notice", &SchedaBollettini::new_notice);
    bottone("Save", "save_notice", &SchedaBollettini::save_notice);
    bottone("Delete file", "del_notice", &SchedaBollettini::del_notice);
    h->addLayout(sinistra);
    editor_ = new QPlainTextEdit(sotto);
    editor_->setObjectName("editor_avviso");
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editor_->setFont(monospazio(10));
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    h->addWidget(editor_, 1);
    v->addWidget(sotto, 1);

    // A failure is ignored here, since the reload and `crea_avviso` try again to make the folder.
    std::error_code ec;
    fs::create_directories(cartella(), ec);
}

std::string SchedaBollettini::cartella() const { return (fs::path(app_.data_dir()) / "bollettini").string(); }

// The reverse of the stem taken in `_nomi_avvisi`. The extension is appended, not replaced, so a
// name with a dot survives: "a.b" gives "a.b.txt", whose stem is "a.b" again.
std::string SchedaBollettini::_file_di(const QString& name) const {
    return (fs::path(cartella()) / (name.toStdString() + ".txt")).string();
}

// Even with a notice selected: a reload changes only what changed, the selection stays.
void SchedaBollettini::ricarica(bool) { load_bulletins(); }

void SchedaBollettini::load_bulletins() {
    // The engine and its bulletins outlive this read: a new engine is made only once the
    // window's background reads are over.
    Engine* engine = app_.engine();
    Bulletins* bul = engine ? engine->bul() : nullptr;
    // The folder is worked out here and copied, so the background part needs nothing from the tab,
    // which may be gone before it ends.
    std::string dir = cartella();
    QPointer<SchedaBollettini> io(this);
    in_fondo<Letto>(
        true,
        [bul, dir] {
            std::error_code ec;
            fs::create_directories(dir, ec);
            return Letto{_nomi_avvisi(dir), _testo_bollettini(bul, dir)};
        },
        [io](Letto letto) {
            // The tab may have been closed while the read was going on; the result is then
            // dropped.
            if (io) io->_mostra(letto);
        });
}

std::vector<std::string> SchedaBollettini::_nomi_avvisi(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code forms keep this from throwing on a file system error: a folder that cannot be
    // read gives an empty list, and an error midway ends the walk with the names found so far.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code e2;
        // The match is exact, so "A.TXT" is left out, and so are the ".cache" files that share the
        // folder.
        if (p.extension() == ".txt" && it->is_regular_file(e2)) out.push_back(p.stem().string());
    }
    // A directory walk has no set order. Without the sort, `_mostra` could take the same names in
    // another order for a change and refill the list.
    std::sort(out.begin(), out.end());
    return out;
}

std::string SchedaBollettini::_testo_bollettini(Bulletins* bul, const std::string& dir) {
    std::vector<std::string> parti;
    if (bul) {
        // Each bulletin gets its part, even an empty one, while the cache branch below skips a
        // bulletin whose file cannot be read.
        for (const char* name : Bulletins::NAMES) parti.push_back(join(bul->get(name), "\n"));
        return join(parti, "\n\n");
    }
    for (const char* name : Bulletins::NAMES) {
        auto raw = read_whole_file((fs::path(dir) / (std::string(name) + ".cache")).string());
        if (!raw) continue;
        std::string text = utf8_repaired(*raw);
        std::vector<std::string> righe;
        std::istringstream in(text);
        std::string riga;
        bool testa = true;
        while (std::getline(in, riga)) {
            if (!riga.empty() && riga.back() == '\r') riga.pop_back();
            // The first line of a cache file is not part of the text shown. Empty lines go too,
            // once a final carriage return is cut: "h\r\nA\r\n\r\nB\n" gives "A\nB".
            if (testa) {
                testa = false;
                continue;
            }
            if (!riga.empty()) righe.push_back(riga);
        }
        parti.push_back(join(righe, "\n"));
    }
    return join(parti, "\n\n");
}

void SchedaBollettini::_mostra(const Letto& letto) {
    std::vector<QStringList> righe;
    for (const auto& n : letto.nomi) righe.push_back({QString::fromStdString(n)});
    // The sizes are compared first because `std::equal` with three iterators would read past the
    // end of a shorter second list.
    bool uguali = righe.size() == avvisi_->tabella()->righe().size() &&
                  std::equal(righe.begin(), righe.end(), avvisi_->tabella()->righe().begin());
    if (!uguali) {
        // Held only for the refill, in which the selection signal fires as rows go and the old
        // name is selected again; `open_notice` would then reload the file over unsaved text.
        riempio_ = true;
        // The list keeps the selected name when it is still there.
        avvisi_->ricarica(std::move(righe), true);
        riempio_ = false;
    }
    QString testo = QString::fromStdString(letto.testo);
    if (testo != testo_->toPlainText()) {
        // Taken before the new text is set, because `setPlainText` sends the view back to the top.
        double f = frazione(testo_->verticalScrollBar());
        testo_->setPlainText(testo);
        auto* bar = testo_->verticalScrollBar();
        // The range is read again, as it now belongs to the new text. A fraction of 0.45 over a
        // maximum of 190 and a page of 10 gives 0.45 * 200 + 0.5 = 90.5, cut to 90.
        bar->setValue(static_cast<int>(f * (bar->maximum() + bar->pageStep()) + 0.5));
    }
}

void SchedaBollettini::refresh_bulletins() {
    Engine* engine = app_.engine();
    Bulletins* bul = engine ? engine->bul() : nullptr;
    if (!bul) {
        if (app_.order("radio", "bulletins")) {
            app_.say(app_.T("Sent to the service."));
            // With the tab as its context, the timer is dropped if the tab goes first.
            QTimer::singleShot(ORDINE_MS, this, [this] { load_bulletins(); });
        } else {
            app_.say(app_.T("The BBS is stopped."));
        }
        return;
    }
    app_.say("...");
    QPointer<SchedaBollettini> io(this);
    // A task of the window's pool, on a thread of its own so that the tabs' reads go on: a new
    // engine is made only once the pool's tasks are over, so `engine` and `bul` outlive it.
    app_.letture().reserveThread();
    app_.letture().startOnReservedThread([engine, bul, io] {
        for (const auto& s : bul->sorgenti()) {
            // Caught for each source, so that one failing source is logged and the next ones are
            // still fetched; an exception must not leave a task of the pool either.
            try {
                if (auto errore = bul->aggiorna(s)) engine->log(fmt::sprintf("bollettino %s: %s", s.name, *errore));
            } catch (const std::exception& e) {
                engine->log(fmt::sprintf("bollettino %s: %s", s.name, e.what()));
            }
        }
        // Posted to the application object and not to the tab, because only the window thread can
        // tell whether the tab still exists. The test of `io` and the timer therefore both run
        // there.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [io] {
            if (io) QTimer::singleShot(DOPO_GIRO_MS, io, [io] { io->load_bulletins(); });
        }, Qt::QueuedConnection);
    });
}

void SchedaBollettini::open_notice() {
    QString name = avvisi_->scelto();
    // With nothing selected, or a file that is missing or cannot be read, the editor keeps the
    // text it has.
    if (name.isEmpty()) return;
    std::string path = _file_di(name);
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    auto raw = read_whole_file(path);
    if (!raw) return;
    editor_->setPlainText(QString::fromStdString(utf8_repaired(*raw)));
}

bool SchedaBollettini::crea_avviso(const std::string& name) {
    std::string nome = trim(name);
    if (!nome_semplice(nome)) return false;
    std::error_code ec;
    fs::create_directories(cartella(), ec);
    fs::path path = fs::path(cartella()) / (nome + ".txt");
    // Must come before the stream below, which would empty an existing file on opening it.
    if (fs::exists(path, ec)) return true;
    std::ofstream out(path, std::ios::binary);
    // Opening the stream already makes the file, so its state is the whole result.
    return static_cast<bool>(out);
}

void SchedaBollettini::new_notice() {
    QDialog d(this);
    d.setObjectName("dialogo_avviso");
    d.setWindowTitle(app_.Q("New file"));
    auto* h = new QHBoxLayout(&d);
    auto* nome = new QLineEdit(&d);
    nome->setObjectName("nome_avviso");
    nome->setMinimumWidth(nome->fontMetrics().averageCharWidth() * 30 + 12);
    h->addWidget(nome, 1);
    auto* salva = new QPushButton(app_.Q("Save"), &d);
    salva->setObjectName("salva_avviso");
    h->addWidget(salva);
    connect(salva, &QPushButton::clicked, &d, &QDialog::accept);
    connect(nome, &QLineEdit::returnPressed, &d, &QDialog::accept);
    nome->setFocus();
    // Enter in the field and the Save button both accept; closing the dialog any other way makes
    // nothing.
    if (d.exec() != QDialog::Accepted) return;
    if (crea_avviso(nome->text().toStdString())) load_bulletins();
}

void SchedaBollettini::save_notice() {
    QString name = avvisi_->scelto();
    if (name.isEmpty()) return;
    std::string text = editor_->toPlainText().toStdString();
    size_t fine = text.find_last_not_of(" \t\r\n\f\v");
    // Trailing white space becomes a single newline: "CQ  \n\n" is saved as "CQ\n", and a blank
    // editor as just "\n".
    text = (fine == std::string::npos ? std::string() : text.substr(0, fine + 1)) + "\n";
    std::ofstream out(_file_di(name), std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test because buffered text may reach the disk only now, and a full disk
    // would show up only here.
    out.close();
    if (!out) {
        app_.mostra_errore(fmt::sprintf("%s: %s", _file_di(name), std::strerror(errno)));
        return;
    }
    app_.say(app_.T("Saved."));
}

void SchedaBollettini::del_notice() {
    QString name = avvisi_->scelto();
    if (name.isEmpty()) return;
    if (!app_.ask(app_.T("Are you sure?"))) return;
    std::error_code ec;
    fs::remove(_file_di(name), ec);
    // A file that is already gone is not an error for `fs::remove`: nothing is said, and the
    // reload below takes its name off the list.
    if (ec) app_.say(ec.message());
    editor_->clear();
    load_bulletins();
}

}  // namespace azk::console
