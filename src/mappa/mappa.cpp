/*
 * Draws the network map and moves it under the pointer. A new station list, a drag, a zoom step or
 * a freshly fetched tile ends in disegna, which asks the drawing area for a repaint; its paint
 * event comes back into dipingi. That lays down tiles, then stations, then the note, working out
 * positions afresh from centro_ and zoom_, the state that the pointer and the buttons change. Each
 * pass records what it drew in disegnato_, and the note reads the missing tiles from there, so the
 * tile pass has to come first.
 */
#include "mappa/mappa.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <fmt/printf.h>

#include "azkbbs/common.hpp"

namespace azk::mappa {

namespace {

constexpr const char* SFONDO = "#dfe6ee";
constexpr const char* ATTRIBUZIONE = "dati di mappa: OpenStreetMap";
// The checkbox text in the constructor names this radius too, so the two must change together.
constexpr double RAGGIO_ZONA_M = 5000;
constexpr int FUORI_MAX = 40;  // a dot this far outside the area is not drawn
constexpr int FASCIA = 18;     // the band under the note

std::string testo(const nlohmann::json& r, const char* key) {
    auto it = r.find(key);
    if (it == r.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // A number is accepted as its JSON text, so a frequency sent as 145500000 reads the same as
    // "145500000".
    if (it->is_number()) return it->dump();
    return "";
}

// A translated format with its one value; the English text when the translation does not take it.
std::string formato(const std::string& tradotto, const std::string& inglese, const auto& valore) {
    // A translated format with the wrong conversion makes sprintf throw. The note is built inside
    // a paint event, and an exception must not escape into Qt from there.
    try {
        return fmt::sprintf(tradotto, valore);
    } catch (const std::exception&) {
        return fmt::sprintf(inglese, valore);
    }
}

QFont carattere(const QFont& base, double punti, bool grassetto) {
    QFont f = base;
    f.setPointSizeF(punti);
    f.setBold(grassetto);
    return f;
}

// Writes `text` with its left edge at x and its middle at y.
void scrivi_a_sinistra(QPainter& p, double x, double y, const QString& text) {
    const QFontMetricsF m(p.font());
    // drawText wants the baseline, not the middle. With an ascent of 10 and a descent of 2 the
    // baseline goes 4 pixels below y.
    p.drawText(QPointF(x, y + (m.ascent() - m.descent()) / 2), text);
}

}  // namespace

Stazione Stazione::da_json(const nlohmann::json& r) {
    Stazione s;
    if (!r.is_object()) return s;
    s.call = testo(r, "call");
    s.node = testo(r, "node");
    s.sysop = testo(r, "sysop");
    s.grid = testo(r, "grid");
    s.freq = testo(r, "freq");
    // The type is tested first because get<bool> throws on anything else; a 1 or a "true" leaves
    // the default.
    if (auto it = r.find("vivo"); it != r.end() && it->is_boolean()) s.vivo = it->get<bool>();
    if (auto it = r.find("enabled"); it != r.end() && it->is_boolean()) s.enabled = it->get<bool>();
    s.dove = locatore_in_gradi(s.grid);
    return s;
}

// Empty when both fields are blank. The result is trimmed and in upper case, as mia_ is, so the
// two can be compared directly.
std::string Stazione::nome() const {
    std::string n = trim(call);
    if (n.empty()) n = trim(node);
    return upper(n);
}

// The drawing area: paints through the map and hands it the pointer.
class Tela : public QWidget {
public:
    Tela(Mappa& mappa, QWidget* parent) : QWidget(parent), mappa_(mappa) {
        setObjectName("mappa_tela");
        setMinimumSize(200, 150);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Qt no longer clears the background before a paint event, so dipingi has to cover the
        // whole area itself. The minimum size above keeps the area larger than the sizes dipingi
        // refuses.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        mappa_.dipingi(p, width(), height());
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) mappa_.presa(e->position().toPoint());
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        // A move event carries no button of its own; the ones held down are in buttons().
        if (e->buttons() & Qt::LeftButton) mappa_.tirata(e->position().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) mappa_.lasciata();
    }
    // The wheel, and on X11 the buttons 4 and 5, which Qt hands over as wheel turns.
    void wheelEvent(QWheelEvent* e) override {
        if (int d = e->angleDelta().y(); d != 0) mappa_.rotella(d);
        // Accepted even when nothing zooms, so the turn does not go on to scroll a parent widget.
        e->accept();
    }
    void resizeEvent(QResizeEvent*) override { mappa_.disegna(); }

private:
    Mappa& mappa_;
};

Mappa::Mappa(QWidget* parent, Traduttore t, const std::string& call, std::string cartella, std::string server)
    : QWidget(parent), t_(std::move(t)), mia_(upper(trim(call))) {
    setObjectName("mappa");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    auto* barra = new QHBoxLayout();
    piu_ = new QPushButton("+", this);
    meno_ = new QPushButton("-", this);
    piu_->setObjectName("mappa_piu");
    meno_->setObjectName("mappa_meno");
    for (auto* b : {piu_, meno_}) {
        // Three characters wide, as narrow as a button with one sign on it can be.
        b->setFixedWidth(QFontMetrics(b->font()).averageCharWidth() * 3 + 16);
        barra->addWidget(b);
    }
    b_inquadra_ = new QPushButton(QString::fromStdString(tr("Fit stations")), this);
    b_inquadra_->setObjectName("mappa_inquadra");
    barra->addWidget(b_inquadra_);
    b_zona_ = new QCheckBox(QString::fromStdString(tr("Coverage (5 km radius)")), this);
    b_zona_->setObjectName("mappa_zona");
    barra->addWidget(b_zona_);
    barra->addStretch(1);
    v->addLayout(barra);
    tela_ = new Tela(*this, this);
    v->addWidget(tela_, 1);

    connect(piu_, &QPushButton::clicked, this, [this] { ingrandisci(+1); });
    connect(meno_, &QPushButton::clicked, this, [this] { ingrandisci(-1); });
    connect(b_inquadra_, &QPushButton::clicked, this, [this] { inquadra(); });
    // zona_ is set here alone, so a click and imposta_zona both go through the checkbox.
    connect(b_zona_, &QCheckBox::toggled, this, [this](bool on) {
        zona_ = on;
        disegna();
    });
    // Created last, because its workers may ask for a redraw at once and that request uses tela_.
    tessere_ = std::make_unique<Tessere>([this] { chiedi_disegno(); }, std::move(cartella), std::move(server));
}

// The workers go before the widget: none of them may ask a redraw of a map that is gone.
Mappa::~Mappa() { tessere_.reset(); }

QWidget* Mappa::tela() const { return tela_; }

void Mappa::aggiorna(const nlohmann::json& nodi, bool senza_rete) {
    nodi_.clear();
    if (nodi.is_array())
        for (const auto& r : nodi)
            if (r.is_object()) nodi_.push_back(Stazione::da_json(r));
    senza_rete_ = senza_rete;
    const bool qualcuna = std::any_of(nodi_.begin(), nodi_.end(), [](const Stazione& s) { return s.dove.has_value(); });
    if (qualcuna && !gia_inquadrata_) {
        // Set before the timer fires, so a second list arriving meanwhile does not schedule
        // another fit. It redraws at once, and the fit then uses whichever list is current.
        gia_inquadrata_ = true;
        // Later, so that the area has its size when the view is fitted to it.
        QTimer::singleShot(RITARDO_INQUADRA_MS, this, [this] { inquadra(); });
        return;
    }
    disegna();
}

void Mappa::disegna() {
    // Cleared before the repaint is asked for, so a tile that arrives from now on can queue the
    // next redraw.
    disegno_in_coda_ = false;
    ++disegni_;
    tela_->update();
}

void Mappa::chiedi_disegno() {
    // exchange sets the flag and returns its old value in one step: of several workers calling
    // together, one sees false and goes on. The flag stays set until disegna runs.
    if (disegno_in_coda_.exchange(true)) return;
    // The timer is started on the window thread: a worker has no event loop to run one.
    QMetaObject::invokeMethod(
        tela_, [this] { QTimer::singleShot(RITARDO_DISEGNO_MS, tela_, [this] { disegna(); }); }, Qt::QueuedConnection);
}

void Mappa::inquadra() {
    std::vector<Luogo> luoghi;
    for (const auto& s : nodi_)
        if (s.dove) luoghi.push_back(*s.dove);
    auto centro = centro_di(luoghi);
    // With no placed station the view stays where it was and no redraw is asked for.
    if (!centro) return;
    centro_ = *centro;
    // When no zoom fits, the present one is kept, but the centre has already moved to the
    // stations.
    if (auto z = zoom_che_inquadra(luoghi, tela_->width(), tela_->height())) zoom_ = *z;
    disegna();
}

void Mappa::ingrandisci(int passo) {
    const int z = std::clamp(zoom_ + passo, ZOOM_MIN, ZOOM_MAX);
    if (z == zoom_) return;
    zoom_ = z;
    disegna();
}

void Mappa::mostra(Luogo centro, int zoom) {
    centro_ = centro;
    zoom_ = std::clamp(zoom, ZOOM_MIN, ZOOM_MAX);
    disegna();
}

void Mappa::imposta_zona(bool on) { b_zona_->setChecked(on); }

void Mappa::presa(QPoint dove) { trascina_ = dove; }

void Mappa::tirata(QPoint dove) {
    // A move with no press before it on this area has no starting point and is ignored.
    if (!trascina_) return;
    const QPoint d = dove - *trascina_;
    // The starting point follows the pointer, so each event moves the map by the step since the
    // last one, not by the whole drag.
    trascina_ = dove;
    // The centre moves against the pointer: dragging 10 pixels to the right puts it 10 pixels
    // further west. Dragged past the top or bottom of the world, it is brought back to LAT_MAX by
    // this conversion at the next move or drawing.
    const Punto c = gradi_in_punti(centro_.lat, centro_.lon, zoom_);
    Luogo nuovo = punti_in_gradi(c.x - d.x(), c.y - d.y(), zoom_);
    // The world repeats sideways: the centre's longitude stays within one turn of it.
    nuovo.lon = std::remainder(nuovo.lon, 360.0);
    centro_ = nuovo;
    disegna();
}

void Mappa::lasciata() { trascina_.reset(); }

// One event is one zoom step, however large its delta. A delta of 0 would count as a step out, but
// the wheel handler filters it.
void Mappa::rotella(int delta) { ingrandisci(delta > 0 ? +1 : -1); }

void Mappa::dipingi(QPainter& p, int w, int h) {
    if (w < 10 || h < 10) return;
    p.fillRect(0, 0, w, h, QColor(SFONDO));
    p.setRenderHint(QPainter::Antialiasing);
    const Punto c = gradi_in_punti(centro_.lat, centro_.lon, zoom_);
    // The view's top left corner in world pixels. Subtracting it from a world position gives the
    // position on screen, here and in both drawing passes.
    const double left = c.x - w / 2.0, top = c.y - h / 2.0;
    dipingi_tessere(p, left, top, w, h);
    dipingi_stazioni(p, c.x, left, top, w, h);

    // The white band goes under the texts: the attribution the tile servers ask for stays whole.
    QBrush trama(Qt::white, Qt::Dense4Pattern);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRectF(0, h - FASCIA, w, FASCIA), trama);
    p.setRenderHint(QPainter::Antialiasing);

