// The network map: its tile store against the tile stand-in (cache, failures, damaged files,
// workers, memory), the widget's view (fitting, zoom, drag, drawing, note), and the Map tab asking
// the station for the network's stations.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWheelEvent>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "azkbbs/common.hpp"
#include "console/app.hpp"
#include "console/mappa.hpp"
#include "mappa/mappa.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::App;
using azk::console::SchedaMappa;
using azk::mappa::Luogo;
using azk::mappa::Mappa;
using azk::mappa::Tessere;
using azk::test::Cartella;
using azk::test::FakeWeb;
using azk::test::finche;
using azk::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Nothing listens on the discard port of this computer: every tile fails at once.
const std::string NESSUN_SERVER = "http://127.0.0.1:9";

// Draws a one-colour square and returns its PNG file as bytes. QBuffer writes straight into b, so
// nothing touches the disk. The default side of 256 is the tile size; other sides serve the tests
// on size and memory.
std::string png(QColor colore = Qt::red, int lato = 256) {
    QImage img(lato, lato, QImage::Format_RGB32);
    img.fill(colore);
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return b.toStdString();
}

// Puts a file where the store looks for a tile. The z and x folders of a tile path don't exist in
// a fresh cache, so they are made before the write.
void metti(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    azk::test::write_file(path, bytes);
}

std::string tiles(const FakeWeb& web) { return web.url() + "/tiles"; }

size_t chieste(FakeWeb& web) { return web.requests("/tiles/").size(); }

// The User-Agent each tile request carried.
std::vector<std::string> agenti(const FakeWeb& web) {
    httplib::Client c(web.url());
    auto r = c.Get("/_fake/agents?path=/tiles/");
    std::vector<std::string> out;
    if (!r || r->status != 200) return out;
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A map of its own, shown, with a drawing area of a few hundred pixels each way.
struct Vista {
    // Shows the widget and waits until the layout has given the drawing area its size. The tests
    // work out tiles, zooms and pixels from tela()'s width and height, and before the layout those
    // would be meaningless. Note the order: Mappa takes the folder before the server, Vista the
    // server before the folder.
    Vista(const std::string& server, const std::string& cartella, const std::string& call = "IZ0MIA")
        : m(nullptr, {}, call, cartella, server) {
        m.resize(800, 600);
        m.show();
        EXPECT_TRUE(finche([&] { return m.tela()->width() > 600 && m.tela()->height() > 450; }));
    }
    // Grabbing makes the area paint at once, without waiting for the event loop. Several tests
    // call this only for that effect, so that disegnato() describes the view just set.
    QImage foto() { return m.tela()->grab().toImage(); }
    // Where a place is drawn in the area.
    QPoint dove(Luogo l) {
        // Both the centre and the place are turned into pixels of the whole world at the current
        // zoom; their difference is the distance from the middle of the area. In an area 700 wide,
        // a place 60 pixels east of the centre comes out at x = 350 + 60 = 410.
        const auto c = azk::mappa::gradi_in_punti(m.centro().lat, m.centro().lon, m.zoom());
        const auto p = azk::mappa::gradi_in_punti(l.lat, l.lon, m.zoom());
        return QPoint(static_cast<int>(std::lround(p.x - c.x + m.tela()->width() / 2.0)),
                      static_cast<int>(std::lround(p.y - c.y + m.tela()->height() / 2.0)));
    }
    Mappa m;
};

// Dereferences the result without a check, so the locator must be a valid one. The point is the
// centre of the locator's square: JN61 gives 41.5 north, 13.0 east.
Luogo luogo(const char* grid) { return *azk::mappa::locatore_in_gradi(grid); }

// Whether the view is fitted to the placed stations (the map does it a moment after their list).
bool centrata(const Mappa& m) {
    // Works out the expected centre again from the stations that have a place and compares it with
    // the view's. With nobody placed centro_di gives nothing and the answer is false, so a wait on
    // this can't end before a list with places has arrived.
    std::vector<Luogo> posti;
    for (const auto& s : m.nodi())
        if (s.dove) posti.push_back(*s.dove);
    auto c = azk::mappa::centro_di(posti);
    return c && std::abs(m.centro().lat - c->lat) < 1e-9 && std::abs(m.centro().lon - c->lon) < 1e-9;
}

// HOME in a temporary folder for the test's length: the window's map keeps its tiles there.
struct Casa {
    // The folder is the first member, so it exists before HOME points to it, and it goes only
    // after the destructor's body has put HOME back. The tests declare a Casa before the App, so
    // the window is gone before the folder is.
    Casa() : vecchia(std::getenv("HOME") ? std::getenv("HOME") : "") { setenv("HOME", dir.str().c_str(), 1); }
    ~Casa() { setenv("HOME", vecchia.c_str(), 1); }
    TempDir dir;
    std::string vecchia;
};

}  // namespace

TEST(Tessera, OnlyWholePngPicturesOfATileSizeAreTaken) {
    const std::string buona = png();
    ASSERT_TRUE(azk::mappa::leggi_tessera(buona));
    EXPECT_EQ(azk::mappa::leggi_tessera(buona)->size(), QSize(256, 256));
    struct Caso {
        const char* what;
        std::string bytes;
    };
    // Each entry is wrong in a different way. The end chunk of a PNG is 12 bytes (length, type and
    // checksum, 4 each, with no data), so cutting 12 leaves all the pixels but no proper end. The
    // signature needs its explicit length of 8, and the last case is a good picture followed by
    // enough zeros to pass BYTE_MAX.
    const Caso casi[] = {
        {"empty", ""},
        {"an HTML page", "<html><body>Service temporarily unavailable</body></html>"},
        {"cut in half", buona.substr(0, buona.size() / 2)},
        {"cut before its end chunk", buona.substr(0, buona.size() - 12)},
        {"a PNG signature and zeros", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, '\0')},
        {"a picture too big to unpack", png(Qt::blue, 4096)},
        {"more bytes than a tile may weigh", buona + std::string(Tessere::BYTE_MAX, '\0')},
    };
    for (const auto& c : casi) EXPECT_FALSE(azk::mappa::leggi_tessera(c.bytes)) << c.what;
}

