// The status files of a data folder: read only when they are regular files of a bounded size,
// parsed again only when they changed.
#include "console/stati.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using azk::LettoreStati;
using azk::leggi_limitato;
using azk::test::TempDir;
using azk::test::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> chiamate(const std::vector<const nlohmann::json*>& stati) {
    std::vector<std::string> out;
    for (const auto* j : stati) out.push_back(j->value("call", "?"));
    return out;
}

TEST(LetturaLimitata, OnlyRegularFilesWithinTheBound) {
    TempDir dir;
    write_file(dir / "giusto", std::string(100, 'x'));
    write_file(dir / "troppo", std::string(101, 'x'));
    write_file(dir / "vuoto", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Caso {
        std::string path;
        std::optional<size_t> letti;
    } casi[] = {
        {(dir / "giusto").string(), 100},
        {(dir / "vuoto").string(), 0},
        {(dir / "troppo").string(), std::nullopt},
        {(dir / "manca").string(), std::nullopt},
        {dir.str(), std::nullopt},
        // A FIFO with no writer would hold a blocking open or read for ever; a device never ends.
        {(dir / "fifo").string(), std::nullopt},
        {"/dev/zero", std::nullopt},
    };
    for (const auto& c : casi) {
        auto testo = leggi_limitato(c.path, 100);
        EXPECT_EQ(testo.has_value(), c.letti.has_value()) << c.path;
        if (testo && c.letti) {
            EXPECT_EQ(testo->size(), *c.letti) << c.path;
        }
    }
    // The kernel's files tell no size and are read whole all the same.
    auto cmdline = leggi_limitato("/proc/self/cmdline", 64 * 1024);
    ASSERT_TRUE(cmdline);
    EXPECT_FALSE(cmdline->empty());
}

TEST(FileDiStato, OversizedFifoAndGarbledFilesAreLeftOutTheRestRead) {
    TempDir dir;
    write_file(dir / "bbs_status_radio.json", R"({"call":"RADIO"})");
    write_file(dir / "bbs_status_telnet.json", R"({"call":"TELNET"})");
    write_file(dir / "bbs_status_grande.json", R"({"call":"GRANDE","x":")" + std::string(azk::STATO_MAX, 'x') + "\"}");
    ASSERT_EQ(::mkfifo((dir / "bbs_status_fifo.json").c_str(), 0600), 0);
    write_file(dir / "bbs_status_rotto.json", R"({"call":"ROT)");
    write_file(dir / "bbs_status_lista.json", R"(["call"])");
    write_file(dir / "bbs_status_.json", R"({"call":"SENZA_RUOLO"})");
    write_file(dir / "bbs_status_radio.json.tmp", R"({"call":"TMP"})");
    write_file(dir / "bbs_status_vecchio.json", R"({"call":"VECCHIO"})");
    fs::last_write_time(dir / "bbs_status_vecchio.json", fs::file_time_type::clock::now() - std::chrono::seconds(16));

    LettoreStati lettore;
    EXPECT_EQ(chiamate(lettore.freschi(dir.str(), std::chrono::seconds(15))),
              (std::vector<std::string>{"RADIO", "TELNET"}));
    EXPECT_EQ(chiamate(lettore.freschi(dir.str(), std::chrono::seconds(20))),
              (std::vector<std::string>{"RADIO", "TELNET", "VECCHIO"}));
    EXPECT_TRUE(lettore.freschi((dir / "manca").string(), std::chrono::seconds(15)).empty());
}

TEST(FileDiStato, AFileIsParsedAgainOnlyWhenItChanged) {
    TempDir dir;
    const fs::path p = dir / "bbs_status_radio.json";
    write_file(p, R"({"call":"PRIMA"})");
    const auto quando = fs::last_write_time(p);
    LettoreStati lettore;
    EXPECT_EQ(chiamate(lettore.freschi(dir.str(), std::chrono::seconds(15))), (std::vector<std::string>{"PRIMA"}));
    const auto prima = lettore.versione();

    // Same file, same size, same time: taken as unchanged (a station replaces the file whole,
    // so its identity or time moves with every write).
    write_file(p, R"({"call":"DOPO!"})");
    fs::last_write_time(p, quando);
    EXPECT_EQ(chiamate(lettore.freschi(dir.str(), std::chrono::seconds(15))), (std::vector<std::string>{"PRIMA"}));
    EXPECT_EQ(lettore.versione(), prima);

    // A station's write: another file renamed over the old one.
    write_file(dir / "nuovo", R"({"call":"NUOVO"})");
    fs::rename(dir / "nuovo", p);
    fs::last_write_time(p, quando);
    EXPECT_EQ(chiamate(lettore.freschi(dir.str(), std::chrono::seconds(15))), (std::vector<std::string>{"NUOVO"}));
    const auto dopo = lettore.versione();
    EXPECT_NE(dopo, prima);

    // Gone, then back garbled: nothing of the old content stays.
    fs::remove(p);
    EXPECT_TRUE(lettore.freschi(dir.str(), std::chrono::seconds(15)).empty());
    EXPECT_NE(lettore.versione(), dopo);
    write_file(p, R"({"call":"ROT)");
    EXPECT_TRUE(lettore.freschi(dir.str(), std::chrono::seconds(15)).empty());
}

}  // namespace