    p.setFont(carattere(font(), 7, false));
    p.setPen(QColor("#5a6672"));
    const QFontMetricsF m7(p.font());
    p.drawText(QPointF(w - 6 - m7.horizontalAdvance(ATTRIBUZIONE), h - 5 - m7.descent()), ATTRIBUZIONE);

    // Must follow dipingi_tessere, which has just counted the missing tiles for this frame.
    disegnato_.nota = nota(disegnato_.tessere_mancanti);
    p.setFont(carattere(font(), 8, false));
    p.setPen(QColor("#22303d"));
    p.drawText(QPointF(6, h - 5 - QFontMetricsF(p.font()).descent()), disegnato_.nota);
}

void Mappa::dipingi_tessere(QPainter& p, double left, double top, int w, int h) {
    const long long lato = 1LL << zoom_;
    int mancanti = 0;
    // floor, not a plain cast: with an edge at -10 the cast gives tile 0 and leaves a strip bare,
    // while floor gives -1.
    for (long long ty = static_cast<long long>(std::floor(top / TESSERA)); ty <= static_cast<long long>(std::floor((top + h) / TESSERA)); ++ty) {
        // The world does not repeat north or south; the background shows there.
        if (ty < 0 || ty >= lato) continue;
        for (long long tx = static_cast<long long>(std::floor(left / TESSERA)); tx <= static_cast<long long>(std::floor((left + w) / TESSERA)); ++tx) {
            // Wraps the column into 0 ... lato - 1. C++ keeps the sign in %, hence the added lato:
            // at zoom 6, tx = -1 gives (-1 + 64) % 64 = 63. The position below keeps the unwrapped
            // tx, so the copy lands beside its neighbours.
            const int colonna = static_cast<int>(((tx % lato) + lato) % lato);
            const QPointF angolo(tx * TESSERA - left, ty * TESSERA - top);
            if (auto img = tessere_->prendi(zoom_, colonna, static_cast<int>(ty))) {
                p.drawImage(QRectF(angolo, QSizeF(TESSERA, TESSERA)), *img);
            } else {
                // Counts squares drawn without a picture, not distinct tiles: at low zooms a wide
                // view shows the same column more than once.
                ++mancanti;
                p.setPen(QColor("#d5dde5"));
                p.setBrush(QColor("#e8edf2"));
                p.drawRect(QRectF(angolo, QSizeF(TESSERA, TESSERA)));
            }
        }
    }
    disegnato_.tessere_mancanti = mancanti;
}