TEST(Tessere, ATileIsFetchedOnceAndThenReadFromDisk) {
    FakeWeb web;
    TempDir cache;
    // Counted atomically, so the test does not depend on which thread the store calls back from.
    std::atomic<int> avvisi{0};
    {
        Tessere t([&] { ++avvisi; }, cache.str(), tiles(web));
        // A tile that is neither in memory nor on disk gives nothing at once and is queued; the
        // caller asks again later. The second call finds it in flight and adds no request, as the
        // single logged request below proves.
        EXPECT_FALSE(t.prendi(3, 4, 2));
        EXPECT_FALSE(t.prendi(3, 4, 2)) << "in flight: asked once";
        // The first download starts the full number of workers, not one per tile.
        EXPECT_EQ(t.fili(), Tessere::FILI_MAX);
        ASSERT_TRUE(finche([&] { return t.in_volo() == 0; }));
        EXPECT_EQ(web.requests("/tiles/"), std::vector<std::string>{"/tiles/3/4/2.png"});
        EXPECT_EQ(agenti(web), std::vector<std::string>{azk::mappa::agente_tessere()});
        EXPECT_GE(avvisi.load(), 1);
        // The tile lies under zoom, column and row, as in its address. No ".parte" file may remain
        // beside it once the tile is complete.
        EXPECT_TRUE(fs::exists(cache.path() / "3" / "4" / "2.png"));
        EXPECT_FALSE(fs::exists(cache.path() / "3" / "4" / "2.png.parte"));
        auto img = t.prendi(3, 4, 2);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->size(), QSize(256, 256));
    }
    // A new store (a new window) starts with an empty memory: the disk answers, nobody is asked.
    Tessere t2([] {}, cache.str(), tiles(web));
    // The very first call returns the picture, so reading from disk happens within prendi()
    // itself. No worker is started for it: threads come only with the first download.
    EXPECT_TRUE(t2.prendi(3, 4, 2));
    EXPECT_EQ(t2.fili(), 0u);
    EXPECT_EQ(chieste(web), 1u);
}

// The memory of a failure belongs to the store object and leaves nothing on disk. Within one store
// a failed tile is not asked for again; a second store, with the server working, gets it.
TEST(Tessere, AFailedTileIsAskedOnceByAStoreWhateverTheServerDid) {
    FakeWeb web;
    for (const char* modo : {"500", "malformed", "truncated", "huge", "endless"}) {
        // Clears both the request log and the mode of the round before, so that each mode must
        // show exactly one request.
        web.reset();
        web.mode("tiles", modo);
        TempDir cache;
        Tessere t([] {}, cache.str(), tiles(web));
        EXPECT_FALSE(t.prendi(2, 1, 1));
        // The longer wait is for answers that go on and on, which the store has to break off by
        // itself before it can count the tile as failed.
        ASSERT_TRUE(finche([&] { return t.fallita(2, 1, 1); }, 20s)) << modo;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.prendi(2, 1, 1)) << modo;
        // Read straight after the three calls: had one of them queued the tile again, it would be
        // in flight here.
        EXPECT_EQ(t.in_volo(), 0u) << modo << ": asked again";
        EXPECT_EQ(chieste(web), 1u) << modo;
        EXPECT_FALSE(fs::exists(t.percorso(2, 1, 1))) << modo;
        EXPECT_FALSE(fs::exists(t.percorso(2, 1, 1) + ".parte")) << modo;
    }
    // Another store (the map of a new window) tries again.
    web.reset();
    TempDir cache;
    Tessere t([] {}, cache.str(), tiles(web));
    EXPECT_FALSE(t.prendi(2, 1, 1));
    ASSERT_TRUE(finche([&] { return t.in_volo() == 0; }));
    EXPECT_TRUE(t.prendi(2, 1, 1));
}

TEST(Tessere, AServerThatHangsNeverHoldsTheCallerNorTheEnd) {
    FakeWeb web;
    web.mode("tiles", "hang");
    TempDir cache;
    {
        Tessere t([] {}, cache.str(), tiles(web));
        EXPECT_FALSE(t.prendi(4, 8, 5));
        // Waits until the request has reached the server, so that the store is destroyed with a
        // connection really open and not just with a tile still in the queue.
        ASSERT_TRUE(finche([&] { return chieste(web) == 1; }));
        EXPECT_EQ(t.in_volo(), 1u);
        // Going away with a request in flight: the worker gives it up.
    }
    // Reaching this line at all shows that the destructor came back although the server had not
    // answered. The abandoned tile must leave no file, or a later store would find it.
    EXPECT_FALSE(fs::exists(cache.path() / "4" / "8" / "5.png"));
}

