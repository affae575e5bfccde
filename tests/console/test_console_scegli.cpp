// The station chooser: nothing on the network gives no window after the 2-s wait; the stations
// found are listed one row each, with the preset password masked.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "azkbbs/discovery.hpp"
#include "console/scegli.hpp"
#include "console/tabella.hpp"
#include "window.hpp"

using namespace std::chrono_literals;
using azk::console::Scelta;

TEST(Chooser, NoStationAnswersMeansNoWindowAfterTwoSeconds) {
    // This is the broadcast address of the loopback network, so the search stays on this machine
    // and no real station can answer it.
    setenv("AZK_BBS_BROADCAST", "127.255.255.255", 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(azk::console::scegli_stazione("pw"), nullptr);
    auto t = std::chrono::steady_clock::now() - t0;
    // The lower bound sits 100 ms under the 2-s wait to absorb timer rounding; the upper one
    // leaves room for a slow machine.
    EXPECT_GE(t, 1900ms);
    EXPECT_LT(t, 4s);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(Chooser, ListsEveryStationAndConnectsToTheChosenOneWithThePassword) {
    // Two entries share a callsign and differ by address, so both must keep their own row. The
    // third has neither "call" nor "radio" and shows the defaults, "?" and "no".
    std::vector<nlohmann::json> trovate = {
        {{"call", "IZ0AAA"}, {"url", "http://192.168.1.5:8080"}, {"radio", true}},
        {{"call", "IZ0AAA"}, {"url", "http://192.168.1.9:8080"}, {"radio", false}},
        {{"url", "http://192.168.1.7:0"}},
    };
    Scelta s(trovate, "segreto");
    EXPECT_EQ(s.size(), QSize(540, 300));
    auto* elenco = s.findChild<azk::console::Elenco*>("stazioni");
    ASSERT_EQ(elenco->tabella()->rowCount(), 3);
    EXPECT_EQ(elenco->tabella()->righe()[1], (QStringList{"IZ0AAA", "http://192.168.1.9:8080", "no"}));
    EXPECT_EQ(elenco->tabella()->righe()[2], (QStringList{"?", "http://192.168.1.7:0", "no"}));
    EXPECT_EQ(elenco->riga_scelta(), 0) << "the first row starts selected";
    auto* pw = s.findChild<QLineEdit*>("password");
    EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pw->text(), "segreto");
    pw->setText("  altra  ");
    elenco->setCurrentIndex(elenco->tabella()->index(2, 0));
    s.findChild<QPushButton*>("collegati")->click();
    ASSERT_NE(s.risposta(), nullptr);
    EXPECT_EQ(s.risposta()->url(), "http://192.168.1.7:0");
    EXPECT_FALSE(s.risposta()->running()) << "port 0: a client that cannot reach it";

    // The "qui" button answers with a null client even though stations were found and a row is
    // selected.
    Scelta qui(trovate, "segreto");
    qui.findChild<QPushButton*>("qui")->click();
    EXPECT_EQ(qui.risposta(), nullptr);
}
