/*
 * Builds the console window and keeps it in step with the station it shows. A timer that on_tick
 * sets again after each run asks _stato_da_mostrare for one status object, from the engine, the
 * status files or the remote probe, and passes it to the lamp, the update offer and the redraw.
 * The archive is reached through store_in_uso, and order() queues commands in it. A language
 * switch deletes the widget tree under corpo_ and builds it anew, so what has to outlive that
 * (status text, log document, last log id) is kept in App itself.
 */
#include "console/app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "console/bacheca.hpp"
#include "console/bollettini.hpp"
#include "console/dati.hpp"
#include "console/impostazioni.hpp"
#include "console/mappa.hpp"
#include "console/messaggi.hpp"
#include "console/scheda.hpp"
#include "console/utenti.hpp"

namespace azk::console {

namespace {

constexpr int TICK_MS = 700;
constexpr int PRIMO_TICK_MS = 400;
constexpr size_t RIGHE_PER_TICK = 200;

enum Tab { MONITOR, MESSAGES, BOARD, USERS, BULLETINS, MAP, SETTINGS, RADIO, ABOUT };

// Blank counts as missing because both values are trimmed: gui_lang " " with lang "it" gives "it",
// and two blanks give "en".
std::string lingua_della_finestra(const Conf& conf) {
    std::string g = trim(config::text(conf, "gui_lang"));
    if (g.empty()) g = trim(config::text(conf, "lang"));
    return g.empty() ? "en" : g;
}

}  // namespace

void CodaLog::add(const std::string& line) {
    std::lock_guard lk(m_);
    q_.push_back(line);
}

// Taking and erasing happen under one lock, so a line added meanwhile by another thread is neither
// lost nor returned twice. With 3 lines waiting and n = 200, k is 3 and the queue ends empty; an
// empty queue gives an empty vector.
std::vector<std::string> CodaLog::prendi(size_t n) {
    std::lock_guard lk(m_);
    size_t k = std::min(n, q_.size());
    std::vector<std::string> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.begin() + k));
    q_.erase(q_.begin(), q_.begin() + k);
    return out;
}

Lampada::Lampada(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setObjectName("lampada");
}

void Lampada::accendi(bool running) {
    // The tick calls this each time; only a real change asks for a repaint.
    if (running == accesa_) return;
    accesa_ = running;
    update();
}

void Lampada::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(accesa_ ? "#2fa84f" : "#b02020"));
    p.drawEllipse(QRectF(2, 2, 12, 12));
}

// The initialisers lean on each other: conf_ is read from conf_path_, and t_ takes its language
// from conf_. Members are initialised in the order the class declares them, so that order has to
// stay conf_path_, conf_, t_.
App::App(std::string data_dir, std::string conf_path, std::shared_ptr<Remoto> nodo)
    : data_dir_(std::move(data_dir)), conf_path_(std::move(conf_path)), nodo_(std::move(nodo)),
      conf_(config::read(conf_path_)), t_(lingua_della_finestra(conf_)), log_doc_(new QTextDocument(this)) {
    // One read at a time: the archive serialises them anyway, and a busy database holds one thread.
    letture_.setMaxThreadCount(1);
    // QPlainTextEdit accepts only a document laid out by QPlainTextDocumentLayout, so the layout
    // is set before any view is built on it.
    log_doc_->setDocumentLayout(new QPlainTextDocumentLayout(log_doc_));
    auto [on, s] = range_iniziale(conf_);
    range_on_ = on;
    range_s_ = s;
    // A remote station's status is asked off the window thread: its callsign reaches the title
    // with the first answer, so an unreachable station never holds the window.
    if (nodo_) sonda_ = std::make_unique<Sonda>(nodo_);
    resize(1180, 760);
    setMinimumSize(940, 620);
    // Has to exist before _build, which takes the offer's button from it and asks it for the
    // version to show.
    agg_ = std::make_unique<OffertaAggiornamento>(*this);
    _build();
    agg_->avvia_controlli();
    QTimer::singleShot(PRIMO_TICK_MS, this, [this] { on_tick(); });
}

// The flag is held by a shared pointer, so whoever keeps a copy can still read it once the window
// itself is gone.
App::~App() { *vivo_ = false; }

std::string App::T(const std::string& key) const { return t_(key); }

QString App::Q(const std::string& key) const { return QString::fromStdString(t_(key)); }