TEST(Tessere, ADamagedFileIsDeletedAndFetchedAgain) {
    FakeWeb web;
    const std::string buona = png();
    int n = 0;
    // An empty file, a text that is no picture and half a PNG: each has to be refused by the same
    // check that downloaded bytes pass through.
    for (const std::string& guasto : {std::string(), std::string("<html>not a tile</html>"), buona.substr(0, buona.size() / 2)}) {
        TempDir cache;
        Tessere t([] {}, cache.str(), tiles(web));
        // Rows 10, 11 and 12, one per round. The request log isn't cleared between rounds, so the
        // different row tells which round the last request belongs to, and the total at the end
        // must be 3.
        const int y = 10 + n++;
        metti(t.percorso(5, 17, y), guasto);
        // One call does it all: it reads the file, refuses it and queues the download, so the tile
        // is in flight as soon as the call returns.
        EXPECT_FALSE(t.prendi(5, 17, y));
        EXPECT_EQ(t.in_volo(), 1u) << "the damaged file is fetched again";
        ASSERT_TRUE(finche([&] { return t.in_volo() == 0; }));
        auto img = t.prendi(5, 17, y);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->size(), QSize(256, 256));
        EXPECT_EQ(web.requests("/tiles/").back(), "/tiles/5/17/" + std::to_string(y) + ".png");
    }
    EXPECT_EQ(chieste(web), 3u);
}

TEST(Tessere, AtMostThreeWorkersFetchAtOnce) {
    FakeWeb web;
    web.mode("tiles", "slow");
    TempDir cache;
    Tessere t([] {}, cache.str(), tiles(web));
    // Nine tiles for three workers: six have to wait in the queue. The slow server keeps requests
    // open long enough for a fourth one at the same time to show up in busiest().
    for (int x = 0; x < 9; ++x) EXPECT_FALSE(t.prendi(4, x, 3));
    EXPECT_EQ(t.fili(), 3u);
    ASSERT_TRUE(finche([&] { return t.in_volo() == 0; }, 30s));
    EXPECT_EQ(chieste(web), 9u);
    EXPECT_LE(web.busiest("/tiles/"), 3);
    // The workers stay when the queue is empty, ready for the next tiles, instead of ending and
    // being started again.
    EXPECT_EQ(t.fili(), 3u);
    for (int x = 0; x < 9; ++x) EXPECT_TRUE(t.prendi(4, x, 3)) << x;
}

TEST(Tessere, BeyondFourHundredInMemoryOnlyTheZoomAskedForStays) {
    TempDir cache;
    Tessere t([] {}, cache.str(), NESSUN_SERVER);
    // Tiles of 8 pixels are accepted like full ones and keep the more than 400 pictures of this
    // test small.
    const std::string bytes = png(Qt::green, 8);
    // Zoom 5 has 2^5 = 32 columns; with 13 rows that makes 416 tiles, just over the limit of 400.
    // The server can't answer, so a tile missing from the disk would make an ASSERT below fail.
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 13; ++y) metti(t.percorso(5, x, y), bytes);
    metti(t.percorso(6, 0, 0), bytes);
    metti(t.percorso(6, 0, 1), bytes);
    for (int y = 0; y < 10; ++y) ASSERT_TRUE(t.prendi(5, 0, y));
    // Few tiles: another zoom adds to them.
    ASSERT_TRUE(t.prendi(6, 0, 0));
    // Ten tiles of zoom 5 and one of zoom 6: under the limit, zooms live side by side.
    EXPECT_EQ(t.in_memoria(), 11u);
    // Past 400, asking for zoom 5 dropped the tile of zoom 6, and nothing of zoom 5.
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 13; ++y) ASSERT_TRUE(t.prendi(5, x, y));
    // Ten of the 416 were already in memory. On the way past 400 the one tile of zoom 6 goes;
    // those of the zoom being asked for stay, even above the limit, or a large view would throw
    // out its own tiles.
    EXPECT_EQ(t.in_memoria(), 32u * 13);
    // Asking for zoom 6 drops every tile of zoom 5.
    ASSERT_TRUE(t.prendi(6, 0, 1));
    // With 416 in memory, a request for another zoom drops them all and leaves just the new tile.
    // Tile 6/0/0 had gone before and does not come back by itself.
    EXPECT_EQ(t.in_memoria(), 1u);
    EXPECT_EQ(t.fili(), 0u) << "everything was on disk";
}

TEST(Mappa, AViewFetchesOnlyItsTilesAndRedrawsWhenTheyArrive) {
    FakeWeb web;
    TempDir cache;
    Vista v(tiles(web), cache.str());
    // Setting the view and then painting it is what asks for the tiles; the grab makes sure the
    // painting takes place now.
    v.m.mostra({42.3, 12.7}, 6);
    v.foto();
    // Every tile that overlaps the area, none other, each once.
    const int w = v.m.tela()->width(), h = v.m.tela()->height();
    const auto c = azk::mappa::gradi_in_punti(42.3, 12.7, 6);
    // The area's top left corner in world pixels. At zoom 6 the world is 64 x 256 = 16384 pixels
    // wide, so 12.7 east lies at about x = 8770. With an area 700 wide the view runs from 8420 to
    // 9120, which is columns 32 to 35.
    const double left = c.x - w / 2.0, top = c.y - h / 2.0;
    std::set<std::string> attese;
    for (int tx = 0; tx < 64; ++tx)
        for (int ty = 0; ty < 64; ++ty) {
            const QRectF r(tx * 256 - left, ty * 256 - top, 256, 256);
            // QRectF::intersects is false for rectangles that merely share an edge, so a tile that
            // starts exactly where the area ends is not expected.
            if (r.intersects(QRectF(0, 0, w, h))) attese.insert("/tiles/6/" + std::to_string(tx) + "/" + std::to_string(ty) + ".png");
        }
    ASSERT_GE(attese.size(), 4u);
    ASSERT_TRUE(finche([&] { return chieste(web) >= attese.size() && v.m.tessere().in_volo() == 0; }));
    auto viste = web.requests("/tiles/");
    // The set shows that the right tiles were asked for and no others; the size on the next line
    // shows that none was asked for twice.
    EXPECT_EQ(std::set<std::string>(viste.begin(), viste.end()), attese);
    EXPECT_EQ(viste.size(), attese.size());
    // The map redraws by itself once they are in, and the note stops counting them.
    ASSERT_TRUE(finche([&] { return v.m.disegnato().tessere_mancanti == 0; }));
    EXPECT_EQ(v.m.disegnato().nota.toStdString(), "0 stations on the map");
    // The tile's own picture is drawn: the stand-in's pale green, not the grey square.
    const QColor pixel = v.foto().pixelColor(w / 2 + 100, h / 2 + 60);
    EXPECT_NE(pixel, QColor("#e8edf2"));
    // The square drawn for a tile not yet there has more blue (f2) than green (ed), so more green
    // than blue can't come from it.
    EXPECT_GT(pixel.green(), pixel.blue());
}

