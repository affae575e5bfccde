// `Mappa`, the network map widget: a slippy map of tiles with a dot, a name, a locator and a
// frequency for each station it is handed, this station larger. A bar above it zooms in and out,
// fits the view to the stations and switches the 5 km coverage circles on and off; the pointer
// drags the map and the wheel zooms. It knows nothing of where the stations come from: whoever
// owns it hands it the list with `aggiorna`.
//
// Threads: the window thread, except `chiedi_disegno`, which any thread may call (the tile store's
// workers do): it only schedules a redraw on the window thread, and many of them within 120 ms
// give one redraw.
#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mappa/conversioni.hpp"
#include "mappa/tessere.hpp"

class QPainter;

namespace azk::mappa {

// The translator of the bar's and the note's texts; English keys.
using Traduttore = std::function<std::string(const std::string&)>;

// One station as the central server describes it, read leniently: a field that is missing or of
// another type reads as empty (`vivo` as false, `enabled` as true).
struct Stazione {
    std::string call, node, sysop, grid, freq;
    bool vivo = false;
    bool enabled = true;
    std::optional<Luogo> dove;  // from the locator; nothing when it cannot be placed

    static Stazione da_json(const nlohmann::json& record);
    // `call`, else `node`, in upper case; what the dot is labelled with.
    std::string nome() const;
};

// What the last drawing showed, for tests and pictures.
struct Disegnato {
    int tessere_mancanti = 0;
    int cerchi = 0;
    int stazioni = 0;  // dots drawn
    QString nota;
};

class Tela;

class Mappa : public QWidget {
public:
    static constexpr int ZOOM_INIZIALE = 6;
    static constexpr Luogo CENTRO_INIZIALE{42.0, 12.5};
    static constexpr int RITARDO_DISEGNO_MS = 120;
    static constexpr int RITARDO_INQUADRA_MS = 60;

    // `call` is this station's, drawn larger; `cartella` and `server` are the tile store's.
    Mappa(QWidget* parent, Traduttore t, const std::string& call, std::string cartella = cache_mappe(),
          std::string server = server_tessere());
    ~Mappa() override;

    // A new list of station records (anything but an array reads as none); `senza_rete` when this
    // station does not talk to the central server. The first list with a placed station fits the
    // view to the stations; later lists never move it.
    void aggiorna(const nlohmann::json& nodi, bool senza_rete);
    // Redraws now (on the window thread).
    void disegna();
    // Centres on the stations and takes the largest zoom that shows them all.
    void inquadra();
    // One zoom step in (+1) or out (-1), within ZOOM_MIN ... ZOOM_MAX; the centre stays.
    void ingrandisci(int passo);
    // Asks for a redraw from any thread.
    void chiedi_disegno();
    // The pointer: pressed, dragged to, released; the wheel.
    void presa(QPoint dove);
    void tirata(QPoint dove);
    void lasciata();
    void rotella(int delta);

    // What the console, tests and pictures look at.
    int zoom() const { return zoom_; }
    Luogo centro() const { return centro_; }
    void mostra(Luogo centro, int zoom);
    bool zona() const { return zona_; }
    void imposta_zona(bool on);
    bool gia_inquadrata() const { return gia_inquadrata_; }
    const std::vector<Stazione>& nodi() const { return nodi_; }
    const Disegnato& disegnato() const { return disegnato_; }
    long long disegni() const { return disegni_; }
    Tessere& tessere() { return *tessere_; }
    QWidget* tela() const;

private:
    friend class Tela;
    void dipingi(QPainter& p, int w, int h);
    void dipingi_tessere(QPainter& p, double left, double top, int w, int h);
    void dipingi_stazioni(QPainter& p, double cx, double left, double top, int w, int h);
    QString nota(int mancanti) const;
    std::string tr(const std::string& key) const { return t_ ? t_(key) : key; }

    Traduttore t_;
    std::string mia_;
    std::vector<Stazione> nodi_;
    bool senza_rete_ = false;
    bool gia_inquadrata_ = false;
    int zoom_ = ZOOM_INIZIALE;
    Luogo centro_ = CENTRO_INIZIALE;
    std::optional<QPoint> trascina_;
    std::atomic<bool> disegno_in_coda_{false};
    bool zona_ = false;
    Disegnato disegnato_;
    long long disegni_ = 0;

    Tela* tela_ = nullptr;
    QPushButton* piu_ = nullptr;
    QPushButton* meno_ = nullptr;
    QPushButton* b_inquadra_ = nullptr;
    QCheckBox* b_zona_ = nullptr;
    // Last member: it goes first, and its workers with it, while the widget is still whole.
    std::unique_ptr<Tessere> tessere_;
};

}  // namespace azk::mappa
