// `Tessere`, the map's tile store: the tiles in memory, then the disk cache, then the tile
// server. A tile not in memory nor on disk is queued for up to three workers that fetch it and
// write it to the disk cache (under a ".parte" name renamed into place, so no half-written tile is
// ever read); the store is told through its callback when each one is done, and the map reads the
// tile from disk at its next redraw. A tile whose fetch failed is never asked again by this store;
// a tile file that no longer loads is deleted and fetched again.
//
// Threads: `prendi` and the memory of tiles belong to the window thread; the workers touch only
// the queue and the sets of tiles in flight and failed (under `lock_`), the network and the files,
// and call the callback. The destructor stops and joins the workers; a request in progress gives
// up within about a second.
#pragma once

#include <QImage>
#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mappa/conversioni.hpp"

namespace azk::mappa {

// One tile: zoom, column, row.
struct Tile {
    int zoom = 0;
    int x = 0;
    int y = 0;
    auto operator<=>(const Tile&) const = default;
};

// The image of a tile's bytes when they are a whole PNG of at most `LATO_MAX` pixels a side;
// nothing for anything else (another format, cut short, empty, a picture too big to unpack).
std::optional<QImage> leggi_tessera(std::string_view bytes);

class Tessere {
public:
    static constexpr size_t FILI_MAX = 3;
    // Beyond this many tiles in memory, those of other zooms than the one drawn are dropped.
    static constexpr size_t IN_MEMORIA_MAX = 400;
    static constexpr double TEMPO_MAX = 10;  // seconds for one tile's request
    // What one tile may weigh and measure; a standard tile is 256 pixels and tens of kilobytes.
    static constexpr size_t BYTE_MAX = size_t{1} << 20;
    static constexpr int LATO_MAX = 1024;

    // `avviso` is called by the workers after each tile they finish, fetched or failed; what it
    // throws is ignored. `cartella` is the disk cache, `server` the tile server's base address.
    explicit Tessere(std::function<void()> avviso, std::string cartella = cache_mappe(), std::string server = server_tessere());
    ~Tessere();
    Tessere(const Tessere&) = delete;
    Tessere& operator=(const Tessere&) = delete;

    // The tile's file in the disk cache.
    std::string percorso(int zoom, int x, int y) const;
    // The tile's image when it is in memory or on disk; otherwise nothing, and the tile is queued
    // unless it is in flight or failed already.
    std::optional<QImage> prendi(int zoom, int x, int y);
    // Makes sure the workers run.
    void avvia();

    // What tests look at.
    size_t fili() const { return fili_.size(); }
    size_t in_memoria() const { return pronte_.size(); }
    bool fallita(int zoom, int x, int y) const;
    size_t in_volo() const;

private:
    void lavora();
    // Fetches the tile and writes it to the disk cache; false when anything failed.
    bool scarica(const Tile& t);

    const std::function<void()> avviso_;
    const std::string cartella_;
    const std::string server_;
    std::map<Tile, QImage> pronte_;  // the window thread's only

    mutable std::mutex lock_;
    std::condition_variable sveglia_;
    std::set<Tile> in_corso_;
    std::set<Tile> morte_;
    std::deque<Tile> coda_;
    std::atomic<bool> fermo_{false};
    std::vector<std::thread> fili_;
};

}  // namespace azk::mappa
