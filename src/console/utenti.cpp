/*
 * Shows the users of the store in a list and carries out the sysop's actions on the selected one.
 * An action takes the callsign from the selection, changes the store through `esegui`, whose
 * returned text is empty on success, and then forces a reload so the list shows what the store now
 * holds. The plain functions at the top turn users into list rows and export lines without
 * touching a widget. The store is a variant of pointers, so calls to it go through a visitor that
 * works for each alternative.
 */
#include "console/utenti.hpp"

#include <QDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/tessera.hpp"
#include "console/app.hpp"
#include "console/stile.hpp"
#include "console/archivio.hpp"
#include "console/messaggi.hpp"

namespace azk::console {

namespace {

// The semicolon separates the export's columns, so one inside a free text would shift the fields
// after it: "a;b" is written as "a,b".
std::string senza_punto_e_virgola(std::string text) {
    for (char& c : text)
        if (c == ';') c = ',';
    return text;
}

}  // namespace

std::set<std::string> amministratori(const Conf& conf) {
    std::set<std::string> out;
    std::string lista = config::text(conf, "admin");
    size_t inizio = 0;
    // The bound is inclusive so that an empty piece at the very end is still a valid start. For
    // "ab1, cd2," the pieces are "ab1", " cd2" and "", which give AB1 and CD2; the empty one is
    // dropped, and the next start lies past the end and stops the loop.
    while (inizio <= lista.size()) {
        size_t fine = lista.find(',', inizio);
        if (fine == std::string::npos) fine = lista.size();
        std::string call = upper(trim(std::string_view(lista).substr(inizio, fine - inizio)));
        if (!call.empty()) out.insert(call);
        inizio = fine + 1;
    }
    return out;
}

// An empty key is no mask, and a run of asterisks of whatever length is.
bool chiave_nascosta(const std::string& key) {
    return !key.empty() && key.find_first_not_of('*') == std::string::npos;
}

// The order of the tests matters: a pending enrollment wins even when a key is present, and the
// mask is recognised before `crc4`, which would otherwise make a card out of the asterisks.
std::string colonna_chiave(const User& u, const ParoleUtenti& parole) {
    if (u.pending) return parole.enrolling;
    if (u.key.empty()) return "";
    return chiave_nascosta(u.key) ? "****" : crc4(u.key);
}

// The order of the values must match the headings given to the list in the constructor. The
// callsign is upper-cased for the lookup because `amministratori` stores its entries that way.
std::vector<std::string> riga_utente(const std::string& call, const User& u, const std::set<std::string>& admins,
                                     const ParoleUtenti& parole) {
    return {call,
            std::to_string(u.visits),
            u.last,
            colonna_chiave(u, parole),
            u.banned ? parole.yes : "",
            admins.count(upper(call)) ? parole.yes : "",
            u.name,
            u.qth};
}

// The map's own order sorts the lines. Key, pending state and admin mark stay out of the export.
std::string csv_utenti(const std::map<std::string, User>& users) {
    std::string out = "call;visits;last;banned;name;qth\n";
    for (const auto& [call, u] : users)
        out += fmt::sprintf("%s;%d;%s;%d;%s;%s\n", call, u.visits, u.last, u.banned ? 1 : 0, senza_punto_e_virgola(u.name),
                            senza_punto_e_virgola(u.qth));
    return out;
}

SchedaUtenti::SchedaUtenti(App& app) : Scheda(app, "Users") {
    auto* v = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    bar->addStretch(1);
    // Appends to the bar, which begins with a stretch, so the buttons sit at the right and the
    // first one created is the leftmost.
    auto bottone = [&](const char* key, const char* name, std::function<void()> fn) {
        auto* b = new QPushButton(app_.Q(key), this);
        b->setObjectName(name);
        connect(b, &QPushButton::clicked, this, std::move(fn));
        bar->addWidget(b);
    };
    // Right to left from the end of the bar: Refresh, Ban, Unban, Reset user, Delete user,
    // Export, User card, Free callsign, Write to user.
    bottone("Write to user", "scrivi", [this] { write_to_user(); });
    bottone("Free callsign", "libera", [this] { free_call(); });
    bottone("User card", "scheda", [this] { edit_user(); });
    bottone("Export", "esporta", [this] { export_users(); });
    bottone("Delete user", "elimina", [this] { delete_user(); });
    bottone("Reset user", "azzera", [this] { reset_user(); });
    bottone("Unban", "sblocca", [this] { ban_user(false); });
    bottone("Ban", "blocca", [this] { ban_user(true); });
    bottone("Refresh", "aggiorna", [this] { load_users(true); });
    v->addLayout(bar);
    lista_ = new Elenco({app_.Q("Callsign"), app_.Q("Visits"), app_.Q("Last seen"), app_.Q("Key"), app_.Q("Banned"),
                         app_.Q("Admin"), app_.Q("Name"), app_.Q("QTH")},
                        {100, 60, 110, 70, 80, 70, 140, 140}, 18, this);
    lista_->setObjectName("utenti");
    v->addWidget(lista_, 1);
}

// The store, the admin set and the translated words are taken here and captured by value, so the
// row-building function uses neither the application object nor a widget.
void SchedaUtenti::load_users(bool force) {
    auto store = app_.store_in_uso();
    auto admins = amministratori(app_.conf());
    ParoleUtenti parole{app_.T("enrolling"), app_.T("yes")};
    ricarica_elenco(lista_, force, [store, admins, parole] {
        std::vector<QStringList> righe;
        for (const auto& [call, u] : std::visit([](auto* s) { return s->users(); }, store))
            righe.push_back(riga_qt(riga_utente(call, u, admins, parole)));
        return righe;
    });
}

// Has a visible side effect: with no selection it tells the sysop, so callers just return on an
// empty result.
std::string SchedaUtenti::scelto() {
    std::string call = lista_->scelto().toStdString();
    if (call.empty()) app_.mostra_info(app_.T("Nothing selected."));
    return call;
}

void SchedaUtenti::edit_user() {
    std::string call = scelto();
    if (call.empty()) return;
    auto store = app_.store_in_uso();
    // Stays at its defaults when the store has no such user, and the card then opens with those
    // values. A failed read is reported and no card opens.
    User u;
    try {
        if (auto letto = std::visit([&](auto* s) { return s->user(call); }, store)) u = *letto;
    } catch (const std::exception& e) {
        app_.say(e.what());
        return;
    }
    QDialog d(this);
    d.setObjectName("dialogo_utente");
    d.setWindowTitle(app_.Q("User card") + QString::fromStdString(" - " + call));
    auto* g = new QGridLayout(&d);
    auto campo = [&](int r, const char* key, const char* name, const std::string& text) {
        g->addWidget(new QLabel(app_.Q(key), &d), r, 0);
        auto* e = new QLineEdit(QString::fromStdString(text), &d);
        e->setObjectName(name);
        larghezza_in_caratteri(e, 34);
        g->addWidget(e, r, 1);
        return e;
    };
    auto* nome = campo(0, "Name", "nome", u.name);
    auto* qth = campo(1, "QTH", "qth", u.qth);
    auto* bar = new QHBoxLayout();
    bar->addStretch(1);
    auto* annulla = new QPushButton(app_.Q("Cancel"), &d);
    annulla->setObjectName("annulla");
    connect(annulla, &QPushButton::clicked, &d, &QDialog::reject);
    bar->addWidget(annulla);
    auto* salva = new QPushButton(app_.Q("Save"), &d);
    salva->setObjectName("salva");
    salva->setDefault(true);
    connect(salva, &QPushButton::clicked, &d, &QDialog::accept);
    bar->addWidget(salva);
    g->addLayout(bar, 2, 0, 1, 2);
    g->addWidget(new QLabel(app_.Q("Key"), &d), 3, 0);
    // Shown as a selectable label and not as an edit field: the key can be copied here, and saving
    // sends only name and QTH. A dash stands for an empty key.
    auto* chiave = new QLabel(QString::fromStdString(u.key.empty() ? "-" : u.key), &d);
    chiave->setObjectName("chiave");
    chiave->setFont(monospazio(10));
    chiave->setTextInteractionFlags(Qt::TextSelectableByMouse);
    g->addWidget(chiave, 3, 1);
    // Cancelling leaves before anything is written. The fields belong to the dialog, which lives
    // until the end of this method, so their text can still be read below.
    if (d.exec() != QDialog::Accepted) return;
    std::string n = trim(nome->text().toStdString()), q = trim(qth->text().toStdString());
    std::string errore = esegui(store, [&](auto* s) { s->set_user_info(call, n, q); });
    // Runs after a failed write too, so the list goes back to the store's state before the outcome
    // is told.
    load_users(true);
    app_.say(errore.empty() ? app_.T("Saved.") : errore);
}

// Serves both Ban and Unban. Success leaves a line through `annota` and no message, a failure is
// only shown, and the list is reloaded in either case.
void SchedaUtenti::ban_user(bool banned) {
    std::string call = scelto();
    if (call.empty()) return;
    std::string errore = esegui(app_.store_in_uso(), [&](auto* s) { s->set_banned(call, banned); });
    if (errore.empty())
        annota(app_, fmt::sprintf("SYSOP: %s %s", banned ? "bloccato" : "sbloccato", call));
    else
        app_.say(errore);
    load_users(true);
}

// Common path of Reset user and Delete user. The confirmation comes after the selection check, so
// nobody is asked about an empty callsign. Only a failure is announced; success shows in the
// reloaded list.
void SchedaUtenti::togli_utente() {
    std::string call = scelto();
    if (call.empty() || !app_.ask(app_.T("Are you sure?"))) return;
    std::string errore = esegui(app_.store_in_uso(), [&](auto* s) { s->delete_user(call); });
    if (!errore.empty()) app_.say(errore);
    load_users(true);
}

void SchedaUtenti::reset_user() { togli_utente(); }

void SchedaUtenti::delete_user() { togli_utente(); }

// Clears the key alone and leaves the rest of the user to the store. The question spells out the
// consequence, and the event is noted only if the store accepted the change.
void SchedaUtenti::free_call() {
    std::string call = scelto();
    if (call.empty()) return;
    if (!app_.ask(app_.T("The callsign goes back free: the next radio that asks for it gets a new key.") + "\n\n" +
                  app_.T("Are you sure?")))
        return;
    std::string errore = esegui(app_.store_in_uso(), [&](auto* s) { s->clear_key(call); });
    if (errore.empty()) annota(app_, "SYSOP: liberato il nominativo " + call);
    load_users(true);
    app_.say(errore.empty() ? app_.T("Done.") : errore);
}

void SchedaUtenti::write_to_user() {
    std::string call = scelto();
    if (call.empty()) return;
    // The Messages tab is found by its object name. If there is none, or the widget is of another
    // type, the cast gives null and nothing happens.
    if (auto* m = dynamic_cast<SchedaMessaggi*>(app_.findChild<QWidget*>("tab_Messages"))) m->new_message(call);
}

// An empty path ends the export before the store is read. The users are read afresh and not taken
// from the list, so the file doesn't depend on the last reload. Read errors arrive as exceptions,
// write errors as returned text, and both end up in `say`.
void SchedaUtenti::export_users() {
    QString path = scegli_csv(this, "azk_bbs_users.csv");
    if (path.isEmpty()) return;
    try {
        auto users = std::visit([](auto* s) { return s->users(); }, app_.store_in_uso());
        std::string errore = scrivi_file(path, csv_utenti(users));
        app_.say(errore.empty() ? app_.T("Saved.") : errore);
    } catch (const std::exception& e) {
        app_.say(e.what());
    }
}

}  // namespace azk::console