TEST(Mappa, AtZoomTwoTheWorldRepeatsSidewaysAndNothingLiesBeyondThePoles) {
    FakeWeb web;
    TempDir cache;
    Vista v(tiles(web), cache.str());
    // Near the date line and the north pole: the view runs past both.
    v.m.mostra({80.0, 175.0}, 2);
    // At zoom 2 the world is 4 x 256 = 1024 pixels wide. 175 east lies at about x = 1010 and the
    // area reaches over 300 pixels further, past the edge. 80 north lies at about y = 115, and
    // more than 225 pixels of the area are above it.
    v.foto();
    ASSERT_TRUE(finche([&] { return v.m.tessere().in_volo() == 0 && v.m.disegnato().tessere_mancanti == 0; }));
    std::set<int> colonne;
    for (const auto& target : web.requests("/tiles/")) {
        int z = -1, x = -1, y = -1;
        ASSERT_EQ(std::sscanf(target.c_str(), "/tiles/%d/%d/%d.png", &z, &x, &y), 3) << target;
        EXPECT_EQ(z, 2);
        // The columns beyond the edge must be brought back into 0 to 3 before they go into an
        // address, while rows outside 0 to 3 must not be asked for at all.
        EXPECT_TRUE(x >= 0 && x < 4 && y >= 0 && y < 4) << target;
        colonne.insert(x);
    }
    // East of 180 degrees the columns start again from the first.
    EXPECT_TRUE(colonne.contains(3) && colonne.contains(0));
    const QImage foto = v.foto();
    const int w = v.m.tela()->width(), h = v.m.tela()->height();
    // Two greys to tell apart: #dfe6ee is where the world has no tile, #e8edf2 is a tile not yet
    // arrived. The world starts over 100 pixels below the area's top edge, so row 3 is clearly
    // outside it.
    EXPECT_EQ(foto.pixelColor(w / 2, 3), QColor("#dfe6ee")) << "north of the world: the background";
    EXPECT_NE(foto.pixelColor(w - 20, h / 2), QColor("#e8edf2")) << "east of the date line: a tile";
    EXPECT_NE(foto.pixelColor(w - 20, h / 2), QColor("#dfe6ee"));
}

TEST(Mappa, ManyRequestsForARedrawMakeOne) {
    TempDir cache;
    Mappa m(nullptr, {}, "", cache.str(), NESSUN_SERVER);
    // Lets the redraws that come from building the widget pass, so that they aren't counted in the
    // first round.
    QTest::qWait(50);
    // The second round shows that a finished redraw makes way for the next request; a pending mark
    // left set would block every later one.
    for (int round = 1; round <= 2; ++round) {
        const long long prima = m.disegni();
        std::vector<std::thread> fili;
        for (int i = 0; i < 4; ++i)
            fili.emplace_back([&] {
                // Four threads with 25 requests each, and one more from the window's thread: 101
                // requests for one drawing. chiedi_disegno() may therefore be called from other
                // threads than the window's.
                for (int k = 0; k < 25; ++k) m.chiedi_disegno();
            });
        for (auto& f : fili) f.join();
        m.chiedi_disegno();
        // The event loop has not run since the requests, so nothing can have been drawn yet.
        EXPECT_EQ(m.disegni(), prima) << "never drawn from where it was asked";
        ASSERT_TRUE(finche([&] { return m.disegni() > prima; }));
        // Keeps the event loop going after the first drawing, to give a surplus second one the
        // time to appear.
        QTest::qWait(300);
        EXPECT_EQ(m.disegni(), prima + 1) << "round " << round;
    }
}

