// The station's telnet port against clients that mean harm: clients that never read, floods of
// connections, a process short of descriptors or memory, guessed tesseras, greetings that try to
// write for a callsign they cannot prove.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "azkbbs/modem.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using azk::test::Process;
using azk::test::TcpClient;
using azk::test::TempDir;

namespace {

using azk::test::kKey;

class HostileTelnet : public ::testing::Test {
protected:
    // Starts the station; `extra` lines go into its configuration, `limits` onto its process.
    void start(const std::string& extra = "", const std::vector<azk::test::Limit>& limits = {}) {
        port = azk::test::free_port();
        azk::test::write_file(dir / "bbs.conf",
                              "[bbs]\ncall = TEST1\nlat = 41.64\nlon = 13.34\nport =\ntcp = " + std::to_string(port) +
                                  "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = no\nresend_after = 0\n" +
                                  extra);
        {
            azk::Store st((dir / "bbs.db").string());
            st.user_register("IK0ABC");
            st.user_set_key("IK0ABC", kKey);
        }
        station = std::make_unique<Process>(
            std::vector<std::string>{azk::test::station_binary(), "--servizio", "--data", dir.str()}, "", limits);
        ASSERT_TRUE(station->wait_for_output("pronta come", 20s)) << station->output();
    }
    void TearDown() override {
        if (!station) return;
        station->signal(SIGINT);
        EXPECT_EQ(station->wait(20s), 0) << station->output();
    }

    // Waits until `f` holds, for at most `timeout`.
    template <class F>
    static bool eventually(F f, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!f()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

    size_t count_in_output(const std::string& text) {
        std::string out = station->output();
        size_t n = 0;
        for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
        return n;
    }

    // Opens `n` clients and sorts them by what the station answered within 30 s in all: a banner
    // or a refusal.
    std::pair<int, int> connect_many(std::vector<std::unique_ptr<TcpClient>>& clients, int n) {
        for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<TcpClient>(port));
        const auto end = std::chrono::steady_clock::now() + 30s;
        auto left = [&] {
            return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()));
        };
        int banners = 0, refused = 0;
        for (auto& c : clients) {
            c->wait_for("\r\n", left());
            if (c->received().find("Station full, try later.") != std::string::npos && c->closed_by_peer(left()))
                ++refused;
            else if (c->wait_for("Callsign:", left()))
                ++banners;
        }
        return {banners, refused};
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<Process> station;
};

}  // namespace

TEST_F(HostileTelnet, ClientsThatTypeButNeverReadLoseTheirSessions) {
    start("session_timeout = 10\n");
    const size_t threads = azk::test::threads_of(station->pid());
    const size_t fds = azk::test::descriptors_of(station->pid());
    // Every character typed and rubbed out is echoed: the echo fills the buffers of a client that
    // does not read, and the session's next write can no longer leave.
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<TcpClient>(port, 4096));
        std::string typing;
        for (int k = 0; k < 4096; ++k) typing += "a\x7f";
        EXPECT_GT(clients.back()->flood(typing, 2s, 30s), 0u);
    }
    EXPECT_GT(azk::test::threads_of(station->pid()), threads);
    // The clients stay connected and silent; the station lets them go on its own.
    EXPECT_TRUE(eventually(
        [&] {
            return azk::test::threads_of(station->pid()) <= threads &&
                   azk::test::descriptors_of(station->pid()) <= fds;
        },
        60s))
        << "threads " << azk::test::threads_of(station->pid()) << "/" << threads << ", descriptors "
        << azk::test::descriptors_of(station->pid()) << "/" << fds << "\n"
        << station->output();
}

TEST_F(HostileTelnet, ManyClientsAtOnceAreAllListedAndAStopClosesThemAll) {
    start();
    constexpr int N = 300;
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < N; ++i) clients.push_back(std::make_unique<TcpClient>(port));
    for (auto& c : clients) ASSERT_TRUE(c->wait_for("Callsign:", 20s));
    auto listed = [&] {
        auto j = nlohmann::json::parse(azk::test::read_file(dir / "bbs_status_telnet.json"), nullptr, false);
        std::set<std::string> keys;
        if (j.is_object())
            for (auto& s : j["sessions_list"]) keys.insert(s["call"].get<std::string>());
        return keys;
    };
    EXPECT_TRUE(eventually([&] { return listed().size() == N; }, 20s)) << listed().size();
    // Every idle client is let go, and the station ends well before any time-out.
    station->signal(SIGINT);
    EXPECT_EQ(station->wait(10s), 0) << station->output();
    for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer(5s));
    station.reset();
}

