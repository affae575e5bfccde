#include <gtest/gtest.h>

#include "azkbbs/bulletins.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::read_file;
using azk::test::TempDir;
using azk::test::write_file;
using Lines = std::vector<std::string>;

namespace {

class BulletinsTest : public ::testing::Test {
protected:
    TempDir data;
    Lines logged;
    std::filesystem::path folder() const { return data / "bollettini"; }
    std::unique_ptr<Bulletins> open(const std::string& lat = "41.64", const std::string& place = " Roma ") {
        return std::make_unique<Bulletins>(data.str(), lat, "12.5", place,
                                           [this](const std::string& line) { logged.push_back(line); });
    }
    bool logged_line(const std::string& line) const {
        return std::find(logged.begin(), logged.end(), line) != logged.end();
    }
};

TEST_F(BulletinsTest, FreshFolderHoldsTheWaitingTexts) {
    auto bul = open();
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    EXPECT_EQ(bul->get("meteo"), (Lines{"Weather not", "downloaded yet."}));
    EXPECT_EQ(bul->get("prop"), (Lines{"Propagation not", "downloaded yet."}));
    EXPECT_EQ(bul->get("quake"), (Lines{"Earthquakes not", "downloaded yet."}));
    EXPECT_TRUE(bul->get("other").empty());
}

TEST_F(BulletinsTest, CacheComesBackOnlyForTheSamePosition) {
    {
        auto bul = open();
        bul->stamp["prop"] = "10:30";
        bul->_save_cache("prop", {"Propag. 15/12 09:00z", "SFI 150  Kp 2.0"});
    }
    EXPECT_EQ(read_file(folder() / "prop.cache"), "#10:30|41.640,12.500,Roma\nPropag. 15/12 09:00z\nSFI 150  Kp 2.0");

    auto same = open();
    EXPECT_EQ(same->get("prop"), (Lines{"Propag. 15/12 09:00z", "SFI 150  Kp 2.0"}));
    EXPECT_EQ(same->stamp["prop"], "10:30");
    EXPECT_TRUE(logged.empty());

    auto moved = open("41.7");
    EXPECT_EQ(moved->get("prop"), (Lines{"Propagation not", "downloaded yet."}));
    EXPECT_EQ(moved->stamp["prop"], "10:30");
    EXPECT_TRUE(logged_line("bollettino prop: la posizione e' cambiata, lo riscarico"));

    EXPECT_EQ(open("north")->chiave_posizione(), "?");
}

TEST_F(BulletinsTest, CacheWithoutPositionOrHeader) {
    std::filesystem::create_directories(folder());
    write_file(folder() / "meteo.cache", "#08:15\nRoma 15/12 08:00\n\nT 12C\n");
    write_file(folder() / "quake.cache", "Quakes M2+ 100km 7d\nNone in 7 days.");
    auto bul = open();
    EXPECT_EQ(bul->get("meteo"), (Lines{"Roma 15/12 08:00", "T 12C"}));
    EXPECT_EQ(bul->stamp["meteo"], "08:15");
    EXPECT_EQ(bul->get("quake"), (Lines{"Quakes M2+ 100km 7d", "None in 7 days."}));
    EXPECT_EQ(bul->stamp.count("quake"), 0u);
}

TEST_F(BulletinsTest, SysopNoticesAreTxtFilesLaidOutForTheRadio) {
    auto bul = open();
    write_file(folder() / "b.txt", "Net tonight\n\n  Repeater IR0XYZ on 145.600 from nine o'clock  \n");
    write_file(folder() / "a.txt", "bad \xff byte");
    write_file(folder() / "meteo.cache", "x");
    std::filesystem::create_directories(folder() / "dir.txt");

    const Lines files{(folder() / "a.txt").string(), (folder() / "b.txt").string()};
    EXPECT_EQ(bul->sysop_files(), files);
    EXPECT_EQ(bul->sysop_text(files[1]),
              (Lines{"Net tonight", "", "Repeater IR0XYZ on", "145.600 from nine", "o'clock", ""}));
    EXPECT_EQ(bul->sysop_text(files[0]), (Lines{"bad \xEF\xBF\xBD byte"}));
    EXPECT_THROW(bul->sysop_text((folder() / "gone.txt").string()), std::runtime_error);
}

}  // namespace