TEST(Mappa, TheFirstListFitsTheViewAndLaterListsNeverMoveIt) {
    TempDir cache;
    Vista v(NESSUN_SERVER, cache.str());
    EXPECT_EQ(v.m.zoom(), 6);
    EXPECT_DOUBLE_EQ(v.m.centro().lat, 42.0);
    EXPECT_DOUBLE_EQ(v.m.centro().lon, 12.5);
    // A list with nobody placed fits nothing.
    v.m.aggiorna(nlohmann::json::array({{{"call", "IK0NOL"}, {"grid", ""}}}), false);
    // The fitting comes a moment after the list, so the test waits before it claims that nothing
    // moved. A list without places must not use up the one automatic fit, which the next list
    // still gets.
    QTest::qWait(150);
    EXPECT_FALSE(v.m.gia_inquadrata());
    EXPECT_EQ(v.m.zoom(), 6);

    const auto prima = nlohmann::json::array({{{"call", "IK1AAA"}, {"grid", "JN45"}}, {{"call", "IT9BBB"}, {"grid", "JM77"}}});
    v.m.aggiorna(prima, false);
    const std::vector<Luogo> posti{luogo("JN45"), luogo("JM77")};
    // The zoom depends on the size the area has on this screen, so it is worked out from the real
    // size and not written as a number.
    const int atteso = *azk::mappa::zoom_che_inquadra(posti, v.m.tela()->width(), v.m.tela()->height());
    ASSERT_TRUE(finche([&] { return v.m.zoom() == atteso; }));
    EXPECT_TRUE(v.m.gia_inquadrata());
    EXPECT_NEAR(v.m.centro().lat, azk::mappa::centro_di(posti)->lat, 1e-9);
    EXPECT_NEAR(v.m.centro().lon, azk::mappa::centro_di(posti)->lon, 1e-9);

    // The sysop looks elsewhere; the next lists leave the view where it is.
    v.m.findChild<QPushButton*>("mappa_piu")->click();
    // A drag of 40 pixels right and 20 up, after one step of zoom: both the centre and the zoom
    // now differ from the fitted view, so a fit made by mistake would be seen.
    v.m.presa({300, 300});
    v.m.tirata({340, 280});
    v.m.lasciata();
    const Luogo qui = v.m.centro();
    const int zoom = v.m.zoom();
    // A station across the ocean would change the fit a great deal. The first list then comes
    // back, so that the button at the end has to find the same zoom as the first fit.
    v.m.aggiorna(nlohmann::json::array({{{"call", "W1AW"}, {"grid", "FN31"}}}), false);
    v.m.aggiorna(prima, false);
    QTest::qWait(200);
    EXPECT_EQ(v.m.zoom(), zoom);
    EXPECT_DOUBLE_EQ(v.m.centro().lat, qui.lat);
    EXPECT_DOUBLE_EQ(v.m.centro().lon, qui.lon);
    // "Fit stations" does move it.
    v.m.findChild<QPushButton*>("mappa_inquadra")->click();
    EXPECT_EQ(v.m.zoom(), atteso);
}

TEST(Mappa, FitStationsWithOneStationZoomsAllTheWayIn) {
    TempDir cache;
    Vista v(NESSUN_SERVER, cache.str());
    v.m.aggiorna(nlohmann::json::array({{{"call", "IZ0MIA"}, {"grid", "JN61fp"}}}), false);
    // A single place fits at any zoom, so the limit alone decides and the view goes to ZOOM_MAX.
    ASSERT_TRUE(finche([&] { return v.m.zoom() == azk::mappa::ZOOM_MAX; }));
    EXPECT_NEAR(v.m.centro().lat, luogo("JN61fp").lat, 1e-9);
    EXPECT_NEAR(v.m.centro().lon, luogo("JN61fp").lon, 1e-9);
}

