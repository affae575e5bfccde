/*
 * Carries an update from discovery to restart. A version arrives from the periodic check, the
 * station's status or a remote request, is kept in `versione_` if newer than this program, and
 * shows the button. `do_update` then starts a download thread, whose outcome returns through the
 * queue to `eventi`, which applies the file, delegates the job to the service or reports the
 * failure. `in_corso_` is touched only on the window thread and keeps a second update from
 * starting meanwhile.
 */
#include "console/aggiornamento.hpp"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <fmt/printf.h>
#include <thread>

#include "azkbbs/common.hpp"
#include "console/app.hpp"
#include "console/servizio.hpp"

namespace azk::console {

namespace {

constexpr int PRIMO_CONTROLLO_MS = 4000;
constexpr size_t DELEGA_MAX = 100;
constexpr size_t FALLITO_MAX = 120;

}  // namespace

void CodaEventi::add(Evento e) {
    std::lock_guard lk(m_);
    q_.push_back(std::move(e));
}

// Empties the queue in one go under the lock, so the events are handled with it released; those
// added during the handling wait for the next call.
std::vector<Evento> CodaEventi::prendi() {
    std::lock_guard lk(m_);
    std::vector<Evento> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
}

std::string da_offrire(const std::string& versione, const std::string& questa) {
    return !versione.empty() && aggiorna::piu_nuova(versione, questa) ? versione : "";
}

// The order of the tests matters: a click during an update stays silent, whatever else would
// refuse it.
std::string rifiuto(bool in_corso, bool stazione_qui, bool impacchettato) {
    if (in_corso) return "-";
    if (!stazione_qui) return "The station runs on another computer: update it from there, or from AZK HUB.";
    if (!impacchettato) return "This window runs from the source files: update them by hand.";
    return "";
}

// A newer program wins over an old station. With this program at 1.2 and the station at 1.1, an
// "update" of 1.3 gives {"offri", "1.3"}; without it the answer is {"indietro", "1.1"}.
DalloStato dallo_stato(const nlohmann::json& status, const std::string& questa) {
    if (!status.is_object()) return {};
    auto testo = [&](const char* key) {
        auto it = status.find(key);
        return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (std::string v = da_offrire(testo("update"), questa); !v.empty()) return {"offri", v};
    std::string v = testo("version");
    if (!v.empty() && aggiorna::piu_nuova(questa, v)) return {"indietro", v};
    return {};
}

// The text is translated first and filled in afterwards, so each translation must keep both %s,
// the new version before the current one.
std::string domanda(const std::function<std::string(const std::string&)>& T, const std::string& versione,
                    const std::string& questa) {
    return fmt::sprintf(T("A new version of the program is available: %s (this is %s)."), versione, questa) + "\n\n" +
           T("Download it and restart the station now? It takes about a minute; the station is off the air meanwhile.");
}

OffertaAggiornamento::OffertaAggiornamento(App& app)
    : app_(app), in_(aggiorna::questa()), piattaforma_(aggiorna::piattaforma()) {
    mosse_.scarica = [](const std::string& v, const aggiorna::Progresso& p, const std::string& piattaforma,
                        const aggiorna::Installazione& in) { return aggiorna::scarica(v, p, piattaforma, in); };
    // Captures `this` and reads `in_` when called, so a later `usa` takes effect; the object must
    // stay alive and at the same address while these steps can run.
    mosse_.applica = [this](const std::string& nuovo) { aggiorna::applica(nuovo, in_); };
    mosse_.riavvia = [this](const std::string& kind) {
        // The service runs the program file: restarted, it runs the new one.
        if (!kind.empty()) comanda_servizio("restart", kind);
        aggiorna::rilancia(aggiorna::argomenti(), in_);
    };
    mosse_.fine = [](int status) {
        // `_Exit` runs no destructors or exit handlers and may leave buffered output unwritten,
        // hence the flush of all streams first.
        std::fflush(nullptr);
        std::_Exit(status);
    };
}

void OffertaAggiornamento::usa(aggiorna::Installazione in, std::string piattaforma) {
    in_ = std::move(in);
    piattaforma_ = std::move(piattaforma);
}

// The new button starts hidden even when an offer is already known, and `mostra_aggiornamento`
// ignores an unchanged version, so showing the offer again on it takes `forza`.
QPushButton* OffertaAggiornamento::crea_pulsante(QWidget* parent) {
    btn_ = new QPushButton(parent);
    btn_->setObjectName("agg_btn");
    btn_->setStyleSheet(
        "QPushButton { color: black; font-weight: bold; font-size: 9pt; background: #f9a825;"
        " border: 1px solid #c17900; padding: 2px 8px; }"
        "QPushButton:pressed { background: #ffca28; }");
    btn_->setCursor(Qt::PointingHandCursor);
    btn_->hide();
    QObject::connect(btn_, &QPushButton::clicked, &app_, [this] { do_update(true); });
    return btn_;
}

void OffertaAggiornamento::avvia_controlli() {
    ogni_ = new QTimer(&app_);
    QObject::connect(ogni_, &QTimer::timeout, &app_, [this] { controlla_aggiornamenti(); });
    // The repeating timer starts only after the first check, so the second one comes a full `OGNI`
    // after it; the factor 1000 turns seconds into milliseconds.
    QTimer::singleShot(PRIMO_CONTROLLO_MS, ogni_, [this] {
        controlla_aggiornamenti();
        ogni_->start(aggiorna::OGNI * 1000);
    });
}

void OffertaAggiornamento::controlla_aggiornamenti() {
    // The detached thread owns copies and a share of the queue, never `this`, so it can outlive
    // the window's offer.
    std::thread([coda = coda_, in = in_, p = piattaforma_] {
        // An empty version is queued too: on the window thread it withdraws an offer still on
        // show.
        coda->add({"trovata", aggiorna::controlla(p, in).versione, ""});
    }).detach();
}

void OffertaAggiornamento::nascondi() {
    versione_.clear();
    if (btn_) btn_->hide();
}

void OffertaAggiornamento::mostra_aggiornamento(const std::string& versione, bool forza) {
    std::string v = da_offrire(versione, VERSION);
    // The status can bring the same version at every tick; this return keeps the message from
    // being repeated.
    if (v == versione_ && !forza) return;
    if (v.empty()) {
        nascondi();
        return;
    }
    versione_ = v;
    if (btn_) {
        btn_->setText(QString::fromStdString(fmt::sprintf(app_.T("UPDATE to %s"), v)));
        btn_->setEnabled(!in_corso_);
        btn_->show();
    }
    app_.say(fmt::sprintf(app_.T("A new version of the program is available: %s (this is %s)."), v, VERSION));
}

void OffertaAggiornamento::stazione_indietro(const std::string& versione) {
    // Each old version is announced once, until a different one turns up.
    if (versione == detto_indietro_) return;
    detto_indietro_ = versione;
    nascondi();
    app_.say(fmt::sprintf(
        app_.T("The station is still running version %s, this program is %s: stop and start it again to use the new one."),
        versione, VERSION));
}

// When the status asks for nothing, an offer already on show stays, since it may come from this
// program's own check.
void OffertaAggiornamento::dal_stato(const nlohmann::json& status) {
    DalloStato d = dallo_stato(status, VERSION);
    if (d.cosa == "offri")
        mostra_aggiornamento(d.versione);
    else if (d.cosa == "indietro")
        stazione_indietro(d.versione);
}

void OffertaAggiornamento::aggiornamento_da_remoto(const std::string& versione) {
    // Sets `versione_` for the `do_update` below. If the requested version isn't newer,
    // `versione_` ends up empty and `do_update` looks for one itself.
    mostra_aggiornamento(versione);
    app_.say(fmt::sprintf(app_.T("Update requested from the server: downloading %s."), versione));
    do_update(false);
}

// Refusals come first, then the version is settled, then the question is asked; only after a yes
// is the update marked as under way, so every earlier return leaves the button usable.
void OffertaAggiornamento::do_update(bool chiedi) {
    std::string no = rifiuto(in_corso_, app_.stazione_qui(), in_.impacchettato);
    if (no == "-") return;
    if (!no.empty()) {
        app_.mostra_info(app_.T(no));
        return;
    }
    std::string v = versione_;
    if (v.empty()) {
        // With no offer known, the check runs right here on the calling thread, because its answer
        // is needed before going on.
        aggiorna::Controllo c = aggiorna::controlla(piattaforma_, in_);
        if (c.versione.empty()) {
            app_.say(c.motivo.empty() ? app_.T("Already up to date.") : c.motivo);
            return;
        }
        mostra_aggiornamento(c.versione);
        v = c.versione;
    }
    // A version fresh from the check hasn't passed `da_offrire` in this function, so it is
    // compared here before anything is downloaded.
    if (!aggiorna::piu_nuova(v, VERSION)) {
        nascondi();
        app_.say(app_.T("Already up to date."));
        return;
    }
    if (chiedi && !app_.ask(domanda([this](const std::string& k) { return app_.T(k); }, v, VERSION))) return;
    in_corso_ = true;
    if (btn_) btn_->setEnabled(false);
    // Progress travels as "dico" events, and the end as "applica", "delega" or "fallito". No
    // widget is touched from this thread, and the download function is copied so the thread
    // doesn't depend on this object.
    std::thread([coda = coda_, scarica = mosse_.scarica, v, p = piattaforma_, in = in_] {
        try {
            std::string nuovo = scarica(v, [coda](const std::string& t) { coda->add({"dico", t, ""}); }, p, in);
            coda->add({"applica", nuovo, v});
        } catch (const aggiorna::PermessoNegato& e) {
            // Kept apart from other errors because a refused permission still has a way out: the
            // service may replace the file itself.
            coda->add({"delega", utf8_prefix(e.what(), DELEGA_MAX), ""});
        } catch (const std::exception& e) {
            coda->add({"fallito", utf8_prefix(e.what(), FALLITO_MAX), ""});
        }
    }).detach();
}

void OffertaAggiornamento::aggiornamento_fallito(const std::string& motivo) {
    in_corso_ = false;
    if (btn_) btn_->setEnabled(true);
    std::string testo = fmt::sprintf(app_.T("Update failed: %s"), motivo);
    app_.say(testo);
    app_.avvisa(testo);
}

void OffertaAggiornamento::delega_aggiornamento(const std::string& motivo) {
    // The program file belongs to the system service, which runs under another user: the station
    // downloads the program and replaces itself.
    bool lasciato = app_.order("radio", "update") || app_.order("telnet", "update");
    // The telnet order is tried only when the radio one isn't taken; with neither taken, the
    // update counts as failed and the button is enabled again.
    if (!lasciato) {
        aggiornamento_fallito(motivo);
        return;
    }
    app_.say(fmt::sprintf(app_.T("Cannot replace the program file (%s): the service will do it by itself."), motivo));
    in_corso_ = false;
}

// Steps run in a fixed order: stop whatever runs the old program, replace the file, restart, end
// the process. A failed replacement returns before the restart, so this window stays open to
// report it.
void OffertaAggiornamento::applica_aggiornamento(const std::string& nuovo, const std::string& versione) {
    (void)versione;
    app_.say(app_.T("Program replaced: restarting..."));
    // Paints the message now, since the steps below hold the window thread and no later repaint
    // would get through.
    app_.repaint();
    QApplication::processEvents();
    std::string kind = servizio_installato();
    if (Engine* e = app_.engine(); e && e->running()) {
        try {
            e->stop();
        } catch (const std::exception&) {
            // The replacement goes on whatever the engine says.
        }
    }
    // A running program file cannot be replaced there.
    if (SU_WINDOWS && !bbs_su_questa_macchina(app_.data_dir()).empty()) chiudi_bbs_locali(app_.data_dir());
    try {
        mosse_.applica(nuovo);
    } catch (const aggiorna::PermessoNegato& e) {
        // Called directly rather than queued, as this already runs on the window thread.
        delega_aggiornamento(utf8_prefix(e.what(), DELEGA_MAX));
        return;
    } catch (const std::exception& e) {
        aggiornamento_fallito(utf8_prefix(e.what(), FALLITO_MAX));
        return;
    }
    // On Windows the batch started by the replacement starts the new program once this one ended.
    if (!SU_WINDOWS) {
        try {
            mosse_.riavvia(kind);
        } catch (const std::exception& e) {
            // The new program is in place: it only has to be started by hand.
            app_.avvisa(e.what());
        }
    }
    // Reached even when the restart failed: this process still holds the old code, so it ends
    // either way.
    mosse_.fine(0);
}

// Events run in the order they were added. "applica" normally ends the process, so whatever
// follows it in the same batch is not handled; an unknown kind is ignored.
void OffertaAggiornamento::eventi() {
    for (auto& e : coda_->prendi()) {
        if (e.kind == "trovata")
            mostra_aggiornamento(e.data);
        else if (e.kind == "dico")
            app_.say(e.data);
        else if (e.kind == "fallito")
            aggiornamento_fallito(e.data);
        else if (e.kind == "delega")
            delega_aggiornamento(e.data);
        else if (e.kind == "applica")
            applica_aggiornamento(e.data, e.extra);
        else if (e.kind == "remoto")
            aggiornamento_da_remoto(e.data);
    }
}

}  // namespace azk::console
