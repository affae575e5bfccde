/*
 * Turns locators into degrees, degrees into world pixels and back, and chooses the centre and zoom
 * that show a group of stations. The zoom search projects the corners of the stations' box at one
 * zoom after another, so it depends on the same projection the drawing uses. Pixel x grows
 * eastwards and y grows southwards, so a higher latitude means a smaller y. The remaining
 * functions build texts: frequency labels, cache paths and tile addresses. Nothing is kept between
 * calls; the home folder and the server are read from the environment each time.
 */
#include "mappa/conversioni.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <numbers>

#include "azkbbs/common.hpp"

namespace azk::mappa {

namespace {

constexpr const char* SERVER_DI_SERIE = "https://tile.openstreetmap.org";
// Whom a tile server's operator can reach about this program's requests.
constexpr const char* CONTATTO = "https://hub.azk-bbs.net";
constexpr size_t FREQUENZA_COME_SCRITTA = 20;

// Plain ASCII ranges: the locale has no say, and a negative char simply fails to match. Lower case
// fails too, so the text must be raised to upper case first.
bool lettera(char c) { return c >= 'A' && c <= 'Z'; }
bool cifra(char c) { return c >= '0' && c <= '9'; }

double mondo(int zoom) { return TESSERA * std::ldexp(1.0, zoom); }

}  // namespace

std::optional<Luogo> locatore_in_gradi(std::string_view locatore) {
    const std::string g = upper(trim(locatore));
    if (g.size() < 4 || !lettera(g[0]) || !lettera(g[1]) || !cifra(g[2]) || !cifra(g[3])) return std::nullopt;
    // "JN61": J counts 9 and the digit 6 adds 12 degrees, so the west edge is 9 * 20 - 180 + 12 =
    // 12. N counts 13, so the south edge is 13 * 10 - 90 + 1 = 41. The centre is then 41.5, 13.
    double lon = (g[0] - 'A') * 20.0 - 180 + (g[2] - '0') * 2.0;
    double lat = (g[1] - 'A') * 10.0 - 90 + (g[3] - '0') * 1.0;
    double largo = 2, alto = 1;
    // A missing or malformed finer pair leaves the coarser square standing: "JN61F" gives the
    // centre of JN61.
    if (g.size() >= 6 && lettera(g[4]) && lettera(g[5])) {
        largo = 1.0 / 12;
        alto = 1.0 / 24;
        lon += (g[4] - 'A') * largo;
        lat += (g[5] - 'A') * alto;
        if (g.size() >= 8 && cifra(g[6]) && cifra(g[7])) {
            largo /= 10;
            alto /= 10;
            lon += (g[6] - '0') * largo;
            lat += (g[7] - '0') * alto;
        }
    }
    return Luogo{lat + alto / 2, lon + largo / 2};
}

Punto gradi_in_punti(double lat, double lon, int zoom) {
    const double n = mondo(zoom);
    // The formula below runs to infinity towards the poles, hence the clamp. At 0, 0 the logarithm
    // is 0 and the point is the middle of the world: 512, 512 at zoom 2.
    const double r = std::clamp(lat, -LAT_MAX, LAT_MAX) * std::numbers::pi / 180;
    return {(lon + 180) / 360 * n, (1 - std::log(std::tan(r) + 1 / std::cos(r)) / std::numbers::pi) / 2 * n};
}

Luogo punti_in_gradi(double x, double y, int zoom) {
    const double n = mondo(zoom);
    const double lat = std::atan(std::sinh(std::numbers::pi * (1 - 2 * y / n))) * 180 / std::numbers::pi;
    // The longitude is not wrapped: x = -256 at zoom 0 gives -540, and bringing it back is left to
    // the caller.
    return {lat, x / n * 360 - 180};
}

std::string frequenza_in_chiaro(std::string_view freq) {
    const std::string t = trim(freq);
    if (t.empty()) return "";
    std::string numero = t;
    std::replace(numero.begin(), numero.end(), ',', '.');
    double f = 0;
    const char* inizio = numero.data();
    const char* fine = inizio + numero.size();
    // from_chars accepts a minus sign but no plus, so the plus is stepped over.
    if (numero.size() > 1 && numero[0] == '+') ++inizio;
    auto [dove, errore] = std::from_chars(inizio, fine, f);
    // "inf" and "nan" read as numbers, but nobody tunes to them: they are shown as typed.
    if (errore != std::errc() || dove != fine || !std::isfinite(f)) return utf8_prefix(t, FREQUENZA_COME_SCRITTA);
    if (f <= 0) return "";
    // The unit is told by size alone: 145500000 is taken as hertz and 145500 as kilohertz, both
    // giving 145.5000 MHz, while 1999 stays in megahertz.
    if (f >= 2'000'000)
        f /= 1'000'000;
    else if (f >= 2000)
        f /= 1000;
    return fmt::sprintf("%.4f MHz", f);
}

std::optional<Luogo> centro_di(const std::vector<Luogo>& luoghi) {
    if (luoghi.empty()) return std::nullopt;
    auto [sud, nord] = std::minmax_element(luoghi.begin(), luoghi.end(), [](auto& a, auto& b) { return a.lat < b.lat; });
    auto [ovest, est] = std::minmax_element(luoghi.begin(), luoghi.end(), [](auto& a, auto& b) { return a.lon < b.lon; });
    return Luogo{(sud->lat + nord->lat) / 2, (ovest->lon + est->lon) / 2};
}

std::optional<int> zoom_che_inquadra(const std::vector<Luogo>& luoghi, double w, double h) {
    if (luoghi.empty()) return std::nullopt;
    w = std::max(w, 200.0);
    h = std::max(h, 200.0);
    double nord = luoghi[0].lat, sud = nord, ovest = luoghi[0].lon, est = ovest;
    for (const Luogo& l : luoghi) {
        nord = std::max(nord, l.lat);
        sud = std::min(sud, l.lat);
        ovest = std::min(ovest, l.lon);
        est = std::max(est, l.lon);
    }
    // Each step out halves the box in pixels, so the first zoom that fits, counting down, is the
    // largest. A single station has a box of size 0 and gets ZOOM_MAX.
    for (int z = ZOOM_MAX; z >= ZOOM_MIN; --z) {
        const Punto a = gradi_in_punti(nord, ovest, z), b = gradi_in_punti(sud, est, z);
        if (std::abs(b.x - a.x) < 0.7 * w && std::abs(b.y - a.y) < 0.7 * h) return z;
    }
    return std::nullopt;
}

double raggio_in_punti(double metri, double lat, int zoom) {
    // Mercator stretches the ground by 1 / cos(lat), so one pixel covers fewer metres away from
    // the equator, and half as many at each further zoom.
    const double metri_per_punto = 156543.03392 * std::cos(lat * std::numbers::pi / 180) / std::ldexp(1.0, zoom);
    return metri_per_punto > 0 ? metri / metri_per_punto : 0;
}

std::string cache_mappe() {
    std::string casa;
    // An empty HOME counts as unset and the password database is asked instead. If that has no
    // folder either, the result is the relative path ".azk_mappe".
    if (const char* h = std::getenv("HOME"); h && *h) {
        casa = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        casa = pw->pw_dir;
    }
    return (std::filesystem::path(casa) / ".azk_mappe").string();
}

std::string percorso_tessera(const std::string& cartella, int zoom, int x, int y) {
    return (std::filesystem::path(cartella) / std::to_string(zoom) / std::to_string(x) / fmt::format("{}.png", y)).string();
}

std::string server_tessere() {
    const char* v = std::getenv("AZK_BBS_TILES_URL");
    std::string s = trim(v ? v : "");
    if (s.empty()) s = SERVER_DI_SERIE;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string indirizzo_tessera(const std::string& base, int zoom, int x, int y) {
    // The slash is added here, so `base` must not end in one; server_tessere strips it.
    return base + fmt::sprintf("/%d/%d/%d.png", zoom, x, y);
}

std::string agente_tessere() { return fmt::sprintf("AZK-BBS/%s (rete BBS AZK; %s)", VERSION, CONTATTO); }

}  // namespace azk::mappa