void App::_titolo() {
    std::string dove = nodo_ ? "  (" + (nodo_->url().rfind("http://", 0) == 0 ? nodo_->url().substr(7) : nodo_->url()) + ")" : "";
    setWindowTitle(QString::fromStdString(fmt::sprintf("AZK BBS %s - %s%s", VERSION, config::text(conf_, "call"), dove)));
}

// Deleting corpo_ destroys its child widgets, and the build functions then point the fields at new
// ones. For that reason it must not run inside a signal of one of those widgets; the callers in
// this position defer it with a zero timer.
void App::_build() {
    delete corpo_;
    corpo_ = new QWidget(this);
    if (!layout()) {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
    }
    // The outer layout belongs to the window and is made once; a deleted corpo_ leaves it by
    // itself, so the new one stands there alone.
    layout()->addWidget(corpo_);
    _titolo();
    auto* v = new QVBoxLayout(corpo_);
    v->setContentsMargins(6, 6, 6, 2);
    v->addLayout(build_top_bar());
    v->addWidget(build_tabs(), 1);
    v->addWidget(build_status_bar());
    // The offer survives a language switch.
    agg_->mostra_aggiornamento(agg_->versione(), true);
    say(stato_testo_.empty() ? T("Ready") : stato_testo_);

    // Needs the tabs and buttons already built, since it removes or disables some of them. It may
    // also leave a key in nota_, which is translated just below and replaces the text shown above.
    if (_remote_mode()) spegni_locali();
    if (!nota_.empty()) {
        say(T(nota_));
        nota_.clear();
    }
    // Draws at once from the status already in hand, so a rebuilt window need not wait for the
    // next tick. An empty remote_ stands for a station that is not running.
    _ridisegna(_mio_engine_va() ? nlohmann::json(engine_->status()) : remote_.empty() ? nlohmann::json{{"running", false}} : remote_);
}

QHBoxLayout* App::build_top_bar() {
    auto* top = new QHBoxLayout();
    build_head(top);
    build_buttons(top);
    top->addWidget(new QLabel(Q("Language"), corpo_));
    top->addWidget(build_language_choice());
    return top;
}

void App::build_head(QHBoxLayout* top) {
    lampada_ = new Lampada(corpo_);
    top->addWidget(lampada_);
    testa_ = new QLabel(corpo_);
    testa_->setObjectName("testa");
    QFont f = testa_->font();
    f.setBold(true);
    f.setPointSize(10);
    testa_->setFont(f);
    testa_->setMinimumWidth(100);
    // With the Ignored policy the length of the text has no say in the width: a long head line is
    // cut instead of pushing the window wider. The stretch of 1 gives the label the spare room.
    testa_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(testa_, 1);
    top->addWidget(agg_->crea_pulsante(corpo_));
    badge_ = new QLabel(corpo_);
    badge_->setObjectName("badge");
    QFont fb = badge_->font();
    fb.setBold(true);
    fb.setPointSize(9);
    badge_->setFont(fb);
    badge_->setFrameStyle(QFrame::Panel | QFrame::Raised);
    badge_->setLineWidth(2);
    badge_->setMargin(2);
    top->addWidget(badge_);
}

void App::build_buttons(QHBoxLayout* top) {
    // Buttons as wide as their text: the head line needs the room.
    auto stretto = [](QPushButton* b) { b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 20); };
    auto bottone = [&](const char* key, const char* name, void (App::*fn)()) {
        auto* b = new QPushButton(Q(key), corpo_);
        b->setObjectName(name);
        stretto(b);
        connect(b, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
        top->addWidget(b);
        return b;
    };
    // Made by hand because do_start takes an argument, and a default argument is not part of a
    // member pointer's type, so it does not fit bottone.
    b_start_ = new QPushButton(Q("Start"), corpo_);
    b_start_->setObjectName("start");
    stretto(b_start_);
    connect(b_start_, &QPushButton::clicked, this, [this] { do_start(false); });
    top->addWidget(b_start_);
    b_stop_ = bottone("Stop", "stop", &App::do_stop);
    bottone("Beacon now", "beacon", &App::do_beacon);
    b_reload_ = bottone("Reload config", "reload", &App::do_reload);
    bottone("Shut down", "shutdown", &App::do_shutdown);
}