TEST(Mappa, ZoomStaysWithinItsLimitsAndDragFollowsThePointer) {
    TempDir cache;
    Vista v(NESSUN_SERVER, cache.str());
    auto* piu = v.m.findChild<QPushButton*>("mappa_piu");
    auto* meno = v.m.findChild<QPushButton*>("mappa_meno");
    v.m.mostra({41.5, 13.0}, 13);
    piu->click();
    EXPECT_EQ(v.m.zoom(), 14);
    // At the upper limit the button must do nothing at all; the count of drawings shows that not
    // even a redraw is asked for.
    const long long disegni = v.m.disegni();
    piu->click();
    EXPECT_EQ(v.m.zoom(), 14);
    EXPECT_EQ(v.m.disegni(), disegni) << "no change, no redraw";
    // The wheel: a turn away from the user zooms in, towards the user out.
    auto gira = [&](int delta) {
        // 120 units are one notch of a common wheel, and one notch is one zoom step. sendEvent
        // delivers the event before it returns, so the zoom can be read straight away.
        QWheelEvent e(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(v.m.tela(), &e);
    };
    gira(-120);
    EXPECT_EQ(v.m.zoom(), 13);
    gira(120);
    EXPECT_EQ(v.m.zoom(), 14);
    // From 14 down to 2 takes 12 clicks; the other 8 meet the lower limit and must leave zoom and
    // centre alone.
    for (int i = 0; i < 20; ++i) meno->click();
    EXPECT_EQ(v.m.zoom(), 2);
    EXPECT_NEAR(v.m.centro().lat, 41.5, 1e-9) << "the centre stays";
    EXPECT_NEAR(v.m.centro().lon, 13.0, 1e-9);

    // Dragging 60 pixels right and 30 down moves the centre 60 pixels west and 30 north.
    v.m.mostra({41.5, 13.0}, 10);
    // Measured in world pixels, not in degrees, because the degrees of latitude in a pixel change
    // with the latitude.
    const auto prima = azk::mappa::gradi_in_punti(41.5, 13.0, 10);
    v.m.presa({100, 100});
    // Two moves, of 30 and 10 and then of 30 and 20 pixels, must add up to 60 and 30. Adding the
    // full distance from the press at each move would give 90 and 40.
    v.m.tirata({130, 110});
    v.m.tirata({160, 130});
    v.m.lasciata();
    const auto dopo = azk::mappa::gradi_in_punti(v.m.centro().lat, v.m.centro().lon, 10);
    EXPECT_NEAR(dopo.x, prima.x - 60, 1e-6);
    EXPECT_NEAR(dopo.y, prima.y - 30, 1e-6);
    // Once released, moving the pointer moves nothing.
    v.m.tirata({400, 400});
    EXPECT_NEAR(azk::mappa::gradi_in_punti(v.m.centro().lat, v.m.centro().lon, 10).x, dopo.x, 1e-6);
    // Around the world and back: the centre's longitude stays within one turn.
    v.m.mostra({0, 170}, 2);
    v.m.presa({0, 0});
    // Ten steps of 200 pixels make 2000, almost twice round a world 1024 wide. Without bringing it
    // back into range, the longitude would reach about 170 + 703 = 873 degrees.
    for (int i = 0; i < 10; ++i) v.m.tirata({-200 * (i + 1), 0});
    EXPECT_GE(v.m.centro().lon, -180);
    EXPECT_LE(v.m.centro().lon, 180);
}

TEST(Mappa, StationsAreDrawnByStateWithThisStationLargerAndTheNoteCountsThem) {
    TempDir cache;
    Vista v(NESSUN_SERVER, cache.str(), "iz0mia");
    // The call was given in small letters above and must still match IZ0MIA. Of the twelve entries
    // nine are objects. Five have a usable locator; the other four have an empty one, one cut
    // short, one that starts with a digit, and a list in place of text.
    const auto nodi = nlohmann::json::parse(R"([
        {"call": "IZ0MIA", "node": "casa", "sysop": "Mario", "grid": "JN61fp", "freq": "144975", "vivo": true},
        {"call": "IK0AAA", "grid": "JN62", "freq": "APRS", "vivo": true},
        {"call": "IK0BBB", "grid": "JN52", "vivo": false, "enabled": false},
        {"call": "IK0CCC", "grid": "JN51", "freq": "abc"},
        {"call": "W1AW", "grid": "FN31", "vivo": true},
        {"call": "IK0NOL", "grid": ""},
        {"node": "nodoX", "grid": "JN6"},
        {"grid": "9N61"},
        {"call": 123, "grid": ["JN61"], "freq": 145.5, "vivo": "yes", "enabled": null},
        42, "text", null
    ])");
    v.m.aggiorna(nodi, false);
    // The automatic fit has to be over before the test sets its own view, or it would move the map
    // away afterwards.
    ASSERT_TRUE(finche([&] { return centrata(v.m); }));
    v.m.mostra({42.0, 12.0}, 8);
    const QImage foto = v.foto();
    ASSERT_EQ(v.m.nodi().size(), 9u) << "what is not a record is no station";
    // Fields of the wrong type don't spoil the record: a numeric call becomes text, an enabled
    // that is null counts as true, and a vivo that is text counts as false.
    EXPECT_EQ(v.m.nodi()[8].nome(), "123");
    EXPECT_TRUE(v.m.nodi()[8].enabled);
    EXPECT_FALSE(v.m.nodi()[8].vivo);

    // Fill colours at the dots' centres: alive green, disabled grey, otherwise orange.
    EXPECT_EQ(foto.pixelColor(v.dove(luogo("JN61fp"))), QColor("#1e9e4a"));
    EXPECT_EQ(foto.pixelColor(v.dove(luogo("JN62"))), QColor("#1e9e4a"));
    EXPECT_EQ(foto.pixelColor(v.dove(luogo("JN52"))), QColor("#9aa3ab"));
    EXPECT_EQ(foto.pixelColor(v.dove(luogo("JN51"))), QColor("#e08a1e"));
    // This station's ring (radius 9, 3 pixels wide) covers 8 pixels out; another's ends at 8.
    EXPECT_EQ(foto.pixelColor(v.dove(luogo("JN61fp")) + QPoint(0, 8)), QColor("#10243a"));
    const QColor fuori = foto.pixelColor(v.dove(luogo("JN62")) + QPoint(0, 10));
    EXPECT_NE(fuori, QColor("#10243a"));
    EXPECT_NE(fuori, QColor("#0d5c2a"));
    // Far away (New York) is on the map but not drawn.
    EXPECT_EQ(v.m.disegnato().stazioni, 4);

    const std::string nota = v.m.disegnato().nota.toStdString();
    // A station without a place is listed by its call, or else by its node name, or else as a
    // question mark, in the order of the list.
    EXPECT_TRUE(nota.starts_with("5 stations on the map   -   without locator: IK0NOL, nodoX, ?, 123   -   ")) << nota;
    EXPECT_TRUE(nota.ends_with(std::to_string(v.m.disegnato().tessere_mancanti) + " tiles still to download")) << nota;
    EXPECT_GT(v.m.disegnato().tessere_mancanti, 0);
}

