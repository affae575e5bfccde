/*
 * Shows the station's notices in a list and lets the sysop add one or clear them all. Reads and
 * writes go through the store the app has in use at that moment, which may be one of several
 * types, hence the visitors. A reload reads the store into plain rows away from the widgets and
 * then fills the list. Both changes run through `esegui`, whose non-empty result is an error to
 * show, and end with a forced reload.
 */
#include "console/bacheca.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/app.hpp"
#include "console/stile.hpp"
#include "console/archivio.hpp"

namespace azk::console {

// The order of the fields must match the columns set up in the constructor, with the id first
// because column 0 is the hidden one.
std::vector<std::string> riga_avviso(const Notice& n) { return {std::to_string(n.id), n.date, n.from, n.text}; }

SchedaBacheca::SchedaBacheca(App& app) : Scheda(app, "Board") {
    auto* v = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    bar->addStretch(1);
    // Right to left from the end of the bar: Refresh, Add notice, Clear board.
    auto bottone = [&](const char* key, const char* name, void (SchedaBacheca::*fn)()) {
        auto* b = new QPushButton(app_.Q(key), this);
        b->setObjectName(name);
        // `fn` is captured by value because the click comes long after the constructor's locals
        // are gone.
        connect(b, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
        bar->addWidget(b);
    };
    bottone("Clear board", "svuota", &SchedaBacheca::clear_board);
    bottone("Add notice", "aggiungi", &SchedaBacheca::add_notice);
    auto* aggiorna = new QPushButton(app_.Q("Refresh"), this);
    aggiorna->setObjectName("aggiorna");
    connect(aggiorna, &QPushButton::clicked, this, [this] { load_board(true); });
    bar->addWidget(aggiorna);
    v->addLayout(bar);
    // The rows are known by the notice's id, kept in a hidden first column.
    lista_ = new Elenco({"id", app_.Q("Date"), app_.Q("From"), app_.Q("Text")}, {0, 90, 100, 640}, 16, this);
    lista_->setObjectName("bacheca");
    lista_->setColumnHidden(0, true);
    v->addWidget(lista_, 1);
}

void SchedaBacheca::load_board(bool force) {
    // The store is chosen here and copied into the read, so the read itself never goes back to
    // `app_`.
    auto store = app_.store_in_uso();
    ricarica_elenco(lista_, force, [store] {
        std::vector<QStringList> righe;
        for (const auto& n : std::visit([](auto* s) { return s->board(); }, store)) righe.push_back(riga_qt(riga_avviso(n)));
        return righe;
    });
}

void SchedaBacheca::add_notice() {
    QDialog d(this);
    d.setObjectName("dialogo_avviso");
    d.setWindowTitle(app_.Q("Add notice"));
    auto* v = new QVBoxLayout(&d);
    auto* testo = new QLineEdit(&d);
    testo->setObjectName("avviso");
    larghezza_in_caratteri(testo, 70);
    v->addWidget(testo);
    auto* salva = new QPushButton(app_.Q("Save"), &d);
    salva->setObjectName("salva");
    connect(salva, &QPushButton::clicked, &d, &QDialog::accept);
    v->addWidget(salva, 0, Qt::AlignRight);
    testo->setFocus();
    if (d.exec() != QDialog::Accepted) return;
    std::string text = avviso(testo->text().toStdString());
    // A notice that comes out empty adds nothing and skips the reload.
    if (text.empty()) return;
    std::string errore = esegui(app_.store_in_uso(), [&](auto* s) { s->add_board(firma(app_.conf()), text); });
    if (!errore.empty()) app_.say(errore);
    // Reloaded after an error too, so the list shows what the store really holds.
    load_board(true);
}

void SchedaBacheca::clear_board() {
    if (!app_.ask(app_.T("Are you sure?"))) return;
    std::string errore = esegui(app_.store_in_uso(), [](auto* s) { s->clear_board(); });
    if (!errore.empty()) app_.say(errore);
    load_board(true);
}

}  // namespace azk::console
