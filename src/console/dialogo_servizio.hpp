// The "Install service" dialog: the sysop chooses how the station starts by itself (for this user
// at log-in, or for the whole system at boot) and the window installs that kind and says how it
// went. The installation itself is `Installatore` (installa.hpp), which needs no window.
#pragma once

#include <functional>

#include "console/installa.hpp"

namespace azk::console {

class App;

// What the dialog answers: the kind chosen, or none.
enum class SceltaServizio { nessuna = 0, utente = 1, sistema = 2 };

// Asks which kind to install (a dialog kept above the window); `nessuna` when cancelled.
SceltaServizio chiedi_tipo_di_servizio(App& app);

// The "Install service" button: asks, installs the chosen kind on the window thread (a password
// window may hold it up to two minutes) and shows the outcome; `aggiorna_stato` (the state label
// of the "System service" frame) runs 600 ms later, except when the system unit could not be
// written. Not on Windows, where "Start with Windows" and "Remove from startup" stand instead
// (`avvio_windows`). `sistema` is how the system is reached; the tests hand in stand-ins.
void installa_servizio(App& app, std::function<void()> aggiorna_stato = {}, Sistema sistema = {});

}  // namespace azk::console
