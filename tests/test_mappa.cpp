// The network map's arithmetic: locators, the tiles' projection, frequency labels, the view that
// fits the stations, coverage circles, and where tiles are kept and asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "azkbbs/common.hpp"
#include "mappa/conversioni.hpp"

using namespace azk::mappa;

namespace {

TEST(Locatore, IsTheCentreOfItsSquare) {
    struct Caso {
        const char* grid;
        double lat, lon;
    };
    const Caso casi[] = {
        {"JN61", 41.5, 13.0},
        // The subsquare g/s: 6/12 and 18/24 of a degree into JN61, half a subsquare more.
        {"JN61gs", 41 + 18.0 / 24 + 1.0 / 48, 12 + 6.0 / 12 + 1.0 / 24},
        {" jn61GS ", 41 + 18.0 / 24 + 1.0 / 48, 12 + 6.0 / 12 + 1.0 / 24},
        // Eight characters: a tenth of the subsquare each way.
        {"JN61gs37", 41 + 18.0 / 24 + 7.0 / 240 + 1.0 / 480, 12 + 6.0 / 12 + 3.0 / 120 + 1.0 / 240},
        // The south-west and north-east corners of the world.
        {"AA00", -89.5, -179.0},
        {"RR99", 89.5, 179.0},
        // A fifth and sixth that are not letters leave the square as it is.
        {"JN6112", 41.5, 13.0},
        // Letters beyond the standard range are taken as they come.
        {"ZZ00", 160.5, 321.0},
    };
    for (const auto& c : casi) {
        auto l = locatore_in_gradi(c.grid);
        ASSERT_TRUE(l) << c.grid;
        EXPECT_NEAR(l->lat, c.lat, 1e-9) << c.grid;
        EXPECT_NEAR(l->lon, c.lon, 1e-9) << c.grid;
    }
}

TEST(Locatore, WhatCannotBePlaced) {
    for (const char* g : {"", "   ", "JN6", "6N61", "J161", "JNA1", "JN6X", "??61"})
        EXPECT_FALSE(locatore_in_gradi(g)) << '"' << g << '"';
}

TEST(Frequenza, HertzKilohertzAndMegahertzReadAlike) {
    struct Caso {
        const char* typed;
        const char* shown;
    };
    const Caso casi[] = {
        {"144,975", "144.9750 MHz"},
        {"144.975", "144.9750 MHz"},
        {"144975", "144.9750 MHz"},
        {"144975000", "144.9750 MHz"},
        {"  433.5 ", "433.5000 MHz"},
        {"1999", "1999.0000 MHz"},    // below 2000: already megahertz
        {"2000", "2.0000 MHz"},       // from 2000: kilohertz
        {"1999999", "1999.9990 MHz"}, // below two million: still kilohertz
        {"2000000", "2.0000 MHz"},    // from two million: hertz
        {"+145.5", "145.5000 MHz"},
        {"1e3", "1000.0000 MHz"},
        {"APRS", "APRS"},
        {"inf", "inf"},
        {"144.975 MHz", "144.975 MHz"},
        {"canale 16 del porto di Gaeta", "canale 16 del porto "},
        {"0", ""},
        {"-5", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : casi) EXPECT_EQ(frequenza_in_chiaro(c.typed), c.shown) << '"' << c.typed << '"';
}

TEST(Frequenza, ATextIsCutByCharactersNotBytes) {
    const std::string typed = "èèèèèèèèèèèèèèèèèèèèèè";  // 22 two-byte characters
    EXPECT_EQ(azk::utf8_length(frequenza_in_chiaro(typed)), 20u);
}

TEST(Proiezione, RoundTripAtLowAndHighZoom) {
    for (int z : {ZOOM_MIN, ZOOM_MAX})
        for (double lat : {-LAT_MAX, -41.5, 0.0, 12.25, 41.5, LAT_MAX})
            for (double lon : {-180.0, -73.9, 0.0, 13.0, 179.99}) {
                const Punto p = gradi_in_punti(lat, lon, z);
                const Luogo l = punti_in_gradi(p.x, p.y, z);
                EXPECT_NEAR(l.lat, lat, 1e-9) << z << " " << lat << " " << lon;
                EXPECT_NEAR(l.lon, lon, 1e-9) << z << " " << lat << " " << lon;
            }
}

TEST(Proiezione, TheWorldAndItsEdges) {
    for (int z : {ZOOM_MIN, ZOOM_MAX}) {
        const double n = 256 * std::pow(2.0, z);
        // Greenwich on the equator is the middle of the world.
        EXPECT_NEAR(gradi_in_punti(0, 0, z).x, n / 2, 1e-6);
        EXPECT_NEAR(gradi_in_punti(0, 0, z).y, n / 2, 1e-6);
        EXPECT_NEAR(gradi_in_punti(0, -180, z).x, 0, 1e-6);
        // Beyond the limits a latitude is taken at the limit, inside the world.
        for (double lat : {90.0, 89.0, 85.06}) {
            EXPECT_DOUBLE_EQ(gradi_in_punti(lat, 0, z).y, gradi_in_punti(LAT_MAX, 0, z).y);
            EXPECT_DOUBLE_EQ(gradi_in_punti(-lat, 0, z).y, gradi_in_punti(-LAT_MAX, 0, z).y);
            EXPECT_NEAR(punti_in_gradi(0, gradi_in_punti(lat, 0, z).y, z).lat, LAT_MAX, 1e-9);
        }
        // 85.05 lies a hair inside the square world's true edge (85.0511).
        EXPECT_GE(gradi_in_punti(90, 0, z).y, 0);
        EXPECT_LT(gradi_in_punti(90, 0, z).y, n * 1e-4);
        EXPECT_LE(gradi_in_punti(-90, 0, z).y, n);
        EXPECT_GT(gradi_in_punti(-90, 0, z).y, n * (1 - 1e-4));
    }
    // One zoom step doubles every distance.
    const Punto a = gradi_in_punti(41.5, 13, 7), b = gradi_in_punti(41.5, 13, 8);
    EXPECT_NEAR(b.x, 2 * a.x, 1e-6);
    EXPECT_NEAR(b.y, 2 * a.y, 1e-6);
}

TEST(Inquadra, ZoomAndCentre) {
    // One station: the largest zoom.
    EXPECT_EQ(zoom_che_inquadra({{41.5, 13.0}}, 800, 500), ZOOM_MAX);
    // Two stations 12 degrees apart in a 800 x 500 view: the box must stay under 560 x 350 pixels.
    const std::vector<Luogo> due{{45.5, 7.0}, {38.1, 15.6}};
    auto z = zoom_che_inquadra(due, 800, 500);
    ASSERT_TRUE(z);
    auto misura = [&](int zoom) {
        const Punto a = gradi_in_punti(45.5, 7.0, zoom), b = gradi_in_punti(38.1, 15.6, zoom);
        return std::pair{std::abs(b.x - a.x), std::abs(b.y - a.y)};
    };
    EXPECT_LT(misura(*z).first, 0.7 * 800);
    EXPECT_LT(misura(*z).second, 0.7 * 500);
    const auto piu = misura(*z + 1);
    EXPECT_TRUE(piu.first >= 0.7 * 800 || piu.second >= 0.7 * 500) << "zoom " << *z + 1 << " would fit too";
    auto c = centro_di(due);
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->lat, (45.5 + 38.1) / 2, 1e-9);
    EXPECT_NEAR(c->lon, (7.0 + 15.6) / 2, 1e-9);
    // A tiny view counts as 200 x 200 pixels.
    EXPECT_EQ(zoom_che_inquadra(due, 10, 10), zoom_che_inquadra(due, 200, 200));
    // Stations around the whole world fit at no zoom; nothing to fit, nothing at all.
    EXPECT_FALSE(zoom_che_inquadra({{-80, -179}, {80, 179}}, 800, 500));
    EXPECT_FALSE(zoom_che_inquadra({}, 800, 500));
    EXPECT_FALSE(centro_di({}));
}

TEST(Copertura, FiveKilometresInPixels) {
    // At the equator, zoom 0, one pixel is 156543 m.
    EXPECT_NEAR(raggio_in_punti(156543.03392, 0, 0), 1.0, 1e-9);
    // Twice the pixels a zoom step further, and more towards the pole.
    EXPECT_NEAR(raggio_in_punti(5000, 41.5, 9), 2 * raggio_in_punti(5000, 41.5, 8), 1e-9);
    EXPECT_GT(raggio_in_punti(5000, 60, 8), raggio_in_punti(5000, 41.5, 8));
    // At 41.5 degrees 5 km are under 1.5 pixels at zoom 5 and over it at zoom 6.
    EXPECT_LT(raggio_in_punti(5000, 41.5, 5), RAGGIO_MIN);
    EXPECT_GE(raggio_in_punti(5000, 41.5, 6), RAGGIO_MIN);
}

TEST(Tessere, WhereTheyAreKeptAndAsked) {
    EXPECT_EQ(percorso_tessera("/c", 6, 34, 23), "/c/6/34/23.png");
    EXPECT_EQ(indirizzo_tessera("http://127.0.0.1:9/tiles", 6, 34, 23), "http://127.0.0.1:9/tiles/6/34/23.png");

    const char* prima = std::getenv("AZK_BBS_TILES_URL");
    const std::string vecchio = prima ? prima : "";
    unsetenv("AZK_BBS_TILES_URL");
    EXPECT_EQ(server_tessere(), "https://tile.openstreetmap.org");
    setenv("AZK_BBS_TILES_URL", " http://127.0.0.1:8080/tiles// ", 1);
    EXPECT_EQ(server_tessere(), "http://127.0.0.1:8080/tiles");
    if (prima)
        setenv("AZK_BBS_TILES_URL", vecchio.c_str(), 1);
    else
        unsetenv("AZK_BBS_TILES_URL");

    const char* casa = std::getenv("HOME");
    const std::string vecchia = casa ? casa : "";
    setenv("HOME", "/tmp/casa di prova", 1);
    EXPECT_EQ(cache_mappe(), "/tmp/casa di prova/.azk_mappe");
    setenv("HOME", vecchia.c_str(), 1);

    // The program and its version, then in parentheses the network and whom to tell.
    const std::string agente = agente_tessere();
    EXPECT_TRUE(agente.starts_with(std::string("AZK-BBS/") + azk::VERSION + " (rete BBS AZK; ")) << agente;
    EXPECT_TRUE(agente.ends_with(")")) << agente;
    EXPECT_GT(agente.size(), std::string("AZK-BBS/ (rete BBS AZK; )").size() + std::string(azk::VERSION).size());
}

}  // namespace
