// The application object that every window test shares, on the offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A map shown by a test asks its tiles of this computer only: nothing listens on the discard
    // port, so every tile fails at once. Tests that want tiles hand the map the tile stand-in.
    qputenv("AZK_BBS_TILES_URL", "http://127.0.0.1:9");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
