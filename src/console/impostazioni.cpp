/*
 * Builds the configuration form from the option table and moves values between its widgets, the
 * window's `Conf` copy and the file. The constructor makes one widget per base option and records
 * it in `vars_`; `_metti` and `_valore` convert in the two directions, and check, save and reset
 * go through them. A save reconciles the form with the file, checks the result, writes it, and
 * only then takes it as the window's configuration. Service commands and state queries run on
 * detached threads that touch no widget and post their answer back to the Qt event loop.
 */
#include "console/impostazioni.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cstdlib>
#include <filesystem>
#include <fmt/printf.h>
#include <optional>
#include <thread>

#include "azkbbs/common.hpp"
#include "console/app.hpp"
#include "console/dialogo_servizio.hpp"
#include "console/stile.hpp"
#include "console/servizio.hpp"

namespace fs = std::filesystem;

namespace azk::console {

namespace {

constexpr int PASSO_SCORRIMENTO = 15;  // pixels
constexpr int RIENTRO_NOME = 12;       // pixels
constexpr int LARGO_TESTO = 30;        // characters
constexpr int LARGO_SCELTA = 12;       // characters
constexpr int PRIMO_STATO_MS = 300;
constexpr int STATO_DOPO_MS = 400;
constexpr size_t STATO_MAX = 110;
constexpr size_t ERRORE_SERVIZIO_MAX = 400;

// The values the engine writes after it signs up with the central server: a form opened before
// that must not blank them.
constexpr const char* DAL_SERVER[] = {"call", "node_token", "node_url"};

std::string righe(const std::vector<std::string>& parti) { return join(parti, "\n"); }

}  // namespace

SchedaImpostazioni::SchedaImpostazioni(App& app) : app_(app) {
    setObjectName("tab_Settings");
    auto* esterno = new QVBoxLayout(this);
    esterno->setContentsMargins(0, 0, 0, 0);
    scorri_ = new QScrollArea(this);
    scorri_->setObjectName("scorri_impostazioni");
    scorri_->setWidgetResizable(true);
    scorri_->verticalScrollBar()->setSingleStep(PASSO_SCORRIMENTO);
    esterno->addWidget(scorri_);

    auto* modulo = new QWidget();
    auto* v = new QVBoxLayout(modulo);
    auto* griglia = new QGridLayout();
    griglia->setObjectName("griglia_impostazioni");
    // The help texts in column 2 take the spare width; names and fields keep their own.
    griglia->setColumnStretch(2, 1);
    int riga = 0;
    // Follows the order of the group table. An option that is not a base one gets no row and no
    // entry in `vars_`, and `collect_settings` then leaves its value as the console's copy has it.
    for (const auto& [group, title] : config::GROUPS()) {
        std::vector<const config::Option*> opzioni;
        for (const auto& o : config::SCHEMA())
            if (o.group == group && config::is_base(o.name)) opzioni.push_back(&o);
        // Without this a group made only of other options would show a title with nothing under
        // it.
        if (opzioni.empty()) continue;
        auto* titolo = new QLabel(app_.Q(title), modulo);
        titolo->setObjectName(QString::fromStdString("gruppo_" + group));
        QFont f = titolo->font();
        f.setBold(true);
        f.setPointSize(10);
        titolo->setFont(f);
        // A title spans the three columns and uses up its row at once; an option's name, field and
        // help share one row, so `riga` moves on only after the third.
        griglia->addWidget(titolo, riga++, 0, 1, 3);
        for (const auto* o : opzioni) {
            auto* nome = new QLabel(QString::fromStdString(o->name), modulo);
            nome->setContentsMargins(RIENTRO_NOME, 0, 0, 0);
            griglia->addWidget(nome, riga, 0);
            QWidget* campo = _campo(*o, modulo);
            vars_[o->name] = campo;
            griglia->addWidget(campo, riga, 1, Qt::AlignLeft);
            auto* aiuto = new QLabel(app_.Q(o->help), modulo);
            aiuto->setObjectName(QString::fromStdString("aiuto_" + o->name));
            aiuto->setStyleSheet("color: #555");
            griglia->addWidget(aiuto, riga, 2);
            ++riga;
        }
    }
    v->addLayout(griglia);

    auto* barra = new QHBoxLayout();
    auto bottone = [&](const char* key, const char* name, auto fn) {
        auto* b = new QPushButton(app_.Q(key), modulo);
        b->setObjectName(name);
        connect(b, &QPushButton::clicked, this, fn);
        barra->addWidget(b);
    };
    bottone("Save and apply", "save_settings", [this] { save_settings(); });
    bottone("Check", "check_settings", [this] { check_settings(); });
    bottone("Reset to defaults", "defaults_settings", [this] { defaults_settings(); });
    bottone("Backup database", "backup_db", [this] { backup_db(); });
    barra->addStretch(1);
    v->addLayout(barra);

    v->addWidget(_servizio(modulo));

    auto* nodo = new QGroupBox(app_.Q("Remote maintenance"), modulo);
    auto* hn = new QHBoxLayout(nodo);
    auto* riga_nodo = new QLabel(QString::fromStdString(stato_nodo()), nodo);
    riga_nodo->setObjectName("stato_nodo");
    hn->addWidget(riga_nodo, 1);
    v->addWidget(nodo);
    v->addStretch(1);

    scorri_->setWidget(modulo);
    // Comes last because `_metti` passes over a name that has no widget yet.
    metti_valori(app_.conf());
}

// The option decides the widget: a check box for a bool, a combo box for a list of choices, a text
// line for the rest. `_metti` and `_valore` find the kind again by casting the widget, so a new
// kind of field needs its branch in all three.
QWidget* SchedaImpostazioni::_campo(const config::Option& o, QWidget* parent) {
    QWidget* w = nullptr;
    if (o.type == "bool") {
        w = new QCheckBox(parent);
    } else if (!o.choices.empty()) {
        auto* c = new QComboBox(parent);
        for (const auto& scelta : o.choices) c->addItem(QString::fromStdString(scelta));
        c->setMinimumContentsLength(LARGO_SCELTA);
        // The width follows the minimum length set above and not the longest choice, which keeps
        // the column even.
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // The wheel scrolls the form, not the choice under the pointer.
        c->setFocusPolicy(Qt::StrongFocus);
        c->installEventFilter(this);
        w = c;
    } else {
        auto* e = new QLineEdit(parent);
        larghezza_in_caratteri(e, LARGO_TESTO);
        // The station's name is assigned by the central server.
        if (o.name == "call") e->setReadOnly(true);
        w = e;
    }
    w->setObjectName(QString::fromStdString("campo_" + o.name));
    return w;
}

// Only the combo boxes install this filter. Returning true stops the wheel event before the box
// can change its choice; a stopped event no longer travels up to the scroll area, so it is handed
// to the scroll bar directly.
bool SchedaImpostazioni::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && qobject_cast<QComboBox*>(watched)) {
        QCoreApplication::sendEvent(scorri_->verticalScrollBar(), event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// A name without a field is ignored, so a whole configuration can be passed in. The value is cast
// to the option's type first, so that text and typed values end up shown the same way.
void SchedaImpostazioni::_metti(const std::string& name, const ConfValue& value) {
    auto it = vars_.find(name);
    if (it == vars_.end()) return;
    ConfValue v = config::_cast(name, value);
    if (auto* c = qobject_cast<QCheckBox*>(it->second)) {
        // A value that is still no bool after the cast leaves the box unchecked.
        c->setChecked(std::holds_alternative<bool>(v) && std::get<bool>(v));
    } else if (auto* c = qobject_cast<QComboBox*>(it->second)) {
        int i = c->findText(QString::fromStdString(config::as_text(v)));
        // A value that is not among the choices, such as one typed by hand into the file, shows
        // the option's default. The next save then writes that default, because `_valore` reads
        // what the box shows.
        if (i < 0) i = c->findText(QString::fromStdString(config::as_text(config::DEFAULTS().at(name))));
        c->setCurrentIndex(i);
    } else if (auto* e = qobject_cast<QLineEdit*>(it->second)) {
        e->setText(QString::fromStdString(config::as_text(v)));
    }
}

// The name must have a field: `at` throws for any other, and `collect_settings` tests `vars_`
// first. A widget that is neither a check box nor a combo box is taken to be a text line.
ConfValue SchedaImpostazioni::_valore(const std::string& name) const {
    QWidget* w = vars_.at(name);
    if (auto* c = qobject_cast<QCheckBox*>(w)) return c->isChecked();
    if (auto* c = qobject_cast<QComboBox*>(w)) return config::_cast(name, c->currentText().toStdString());
    return config::_cast(name, qobject_cast<QLineEdit*>(w)->text().toStdString());
}

void SchedaImpostazioni::metti_valori(const Conf& conf) {
    for (const auto& [name, value] : conf) _metti(name, value);
}

Conf SchedaImpostazioni::collect_settings() const {
    // Starting from the console's copy carries the options without a field through the save.
    Conf c = app_.conf();
    for (const auto& o : config::SCHEMA())
        if (vars_.count(o.name)) c[o.name] = _valore(o.name);
    return c;
}

void SchedaImpostazioni::check_settings() {
    auto problemi = config::check(collect_settings());
    app_.mostra_info(problemi.empty() ? app_.T("Done.") : righe(problemi));
}

// The steps are: fill blanks from the file, confirm a changed key, check, write, take over,
// restart, language. A problem found by the check or a failed write returns before `set_conf(c)`,
// so the window keeps the configuration it had, apart from the server's values taken from the file
// in the loop below.
void SchedaImpostazioni::save_settings() {
    Conf c = collect_settings();
    const std::string path = app_.conf_path();
    // The file as it is now; one that is missing or broken counts as empty.
    Conf file;
    // With the error code `exists` answers false where it would otherwise throw, and the file then
    // counts as empty.
    std::error_code ec;
    if (fs::exists(path, ec)) {
        file = config::read(path);
        if (file.count(config::CONF_ROTTO)) file.clear();
    }
    auto del_file = [&](const char* key) -> std::optional<ConfValue> {
        auto it = file.find(key);
        if (it == file.end()) return std::nullopt;
        return it->second;
    };
    for (const char* key : DAL_SERVER) {
        auto f = del_file(key);
        // Only a blank in the form is filled. With k1 in the file, a blank `node_token` becomes
        // k1; a form that holds k2 keeps it and meets the question further down.
        if (!f || trim(config::as_text(*f)).empty() || !trim(config::text(c, key)).empty()) continue;
        c[key] = *f;
        // The console's copy and the field take the value as well, so both stay right even if the
        // save stops at a later step.
        Conf copia = app_.conf();
        copia[key] = *f;
        app_.set_conf(std::move(copia));
        _metti(key, *f);
    }
    auto chiave_file = del_file("node_token");
    // The key to protect is the file's, or the one in the console's copy when the file has no such
    // entry. If it is blank there is nothing to lose and no question is asked.
    std::string vecchia = trim(config::as_text(chiave_file ? *chiave_file : ConfValue(config::text(app_.conf(), "node_token"))));
    if (!vecchia.empty() && trim(config::text(c, "node_token")) != vecchia) {
        bool cambia = app_.ask(righe({app_.T("The node key is about to change."), "",
                                      app_.T("Without the right key this station disappears from the AZK server, and"),
                                      app_.T("a callsign registers only once: a new key has to be asked to the sysop."), "",
                                      app_.T("Change it anyway?")}));
        if (!cambia) {
            // A refusal restores the old key in the data and in the field, and the save goes on
            // with the other changes.
            c["node_token"] = vecchia;
            _metti("node_token", vecchia);
        }
    }
    auto problemi = config::check(c);
    if (!problemi.empty()) {
        app_.avvisa(righe(problemi));
        return;
    }
    // This marks a configuration read from a broken file. It may have come along with the
    // console's copy and is no option, so it must not reach the new file.
    c.erase(config::CONF_ROTTO);
    try {
        config::write(path, c);
    } catch (const std::exception& e) {
        app_.mostra_errore(e.what());
        return;
    }
    app_.set_conf(c);
    app_.say(app_.T("Saved.") + " " + path);
    // A watched service is not restarted: it reads the file at its next start.
    if (app_.engine() && app_.engine()->running() && app_.ask(app_.T("Are you sure?") + " (riavvio del servizio)")) {
        app_.do_stop();
        app_.do_start();
    }
    // Last: a new language builds the window again, this tab with it.
    app_.lingua_da_conf();
}

void SchedaImpostazioni::defaults_settings() {
    // Covers the whole table, but `_metti` skips options without a field, so their values in the
    // console's copy stay as they are.
    for (const auto& o : config::SCHEMA()) _metti(o.name, o.def);
}

void SchedaImpostazioni::backup_db() {
    // The suggested name carries the date and the time to the minute, so two copies made within
    // one minute are offered the same name.
    QFileDialog d(this, app_.Q("Backup database"),
                  QString::fromStdString("bbs_" + Clock::format_now("%Y%m%d_%H%M") + ".db"), "*.db");
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix("db");
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
    backup_a(d.selectedFiles().front().toStdString());
}

bool SchedaImpostazioni::backup_a(const std::string& path) {
    try {
        // `store_in_uso` gives a variant of store pointers; the generic lambda calls `backup` on
        // whichever kind it holds.
        std::visit([&](auto* s) { s->backup(path); }, app_.store_in_uso());
    } catch (const std::exception& e) {
        app_.mostra_errore(e.what());
        return false;
    }
    app_.say(app_.T("Saved.") + " " + path);
    return true;
}

// Whether a key is set decides the line; the server is not contacted for it.
std::string SchedaImpostazioni::stato_nodo() const {
    const Conf& c = app_.conf();
    if (trim(config::text(c, "node_token")).empty())
        return app_.T("Signing up by itself: it needs the internet, and it keeps trying.");
    return fmt::sprintf(app_.T("Active: the station reports its address to %s."), config::text(c, "node_url"));
}

QWidget* SchedaImpostazioni::_servizio(QWidget* parent) {
    auto* frame = new QGroupBox(app_.Q("System service"), parent);
    auto* h = new QHBoxLayout(frame);
    auto bottone = [&](const QString& text, const char* name, auto fn) {
        auto* b = new QPushButton(text, frame);
        b->setObjectName(name);
        connect(b, &QPushButton::clicked, this, fn);
        return b;
    };
    // This branch returns early: `bottoni_servizio_` stays empty and no state query is scheduled,
    // and the label is used for the outcome of `avvio_con_windows`.
    if (SU_WINDOWS) {
        stato_servizio_ = new QLabel(app_.Q("On Windows the BBS runs in this window."), frame);
        h->addWidget(stato_servizio_, 1);
        h->addWidget(bottone(app_.Q("Start with Windows"), "avvio_windows", [this] { avvio_con_windows(true); }));
        h->addWidget(bottone(app_.Q("Remove from startup"), "togli_avvio", [this] { avvio_con_windows(false); }));
        return frame;
    }
    stato_servizio_ = new QLabel(frame);
    stato_servizio_->setObjectName("stato_servizio");
    h->addWidget(stato_servizio_, 1);
    h->addWidget(bottone(app_.Q("Install service"), "install_service", [this] { install_service(); }));
    // These three buttons are kept in the list that `_servizio_occupato` disables as a group;
    // "Install service" is not in it. The action is copied into a string that the click handler
    // owns.
    for (auto [text, name, azione] : {std::tuple{QString("status"), "status_service", "status"},
                                      std::tuple{app_.Q("Stop service"), "stop_service", "stop"},
                                      std::tuple{app_.Q("Start service"), "start_service", "start"}}) {
        std::string a = azione;
        auto* b = bottone(text, name, [this, a] { service_action(a); });
        bottoni_servizio_.push_back(b);
        h->addWidget(b);
    }
    // The timer is bound to this tab, so it does not fire if the tab is destroyed before then.
    QTimer::singleShot(PRIMO_STATO_MS, this, [this] { aggiorna_stato_servizio(); });
    return frame;
}

void SchedaImpostazioni::install_service() {
    installa_servizio(app_, [this] { aggiorna_stato_servizio(); });
}

void SchedaImpostazioni::avvio_con_windows(bool aggiungi) {
    // `getenv` answers null for an unset variable. It is passed on as an empty string, which
    // `avvio_windows` reports as an error.
    const char* appdata = std::getenv("APPDATA");
    auto [ok, testo] = avvio_windows(aggiungi, programma_in_uso(), app_.data_dir(), appdata ? appdata : "",
                                     [this](const std::string& key) { return app_.T(key); });
    if (ok)
        stato_servizio_->setText(QString::fromStdString(testo));
    else
        app_.mostra_errore(testo);
}

void SchedaImpostazioni::_servizio_occupato(bool occupato) {
    for (auto* b : bottoni_servizio_) b->setEnabled(!occupato);
}

void SchedaImpostazioni::service_action(const std::string& azione) {
    std::string kind = servizio_installato();
    if (kind.empty()) {
        app_.mostra_info(
            app_.T("No service installed on this computer: use Install service, or run the station in this window with Start."));
        return;
    }
    app_.say(app_.T("Working..."));
    // The posted answer enables the buttons again on success and on failure alike. A new way out
    // of the thread has to do the same, or they stay grey.
    _servizio_occupato(true);
    // The service manager may take seconds, or wait for a password: the window goes on meanwhile.
    QPointer<App> app(&app_);
    // Two guards, because a new language rebuilds the tab while the window stays: the outcome is
    // then still told through `app` and only the tab's part is dropped. Both are tested in the
    // posted lambda, on the window thread, where widgets are also destroyed, so neither can vanish
    // between the test and its use.
    QPointer<SchedaImpostazioni> io(this);
    std::thread([app, io, azione, kind] {
        EsitoServizio r = comanda_servizio(azione, kind, true);
        // The application object receives the call because it does not depend on the window or the
        // tab still being there; the queued connection runs the lambda on its thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [app, io, azione, r] {
            if (!app) return;
            if (io) io->_servizio_occupato(false);
            if (r.ok) {
                std::string come = r.modo == "utente" ? "service for this user"
                                   : r.modo == "password" ? "system service, password given"
                                                          : "system service";
                app->say(azione + ": " + app->T("done") + "  (" + app->T(come) + ")");
            } else {
                app->mostra_errore(app->T("The service did not obey.") + "\n\n" + utf8_prefix(r.testo, ERRORE_SERVIZIO_MAX));
            }
            // Asked after a failure too, since a command that reports an error may still have
            // changed the service.
            if (io) QTimer::singleShot(STATO_DOPO_MS, io, [io] { io->aggiorna_stato_servizio(); });
        }, Qt::QueuedConnection);
    }).detach();
}

// The query may outlast the tab, so the thread carries only a guarded pointer and the label is
// written after that pointer is found alive. Two queries may overlap; the label then shows the
// answer that arrives last.
void SchedaImpostazioni::aggiorna_stato_servizio() {
    if (SU_WINDOWS || !stato_servizio_) return;
    QPointer<SchedaImpostazioni> io(this);
    std::thread([io] {
        auto [kind, stato] = stato_servizio();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [io, kind, stato] {
            if (!io) return;
            const App& app = io->app_;
            std::string testo = kind.empty() ? app.T("No service installed: the station runs in this window.")
                                             : fmt::sprintf("%s (%s): %s", app.T("Service"),
                                                            app.T(kind == "utente" ? "for this user" : "system-wide"), stato);
            io->stato_servizio_->setText(QString::fromStdString(utf8_prefix(testo, STATO_MAX)));
        }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace azk::console
