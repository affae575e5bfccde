/*
 * Asks the sysop how the station should start by itself and carries the answer through to an
 * installed unit. The dialog answers with an enum value, that value picks the user or the system
 * branch of `Installatore`, and the record that comes back decides what is said, shown and
 * refreshed. Everything but the delayed refresh runs inside the call, so the window waits until
 * the installation has returned.
 */
#include "console/dialogo_servizio.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "azkbbs/config.hpp"
#include "console/app.hpp"

namespace azk::console {

SceltaServizio chiedi_tipo_di_servizio(App& app) {
    QDialog d(&app);
    d.setObjectName("dialogo_servizio");
    d.setWindowTitle(app.Q("Install service"));
    d.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* v = new QVBoxLayout(&d);

    auto* domanda = new QLabel(app.Q("How should the station start by itself?"), &d);
    QFont grassetto = domanda->font();
    grassetto.setBold(true);
    domanda->setFont(grassetto);
    v->addWidget(domanda);

    auto* nota = new QLabel(app.Q("For me: starts when I log in to this computer. No password needed.") + "\n" +
                                app.Q("System-wide: starts when the computer is switched on, even before anyone logs in.") + "\n" +
                                app.Q("It asks for the password once, in the system window."),
                            &d);
    nota->setStyleSheet("color: grey;");
    v->addWidget(nota);

    auto* bottoni = new QHBoxLayout();
    bottoni->addStretch(1);
    auto aggiungi = [&](const char* testo, const char* nome, int risposta) {
        auto* b = new QPushButton(app.Q(testo), &d);
        b->setObjectName(nome);
        // The answer becomes the dialog's result code, so `exec` returns the enum's own number.
        QObject::connect(b, &QPushButton::clicked, &d, [&d, risposta] { d.done(risposta); });
        bottoni->addWidget(b);
    };
    aggiungi("For me", "per_me", static_cast<int>(SceltaServizio::utente));
    aggiungi("System-wide", "per_tutti", static_cast<int>(SceltaServizio::sistema));
    aggiungi("Cancel", "annulla", static_cast<int>(SceltaServizio::nessuna));
    v->addLayout(bottoni);

    // Escape or the close box rejects the dialog with 0, which is also `nessuna`; a code other
    // than 1 or 2 ends there too.
    int r = d.exec();
    return r == static_cast<int>(SceltaServizio::utente)    ? SceltaServizio::utente
           : r == static_cast<int>(SceltaServizio::sistema) ? SceltaServizio::sistema
                                                             : SceltaServizio::nessuna;
}

void installa_servizio(App& app, std::function<void()> aggiorna_stato, Sistema sistema) {
    if constexpr (SU_WINDOWS) return;
    SceltaServizio scelta = chiedi_tipo_di_servizio(app);
    if (scelta == SceltaServizio::nessuna) return;
    Installatore installatore(config::text(app.conf(), "call"), programma_in_uso(), app.conf_path(), app.data_dir(),
                              std::move(sistema), [&app](const std::string& key) { return app.T(key); });
    EsitoInstallazione esito = installatore.installa(scelta == SceltaServizio::utente);
    if (!esito.errore.empty()) {
        app.mostra_errore(esito.errore);
    } else {
        app.say(esito.detto);
        app.mostra_info(esito.mostrato);
    }
    // An empty callback is skipped, since calling it would throw. The timer belongs to the window
    // and the pointer is tested again when it fires, so a window closed within the 600 ms drops
    // the refresh.
    if (esito.aggiorna_stato && aggiorna_stato) {
        QPointer<App> io(&app);
        QTimer::singleShot(600, &app, [io, aggiorna_stato] {
            if (io) aggiorna_stato();
        });
    }
}

}  // namespace azk::console
