// The console's side of the program update: it looks for a newer program by itself (so the offer
// shows while the station runs elsewhere or is stopped), shows the amber button in the top bar,
// tells the sysop when the station still runs an older program, and runs the update: download,
// stop the station, replace the program file, start again. The download, its checks and the
// replacement are the self-update's (azkbbs/aggiorna.hpp); this unit decides when and tells.
//
// Threads: the check and the download run in threads of their own that only add events to the
// queue; the window's tick hands them to `eventi` on the window thread, where everything else
// runs, including the stop and the replacement, which end the process.
#pragma once

#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/aggiorna.hpp"

namespace azk::console {

class App;

// What a background task leaves for the window thread: a kind and its data.
struct Evento {
    std::string kind;
    std::string data;
    std::string extra;  // the version, beside the downloaded file's path of "applica"
};

// Events waiting for the window; any thread adds.
class CodaEventi {
public:
    void add(Evento e);
    std::vector<Evento> prendi();

private:
    std::mutex m_;
    std::deque<Evento> q_;
};

// ---- decisions, without a window

// The version worth offering: `versione` when it is newer than `questa`, otherwise "".
std::string da_offrire(const std::string& versione, const std::string& questa);

// Why the button does nothing, as the English key of the text to show ("" when it may go on;
// "-" when it ends silently, an update being already under way).
std::string rifiuto(bool in_corso, bool stazione_qui, bool impacchettato);

// What a station's status asks of the offer at a tick: the station found a newer program
// ("offri"), the station still runs an older one than this ("indietro"), or nothing ("").
struct DalloStato {
    std::string cosa;
    std::string versione;
};
DalloStato dallo_stato(const nlohmann::json& status, const std::string& questa);

// The question before a download of `versione`, in the language of the translator `T`.
std::string domanda(const std::function<std::string(const std::string&)>& T, const std::string& versione,
                    const std::string& questa);

// The update offer of one window.
class OffertaAggiornamento {
public:
    // What the update does to the outside world; the tests put their own in.
    struct Mosse {
        // Downloads and checks a version for a platform and an installation, reporting progress;
        // answers the new file's path. Runs in the download's own thread.
        std::function<std::string(const std::string&, const aggiorna::Progresso&, const std::string&,
                                  const aggiorna::Installazione&)>
            scarica;
        // Puts the downloaded file in the program's place.
        std::function<void(const std::string&)> applica;
        // Restarts the installed service of that kind ("" for none) and starts this program again.
        std::function<void(const std::string&)> riavvia;
        // Ends the process with that status.
        std::function<void(int)> fine;
    };

    explicit OffertaAggiornamento(App& app);

    // The amber button, hidden, for the top bar of a new build of the window.
    QPushButton* crea_pulsante(QWidget* parent);
    // First check 4 s from now, then every `aggiorna::OGNI` seconds.
    void avvia_controlli();

    void controlla_aggiornamenti();
    void mostra_aggiornamento(const std::string& versione, bool forza = false);
    void stazione_indietro(const std::string& versione);
    void aggiornamento_da_remoto(const std::string& versione);
    void do_update(bool chiedi = true);
    void aggiornamento_fallito(const std::string& motivo);
    void delega_aggiornamento(const std::string& motivo);
    void applica_aggiornamento(const std::string& nuovo, const std::string& versione);

    // The tick: every waiting event, then the station's own version notes.
    void eventi();
    void dal_stato(const nlohmann::json& status);

    // Where the own engine's update listener leaves the central server's request.
    std::shared_ptr<CodaEventi> coda() const { return coda_; }
    const std::string& versione() const { return versione_; }
    bool in_corso() const { return in_corso_; }
    QPushButton* pulsante() const { return btn_; }

    // Tests: what the update works on, and the steps it takes.
    void usa(aggiorna::Installazione in, std::string piattaforma);
    Mosse& mosse() { return mosse_; }

private:
    void nascondi();

    App& app_;
    aggiorna::Installazione in_;
    std::string piattaforma_;
    Mosse mosse_;
    std::shared_ptr<CodaEventi> coda_ = std::make_shared<CodaEventi>();
    std::string versione_;        // agg_versione
    bool in_corso_ = false;       // agg_in_corso
    std::string detto_indietro_;  // the station version already told about
    QPushButton* btn_ = nullptr;  // agg_btn of the current build
    QTimer* ogni_ = nullptr;
};

}  // namespace azk::console