TEST(Mappa, CoverageCirclesVanishWhenFiveKilometresAreUnderOnePixelAndAHalf) {
    TempDir cache;
    Vista v(NESSUN_SERVER, cache.str());
    // The third station has no locator and so no circle, which is why two are expected and not
    // three.
    v.m.aggiorna(nlohmann::json::array({{{"call", "IK0AAA"}, {"grid", "JN61"}}, {{"call", "IK0BBB"}, {"grid", "JN62"}},
                                        {{"call", "IK0NOL"}}}),
                 false);
    ASSERT_TRUE(finche([&] { return centrata(v.m); }));
    v.foto();
    EXPECT_EQ(v.m.disegnato().cerchi, 0) << "the switch starts off";
    auto* zona = v.m.findChild<QCheckBox*>("mappa_zona");
    zona->click();
    EXPECT_TRUE(v.m.zona());
    for (int z = 2; z <= 14; ++z) {
        v.m.mostra({42.0, 13.0}, z);
        v.foto();
        // At 42 degrees north, 5 km are about 1.4 pixels at zoom 5 and 2.8 at zoom 6, so the
        // circles begin at zoom 6. Two are expected also at zoom 14, where both stations are
        // thousands of pixels outside the area.
        const bool visibili = azk::mappa::raggio_in_punti(5000, 42.0, z) >= 1.5;
        EXPECT_EQ(v.m.disegnato().cerchi, visibili ? 2 : 0) << "zoom " << z;
    }
    // A circle 5 km round JN61's centre at zoom 10: its outline (2 pixels wide) lies 5 km south.
    v.m.mostra(luogo("JN61"), 10);
    const QImage foto = v.foto();
    const double r = azk::mappa::raggio_in_punti(5000, 41.5, 10);
    const double y = v.m.tela()->height() / 2.0 + r;
    const int x = v.m.tela()->width() / 2;
    // The radius is about 43.7 pixels here and the outline reaches one pixel to either side of it.
    // Rounding y - 1 up gives a pixel row that lies wholly inside the outline, where the colour
    // isn't blended with the map.
    EXPECT_EQ(foto.pixelColor(x, static_cast<int>(std::ceil(y - 1))), QColor("#1d5fa8"));
}

TEST(Mappa, AStationWithoutNetworkSaysSo) {
    TempDir cache;
    Vista v(NESSUN_SERVER, cache.str());
    // With the second argument true the map stands for a station without the network: an object
    // instead of a list gives no stations, and the note says why the map is empty.
    v.m.aggiorna(nlohmann::json::object(), true);
    v.foto();
    EXPECT_TRUE(v.m.nodi().empty());
    EXPECT_TRUE(v.m.disegnato().nota.startsWith("This station does not talk to the AZK server: no network map."));
}

namespace {

// A station's HTTP interface as far as the map asks it: the administration route of the
// network's stations, answering what the test sets, counting the requests.
class Interfaccia {
public:
    // The server is declared before the port because binding it yields the port. Binding before
    // the thread starts means the number is known as soon as the object exists.
    Interfaccia() : port_(svr_.bind_to_any_port("127.0.0.1")) {
        // Runs on the server's threads while the test changes the answer and reads the count, so
        // both are touched only under the lock.
        svr_.Get("/api/admin/nodes", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard g(lock_);
            ++richieste_;
            res.set_content(risposta_.dump(), "application/json");
        });
        filo_ = std::thread([this] { svr_.listen_after_bind(); });
        // Waits up to 500 x 10 ms = 5 seconds for the server to listen, so that the window's first
        // request finds it ready.
        for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~Interfaccia() {
        // The server must be told to stop before the join, which would otherwise wait for a thread
        // that goes on listening.
        svr_.stop();
        filo_.join();
    }
    int port() const { return port_; }
    void risponde(const nlohmann::json& r) {
        std::lock_guard g(lock_);
        risposta_ = r;
    }
    int richieste() {
        std::lock_guard g(lock_);
        return richieste_;
    }

private:
    httplib::Server svr_;
    int port_;
    std::thread filo_;
    std::mutex lock_;
    nlohmann::json risposta_ = {{"ok", true}, {"nodes", nlohmann::json::array()}, {"rete", true}};
    int richieste_ = 0;
};

// Moves the station's clock on for the test's length only.
struct Orologio {
    // In the destructor, so that the clock is put back also when an ASSERT leaves the test early;
    // the next tests share it.
    ~Orologio() { azk::Clock::reset(); }
    void avanti(double s) { azk::Clock::advance(s); }
};

// Gives null when the tab isn't there, and EXPECT lets the test go on, so the callers check the
// result before they use it. After a change of language it has to be called again.
SchedaMappa* scheda(App& app) {
    auto* s = app.findChild<SchedaMappa*>("tab_Map");
    EXPECT_NE(s, nullptr);
    return s;
}

// Making the tab the current one is what starts its request; choosing a tab already shown changes
// nothing.
void guarda(App& app, QWidget* tab) { app.tabs()->setCurrentWidget(tab); }

int righe_con(App& app, const QString& testo) {
    return static_cast<int>(app.findChild<QPlainTextEdit*>("log")->toPlainText().count(testo));
}

const nlohmann::json DUE = {{"ok", true},
                            {"rete", true},
                            {"nodes", {{{"call", "IK0AAA"}, {"grid", "JN61"}, {"vivo", true}}, {{"call", "IK0BBB"}, {"grid", "JN45"}}}}};

}  // namespace

TEST(SchedaMappa, AskedThroughTheStationsInterfaceAtMostEveryThirtySecondsAndOnlyWhileShown) {
    Interfaccia api;
    api.risponde(DUE);
    Casa casa;
    // This window has no engine running. The port and the token of the interface in its
    // configuration are what lets it ask a station for the list.
    Cartella c({{"api_port", std::to_string(api.port())}, {"api_admin_token", "segreto"}});
    App app(c.data(), c.conf());
    app.show();
    Orologio orologio;
    SchedaMappa* s = scheda(app);
    ASSERT_TRUE(s);
    // The map keeps out of the loading that the other tabs do together, so opening the window
    // costs no request to the network.
    EXPECT_FALSE(s->con_le_altre());
    QTest::qWait(300);
    EXPECT_EQ(api.richieste(), 0) << "not asked while another tab is shown";

    guarda(app, s);
    ASSERT_TRUE(finche([&] { return s->mappa()->nodi().size() == 2; }));
    EXPECT_EQ(api.richieste(), 1);
    EXPECT_EQ(s->mappa()->nodi()[0].nome(), "IK0AAA");
    // Back and forth within 30 s: no new request.
    guarda(app, app.tabs()->widget(0));
    guarda(app, s);
    // Even a direct call counts against the 30 seconds; the limit sits in the loading itself, not
    // just in the change of tab.
    s->load_mappa();
    QTest::qWait(200);
    EXPECT_EQ(api.richieste(), 1);

    // Later, with another tab shown, "refresh all" leaves the map alone.
    orologio.avanti(31);
    guarda(app, app.tabs()->widget(0));
    app.refresh_all();
    QTest::qWait(200);
    EXPECT_EQ(api.richieste(), 1);

    // A refusal: a log line, and the map keeps its stations.
    api.risponde({{"ok", false}, {"error", "administration: password required"}});
    guarda(app, s);
    // The map is shown again after 31 seconds, so it asks, and this time it is refused. The reason
    // given by the station goes into the log line, and the stations read before stay on the map.
    ASSERT_TRUE(finche([&] { return righe_con(app, "mappa: stazioni non lette (administration: password required)") == 1; }));
    EXPECT_EQ(api.richieste(), 2);
    EXPECT_EQ(s->mappa()->nodi().size(), 2u);
}

