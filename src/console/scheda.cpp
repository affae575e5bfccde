/*
 * List reloads compare fingerprints off the window thread, and requests made during a read merge
 * into one later reload.
 */
#include "console/scheda.hpp"

#include "console/app.hpp"
#include "console/tabella.hpp"

namespace azk::console {

Scheda::Scheda(App& app, const char* nome) : app_(app) { setObjectName(QString("tab_") + nome); }

void Scheda::ricarica_elenco(Elenco* lista, bool force, std::function<std::vector<QStringList>()> leggi,
                             std::function<void()> dopo) {
    if (!force && lista->occupato()) return;
    const size_t mostrata = lista->impronta();
    in_fondo<std::optional<Righe>>(
        force,
        [leggi = std::move(leggi), mostrata] {
            Righe r = con_impronta(leggi());
            return r.impronta == mostrata ? std::optional<Righe>() : std::optional<Righe>(std::move(r));
        },
        [lista, force, dopo = std::move(dopo)](std::optional<Righe> nuove) {
            // An empty `nuove` means the rows are unchanged, and `dopo` still runs; it is skipped
            // when ricarica returns false.
            if (nuove && !lista->ricarica(std::move(*nuove), force)) return;
            if (dopo) dopo();
        });
}

// in_corso_ is cleared first, or the reload would only queue itself again.
void Scheda::letto(bool) {
    in_corso_ = false;
    if (auto again = ancora_) {
        ancora_.reset();
        ricarica(*again);
    }
}

QThreadPool& Scheda::letture() { return app_.letture(); }

void Scheda::errore(const std::string& text) { app_.say(text); }

}  // namespace azk::console
