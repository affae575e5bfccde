#include "console/radio_tab.hpp"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPointer>
#include <QScrollBar>
#include <QThreadPool>
#include <QVBoxLayout>
#include <condition_variable>
#include <fmt/printf.h>
#include <mutex>
#include <optional>

#include "azkbbs/common.hpp"
#include "azkbbs/radio.hpp"
#include "console/app.hpp"
#include "console/dati.hpp"
#include "console/stile.hpp"

namespace azk::console {

namespace {

bool va(const nlohmann::json& st) {
    auto r = st.find("running");
    return r != st.end() && r->is_boolean() && r->get<bool>();
}

// The single-session driver's port belongs to its loop: the command runs there, between two
// sessions, and this thread waits for its outcome.
std::string comando_in_sessione_singola(RadioDriver& drv, const std::string& command) {
    struct Attesa {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::string> esito;
        std::optional<std::string> errore;
    };
    auto a = std::make_shared<Attesa>();
    bool preso = drv.al_padrone([a, command](RadioDriver& d) {
        std::string esito;
        std::optional<std::string> errore;
        std::exception_ptr eccezione;
        try {
            auto& m = dynamic_cast<Modem&>(d);
            if (m.command_mode()) {
                // Whatever the modem says to the command, the way back to data mode follows it.
                m.cmd(command, "");
                m.cmd("EXIT");
                esito = "ok";
            } else {
                esito = "il modem non risponde a +++";
            }
        } catch (const std::exception& e) {
            errore = e.what();
            eccezione = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> g(a->m);
            a->esito = esito;
            a->errore = errore;
        }
        a->cv.notify_all();
        // The driver's loop treats a port error as the radio lost.
        if (eccezione) std::rethrow_exception(eccezione);
    });
    if (!preso) return RadioDriver::NESSUNA_RISPOSTA;
    std::unique_lock<std::mutex> g(a->m);
    if (!a->cv.wait_for(g, std::chrono::duration<double>(ATTESA_COMANDO_S), [&] { return a->esito.has_value(); }))
        return RadioDriver::NESSUNA_RISPOSTA;
    if (a->errore) throw std::runtime_error(*a->errore);
    return *a->esito;
}

}  // namespace

std::string testo_stato_modem(const App& app, const nlohmann::json& st) {
    std::string port = testo(st, "port");
    std::string mode = st.contains("mode") ? testo(st, "mode") : "-";
    // The own engine's status carries the time left as well: the label reads the same whichever
    // station it shows, and the same as the head line.
    double nb = numero(st, "next_beacon", -1);
    return fmt::sprintf("%s %s   %s %s   %s %d", app.T("port"), port.empty() ? "-" : port, app.T("mode"), mode,
                        app.T("sessions"), static_cast<long long>(numero(st, "sessions", 0))) +
           "\n" + fmt::sprintf("%s %s", app.T("next beacon"), nb >= 0 ? app.T("in") + " " + human(nb) : "-");
}

std::string comando_al_modem(const std::shared_ptr<RadioDriver>& drv, const std::string& command) {
    // A driver with administration commands runs them on its own threads, status requests included.
    if (drv->multiplexing() || !dynamic_cast<Modem*>(drv.get())) return drv->admin_cmd(command);
    return comando_in_sessione_singola(*drv, command);
}

SchedaRadio::SchedaRadio(App& app) : app_(app) {
    setObjectName("tab_Radio");
    auto* v = new QVBoxLayout(this);

    auto* fs = new QGroupBox(app_.Q("Modem status"), this);
    auto* ls = new QVBoxLayout(fs);
    stato_ = new QLabel("-", fs);
    stato_->setObjectName("stato_modem");
    stato_->setFont(monospazio(10));
    stato_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ls->addWidget(stato_);
    v->addWidget(fs);

    auto* fl = new QGroupBox(app_.Q("Send line to"), this);
    auto* ll = new QHBoxLayout(fl);
    dest_ = new QLineEdit("ALL", fl);
    dest_->setObjectName("destinazione");
    larghezza_in_caratteri(dest_, 12);
    ll->addWidget(dest_);
    riga_ = new QLineEdit(fl);
    riga_->setObjectName("riga");
    larghezza_in_caratteri(riga_, 60);
    ll->addWidget(riga_);
    auto* manda = new QPushButton(app_.Q("Send"), fl);
    manda->setObjectName("invia_riga");
    connect(manda, &QPushButton::clicked, this, [this] { send_line(); });
    ll->addWidget(manda);
    ll->addStretch(1);
    v->addWidget(fl);

    auto* ft = new QGroupBox(app_.Q("Modem terminal"), this);
    auto* lt = new QVBoxLayout(ft);
    terminale_ = new QPlainTextEdit(ft);
    terminale_->setObjectName("terminale");
    terminale_->setReadOnly(true);
    terminale_->setFont(monospazio(9));
    terminale_->setStyleSheet("QPlainTextEdit { color: #d8e2ec; background: #101418; }");
    terminale_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    terminale_->setFixedHeight(QFontMetrics(terminale_->font()).lineSpacing() * 14 +
                               2 * (terminale_->frameWidth() + static_cast<int>(terminale_->document()->documentMargin())));
    lt->addWidget(terminale_);
    auto* lc = new QHBoxLayout();
    lc->addWidget(new QLabel(app_.Q("Command"), ft));
    comando_ = new QLineEdit(ft);
    comando_->setObjectName("comando");
    larghezza_in_caratteri(comando_, 30);
    connect(comando_, &QLineEdit::returnPressed, this, [this] { send_cmd(); });
    lc->addWidget(comando_);
    auto* esegui = new QPushButton(app_.Q("Send"), ft);
    esegui->setObjectName("invia_comando");
    connect(esegui, &QPushButton::clicked, this, [this] { send_cmd(); });
    lc->addWidget(esegui);
    lc->addStretch(1);
    lt->addLayout(lc);
    v->addWidget(ft);
    v->addStretch(1);
}

std::shared_ptr<RadioDriver> SchedaRadio::radio_propria() const {
    Engine* e = app_.engine();
    return e ? e->radio() : nullptr;
}

void SchedaRadio::scrivi(const std::string& line) {
    terminale_->appendPlainText(QString::fromStdString(line));
    terminale_->verticalScrollBar()->setValue(terminale_->verticalScrollBar()->maximum());
}

void SchedaRadio::aggiorna(const nlohmann::json& st) {
    Engine* e = app_.engine();
    if (!app_.radionote() && !(e && e->running()) && !app_.remote().empty()) {
        scrivi(app_.T("The radio belongs to the system service: what you send from here is forwarded to it."));
        app_.segna_radionote();
    }
    if (!va(st)) return;  // a stopped station leaves the last status read
    QString t = QString::fromStdString(testo_stato_modem(app_, st));
    if (stato_->text() != t) stato_->setText(t);
}

void SchedaRadio::send_line() {
    // A stray space around a callsign is never meant; the line goes as typed.
    const std::string dest = upper(trim(dest_->text().toStdString()));
    const std::string line = riga_->text().toStdString();
    if (dest.empty() || line.empty()) return;
    if (!radio_propria()) {
        if (!app_.order("radio", "send", dest + "|" + line)) {
            app_.say(app_.T("The BBS is stopped."));
            return;
        }
        scrivi(fmt::sprintf("-> %s: %s (%s)", dest, line, app_.T("Sent to the service.")));
        riga_->clear();
        return;
    }
    // A refusal leaves the entries as they are: the engine has logged why.
    if (!app_.engine()->send_to(dest, line)) return;
    scrivi(fmt::sprintf("-> %s: %s", dest, line));
    riga_->clear();
}

void SchedaRadio::send_cmd() {
    const std::string command = trim(comando_->text().toStdString());
    if (command.empty()) return;
    auto drv = radio_propria();
    if (!drv) {
        if (!app_.order("radio", "modem", command)) {
            app_.say(app_.T("The BBS is stopped."));
            return;
        }
        // The station logs the modem's answer: it reaches the live log.
        scrivi(fmt::sprintf("%s (%s)", command, app_.T("Sent to the service.")));
        comando_->clear();
        return;
    }
    comando_->clear();
    // The result goes to the Radio tab of the window as it is then: a language switch in between
    // makes the tab anew.
    QPointer<App> app(&app_);
    QThreadPool::globalInstance()->start([app, drv, command] {
        std::string riga;
        try {
            riga = fmt::sprintf("%s -> %s", command, comando_al_modem(drv, command));
        } catch (const std::exception& e) {
            riga = command + ": " + e.what();
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [app, riga] {
            if (!app) return;
            if (SchedaRadio* r = app->scheda_radio()) r->scrivi(riga);
        }, Qt::QueuedConnection);
    });
}

}  // namespace azk::console
