// N telnet users at once against the real station binary: each logs in and walks the menus for a
// fixed number of steps. Reports step latency (median, p99), errors, the station's peak memory,
// and its resident memory and CPU time while idle.
//
//   build/bench/bench_telnet [--binary build/azk_bbs] [--sessions 50,200,500] [--steps 20] [--think-ms 0]
//
// With --think-ms 0 every user sends the next key as soon as the screen arrived, all of them starting
// the walk at the same moment: the worst burst. With a think time each user pauses between keys for
// a random 50 % to 150 % of it, as people at a keyboard (or radios on a shared channel) do.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <random>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using azk::test::kKey;
constexpr auto kWait = std::chrono::seconds(20);

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

struct Result {
    std::vector<double> login_ms;
    std::vector<double> ms;
    int errors = 0;
};

Result run(int port, int sessions, int steps, int think_ms) {
    Result r;
    std::mutex m;
    std::vector<std::thread> threads;
    // Everybody logs in first; the walk starts together, so step times are not queued behind
    // the logins' archive writes.
    std::barrier start_walk(sessions);
    // The menu walk: into a zone and back out, again and again.
    const std::vector<std::pair<std::string, std::string>> walk = {
        {"6", "(6)>"}, {"*", "\r\n>"}, {"3", "(3)>"}, {"*", "\r\n>"}, {"2", "(2)>"}, {"*", "\r\n>"}, {"4", "(4)>"},
        {"*", "\r\n>"}, {"0", "\r\n>"}};
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> mine;
            double login_ms = -1;
            int errors = 0;
            auto t_login = Clock::now();
            std::string call = "BN" + std::to_string(1000 + i);
            bool in = false;
            std::optional<azk::test::TcpClient> u;
            try {
                u.emplace(port);
                in = u->wait_for("Callsign:", kWait);
                u->send_line(call + " " + azk::crc4(kKey));
                in = in && u->wait_for("\r\n>", kWait);
            } catch (const std::exception&) {
                in = false;
            }
            if (in) login_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_login).count();
            start_walk.arrive_and_wait();
            if (!in) {
                errors = 1;
            } else {
                std::mt19937 rng(static_cast<unsigned>(i));
                std::uniform_int_distribution<int> think(think_ms / 2, think_ms * 3 / 2);
                for (int s = 0; s < steps; ++s) {
                    if (think_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(think(rng)));
                    auto& [key, until] = walk[static_cast<size_t>(s) % walk.size()];
                    auto t0 = Clock::now();
                    u->send_line(key);
                    if (!u->wait_for(until, kWait)) {
                        ++errors;
                        break;
                    }
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            }
            std::lock_guard<std::mutex> g(m);
            r.ms.insert(r.ms.end(), mine.begin(), mine.end());
            if (login_ms >= 0) r.login_ms.push_back(login_ms);
            r.errors += errors;
        });
    }
    for (auto& t : threads) t.join();
    return r;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = "build/azk_bbs";
    std::vector<int> counts{50, 200, 500};
    int steps = 20;
    int think_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--binary") binary = argv[i + 1];
        if (a == "--steps") steps = std::stoi(argv[i + 1]);
        if (a == "--think-ms") think_ms = std::stoi(argv[i + 1]);
        if (a == "--sessions") {
            counts.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string n; std::getline(ss, n, ',');) counts.push_back(std::stoi(n));
        }
    }
    int most = *std::max_element(counts.begin(), counts.end());
    fs::path dir = fs::temp_directory_path() / ("azk-bench-telnet-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int port = azk::test::free_port();
    {
        std::ofstream conf(dir / "bbs.conf");
        conf << "[bbs]\ncall = BENCH\nlat = 41.64\nlon = 13.34\nport =\ntcp = " << port
             << "\napi_port = 0\nannounce_port = 0\nnode_url =\nbulletins = no\nresend_after = 0\n";
        azk::Store st((dir / "bbs.db").string());
        for (int i = 0; i < most; ++i) {
            std::string call = "BN" + std::to_string(1000 + i);
            st.user_register(call);
            st.user_set_key(call, kKey);
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(binary.c_str(), binary.c_str(), "--servizio", "--data", dir.c_str(), nullptr);
        _exit(127);
    }
    try {
        azk::test::TcpClient probe(port);  // waits until the station listens
        if (!probe.wait_for("Callsign:", kWait)) throw std::runtime_error("no prompt");
    } catch (const std::exception&) {
        std::cerr << "station did not come up\n";
        kill(pid, SIGKILL);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long idle_rss = status_kb(pid, "VmRSS");
    double cpu0 = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double idle_cpu = cpu_seconds(pid) - cpu0;
    std::printf("idle: resident %.1f MiB, CPU %.3f s over 10 s\n", idle_rss / 1024.0, idle_cpu);

    for (int n : counts) {
        auto t0 = Clock::now();
        Result r = run(port, n, steps, think_ms);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%4d sessions x %d steps (think %d ms): %.1f s in all; login median %.1f ms, p99 %.1f ms; "
                    "%zu steps, median %.2f ms, p99 %.2f ms; errors %d; peak resident %.1f MiB\n",
                    n, steps, think_ms, secs, pct(r.login_ms, 0.5), pct(r.login_ms, 0.99), r.ms.size(), pct(r.ms, 0.5),
                    pct(r.ms, 0.99), r.errors, status_kb(pid, "VmHWM") / 1024.0);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    kill(pid, SIGINT);
    int st;
    waitpid(pid, &st, 0);
    fs::remove_all(dir);
    return 0;
}
