// The Monitor tab: the live log, the sessions, the counters, the heard list, and the controls
// that act on the station (close a session, beacon now, USB traffic, the range test).
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QVBoxLayout>
#include <fmt/printf.h>
#include <fstream>

#include "azkbbs/common.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/wire.hpp"
#include "console/app.hpp"
#include "console/dati.hpp"
#include "console/stile.hpp"

namespace azk::console {

namespace {

// Caps the rows drawn by _heard: the list it is given may be longer, and entries past the fortieth
// are simply not shown.
constexpr size_t HEARD_MAX = 40;
// The threshold, compared with the status field radio_muta_da, at which a connected modem's badge
// turns from green to amber: 899 is still green, 900 is amber.
constexpr int RADIO_MUTA_S = 900;



}  // namespace

// Builds the tab from its panels: the log gets 62 parts of the width and the right column 38,
// where the heard list takes the spare height. The counters are filled from an empty object, so
// the label has its full layout before the first status arrives.
QWidget* App::_monitor() {
    auto* w = new QWidget();
    w->setObjectName("tab_Monitor");
    auto* h = new QHBoxLayout(w);
    h->addWidget(build_log_panel(w), 62);
    auto* destra = new QVBoxLayout();
    destra->addWidget(build_sessions_panel(w));
    destra->addWidget(build_counters_panel(w));
    destra->addWidget(build_heard_panel(w), 1);
    h->addLayout(destra, 38);
    _contatori(nlohmann::json::object());
    return w;
}

QGroupBox* App::build_log_panel(QWidget* w) {
    auto* sinistra = new QGroupBox(Q("Live log"), w);
    auto* vl = new QVBoxLayout(sinistra);
    log_ = new QPlainTextEdit(sinistra);
    log_->setObjectName("log");
    // The text lives in log_doc_, which _log_in_coda and save_log use directly; this widget is
    // only a view of it. QPlainTextEdit needs a document whose layout is a
    // QPlainTextDocumentLayout.
    log_->setDocument(log_doc_);
    log_->setReadOnly(true);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setFont(monospazio(9));
    log_->setStyleSheet("QPlainTextEdit { color: #d8e2ec; background: #101418; }");
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setMinimumHeight(QFontMetrics(log_->font()).lineSpacing() * 10);
    vl->addWidget(log_, 1);
    vl->addLayout(build_log_bar(sinistra));
    return sinistra;
}

QHBoxLayout* App::build_log_bar(QWidget* sinistra) {
    auto* barra = new QHBoxLayout();
    segui_ = new QCheckBox(Q("Follow"), sinistra);
    segui_->setObjectName("segui");
    segui_->setChecked(true);
    barra->addWidget(segui_);
    usb_ = new QCheckBox(Q("USB traffic"), sinistra);
    usb_->setObjectName("usb");
    // Set before the connection below: toggled also fires on changes made by code, so the other
    // order would run toggle_traffico while the tab is being built.
    usb_->setChecked(config::flag(conf_, "log_serial"));
    connect(usb_, &QCheckBox::toggled, this, [this] { toggle_traffico(); });
    barra->addWidget(usb_);
    range_ = new QCheckBox(Q("TEST RANGE"), sinistra);
    range_->setObjectName("range");
    range_->setChecked(range_on_);
    // Uses clicked, not toggled: imposta_ritmo puts the box back with setChecked when an order
    // fails, and that must not start another toggle_range.
    connect(range_, &QCheckBox::clicked, this, [this] { toggle_range(); });
    barra->addWidget(range_);
    ritmo_ = new QComboBox(sinistra);
    ritmo_->setObjectName("ritmo");
    for (int s : RANGE_SCELTE) ritmo_->addItem(QString::fromStdString(fmt::sprintf("%d s", s)));
    ritmo_->setMinimumContentsLength(6);
    ritmo_->setCurrentText(QString::fromStdString(fmt::sprintf("%d s", range_s_)));
    // On a combo that is not editable, setCurrentText ignores a text it does not hold and leaves
    // the first choice current. The index alone would therefore not reveal an unlisted interval,
    // so the texts are compared too.
    if (ritmo_->currentIndex() < 0 || ritmo_->currentText() != QString::fromStdString(fmt::sprintf("%d s", range_s_))) {
        // An interval from the file that is not one of the choices is still shown as it is.
        ritmo_->setEditable(true);
        // The combo is editable only so that it can display a foreign value; the read-only entry
        // keeps the user from typing one.
        ritmo_->lineEdit()->setReadOnly(true);
        ritmo_->setEditText(QString::fromStdString(fmt::sprintf("%d s", range_s_)));
    }
    // The activated signal comes only from a choice made by the user, so setting the text above
    // never sends a new interval to the station.
    connect(ritmo_, &QComboBox::activated, this, [this](int) { cambia_ritmo(); });
    barra->addWidget(ritmo_);
    barra->addStretch(1);
    auto* salva = new QPushButton(Q("Save log"), sinistra);
    salva->setObjectName("salva_log");
    connect(salva, &QPushButton::clicked, this, [this] { save_log(); });
    barra->addWidget(salva);
    auto* pulisci = new QPushButton(Q("Clear log"), sinistra);
    pulisci->setObjectName("pulisci_log");
    // Clearing the view empties the shared document, so a log saved afterwards holds only the
    // lines that came in since.
    connect(pulisci, &QPushButton::clicked, this, [this] { log_->clear(); });
    barra->addWidget(pulisci);
    return barra;
}

QGroupBox* App::build_sessions_panel(QWidget* w) {
    auto* fs = new QGroupBox(Q("Active sessions"), w);
    auto* vs = new QVBoxLayout(fs);
    sessioni_ = new Elenco({Q("Callsign"), Q("Since"), Q("Idle"), Q("Where"), Q("Keys"), Q("Kind")},
                           {80, 60, 60, 80, 45, 60}, 6, fs);
    sessioni_->setObjectName("sessioni");
    vs->addWidget(sessioni_);
    auto* chiudi = new QPushButton(Q("Close session"), fs);
    chiudi->setObjectName("chiudi_sessione");
    connect(chiudi, &QPushButton::clicked, this, [this] { kick_session(); });
    vs->addWidget(chiudi, 0, Qt::AlignRight);
    return fs;
}

QGroupBox* App::build_counters_panel(QWidget* w) {
    auto* fc = new QGroupBox(Q("Counters"), w);
    auto* vc = new QVBoxLayout(fc);
    contatori_ = new QLabel(fc);
    contatori_->setObjectName("contatori");
    contatori_->setFont(monospazio(9));
    vc->addWidget(contatori_);
    return fc;
}

QGroupBox* App::build_heard_panel(QWidget* w) {
    auto* fh = new QGroupBox(Q("Heard stations"), w);
    auto* vh = new QVBoxLayout(fh);
    sentiti_ = new Elenco({Q("Callsign"), Q("Last"), Q("Count"), Q("Kind")}, {80, 90, 50, 70}, 6, fh);
    sentiti_->setObjectName("sentiti");
    vh->addWidget(sentiti_, 1);
    auto* bh = new QHBoxLayout();
    bh->addStretch(1);
    auto* svuota = new QPushButton(Q("Clear list"), fh);
    svuota->setObjectName("svuota_sentiti");
    connect(svuota, &QPushButton::clicked, this, [this] { clear_heard(); });
    bh->addWidget(svuota);
    auto* togli = new QPushButton(Q("Remove"), fh);
    togli->setObjectName("togli_sentito");
    connect(togli, &QPushButton::clicked, this, [this] { drop_heard(); });
    bh->addWidget(togli);
    vh->addLayout(bh);
    return fh;
}

// Moves a batch of queued lines into the log document, coloured by rule, and trims the oldest.
// With nothing queued it returns at once, so a changed line limit takes effect with the next lines
// that arrive.
void App::_log_in_coda() {
    auto righe = logq_.prendi(200);
    if (righe.empty()) return;
    // The lines kept and the empty block after the last one. The bound also keeps the document
    // without an undo history.
    const int blocchi = righe_del_log(conf_) + 1;
    log_doc_->setMaximumBlockCount(blocchi);
    QTextCursor c(log_doc_);
    // Inside the edit block no cursor move lays out the lines it passes.
    c.beginEditBlock();
    // characterCount includes the final block separator, so one less is the last valid cursor
    // position; for an empty document that is 0.
    c.setPosition(log_doc_->characterCount() - 1);
    for (const auto& r : righe) {
        // A fresh format for each line keeps one line's colour from running into the next; a line
        // that matches no rule keeps the default colour.
        QTextCharFormat f;
        if (const auto* regola = regola_di_riga(r)) f.setForeground(QColor(regola->colore));
        c.insertText(QString::fromStdString(r) + "\n", f);
    }
    // The oldest lines go here, in one cut: the document's own trimming would step a cursor over
    // each line it removes, shaping its text first.
    if (int troppi = log_doc_->blockCount() - blocchi; troppi > 0) {
        QTextCursor via(log_doc_);
        // The cursor starts at 0 and selects up to the start of the first block to keep. With a
        // limit of 1000 lines, blocchi is 1001; if the document has grown to 1051 blocks, troppi
        // is 50 and blocks 0 to 49 go.
        via.setPosition(log_doc_->findBlockByNumber(troppi).position(), QTextCursor::KeepAnchor);
        via.removeSelectedText();
    }
    c.endEditBlock();
    // Done after the edit block has closed, so that the scroll bar's maximum already counts the
    // new lines. With Follow off, the view is not moved to the end.
    if (segui_->isChecked()) log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

// Redraws the window from one status map. When the own engine is not running and another station
// has reported, the sessions come from its sessions_list, and the heard list from the node if
// there is one, otherwise from the store. With an own engine, the sessions are asked of it
// directly.
void App::_ridisegna(const nlohmann::json& st) {
    _testa(st);
    _badge(st);
    if (!_mio_engine_va() && !remote_.empty()) {
        static const nlohmann::json nessuna = nlohmann::json::array();
        auto lista = remote_.find("sessions_list");
        _sessioni(lista != remote_.end() ? *lista : nessuna);
        _contatori(st);
        if (nodo_)
            _heard(heard_remoto_);
        else
            _heard(_heard_dallo_store());
    }
    if (engine_) {
        _sessioni(engine_->sessions());
        _contatori(st);
        // Reading the heard list queries the store, so here it is done only while the first tab is
        // the current one.
        if (tabs_->currentIndex() == 0) _heard(_heard_dallo_store());
    }
    if (radio_tab_) radio_tab_->aggiorna(st);
}

// Composes the head line from the status. A missing or negative next_beacon means no beacon is due
// and shows as "-", while 0 still counts as a time.
void App::_testa(const nlohmann::json& st) {
    double nb = numero(st, "next_beacon", -1);
    QString riga = QString::fromStdString(fmt::sprintf(
        "%s %s %s  |  %s  |  %s %s  |  %s %s  |  %s %s", T(st.value("running", false) ? "running" : "stopped"),
        config::text(conf_, "call"), testo(st, "grid"), testo(st, "mode", "-"), T("up"), human(numero(st, "uptime")),
        T("sessions"), testo(st, "sessions", "0"), T("beacon"), nb >= 0 ? human(nb) : "-"));
    // A narrow window cuts the line with an ellipsis; the whole line stays in the tooltip.
    testa_->setToolTip(riga);
    metti_testo(testa_, testa_->fontMetrics().elidedText(riga, Qt::ElideRight, testa_->width()));
}

// Picks the badge in order of precedence: a stopped station is grey whatever radio_ok says, a
// running one with its radio is green or amber, and a running one without it is red.
void App::_badge(const nlohmann::json& st) {
    std::string text, fondo;
    if (!st.value("running", false)) {
        text = T("MODEM OFF");
        fondo = "#9e9e9e";
    } else if (st.value("radio_ok", false)) {
        text = T("MODEM CONNECTED") + "  " + testo(st, "port");
        fondo = numero(st, "radio_muta_da") < RADIO_MUTA_S ? "#2e7d32" : "#f9a825";
    } else {
        text = T("MODEM NOT CONNECTED");
        fondo = "#c62828";
    }
    metti_testo(badge_, QString::fromStdString(text));
    // A new style sheet makes the label's style anew: only when the colour changes.
    QString foglio = QString::fromStdString("QLabel { color: white; background: " + fondo + "; }");
    if (badge_->styleSheet() != foglio) badge_->setStyleSheet(foglio);
}

// Turns a station's JSON list into sessions for the overload below. A value that is not an array
// empties the table, and elements that are not objects are skipped.
void App::_sessioni(const nlohmann::json& lista) {
    std::vector<SessionInfo> v;
    if (lista.is_array())
        for (const auto& s : lista)
            if (s.is_object()) v.push_back(wire::read_session(s));
    _sessioni(v);
}

void App::_sessioni(const std::vector<SessionInfo>& lista) {
    // Read once, so that the times of all rows refer to the same instant. Both time columns show
    // elapsed time: since the session began, and since its last activity.
    double now = Clock::now();
    std::vector<QStringList> righe;
    for (const auto& s : lista)
        righe.push_back({QString::fromStdString(s.call), QString::fromStdString(human(now - s.since)),
                         QString::fromStdString(human(now - s.last)), QString::fromStdString(s.where),
                         QString::number(s.keys), QString::fromStdString(s.kind)});
    sessioni_->ricarica(std::move(righe), true);
}

// Lays the counters out in columns by padding the translated labels, which relies on the label's
// monospaced font. "Calls" gets five spaces to reach 10; a translation longer than its width is
// not cut and pushes its number to the right.
void App::_contatori(const nlohmann::json& st) {
    auto n = [&](const char* k) { return static_cast<long long>(numero(st, k)); };
    auto pad = [&](const char* key, int w) {
        QString s = Q(key);
        return s.leftJustified(w);
    };
    QString text = pad("Calls", 10) + " " + QString::number(n("db_calls")) + "\n" +
                   pad("Messages", 10) + " " + QString::number(n("db_messages")) + "   " + pad("Unread", 8) + " " +
                   QString::number(n("db_unread")) + "\n" + pad("Urgent", 10) + " " + QString::number(n("db_urgent")) +
                   "   " + pad("Notices", 8) + " " + QString::number(n("db_board")) + "\n" + pad("Users", 10) + " " +
                   QString::number(n("db_users")) + "   " + pad("Banned", 8) + " " + QString::number(n("db_banned"));
    metti_testo(contatori_, text);
}

// Reads from whichever store is in use, the visit covering each type it may have. A failed read
// gives an empty list, so a redraw goes on without the heard stations instead of throwing.
std::vector<Heard> App::_heard_dallo_store() {
    try {
        return std::visit([](auto* s) { return s->heard(); }, store_in_uso());
    } catch (const std::exception&) {
        return {};
    }
}

void App::_heard(const std::vector<Heard>& h) {
    std::vector<QStringList> righe;
    for (size_t i = 0; i < h.size() && i < HEARD_MAX; ++i)
        righe.push_back({QString::fromStdString(h[i].call), QString::fromStdString(h[i].last),
                         QString::number(h[i].count), QString::fromStdString(h[i].kind)});
    sentiti_->ricarica(std::move(righe), true);
}

// The own engine is told directly; otherwise the request becomes an order to the radio role, and
// it is reported as sent only when order accepts it.
void App::do_beacon() {
    if (_mio_engine_va()) {
        engine_->beacon_now();
        return;
    }
    if (order("radio", "beacon")) say(T("Sent to the service."));
}

// Closes the selected session after a confirmation. The own engine does it by callsign; for
// another station the order must go to the role that holds the session, which is looked up in its
// last reported list.
void App::kick_session() {
    QString call = sessioni_->scelto();
    if (call.isEmpty()) {
        mostra_info(T("Nothing selected."));
        return;
    }
    if (!ask(T("Are you sure?"))) return;
    if (_mio_engine_va()) {
        engine_->kick(call.toStdString());
        return;
    }
    // The role used when the callsign is no longer in the list, or when its entry has no role or
    // an empty one. The first entry that matches, ignoring case, decides.
    std::string role = "radio";
    for (const auto& s : remote_.value("sessions_list", nlohmann::json::array()))
        if (s.is_object() && QString::fromStdString(testo(s, "call")).compare(call, Qt::CaseInsensitive) == 0) {
            role = testo(s, "role", "radio");
            if (role.empty()) role = "radio";
            break;
        }
    order(role, "kick", call.toStdString());
}

// The store is changed first and the table row removed only afterwards, so when the store throws,
// the error is shown and the row stays.
void App::drop_heard() {
    QString call = sentiti_->scelto();
    if (call.isEmpty()) {
        mostra_info(T("Nothing selected."));
        return;
    }
    if (!ask(fmt::sprintf(T("Remove %s from the heard list?"), call.toStdString()))) return;
    try {
        std::visit([&](auto* s) { s->drop_heard(call.toStdString()); }, store_in_uso());
    } catch (const std::exception& e) {
        say(e.what());
        return;
    }
    sentiti_->tabella()->togli(sentiti_->riga_scelta());
}

// Keeps the same order as drop_heard: the table is emptied only once the store has been cleared
// without an exception.
void App::clear_heard() {
    if (!ask(T("Clear the whole heard list?"))) return;
    try {
        std::visit([](auto* s) { s->clear_heard(); }, store_in_uso());
    } catch (const std::exception& e) {
        say(e.what());
        return;
    }
    sentiti_->tabella()->metti({});
}

// The choice is recorded in conf_ in either case. If the own engine has a radio, its traffic flag
// changes at once; otherwise the user is told that it applies later.
void App::toggle_traffico() {
    bool on = usb_->isChecked();
    conf_["log_serial"] = on;
    auto radio = engine_ ? engine_->radio() : nullptr;
    if (radio) {
        radio->traffic = on;
        say(fmt::sprintf(T("USB traffic in the log: %s"), T(on ? "on" : "off")));
    } else {
        say(T("Saved with the settings: it applies when the service restarts."));
    }
}

int App::ritmo_scelto() const { return console::ritmo_scelto(ritmo_->currentText().toStdString()); }

// Sends the chosen interval when the test is switched on and 0 when it is switched off; 0 is the
// value that brings back the normal beacon.
void App::toggle_range() {
    range_on_ = range_->isChecked();
    imposta_ritmo(range_on_ ? ritmo_scelto() : 0);
}

// The new interval is remembered even with the test off, ready for the next time it is switched
// on; it is sent to the station only while the test runs.
void App::cambia_ritmo() {
    range_s_ = ritmo_scelto();
    if (range_->isChecked()) imposta_ritmo(range_s_);
}

// Hands the interval to the own engine or, as an order, to the station. If the order fails, the
// box is flipped and range_on_ follows it: a failed switch-on ends unchecked, a failed switch-off
// ends checked again.
void App::imposta_ritmo(int seconds) {
    if (_mio_engine_va()) {
        engine_->imposta_beacon(std::to_string(seconds));
    } else if (!order("radio", "beacon_test", std::to_string(seconds))) {
        // A switch that reached nobody goes back; a new interval that reached nobody ends the test.
        range_->setChecked(!range_->isChecked());
        range_on_ = range_->isChecked();
        say(T("The BBS is stopped."));
        return;
    }
    say(seconds ? fmt::sprintf(T("Range test: a beacon every %d s"), seconds) : T("Range test off: beacon back to normal"));
}

// Writes the log as the document holds it now, so lines already trimmed or cleared are not in the
// file. Cancelling the dialog gives an empty path and writes nothing.
void App::save_log() {
    QString path = QFileDialog::getSaveFileName(this, "AZK BBS", "azk_bbs_log.txt", "*.txt");
    if (path.isEmpty()) return;
    if (!path.contains('.')) path += ".txt";
    // Binary mode writes the "\n" line ends of toPlainText unchanged on every platform.
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << log_doc_->toPlainText().toStdString();
    say(out ? T("Saved.") : std::string(std::strerror(errno)));
}

}  // namespace azk::console
