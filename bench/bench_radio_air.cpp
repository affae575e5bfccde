// K stations logged in at once through the simulated radio, each walking the menus as fast as its
// answers come back. Measures the station's CPU time per delivered screen (the kernel's CPU clock
// of the whole process, exited threads included, in nanoseconds; the 10 ms ticks of /proc are
// printed beside it), frames per
// user step, and the dispatcher's fairness: the longest wait of any station for its answer, in
// rotations (frames to the other stations during the wait, divided by their number). Measured from
// outside, the wait includes the screen's own work, not only the dispatcher's turn.
//
// Run by hand: build/bench/bench_radio_air [K ...]; with --bps N the air takes the station's bytes
// at N bits per second, and the station's idle cost over the run's time (measured for 10 s before
// the walk) is also taken out of the CPU per screen. Prints one line per K.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/radio_sim.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

using azk::test::kKey;
const std::vector<std::string> kWalk = {"6", "#", "3", "#", "2", "#"};

// The process's CPU time as the kernel counts it for its CPU clock: exact, all threads together.
double cpu_clock_seconds(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The same from /proc, in the scheduler's ticks.
double cpu_tick_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Utente {
    std::string call;
    size_t passi = 0;        // steps sent, the login included
    size_t frames = 0;       // frames received
    bool in_attesa = false;  // a step waits for its answer
    size_t altri = 0;        // frames to the others while its step waits
};

void run(int k, int bps, size_t steps) {
    azk::test::TempDir dir;
    std::vector<std::string> opts = {"--call", "BENCH", "--ack", "OFF", "--retry", "4", "--txdelay", "0"};
    if (bps) opts.insert(opts.end(), {"--bps", std::to_string(bps)});
    azk::test::RadioSim sim(dir / "radio", opts);
    setenv("AZK_BBS_SERIAL_PORTS", sim.serial_ports().c_str(), 1);
    std::vector<Utente> utenti;
    {
        azk::Store st((dir / "bbs.db").string());
        for (int i = 0; i < k; ++i) {
            char call[8];
            std::snprintf(call, sizeof call, "IK%04d", i);
            st.user_register(call);
            st.user_set_key(call, kKey);
            utenti.push_back({call});
        }
        for (int i = 1; i <= 8; ++i) st.add_board("IK0000", "Notice " + std::to_string(i));
    }
    azk::test::write_file(dir / "bbs.conf",
                          "[bbs]\ncall = BENCH\nlat = 41.64\nlon = 13.34\nport = auto\ntcp = 0\napi_port = 0\n"
                          "announce_port = 0\nnode_url =\nbulletins = no\nbeacon = no\nsession_timeout = 600\n"
                          "resend_after = 0\nlog_serial = no\n");
    azk::test::Process station({azk::test::station_binary(), "--servizio", "--data", dir.str()});
    if (!station.wait_for_output("in MODE SERVER", 30s)) {
        std::printf("station did not start:\n%s\n", station.output().c_str());
        return;
    }
    // The station logs every step: its output is read on, or the pipe would fill and stop it.
    std::optional<azk::test::OutputDrain> drain(std::in_place, station);
    // On a slow air most of the wall time is the air's: the station's cost of merely running over
    // that time (its loops and timers) is measured first and taken out beside the raw figure.
    double idle_rate = 0;
    if (bps) {
        const double idle0 = cpu_clock_seconds(station.pid());
        std::this_thread::sleep_for(10s);
        idle_rate = (cpu_clock_seconds(station.pid()) - idle0) / 10;
    }
    const double cpu0 = cpu_clock_seconds(station.pid()), ticks0 = cpu_tick_seconds(station.pid());
    auto t0 = std::chrono::steady_clock::now();
    auto manda = [&](Utente& u) {
        std::string line = u.passi == 0 ? "#R " + u.call + " " + azk::crc4(kKey) : kWalk[(u.passi - 1) % kWalk.size()];
        u.passi++;
        u.in_attesa = true;
        u.altri = 0;
        sim.command("SEND " + u.call + " " + line);
    };
    size_t letti = sim.count(), total_frames = 0;
    for (auto& u : utenti) manda(u);
    std::map<std::string, size_t> indice;
    for (size_t i = 0; i < utenti.size(); ++i) indice[utenti[i].call] = i;
    double peggiore = 0;
    auto limite = std::chrono::steady_clock::now() + 600s;
    auto finiti = [&] {
        for (auto& u : utenti)
            if (u.passi < steps + 1 || u.in_attesa) return false;
        return true;
    };
    while (!finiti() && std::chrono::steady_clock::now() < limite) {
        sim.wait_report("TX ", 200ms, letti);
        auto r = sim.reports();
        for (; letti < r.size(); ++letti) {
            if (r[letti].rfind("TX ", 0) != 0) continue;
            std::string call = r[letti].substr(3, r[letti].find(' ', 3) - 3);
            auto it = indice.find(call);
            if (it == indice.end()) continue;
            ++total_frames;
            Utente& u = utenti[it->second];
            u.frames++;
            for (auto& other : utenti)
                if (&other != &u && other.in_attesa) ++other.altri;
            if (!u.in_attesa) continue;
            if (k > 1) peggiore = std::max(peggiore, static_cast<double>(u.altri) / (k - 1));
            u.in_attesa = false;
            if (u.passi < steps + 1) manda(u);
        }
    }
    std::this_thread::sleep_for(1s);  // frames that a step might still bring
    auto resto = sim.reports();
    for (; letti < resto.size(); ++letti)
        if (resto[letti].rfind("TX IK", 0) == 0) ++total_frames;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_clock_seconds(station.pid()) - cpu0, ticks = cpu_tick_seconds(station.pid()) - ticks0;
    size_t passi = 0;
    for (auto& u : utenti) passi += u.passi;
    std::printf("K=%-3d bps=%-5s steps=%-4zu frames=%-5zu frames/step=%.3f  cpu/screen=%.3f ms  longest wait=%.2f rotations  "
                "(%.1f s wall, %.4f s cpu, /proc ticks %.2f s)%s\n",
                k, bps ? std::to_string(bps).c_str() : "-", passi, total_frames,
                static_cast<double>(total_frames) / static_cast<double>(passi),
                total_frames ? cpu * 1000 / static_cast<double>(total_frames) : 0.0, peggiore, secs, cpu, ticks,
                finiti() ? "" : "  UNFINISHED");
    if (bps && total_frames)
        std::printf("      idle cost %.3f ms/s over the same %.1f s taken out: cpu/screen=%.3f ms\n", idle_rate * 1000, secs,
                    std::max(0.0, cpu - idle_rate * secs) * 1000 / static_cast<double>(total_frames));
    std::fflush(stdout);
    drain.reset();
    station.signal(SIGINT);
    station.wait(30s);
}

}  // namespace

int main(int argc, char** argv) {
    int bps = 0;
    size_t steps = 0;
    std::vector<int> ks;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bps" && i + 1 < argc) bps = std::stoi(argv[++i]);
        else if (a == "--steps" && i + 1 < argc) steps = static_cast<size_t>(std::stoul(argv[++i]));
        else ks.push_back(std::stoi(a));
    }
    if (ks.empty()) ks = {5, 20, 50};
    if (steps == 0) steps = bps ? 2 : kWalk.size();
    for (int k : ks) run(k, bps, steps);
}