TEST(SchedaMappa, WithoutAnInterfaceOrAnEngineThereIsNoNetworkMap) {
    Casa casa;
    Cartella c;
    App app(c.data(), c.conf());
    app.show();
    SchedaMappa* s = scheda(app);
    ASSERT_TRUE(s);
    guarda(app, s);
    // The note is made while painting, so each round of the wait grabs the area to have it written
    // afresh.
    ASSERT_TRUE(finche([&] {
        s->mappa()->tela()->grab();
        return s->mappa()->disegnato().nota.startsWith("This station does not talk to the AZK server: no network map.");
    }));
}

TEST(SchedaMappa, ARemoteStationThatDoesNotAnswerLeavesALogLine) {
    Casa casa;
    Cartella c;
    // The port is one on which nothing listens, so the connection itself fails.
    App app(c.data(), c.conf(), std::make_shared<azk::Remoto>("127.0.0.1:" + std::to_string(azk::test::free_port())));
    SchedaMappa* s = scheda(app);
    ASSERT_TRUE(s);
    guarda(app, s);
    // Only the start of the line is compared, since the text of the connection error is left open.
    // Exactly one line is expected for one failed reading.
    ASSERT_TRUE(finche([&] { return righe_con(app, "mappa: stazioni non lette (") == 1; }, 20s));
    EXPECT_TRUE(s->mappa()->nodi().empty());
}

TEST(SchedaMappa, ARemoteStationsListReachesTheMap) {
    Casa casa;
    Interfaccia api;
    api.risponde(DUE);
    Cartella c;
    // The address of the remote station is all this window needs: its own configuration names no
    // interface.
    App app(c.data(), c.conf(), std::make_shared<azk::Remoto>("127.0.0.1:" + std::to_string(api.port())));
    SchedaMappa* s = scheda(app);
    ASSERT_TRUE(s);
    guarda(app, s);
    ASSERT_TRUE(finche([&] { return s->mappa()->nodi().size() == 2; }));
}

TEST(SchedaMappa, TheOwnEngineAsksItsLinkToTheCentralServer) {
    Casa casa;
    azk::test::FakeHub hub;
    Cartella c({{"node_url", hub.url()}, {"grid", "JN61fp"}, {"freq", "144975"}});
    App app(c.data(), c.conf());
    app.do_start(false);
    ASSERT_TRUE(app.engine() && app.engine()->running());
    // Once the station has told the server where it is.
    std::string grid;
    // The list must not be asked for too early: an empty answer would stand for 30 seconds before
    // the map could ask again. So the test waits until the engine has its link and the server
    // holds a locator for this station.
    ASSERT_TRUE(finche(
        [&] {
            auto nodes = hub.state()["nodes"];
            if (!app.engine()->nodo() || nodes.empty()) return false;
            grid = nodes[0]["announced"].value("grid", "");
            return !grid.empty();
        },
        20s));
    SchedaMappa* s = scheda(app);
    ASSERT_TRUE(s);
    guarda(app, s);
    ASSERT_TRUE(finche([&] { return s->mappa()->nodi().size() == 1; }, 20s));
    // Compared with what the server holds, not with the configured text, because the map shows
    // what the network knows.
    EXPECT_EQ(s->mappa()->nodi()[0].grid, grid);
    EXPECT_EQ(s->mappa()->nodi()[0].nome(), "TEST1");
    EXPECT_EQ(azk::mappa::frequenza_in_chiaro(s->mappa()->nodi()[0].freq), "144.9750 MHz");
    app.engine()->stop();
}

TEST(SchedaMappa, ALanguageSwitchMakesANewMap) {
    Casa casa;
    Cartella c;
    App app(c.data(), c.conf());
    SchedaMappa* s = scheda(app);
    ASSERT_TRUE(s);
    // Moves the old map away from the starting view, so that finding zoom 6 and 42 degrees
    // afterwards can only mean a new one.
    s->mappa()->mostra({10, 10}, 9);
    app.change_lang("Italiano");
    // The change builds the tabs again, so the earlier pointer must not be used any more and the
    // tab is looked up anew.
    SchedaMappa* nuova = scheda(app);
    ASSERT_TRUE(nuova);
    EXPECT_EQ(nuova->mappa()->zoom(), 6);
    EXPECT_DOUBLE_EQ(nuova->mappa()->centro().lat, 42.0);
    EXPECT_EQ(nuova->mappa()->findChild<QPushButton*>("mappa_inquadra")->text().toStdString(), "Centra le stazioni");
}