QComboBox* App::build_language_choice() {
    lingua_ = new QComboBox(corpo_);
    lingua_->setObjectName("lingua");
    // Remains selected when the current language matches no entry of LANGS.
    QString nome = "English";
    for (auto [code, name] : LANGS) {
        lingua_->addItem(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
        if (code == t_.lang()) nome = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
    }
    lingua_->setMinimumContentsLength(11);
    lingua_->setCurrentText(nome);
    // The window is rebuilt from the drop-down's own signal: do it once the signal is over.
    connect(lingua_, &QComboBox::activated, this, [this](int) {
        // Read now and captured by value, so the delayed call does not depend on a drop-down that
        // _build is going to delete.
        QString scelto = lingua_->currentText();
        QTimer::singleShot(0, this, [this, scelto] { change_lang(scelto); });
    });
    return lingua_;
}

QTabWidget* App::build_tabs() {
    tabs_ = new QTabWidget(corpo_);
    tabs_->setObjectName("tabs");
    tabs_->addTab(_monitor(), Q("Monitor"));
    tabs_->addTab(new SchedaMessaggi(*this), Q("Messages"));
    tabs_->addTab(new SchedaBacheca(*this), Q("Board"));
    tabs_->addTab(new SchedaUtenti(*this), Q("Users"));
    tabs_->addTab(new SchedaBollettini(*this), Q("Bulletins"));
    tabs_->addTab(new SchedaMappa(*this), Q("Map"));
    tabs_->addTab(new SchedaImpostazioni(*this), Q("Settings"));
    radio_tab_ = new SchedaRadio(*this);
    tabs_->addTab(radio_tab_, Q("Radio"));
    tabs_->addTab(_about(), Q("About"));
    // Connected after the last addTab: the first tab added to an empty QTabWidget already emits
    // currentChanged, which would reload a tab while the others are still missing.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int) { refresh_tab(true); });
    return tabs_;
}

QLabel* App::build_status_bar() {
    barra_ = new QLabel(corpo_);
    barra_->setObjectName("barra");
    barra_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    barra_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return barra_;
}

QWidget* App::_about() {
    auto* w = new QTextEdit();
    w->setObjectName("about");
    w->setReadOnly(true);
    w->setLineWrapMode(QTextEdit::WidgetWidth);
    w->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont f = w->font();
    f.setPointSize(10);
    w->setFont(f);
    // A configured grid wins; otherwise it is worked out from lat and lon, and stays empty when
    // that gives no value.
    std::string grid = trim(config::text(conf_, "grid"));
    if (grid.empty())
        grid = maidenhead(config::text(conf_, "lat"), config::text(conf_, "lon")).value_or("");
    w->setPlainText(QString::fromStdString(
        fill_about(about(t_.lang()), {VERSION, config::text(conf_, "sysop"), config::text(conf_, "call"), grid, data_dir_})));
    return w;
}

QString App::tab_title(int index) const { return tabs_->tabText(index); }

// The text is also kept outside the label, so _build can show it again in the new bar. Before the
// first build there is no bar and it is only stored.
void App::say(const std::string& text) {
    stato_testo_ = text;
    if (barra_) barra_->setText(QString::fromStdString(text));
}

QString App::status_text() const { return barra_ ? barra_->text() : QString(); }

// The remote client comes first, then the engine's store, even if the engine is stopped, and last
// a store opened here on first need and kept. The pointer is borrowed: App or its engine owns the
// object, so callers should ask again rather than hold on to it.
std::variant<Store*, Remoto*> App::store_in_uso() {
    if (nodo_) return nodo_.get();
    if (engine_ && engine_->store()) return engine_->store();
    if (!store_ro_) store_ro_ = std::make_unique<Store>((std::filesystem::path(data_dir_) / "bbs.db").string());
    return store_ro_.get();
}

std::shared_ptr<Remoto> App::nodo_api() {
    if (nodo_) return nodo_;
    const Conf c = engine_ ? engine_->conf() : conf_;
    const long long port = config::integer(c, "api_port");
    // Checked on each call, so a port of 0 gives no client even if one was made earlier.
    if (port <= 0) return nullptr;
    if (!api_locale_) api_locale_ = std::make_shared<Remoto>("127.0.0.1:" + std::to_string(port), config::text(c, "api_admin_token"));
    return api_locale_;
}

bool App::order(const std::string& role, const std::string& kind, const std::string& arg) {
    // Without a remote client, an order goes out only if a status shows a station process there to
    // take it. True means the order was handed over without an exception, not that it has been
    // carried out.
    if (!nodo_ && read_remote().empty()) return false;
    try {
        // store_in_uso is called inside the try, so an archive that raises on opening ends in the
        // status bar like a failed push.
        std::visit([&](auto* s) { s->push_cmd(role, kind, arg); }, store_in_uso());
        return true;
    } catch (const std::exception& e) {
        say(e.what());
        return false;
    }
}

nlohmann::json App::read_remote() const {
    return unisci_stati(stati_.freschi(data_dir_, std::chrono::duration<double>(STATO_VECCHIO_S)));
}

void App::pull_service_log() {
    try {
        auto rows = std::visit([&](auto* s) { return s->log_after(last_log_id_, 200); }, store_in_uso());
        for (const auto& r : rows) {
            // Moves forward with each row, so the next call asks only for what came later.
            last_log_id_ = r.id;
            // Keeps what follows the last space of the timestamp: "day 10:11:12" becomes
            // "10:11:12". Without a space, npos + 1 wraps to 0 and the whole text stays.
            logq_.add(r.ts.substr(r.ts.rfind(' ') + 1) + " " + r.text);
        }
    } catch (const std::exception&) {
        // The log stays as it is until the next tick.
    }
}

void App::refresh_all() {
    for (int i = 0; i < tabs_->count(); ++i)
        if (auto* s = dynamic_cast<Scheda*>(tabs_->widget(i)); s && s->con_le_altre()) s->ricarica(true);
}

void App::refresh_tab(bool force) {
    if (auto* s = dynamic_cast<Scheda*>(tabs_->currentWidget())) s->ricarica(force);
}

bool App::stazione_qui() const { return !nodo_ || indirizzo_qui(nodo_->url()); }

void App::spegni_locali() {
    // Finds the page by object name ("tab_Radio"), because the titles are translated. removeTab
    // only detaches a page, hence the delete; the loop is left at once since the later indices
    // have shifted.
    auto togli = [&](const char* name) {
        for (int i = 0; i < tabs_->count(); ++i)
            if (tabs_->widget(i)->objectName() == QString("tab_") + name) {
                QWidget* w = tabs_->widget(i);
                tabs_->removeTab(i);
                delete w;
                return;
            }
    };
    // A station on this computer reached through its address loses only the Radio tab and keeps
    // Start, Stop and Reload. One elsewhere also loses Settings, and the three buttons are
    // disabled.
    if (stazione_qui()) {
        togli("Radio");
        nota_ = "The BBS runs here as a service: Stop passes the order to it.";
        return;
    }
    togli("Settings");
    togli("Radio");
    for (auto* b : {b_start_, b_stop_, b_reload_}) b->setEnabled(false);
}

void App::change_lang(const QString& name) {
    std::string code = "en";
    for (auto [c, n] : LANGS)
        if (name.toStdString() == n) code = c;
    // Changes only the copy in memory: do_reload reads the file again and goes back to the
    // language written there.
    conf_["gui_lang"] = code;
    t_.set(code);
    _build();
    refresh_all();
    say(T("Done."));
}

void App::do_reload() {
    conf_ = config::read(conf_path_);
    t_.set(lingua_della_finestra(conf_));
    // Null when spegni_locali has removed the Settings tab.
    if (auto* s = impostazioni()) s->metti_valori(conf_);
    say(T("Done."));
}

SchedaImpostazioni* App::impostazioni() const {
    for (int i = 0; i < tabs_->count(); ++i)
        if (auto* s = dynamic_cast<SchedaImpostazioni*>(tabs_->widget(i))) return s;
    return nullptr;
}

void App::set_conf(Conf c) {
    conf_ = std::move(c);
    _titolo();
}

void App::lingua_da_conf() {
    // Both sides are compared as the language a Tr reports, not as the raw setting, so a different
    // spelling that Tr resolves to the same language causes no rebuild.
    if (Tr(lingua_della_finestra(conf_)).lang() == t_.lang()) return;
    t_.set(lingua_della_finestra(conf_));
    QTimer::singleShot(0, this, [this] {
        // The open tab is remembered by object name, as its title changes with the language. If no
        // rebuilt tab bears that name, the first one stays in front.
        QString scheda = tabs_->currentWidget() ? tabs_->currentWidget()->objectName() : QString();
        _build();
        for (int i = 0; i < tabs_->count(); ++i)
            if (tabs_->widget(i)->objectName() == scheda) tabs_->setCurrentIndex(i);
        refresh_all();
    });
}

void App::closeEvent(QCloseEvent* e) {
    // Asks only when the window's own engine is running, since closing stops it. A separate
    // station process gets no order from here, so closing needs no question.
    if (!spento_ && _mio_engine_va() && !ask(T("Are you sure?"))) {
        e->ignore();
        return;
    }
    try {
        if (engine_) engine_->stop();
    } catch (const std::exception&) {
        // Closing goes on whatever the engine says.
    }
    e->accept();
    // The module's entry ends the process once the loop is over, background tasks or not.
    QCoreApplication::quit();
}

bool App::ask(const std::string& text) {
    QMessageBox box(QMessageBox::Question, "AZK BBS", QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No, this);
    return box.exec() == QMessageBox::Yes;
}

void App::mostra_errore(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, "AZK BBS", QString::fromStdString(text), QMessageBox::Ok, this);
    box.exec();
}

