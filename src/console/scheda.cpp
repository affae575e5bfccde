#include "console/scheda.hpp"

#include "console/app.hpp"

namespace azk::console {

Scheda::Scheda(App& app, const char* nome) : app_(app) { setObjectName(QString("tab_") + nome); }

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
