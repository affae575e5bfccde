// scripts/demo end to end, run from a temporary copy of the tree with the programs of this build:
// every line it prints works as printed, a second demo is refused without touching the first, and
// Ctrl-C stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::TempDir;

namespace {

// The demo runs in a process group of its own, as a terminal runs a command: Ctrl-C reaches the
// whole group, and a test that fails half-way still leaves nothing of it running.
struct Demo {
    explicit Demo(const fs::path& tree)
        : process({"/usr/bin/setsid", "/bin/bash", (tree / "scripts" / "demo").string(), "--build",
                   fs::path(azk::test::station_binary()).parent_path().string()},
                  tree) {}
    // A script that ended has ended its programs; its group's number may then belong to another.
    ~Demo() {
        if (!process.wait(0ms)) ::kill(-process.pid(), SIGKILL);
    }
    Process process;
};

// What a printed command line writes on standard output, run by the shell as a user would.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " -sS --max-time 10 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

}  // namespace

TEST(Demo, EveryPrintedLineWorksASecondDemoIsRefusedAndCtrlCStops) {
    TempDir tree;
    fs::create_directories(tree / "scripts");
    fs::copy_file(azk::test::fixtures_dir() / ".." / ".." / "scripts" / "demo", tree / "scripts" / "demo");
    const fs::path data = tree / "demo-data";

    Demo demo(tree.path());
    ASSERT_TRUE(demo.process.wait_for_output("Ctrl-C stops the station.", 90s)) << demo.process.output();
    const std::string printed = demo.process.output();
    const std::string leggimi = azk::test::read_file(data / "LEGGIMI.txt");
    EXPECT_NE(printed.find(leggimi), std::string::npos) << leggimi;
    EXPECT_NE(leggimi.find("log: " + (data / "bbs.log").string()), std::string::npos) << leggimi;

    // Telnet, as printed: the terminal's user gets the PC screen, lines ending in CR LF.
    const int tcp = std::stoi("0" + match(leggimi, R"(Telnet user: +telnet 127\.0\.0\.1 (\d+) )"));
    const std::string user_login = match(leggimi, R"(at Callsign: type +(IZ0DEM [0-9A-F]{4}))");
    ASSERT_FALSE(user_login.empty()) << leggimi;
    {
        TcpClient terminal(tcp);
        ASSERT_TRUE(terminal.wait_for("Callsign:", 10s)) << terminal.received();
        terminal.send_line(user_login);
        EXPECT_TRUE(terminal.wait_for("Hello IZ0DEM!", 10s)) << terminal.received();
        EXPECT_TRUE(terminal.wait_for("\r\n>", 10s)) << terminal.received();
    }

    // The air, as printed: the users port of the simulated radio, then the radio's login line.
    const int air = std::stoi("0" + match(leggimi, R"(On the air: +telnet 127\.0\.0\.1 (\d+) )"));
    const std::string radio_login = match(leggimi, R"(login line, +(#R IZ0RAD [0-9A-F]{4}) )");
    ASSERT_FALSE(radio_login.empty()) << leggimi;
    {
        TcpClient radio(air);
        radio.send_line("IZ0RAD");
        radio.send_line(radio_login);
        EXPECT_TRUE(radio.wait_for("Messages", 30s)) << radio.received();
    }

    // The HTTP lines, as printed: the status, and an administration route with the password.
    std::vector<std::string> curls;
    for (size_t at = leggimi.find("curl "); at != std::string::npos; at = leggimi.find("curl ", at + 1))
        curls.push_back(leggimi.substr(at, leggimi.find('\n', at) - at));
    ASSERT_EQ(curls.size(), 2u) << leggimi;
    auto status = nlohmann::json::parse(run(curls[0]), nullptr, false);
    ASSERT_TRUE(status.is_object()) << run(curls[0]);
    EXPECT_EQ(status.value("call", ""), "DEMO1");
    auto users = nlohmann::json::parse(run(curls[1]), nullptr, false);
    ASSERT_TRUE(users.is_object() && users.value("ok", false)) << run(curls[1]);
    std::set<std::string> calls;
    for (auto& u : users["users"]) calls.insert(u.value("call", ""));
    EXPECT_TRUE(calls.count("IZ0DEM") && calls.count("IZ0RAD") && calls.count("DEMO1")) << users.dump();

    // A second demo says so and touches nothing: same configuration, same instructions, same radio.
    const std::string conf = azk::test::read_file(data / "bbs.conf");
    {
        Demo second(tree.path());
        ASSERT_EQ(second.process.wait(30s), 1) << second.process.output();
        EXPECT_NE(second.process.output().find("a demo station is already running"), std::string::npos)
            << second.process.output();
    }
    EXPECT_EQ(azk::test::read_file(data / "bbs.conf"), conf);
    EXPECT_EQ(azk::test::read_file(data / "LEGGIMI.txt"), leggimi);
    EXPECT_TRUE(fs::exists(data / "radio"));
    {
        TcpClient terminal(tcp);
        ASSERT_TRUE(terminal.wait_for("Callsign:", 10s)) << terminal.received();
    }
    EXPECT_EQ(nlohmann::json::parse(run(curls[0]), nullptr, false).value("call", ""), "DEMO1");

    // Ctrl-C: the terminal interrupts the whole group; the station stops cleanly and logs it.
    ::kill(-demo.process.pid(), SIGINT);
    ASSERT_EQ(demo.process.wait(30s), 0) << demo.process.output();
    EXPECT_NE(azk::test::read_file(data / "bbs.log").find("BBS fermata"), std::string::npos);
}
