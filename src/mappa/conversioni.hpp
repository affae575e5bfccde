// The network map's arithmetic, with no window: where a Maidenhead locator lies, the Web Mercator
// projection the tiles are cut in, the label of a typed frequency, the zoom that fits a group of
// stations, the size of a coverage circle, and where the tiles live (the disk cache, the server,
// the User-Agent every tile request carries). The map widget draws with these; nothing here
// knows where the stations come from.
//
// Threads: any; pure functions, except those that read the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace azk::mappa {

inline constexpr int TESSERA = 256;  // a tile's side in pixels
inline constexpr int ZOOM_MIN = 2;
inline constexpr int ZOOM_MAX = 14;
// Web Mercator ends here: the tiles hold nothing nearer the poles.
inline constexpr double LAT_MAX = 85.05;

// A position in degrees.
struct Luogo {
    double lat = 0;
    double lon = 0;
};

// A position in pixels of the whole world at one zoom, (0, 0) at its north-west corner.
struct Punto {
    double x = 0;
    double y = 0;
};

// The centre of the square a locator of 4, 6 or 8 characters names; nothing when it cannot be
// placed (shorter than 4, the first two not letters, the next two not digits). The centre, not the
// corner: a 4-character square is 2 degrees wide, and its corner lies tens of kilometres away.
std::optional<Luogo> locatore_in_gradi(std::string_view locatore);

// The world is 256 x 2^zoom pixels wide and high; latitudes beyond LAT_MAX are taken at the limit.
Punto gradi_in_punti(double lat, double lon, int zoom);
Luogo punti_in_gradi(double x, double y, int zoom);

// "%.4f MHz" of a frequency typed in hertz, kilohertz or megahertz (a comma reads as the decimal
// point); a text that is no number as typed, at most 20 characters; empty for nothing, 0 or less.
std::string frequenza_in_chiaro(std::string_view freq);

// The largest zoom at which the box around every position measures less than 70 % of a view of
// w x h pixels (each taken as at least 200); nothing when no zoom fits or there is no position.
std::optional<int> zoom_che_inquadra(const std::vector<Luogo>& luoghi, double w, double h);
// The middle of the latitude range and of the longitude range; nothing for no position.
std::optional<Luogo> centro_di(const std::vector<Luogo>& luoghi);

// A coverage circle's radius in pixels: `metri` at latitude `lat` and `zoom`.
double raggio_in_punti(double metri, double lat, int zoom);
// Circles smaller than this are not drawn: at low zooms they would only blot the dots.
inline constexpr double RAGGIO_MIN = 1.5;

// The tile folder CACHE_MAPPE: ".azk_mappe" in the user's home folder.
std::string cache_mappe();
// The tile (zoom, x, y) in `cartella`: "<zoom>/<x>/<y>.png".
std::string percorso_tessera(const std::string& cartella, int zoom, int x, int y);
// The tile server's base address: AZK_BBS_TILES_URL when set, else the public OpenStreetMap
// server; no slash at the end.
std::string server_tessere();
// The URL of the tile (zoom, x, y) on the server `base`.
std::string indirizzo_tessera(const std::string& base, int zoom, int x, int y);
// What every tile request says it is: the program, its version and whom to tell about it, as the
// public tile servers ask of the programs that use them.
std::string agente_tessere();

}  // namespace azk::mappa
