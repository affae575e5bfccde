// An installed station updating itself from the download-site stand-in: a newer signed build
// replaces the program and comes back up; a tampered one is refused and the station serves on.
// The station runs from a copy in a test install prefix, never from the build's own binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "azkbbs/aggiorna.hpp"
#include "azkbbs/common.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using azk::test::read_file;
using azk::test::write_file;

namespace {

class Update : public ::testing::Test {
protected:
    azk::test::TempDir site, prefix, data;
    azk::test::FakeWeb web{site.path()};
    const fs::path exe = prefix / "bin" / "azk_bbs";
    const std::string old_version = azk::VERSION;
    std::string new_version = old_version, old_program, new_program;
    const int port = azk::test::free_port();
    pid_t relaunched = 0;
    pid_t started = 0;  // the station the test started itself, reaped by its Process

    void SetUp() override {
        if (azk::aggiorna::chiave_rilascio() != azk::test::chiave_di_prova())
            GTEST_SKIP() << "this build trusts the release key: configure it with -DAZK_UPDATE_TEST_KEY=ON";
        fs::create_directories(exe.parent_path());
        fs::copy_file(azk::test::station_binary(), exe);
        old_program = read_file(exe);
        // The newer build is this program with a newer version stamped in.
        ASSERT_TRUE(new_version.back() >= '0' && new_version.back() < '9');
        ++new_version.back();
        new_program = old_program;
        size_t stamped = 0;
        for (size_t at = 0; (at = new_program.find(old_version, at)) != std::string::npos; at += old_version.size(), ++stamped)
            new_program.replace(at, old_version.size(), new_version);
        ASSERT_GT(stamped, 0u);
        setenv("AZK_BBS_SITO", (web.url() + "/download").c_str(), 1);
        unsetenv("INVOCATION_ID");
        write_file(data / "bbs.conf", "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 12.5\nport =\ntcp = " + std::to_string(port) +
                                          "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = no\n");
    }

    void TearDown() override {
        setenv("AZK_BBS_SITO", "http://127.0.0.1:9", 1);
        // A station relaunched by a test that failed half-way is found by its status file.
        if (relaunched <= 0) {
            try {
                relaunched = nlohmann::json::parse(read_file(data / "bbs_status_telnet.json")).value("pid", 0);
            } catch (const std::exception&) {
            }
        }
        if (relaunched <= 0 || relaunched == started) return;
        ::kill(relaunched, SIGINT);
        for (int i = 0; i < 200 && ::kill(relaunched, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
        ::kill(relaunched, SIGKILL);
    }

    void publish(const std::string& program) {
        azk::test::pubblica(site.path(), azk::aggiorna::piattaforma(), new_version, program);
    }

    // The station's status file once it shows `version`, or null after 30 s.
    nlohmann::json status_with(const std::string& version) {
        for (int i = 0; i < 300; ++i) {
            try {
                auto s = nlohmann::json::parse(read_file(data / "bbs_status_telnet.json"));
                if (s.value("version", "") == version) return s;
            } catch (const std::exception&) {
                // not written yet, or being replaced
            }
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }

    void expect_no_leftovers() {
        EXPECT_FALSE(fs::exists(exe.string() + ".part"));
        EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    }
};

}  // namespace

TEST_F(Update, ANewerSignedBuildReplacesTheStationWhichComesBackUpRunningIt) {
    publish(new_program);
    azk::test::Process station({exe.string(), "--servizio", "--data", data.str()});
    started = station.pid();
    ASSERT_TRUE(station.wait_for_output("pronta come", 20s)) << station.output();
    azk::Store((data / "bbs.db").string()).push_cmd("telnet", "update");

    ASSERT_TRUE(station.wait_for_output("AGGIORNAMENTO: programma sostituito con la " + new_version + ", riparto", 120s))
        << station.output();
    EXPECT_EQ(station.wait(30s), 0) << station.output();
    // The new program writes on the same output, which it inherited.
    ASSERT_TRUE(station.wait_for_output("BBS " + new_version + " pronta come TEST1", 30s)) << station.output();
    auto status = status_with(new_version);
    ASSERT_FALSE(status.is_null()) << station.output();
    relaunched = status.value("pid", 0);
    EXPECT_NE(relaunched, station.pid());
    EXPECT_EQ(::kill(relaunched, 0), 0);
    EXPECT_TRUE(read_file(exe) == new_program);
    expect_no_leftovers();
    const std::string out = station.output();
    EXPECT_NE(out.find("aggiornamento: scarico la " + new_version + " e riparto"), std::string::npos);
    EXPECT_NE(out.find("scarico la " + new_version + ": 100%"), std::string::npos);

    azk::test::TcpClient user(port);
    EXPECT_TRUE(user.wait_for("Callsign:", 10s)) << user.received();
}

TEST_F(Update, ATamperedBuildIsRefusedAndTheStationServesOn) {
    publish(new_program);
    std::string tampered = new_program;
    tampered[tampered.size() / 2] ^= 0x20;
    write_file(site / azk::aggiorna::nome_file(), tampered);

    azk::test::Process station({exe.string(), "--servizio", "--data", data.str()});
    started = station.pid();
    ASSERT_TRUE(station.wait_for_output("pronta come", 20s)) << station.output();
    azk::Store((data / "bbs.db").string()).push_cmd("telnet", "update");

    ASSERT_TRUE(station.wait_for_output("AGGIORNAMENTO non riuscito: firma del programma non valida", 120s))
        << station.output();
    ASSERT_TRUE(station.wait_for_output("  la stazione resta com'e' (" + old_version + ")", 10s)) << station.output();
    EXPECT_FALSE(station.wait(100ms).has_value());
    EXPECT_TRUE(read_file(exe) == old_program);
    expect_no_leftovers();
    EXPECT_FALSE(status_with(old_version).is_null());
    azk::test::TcpClient user(port);
    EXPECT_TRUE(user.wait_for("Callsign:", 10s)) << user.received();
    user.close();

    station.signal(SIGINT);
    EXPECT_EQ(station.wait(20s), 0) << station.output();
}