void Mappa::dipingi_stazioni(QPainter& p, double cx, double left, double top, int w, int h) {
    const double mondo = TESSERA * std::ldexp(1.0, zoom_);
    // The station's copy of the repeating world nearest the centre.
    auto punto = [&](const Luogo& l) {
        const Punto q = gradi_in_punti(l.lat, l.lon, zoom_);
        // remainder gives the shortest way round, at most half a world either side. At zoom 2 the
        // world is 1024 wide: with the centre at 1000 and a station at 20, -980 becomes 44, just
        // to the right of the centre.
        const double dx = std::remainder(q.x - cx, mondo);
        return QPointF(cx + dx - left, q.y - top);
    };

    disegnato_.cerchi = 0;
    if (zona_) {
        p.setPen(QPen(QColor("#1d5fa8"), 2));
        // The tile pass may have left a fill brush set, which would hide the map inside the
        // circles.
        p.setBrush(Qt::NoBrush);
        // A pass of its own ahead of the dots, so no circle crosses a dot or a label. Circles
        // outside the view are counted too.
        for (const auto& s : nodi_) {
            if (!s.dove) continue;
            // At latitude 42 and zoom 6 a pixel covers about 1818 m, so the radius is about 2.75
            // pixels. At zoom 5 it is about 1.4, below RAGGIO_MIN, and the circle is left out.
            const double r = raggio_in_punti(RAGGIO_ZONA_M, s.dove->lat, zoom_);
            if (r < RAGGIO_MIN) continue;
            p.drawEllipse(punto(*s.dove), r, r);
            ++disegnato_.cerchi;
        }
    }

    disegnato_.stazioni = 0;
    const QFont nome_f = carattere(font(), 8, true), grid_f = carattere(font(), 7, false);
    for (const auto& s : nodi_) {
        if (!s.dove) continue;
        const QPointF q = punto(*s.dove);
        // The margin keeps a dot just past the left edge, since its label to the right may still
        // be in view.
        if (q.x() < -FUORI_MAX || q.y() < -FUORI_MAX || q.x() > w + FUORI_MAX || q.y() > h + FUORI_MAX) continue;
        const std::string nome = s.nome();
        // Orange stands for enabled but not `vivo`. `vivo` is tested first, so a station that is
        // `vivo` is green even when it is not enabled.
        const char *pieno = "#e08a1e", *bordo = "#8a5310";
        if (s.vivo) {
            pieno = "#1e9e4a";
            bordo = "#0d5c2a";
        } else if (!s.enabled) {
            pieno = "#9aa3ab";
            bordo = "#5c666f";
        }
        p.setBrush(QColor(pieno));
        // Without the empty test, a map made with a blank call would draw each nameless station as
        // its own. The fill still shows the state; only the size and the border differ.
        if (!mia_.empty() && nome == mia_) {
            p.setPen(QPen(QColor("#10243a"), 3));
            p.drawEllipse(q, 9, 9);
        } else {
            p.setPen(QPen(QColor(bordo), 2));
            p.drawEllipse(q, 7, 7);
        }
        ++disegnato_.stazioni;

        // Clears the larger dot, whose radius of 9 and half the 3 pixel pen reach 10.5.
        const double x = q.x() + 11;
        p.setFont(nome_f);
        p.setPen(QColor("#10243a"));
        // trim drops the two separating spaces when either the name or the sysop is empty.
        scrivi_a_sinistra(p, x, q.y() - 8, QString::fromStdString(trim(nome + "  " + s.sysop)));
        p.setFont(grid_f);
        p.setPen(QColor("#35506b"));
        scrivi_a_sinistra(p, x, q.y() + 4, QString::fromStdString(s.grid));
        if (const std::string f = frequenza_in_chiaro(s.freq); !f.empty()) {
            p.setFont(nome_f);
            p.setPen(QColor("#8a2d0b"));
            scrivi_a_sinistra(p, x, q.y() + 15, QString::fromStdString(f));
        }
    }
}

QString Mappa::nota(int mancanti) const {
    std::string n;
    if (senza_rete_) {
        n = tr("This station does not talk to the AZK server: no network map.");
    } else {
        int sul_posto = 0;
        std::vector<std::string> senza;
        // Goes through the whole list, so the count includes stations scrolled out of view, unlike
        // disegnato_.stazioni.
        for (const auto& s : nodi_) {
            if (s.dove) {
                ++sul_posto;
                continue;
            }
            // Not nome(): the note keeps the letters as they were sent, and a station with neither
            // name still shows as "?".
            std::string chi = trim(s.call);
            if (chi.empty()) chi = trim(s.node);
            senza.push_back(chi.empty() ? "?" : chi);
        }
        n = formato(tr("%d stations on the map"), "%d stations on the map", sul_posto);
        if (!senza.empty()) n += "   -   " + formato(tr("without locator: %s"), "without locator: %s", join(senza, ", "));
    }
    // Added in both cases, since tiles are drawn even when there is no station list.
    if (mancanti > 0) n += "   -   " + formato(tr("%d tiles still to download"), "%d tiles still to download", mancanti);
    return QString::fromStdString(n);
}

}  // namespace azk::mappa
