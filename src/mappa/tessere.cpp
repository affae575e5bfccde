/*
 * Hands out map tiles from memory or from the disk cache, and has background threads download the
 * rest. A download is not returned to whoever asked for it: the worker leaves a file in the cache
 * and calls the callback, and the next `prendi` for that tile loads the file. Cached files and
 * server replies pass the same check in `leggi_tessera`. The queue and the sets of pending and
 * failed tiles are shared under `lock_`; the tiles in memory have no lock, so `prendi` must stay
 * on one thread.
 */
#include "mappa/tessere.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "azkbbs/http.hpp"

namespace azk::mappa {

namespace fs = std::filesystem;

namespace {

// This constructor measures up to the first zero byte, which is enough here; the end marker below
// begins with zeros and so needs its length given.
constexpr std::string_view FIRMA_PNG = "\x89PNG\r\n\x1a\n";
// Every PNG ends with its IEND chunk (empty, with its fixed checksum): a file without it was cut.
constexpr std::string_view FINE_PNG{"\0\0\0\0IEND\xAE\x42\x60\x82", 12};

std::optional<QImage> leggi_file(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > Tessere::BYTE_MAX) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return leggi_tessera(bytes);
}

}  // namespace

std::optional<QImage> leggi_tessera(std::string_view bytes) {
    // At least 8 + 12 = 20 bytes, so the signature and the end chunk cannot overlap in a short
    // input.
    if (bytes.size() > Tessere::BYTE_MAX || bytes.size() < FIRMA_PNG.size() + FINE_PNG.size() ||
        !bytes.starts_with(FIRMA_PNG) || !bytes.ends_with(FINE_PNG))
        return std::nullopt;
    // No copy is made: `bytes` must outlive the reader, and it does, since the decoding ends
    // inside this function.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The size is in the header: a picture too big to unpack is refused before it is unpacked.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > Tessere::LATO_MAX || size.height() > Tessere::LATO_MAX) return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull()) return std::nullopt;
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

Tessere::Tessere(std::function<void()> avviso, std::string cartella, std::string server)
    : avviso_(std::move(avviso)), cartella_(std::move(cartella)), server_(std::move(server)) {}

Tessere::~Tessere() {
    {
        // The flag is set under the lock: otherwise a worker that had just found it false could
        // miss the wake-up and sleep on, and `join` would not return.
        std::lock_guard g(lock_);
        fermo_ = true;
    }
    sveglia_.notify_all();
    for (auto& f : fili_) f.join();
}

std::string Tessere::percorso(int zoom, int x, int y) const { return percorso_tessera(cartella_, zoom, x, y); }

std::optional<QImage> Tessere::prendi(int zoom, int x, int y) {
    const Tile t{zoom, x, y};
    if (auto it = pronte_.find(t); it != pronte_.end()) return it->second;
    // Tiles of the requested zoom stay: with 401 held, 350 of zoom 12 and 51 of zoom 13, a miss at
    // zoom 13 leaves 51.
    if (pronte_.size() > IN_MEMORIA_MAX) std::erase_if(pronte_, [zoom](const auto& kv) { return kv.first.zoom != zoom; });
    const std::string path = percorso(zoom, x, y);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (auto image = leggi_file(path)) {
            pronte_[t] = *image;
            return image;
        }
        fs::remove(path, ec);
    }
    bool nuova = false;
    {
        std::lock_guard g(lock_);
        // A tile stays in `in_corso_` from queueing until its worker is done, so repeated redraws
        // queue it once.
        if (!in_corso_.contains(t) && !morte_.contains(t)) {
            in_corso_.insert(t);
            coda_.push_back(t);
            nuova = true;
        }
    }
    if (nuova) {
        sveglia_.notify_one();
        avvia();
    }
    return std::nullopt;
}

void Tessere::avvia() {
    while (fili_.size() < FILI_MAX) fili_.emplace_back([this] { lavora(); });
}

bool Tessere::fallita(int zoom, int x, int y) const {
    std::lock_guard g(lock_);
    return morte_.contains(Tile{zoom, x, y});
}

size_t Tessere::in_volo() const {
    std::lock_guard g(lock_);
    return in_corso_.size();
}

void Tessere::lavora() {
    for (;;) {
        Tile t;
        {
            std::unique_lock g(lock_);
            sveglia_.wait(g, [this] { return fermo_ || !coda_.empty(); });
            if (fermo_) return;
            t = coda_.front();
            coda_.pop_front();
        }
        const bool ok = scarica(t);
        {
            std::lock_guard g(lock_);
            // Both sets change under one lock, so `prendi` cannot find a failed tile in neither of
            // them and queue it again.
            if (!ok) morte_.insert(t);
            in_corso_.erase(t);
        }
        try {
            avviso_();
        } catch (...) {
            // Whoever listens has its own troubles; the worker goes on with the next tile.
        }
    }
}

bool Tessere::scarica(const Tile& t) {
    try {
        const Risposta a = richiesta(Richiesta{.url = indirizzo_tessera(server_, t.zoom, t.x, t.y),
                                               .headers = {{"User-Agent", agente_tessere()}},
                                               .timeout = TEMPO_MAX,
                                               .max_body = BYTE_MAX,
                                               .annulla = &fermo_});
        // A server that answers something else than a tile would have it fetched at every redraw
        // once the cache found it unreadable: it is refused here, once.
        if (!leggi_tessera(a.body)) return false;
        const fs::path path = percorso(t.zoom, t.x, t.y);
        fs::create_directories(path.parent_path());
        const fs::path parte = path.string() + ".parte";
        {
            std::ofstream out(parte, std::ios::binary | std::ios::trunc);
            out.write(a.body.data(), static_cast<std::streamsize>(a.body.size()));
            // Buffered bytes may fail to reach the disk only at the close, so the stream is tested
            // after it.
            out.close();
            if (!out) {
                std::error_code ec;
                fs::remove(parte, ec);
                return false;
            }
        }
        fs::rename(parte, path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace azk::mappa