TEST_F(HostileTelnet, OutOfDescriptorsTheListenerRefusesAtOnceAndServesAgainLater) {
    constexpr int LIMIT = 160;
    start("", {{RLIMIT_NOFILE, LIMIT}});
    std::vector<std::unique_ptr<TcpClient>> clients;
    auto [banners, refused] = connect_many(clients, 200);
    const int room = LIMIT - azk::TCP_RISERVA_FD;
    EXPECT_EQ(banners, room);
    EXPECT_EQ(refused, 200 - room);
    EXPECT_EQ(count_in_output("ATTENZIONE: telnet pieno"), 1u) << station->output();
    clients.clear();
    EXPECT_TRUE(eventually([&] { return azk::test::descriptors_of(station->pid()) < 50; }, 20s));
    TcpClient later(port);
    EXPECT_TRUE(later.wait_for("Callsign:", 10s)) << later.received();
}

TEST_F(HostileTelnet, OutOfMemoryForThreadsTheConnectionIsRefusedAndTheStationGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
    if (!azk::test::emulator().empty())
        GTEST_SKIP() << azk::test::emulator() << " keeps the program's memory in a space it reserved at start, past the limit's reach";
    start();
    // Room for a few session threads beyond what the station holds now, as on a small 32-bit board:
    // less than the 40 clients' stacks, more than one thread's stack and what the allocator adds
    // to its one arena, which a station thread started just before may take first.
    // The station's own threads reserve their memory as they first run: measure once that is over.
    unsigned long long held = azk::test::address_space_of(station->pid());
    for (int settled = 0, i = 0; settled < 3 && i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const unsigned long long now = azk::test::address_space_of(station->pid());
        settled = now == held ? settled + 1 : 0;
        held = now;
    }
    struct rlimit r;
    ASSERT_EQ(prlimit(station->pid(), RLIMIT_AS, nullptr, &r), 0);
    r.rlim_cur = held + 192ull * 1024 * 1024;
    ASSERT_EQ(prlimit(station->pid(), RLIMIT_AS, &r, nullptr), 0);
    std::vector<std::unique_ptr<TcpClient>> clients;
    auto [banners, refused] = connect_many(clients, 40);
    EXPECT_GT(banners, 0) << station->output();
    EXPECT_GT(refused, 0) << station->output();
    EXPECT_EQ(banners + refused, 40) << station->output();
    EXPECT_FALSE(station->wait(0ms).has_value()) << station->output();
    EXPECT_GE(count_in_output("ATTENZIONE: telnet pieno"), 1u) << station->output();
    clients.clear();
    // The closed clients' sessions end one by one: a newcomer may still be refused for a while.
    std::string answer;
    EXPECT_TRUE(eventually([&] {
        TcpClient later(port);
        bool served = later.wait_for("Callsign:", 1s);
        answer = later.received();
        return served;
    }, 20s)) << answer;
#endif
}

TEST_F(HostileTelnet, GuessedTesserasLockTheCallsignOutOfTelnetForAWhile) {
    start();
    const std::string right = azk::crc4(kKey), wrong = right == "0000" ? "1111" : "0000";
    for (int i = 0; i < azk::LoginGuard::FALLITI_CALL; ++i) {
        TcpClient c(port);
        ASSERT_TRUE(c.wait_for("Callsign:", 10s));
        c.send_line("IK0ABC " + wrong);
        ASSERT_TRUE(c.wait_for("Callsign in use.", 20s)) << c.received();
    }
    // Now even the right tessera is refused over telnet, and the block is logged once.
    for (int i = 0; i < 2; ++i) {
        TcpClient c(port);
        ASSERT_TRUE(c.wait_for("Callsign:", 10s));
        c.send_line("IK0ABC " + right);
        EXPECT_TRUE(c.wait_for("Too many attempts.", 10s)) << c.received();
        EXPECT_TRUE(c.closed_by_peer(10s));
        EXPECT_EQ(c.received().find("Hello IK0ABC!"), std::string::npos);
    }
    EXPECT_EQ(count_in_output("LOGIN RIFIUTATO IK0ABC: troppi tentativi sbagliati da telnet"), 1u)
        << station->output();
    EXPECT_EQ(count_in_output("LOGIN IK0ABC"), 0u);
}

TEST_F(HostileTelnet, GreetingsWithoutTheRightTesseraWriteNothing) {
    start();
    for (const char* greeting : {"#R K1NEW 0000", "#R IK0ABC 0000"}) {
        TcpClient c(port);
        ASSERT_TRUE(c.wait_for("Callsign:", 10s));
        c.send_line(greeting);
        EXPECT_TRUE(c.wait_for("NO CARRIER", 20s)) << greeting << "\n" << c.received();
    }
    {
        azk::Store st((dir / "bbs.db").string());
        EXPECT_FALSE(st.user("K1NEW"));
        auto abc = st.user("IK0ABC");
        ASSERT_TRUE(abc);
        EXPECT_NE(abc->profile.value_or(""), "R");
    }
    // The rightful user's plain login still gets the full screens.
    TcpClient c(port);
    ASSERT_TRUE(c.wait_for("Callsign:", 10s));
    c.send_line("IK0ABC " + azk::crc4(kKey));
    EXPECT_TRUE(c.wait_for("  *  Exit             end of session", 10s)) << c.received();
}
