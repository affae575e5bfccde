/*
 * Feeds the map widget with the network's stations. A request passes the time check, picks its
 * source on the window thread, then goes to `in_fondo` as two functions: one reads the stations
 * into an `Esito`, the other takes that `Esito` and updates the map or the log. Exceptions travel
 * between the two as text in `errore`.
 */
#include "console/mappa.hpp"

#include <QVBoxLayout>
#include <fmt/printf.h>
#include <memory>

#include "azkbbs/common.hpp"
#include "console/app.hpp"

namespace azk::console {

SchedaMappa::SchedaMappa(App& app) : Scheda(app, "Map") {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    mappa_ = new mappa::Mappa(this, [&app](const std::string& key) { return app.T(key); }, config::text(app.conf(), "call"));
    v->addWidget(mappa_, 1);
}

void SchedaMappa::ricarica(bool) { load_mappa(); }

void SchedaMappa::load_mappa() {
    if (!mappa_) return;
    const double ora = Clock::now();
    if (ora - mappa_chiesta_ < OGNI_S) return;
    // Marked before the answer is known, so a request that fails also waits out OGNI_S before the
    // next.
    mappa_chiesta_ = ora;

    // Which way to ask is decided here, on the window thread; the asking is done in the background.
    std::shared_ptr<Nodo> nodo;
    std::shared_ptr<Remoto> api;
    Engine* engine = app_.engine();
    const bool dal_motore = !app_.remote_mode() && engine && engine->running();
    if (dal_motore)
        nodo = engine->nodo();
    else
        api = app_.nodo_api();

    // The shared pointers are captured by value, so the node or the client lives until the read is
    // over, even if the engine lets go of it meanwhile.
    in_fondo<Esito>(
        false,
        [dal_motore, nodo, api] {
            Esito e;
            try {
                if (dal_motore) {
                    // The node answers its last list (kept 60 s), none when it never had one.
                    if (nodo) e.nodi = nodo->nodi_rete().value_or(nlohmann::json::array());
                    e.rete = nodo != nullptr;
                } else if (api) {
                    std::tie(e.nodi, e.rete) = api->nodi_rete();
                }
            } catch (const std::exception& x) {
                e.errore = x.what();
                if (e.errore.empty()) e.errore = "?";
            }
            return e;
        },
        [this](Esito e) {
            if (!e.errore.empty()) {
                app_.logq().add(Clock::format_now("%H:%M:%S") + " " +
                                fmt::sprintf("mappa: stazioni non lette (%s)", utf8_prefix(e.errore, 60)));
                return;
            }
            mappa_->aggiorna(e.nodi, !e.rete);
        });
}

}  // namespace azk::console
