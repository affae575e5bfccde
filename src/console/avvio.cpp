// Start, Stop and Shut down: the window decides from what runs on this computer (the installed
// service, station processes found through their status files), never from how it was opened,
// so a second engine never takes a radio that a service holds.
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <fmt/printf.h>
#include <thread>

#include "azkbbs/common.hpp"
#include "console/app.hpp"
#include "console/impostazioni.hpp"
#include "console/servizio.hpp"

namespace azk::console {

namespace {

std::string prima_riga(const std::string& text) { return trim(text.substr(0, text.find('\n'))); }

std::string unisci(const std::vector<std::string>& parti, const std::string& sep) {
    std::string out;
    for (const auto& p : parti) out += (out.empty() ? "" : sep) + p;
    return out;
}

}  // namespace

void App::do_start(bool automatico) {
    if (_mio_engine_va()) {
        say(T("The station is already running in this window."));
        return;
    }
    if (_remote_mode() && !stazione_qui()) {
        tell(automatico, T("That station runs on another computer: switch it on from there, or open the console without connecting to it."));
        return;
    }
    std::string kind = servizio_installato();
    if (!kind.empty()) {
        say(T("Working..."));
        QApplication::processEvents();
        auto r = comanda_servizio("start", kind, !automatico);
        if (r.ok) {
            say(T("Service started.") + " (" + T(kind == "utente" ? "for this user" : "system-wide") + ")");
            _dopo_ms(900, [this] { refresh_all(); });
            _dopo_ms(1000, [this] {
                if (auto* s = impostazioni()) s->aggiorna_stato_servizio();
            });
            return;
        }
        std::string riga = prima_riga(r.testo).substr(0, 80);
        say(riga.empty() ? T("The service did not obey.") : T("The service did not obey.") + " " + riga);
    }
    auto altri = bbs_su_questa_macchina(data_dir_);
    if (!altri.empty()) {
        std::vector<std::string> pids;
        for (const auto& p : altri) pids.push_back(std::to_string(p.pid));
        tell(automatico, fmt::sprintf(T("Another BBS is already running on this computer (pid %s): stop that one first."), unisci(pids, ", ")));
        return;
    }
    if (!read_remote().empty()) {
        if (automatico) {
            say(T("The station is already running as a service."));
            return;
        }
        if (!ask(T("The service is running: stop it to use the radio from here."))) return;
    }
    // The tabs' reads in flight use the archive that is about to go.
    letture_.waitForDone();
    store_ro_.reset();
    engine_ = std::make_unique<Engine>(conf_, data_dir_, [this](const std::string& line) { logq_.add(line); }, conf_path_);
    // The window owns the end of the process while its own engine runs: a "stop" order, the
    // central server's "restart" job or an update's relaunch end the window's loop with their
    // status, after the engine has stopped on the window's thread.
    // The central server's update request: with a console attached, the console does the update.
    engine_->set_on_update([coda = agg_->coda()](const std::string& v) { coda->add({"remoto", v, ""}); });
    QPointer<App> io(this);
    engine_->set_exit_listener([io] {
        QMetaObject::invokeMethod(qApp, [io] {
            if (!io || !io->engine_) return;
            QCoreApplication::exit(io->engine_->finish_exit());
        }, Qt::QueuedConnection);
    });
    bool ok = false;
    try {
        ok = engine_->start();
    } catch (const std::exception& e) {
        engine_->log(fmt::sprintf("avvio fallito: %s", e.what()));
    }
    if (!ok) {
        std::string why = trim(engine_->error());
        if (why.empty()) why = T("No reason given: look at the log in the Monitor tab.");
        if (automatico)
            say(T("The station did not start.") + " " + why.substr(0, 90));
        else
            mostra_errore(T("The station did not start.") + "\n\n" + why);
    } else {
        say(T("Station started in this window."));
    }
    _dopo_ms(300, [this] { refresh_all(); });
}

void App::do_stop() {
    bool mine = _mio_engine_va();
    if (mine) engine_->stop();
    auto altri = bbs_su_questa_macchina(data_dir_);
    bool solo_remoto = !mine && altri.empty() && _remote_mode();
    std::string data_dir = data_dir_;
    // The slow part (service manager, processes that take their time to end, a remote order)
    // runs off the window thread; its notes come back as a call on the window's loop.
    std::vector<std::string> note;
    if (mine) note.push_back(T("engine stopped"));
    QPointer<App> io(this);
    std::shared_ptr<Remoto> nodo = nodo_;
    std::string inviato = T("Stop sent to the service.");
    std::string niente = T("Nothing was running here.");
    std::thread([io, note, altri, solo_remoto, data_dir, nodo, inviato, niente]() mutable {
        if (!altri.empty()) {
            if constexpr (!SU_WINDOWS) ferma_servizio();
            std::string n = chiudi_bbs_locali(data_dir);
            if (!n.empty()) note.push_back(n);
        } else if (solo_remoto) {
            bool lasciato = false;
            for (const char* role : {"radio", "telnet"}) {
                try {
                    nodo->push_cmd(role, "stop");
                    lasciato = true;
                    break;
                } catch (const std::exception&) {
                }
            }
            if (lasciato) note.push_back(inviato);
        }
        std::string testo = note.empty() ? niente : unisci(note, " - ");
        QMetaObject::invokeMethod(qApp, [io, testo] {
            if (!io) return;
            io->say(testo);
            QTimer::singleShot(300, io, [io] { io->refresh_all(); });
        }, Qt::QueuedConnection);
    }).detach();
}

void App::do_shutdown() {
    if (!ask(T("Shut the station down?") + "\n\n" + T("The BBS goes off the air: nobody can connect until it is started again."))) return;
    std::vector<std::string> note;
    if (_mio_engine_va()) {
        try {
            engine_->stop();
            note.push_back(T("engine stopped"));
        } catch (const std::exception& e) {
            note.push_back(std::string("motore: ") + e.what());
        }
    }
    if (!SU_WINDOWS && stazione_qui() && !servizio_installato().empty()) {
        auto [ok, text] = ferma_servizio();
        note.push_back(ok ? T("service stopped") : T("service") + ": " + prima_riga(text).substr(0, 70));
    }
    std::string n = chiudi_bbs_locali(data_dir_);
    if (!n.empty()) note.push_back(n);
    std::string testo = note.empty() ? T("Nothing was running here.") : unisci(note, " - ");
    say(testo);
    mostra_info(T("Station off.") + "\n\n" + testo);
    spento_ = true;
    close();
}

}  // namespace azk::console
