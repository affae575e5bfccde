// The console's tick on the window thread while it watches a station with 200 sessions, 40
// heard stations and 200 new log lines per tick (offscreen platform). Run by hand:
//   QT_QPA_PLATFORM=offscreen build/bench/bench_console
#include <benchmark/benchmark.h>

#include <QApplication>
#include <unistd.h>

#include "console/app.hpp"
#include "support/support.hpp"

namespace {

void Tick(benchmark::State& state) {
    azk::test::TempDir dir;
    azk::test::write_file(dir.path() / "bbs.conf", "[bbs]\ncall = BENCH\nport = auto\n");
    {
        azk::Store s((dir.path() / "bbs.db").string());
        for (int i = 0; i < 60; ++i) s.heard("IZ" + std::to_string(1000 + i), "BBS");
    }
    std::string sessions = "[";
    for (int i = 0; i < 200; ++i)
        sessions += std::string(i ? "," : "") + R"({"call":"NC)" + std::to_string(1000 + i) +
                    R"(","since":0,"last":0,"where":"menu","keys":3,"kind":"radio","role":"radio"})";
    sessions += "]";
    auto scrivi = [&] {
        azk::test::write_file(dir.path() / "bbs_status_radio.json",
                              R"({"running":true,"mode":"MODE SERVER","role":"radio","radio_ok":true,"pid":)" +
                                  std::to_string(getpid()) + R"(,"sessions_list":)" + sessions + "}");
    };
    scrivi();
    azk::console::App app(dir.str(), (dir.path() / "bbs.conf").string());
    app.show();
    QApplication::processEvents();
    int n = 0;
    for (auto _ : state) {
        if (++n % 100 == 0) scrivi();  // stays fresh
        for (int i = 0; i < 200; ++i) app.logq().add("12:00:00 NC0001 LOGIN schermo radio visita 1");
        app._tick();
    }
}
BENCHMARK(Tick)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