void App::mostra_info(const std::string& text) {
    QMessageBox box(QMessageBox::Information, "AZK BBS", QString::fromStdString(text), QMessageBox::Ok, this);
    box.exec();
}

void App::avvisa(const std::string& text) {
    QMessageBox box(QMessageBox::Warning, "AZK BBS", QString::fromStdString(text), QMessageBox::Ok, this);
    box.exec();
}

void App::tell(bool automatico, const std::string& text) {
    if (automatico)
        say(text);
    else
        mostra_info(text);
}

void App::_dopo_ms(int ms, std::function<void()> fn) {
    // Giving this as context drops the timer when the window is destroyed, so fn does not run on a
    // dead window. Exceptions are caught here because they must not pass through Qt's event loop.
    QTimer::singleShot(ms, this, [fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception&) {
            // One failed timer ends only itself.
        }
    });
}

void App::on_tick() {
    try {
        _log_in_coda();
        // The reference points to a field or a static object and stays good for this tick; the
        // next call may overwrite what it refers to.
        const nlohmann::json& st = _stato_da_mostrare();
        lampada_->accendi(st.value("running", false));
        agg_->eventi();
        agg_->dal_stato(st);
        _ridisegna(st);
        // Every fourth tick that gets this far reloads the open tab, about every 2.8 seconds (4 x
        // 700 ms) plus the time the ticks take.
        if (++tick_n_ % 4 == 0) refresh_tab();
    } catch (const std::exception& e) {
        say(e.what());
    }
    // Set outside the try and at the end: a tick that failed is still followed by another, and a
    // slow one delays the next instead of overlapping it.
    QTimer::singleShot(TICK_MS, this, [this] { on_tick(); });
}

const nlohmann::json& App::_stato_da_mostrare() {
    static const nlohmann::json fermo = {{"running", false}};
    if (nodo_) {
        // Without a new answer the previous remote_ is shown again. An answer that is not a
        // running station empties it, so the window shows the stopped status.
        if (auto r = sonda_->prendi()) {
            // The type is tested first because value() raises on JSON that is not an object.
            bool va = r->status.is_object() && r->status.value("running", false);
            remote_ = va ? std::move(r->status) : nlohmann::json::object();
            if (va) {
                if (remote_.contains("call") && remote_["call"].is_string() &&
                    config::text(conf_, "call") != remote_["call"].get<std::string>()) {
                    conf_["call"] = remote_["call"].get<std::string>();
                    _titolo();
                }
                // Rows the window already has (a round asked before the last rows came) are skipped.
                for (const auto& row : r->righe)
                    if (row.id > last_log_id_) {
                        last_log_id_ = row.id;
                        logq_.add(row.ts.substr(row.ts.rfind(' ') + 1) + " " + row.text);
                    }
                heard_remoto_ = std::move(r->heard);
            }
        }
        // Asked after the rows above were taken, so the next round starts from the newest id.
        sonda_->chiedi(last_log_id_);
        return remote_.empty() ? fermo : remote_;
    }
    if (!_mio_engine_va()) {
        // Merged again only when a status file changed, came or went.
        auto stati = stati_.freschi(data_dir_, std::chrono::duration<double>(STATO_VECCHIO_S));
        if (stati_.versione() != versione_unita_) {
            remote_ = unisci_stati(stati);
            versione_unita_ = stati_.versione();
        }
        // The log is read only while some process reports a status; a stopped station costs no
        // archive query per tick.
        if (!remote_.empty()) pull_service_log();
        return remote_.empty() ? fermo : remote_;
    }
    // Copied into a field because the function returns a reference, which could not point to a
    // temporary.
    stato_motore_ = engine_->status();
    return stato_motore_;
}

}  // namespace azk::console
