// What the console costs (offscreen platform). Run by hand:
//   build/bench/bench_console
// - Tick/watching: the tick on the window thread while the window watches a station of this
//   computer with 200 sessions, 40 heard stations shown and 200 new event-log rows per tick; the
//   station rewrites its status file every 2 s (every third tick). Median and p99 per tick, wall
//   and the window thread's CPU, the tick alone and with the painting it causes.
// - Tick/remote: the same station reached through its HTTP interface (a loopback stand-in).
// - Idle: the program's window (build/azk_bbs, no engine of its own) watching a station that
//   writes its status every 2 s and logs nothing: its CPU over 10 s and its memory.
// - FirstPaint: from the start of a process to its window's first paint.
// - TabFirstLoad, TabReloadUnchanged: the Messages and Users tabs on an archive of 100 000
//   messages and 5 000 users (built once, about a minute on a slow disk): the first load, which
//   showing the tab starts, and a periodic reload that finds nothing changed (no row selected).
//   The read runs on the window's pool of archive reads; the figures are the time from the call
//   until the list shows the rows (`latency_ms`), the window thread's CPU over that time
//   (`window_cpu_ms`), and the longest single stretch it was held (`window_held_ms`: the call
//   itself, or one delivery of results). No timer fires meanwhile, so the tick stays out. On a
//   build whose tab has no list yet both report an error and measure nothing.
//   Run only these: build/bench/bench_console --benchmark_filter=Tab
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "azkbbs/common.hpp"
#include "azkbbs/store/db.hpp"
#include "console/app.hpp"
#include "console/tabella.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int SESSIONI = 200;
constexpr int RIGHE_PER_TICK = 200;
constexpr int TICK_PER_STATO = 3;  // 2 s of the station over 700 ms of the window

double ora_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Per-tick figures of one run, reported as counters in milliseconds.
struct Misure {
    std::vector<double> tick, tick_cpu, con_disegno;
    void riporta(benchmark::State& state) const {
        state.counters["median_ms"] = percentile(tick, 0.5);
        state.counters["p99_ms"] = percentile(tick, 0.99);
        state.counters["cpu_median_ms"] = percentile(tick_cpu, 0.5);
        state.counters["cpu_p99_ms"] = percentile(tick_cpu, 0.99);
        state.counters["paint_median_ms"] = percentile(con_disegno, 0.5);
        state.counters["paint_p99_ms"] = percentile(con_disegno, 0.99);
    }
    // One tick timed, then the painting it caused (posted events only: no timer fires).
    void misura(azk::console::App& app) {
        double t0 = ora_ms(CLOCK_MONOTONIC), c0 = ora_ms(CLOCK_THREAD_CPUTIME_ID);
        app.on_tick();
        double t1 = ora_ms(CLOCK_MONOTONIC);
        tick.push_back(t1 - t0);
        tick_cpu.push_back(ora_ms(CLOCK_THREAD_CPUTIME_ID) - c0);
        QCoreApplication::sendPostedEvents();
        con_disegno.push_back(ora_ms(CLOCK_MONOTONIC) - t0);
    }
};

json sessioni() {
    json out = json::array();
    double now = azk::Clock::now();
    for (int i = 0; i < SESSIONI; ++i)
        out.push_back({{"call", "NC" + std::to_string(1000 + i)}, {"since", now - 60 - i * 13}, {"last", now - i % 50},
                       {"where", i % 3 ? "menu" : "messaggi"}, {"keys", i % 40}, {"kind", i % 2 ? "radio" : "telnet"},
                       {"role", i % 2 ? "radio" : "telnet"}});
    return out;
}

json stato(const json& lista) {
    return {{"running", true}, {"mode", "MODE SERVER"}, {"role", "radio"}, {"radio_ok", true}, {"port", "/dev/ttyACM0"},
            {"pid", static_cast<long long>(getpid())}, {"call", "BENCH"}, {"uptime", 3600}, {"next_beacon", 120},
            {"db_calls", 1234}, {"db_messages", 321}, {"db_unread", 12}, {"db_users", 80}, {"db_board", 5},
            {"sessions", lista.size()}, {"sessions_list", lista}};
}

// A data folder of a station with 60 heard stations, its archive open for the event log; the
// status file written as the station writes it (a new file renamed over the old one).
struct Stazione {
    Stazione() {
        azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = BENCH\nport = auto\nlog_lines = 500\n");
        archivio = std::make_unique<azk::Store>((dir / "bbs.db").string());
        for (int i = 0; i < 60; ++i) archivio->heard("IZ" + std::to_string(1000 + i), "BBS");
    }
    void scrivi_stato() {
        azk::test::write_file(dir / "bbs_status_radio.json.tmp", stato(sessioni()).dump());
        fs::rename(dir / "bbs_status_radio.json.tmp", dir / "bbs_status_radio.json");
    }
    void registra(int n) {
        std::vector<azk::Store::EventRow> rows;
        for (int i = 0; i < n; ++i)
            rows.push_back({"log", "NC1001", "NC" + std::to_string(1000 + i % SESSIONI) + (i % 5 ? " LOGIN schermo radio visita 3" : " msg per ALL"),
                            azk::Clock::now()});
        archivio->log_events_now(rows);
    }
    std::string conf() const { return (dir / "bbs.conf").string(); }
    azk::test::TempDir dir;
    std::unique_ptr<azk::Store> archivio;
};

void TickWatching(benchmark::State& state) {
    Stazione s;
    s.scrivi_stato();
    azk::console::App app(s.dir.str(), s.conf());
    app.show();
    QApplication::processEvents();
    // The event log the console replays first is kept out of the figures.
    s.registra(RIGHE_PER_TICK);
    for (int i = 0; i < 3; ++i) app.on_tick();
    Misure m;
    int n = 0;
    for (auto _ : state) {
        if (++n % TICK_PER_STATO == 0) s.scrivi_stato();
        s.registra(RIGHE_PER_TICK);
        m.misura(app);
        state.SetIterationTime(m.tick.back() / 1e3);
    }
    m.riporta(state);
}
BENCHMARK(TickWatching)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);

// The station's HTTP interface as the remote probe asks it: the status, 200 new log rows on every
// request, the heard list. One connection at a time, each answered and closed.
class StazioneHttp {
public:
    StazioneHttp() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] {
            for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) rispondi(c);
        });
    }
    ~StazioneHttp() {
        shutdown(fd_, SHUT_RDWR);  // the waiting accept ends
        th_.join();
        close(fd_);
    }
    std::string indirizzo() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    static json risposta(const std::string& path, const std::string& body) {
        if (path == "/api/admin/status") {
            json st = stato(sessioni());
            st["ok"] = true;
            return st;
        }
        if (path == "/api/admin/log") {
            long long dopo = json::parse(body, nullptr, false).value("after", 0LL);
            json log = json::array();
            for (long long id = dopo + 1; id <= dopo + RIGHE_PER_TICK; ++id)
                log.push_back({{"id", id}, {"ts", "17/12/2026 12:00:00"}, {"kind", "log"}, {"call", "NC1001"},
                               {"text", fmt::format("NC{} LOGIN schermo radio visita {}", 1000 + id % SESSIONI, id)}});
            return {{"ok", true}, {"log", log}};
        }
        json h = json::array();
        for (int i = 0; i < 60; ++i)
            h.push_back({{"call", "IZ" + std::to_string(1000 + i)}, {"first", "17/12 10:00"}, {"last", "17/12 12:00"},
                         {"count", i}, {"kind", "BBS"}});
        return {{"ok", true}, {"heard", h}};
    }
    static void rispondi(int c) {
        std::string req;
        char buf[4096];
        auto leggi = [&] {
            ssize_t n = read(c, buf, sizeof buf);
            if (n > 0) req.append(buf, static_cast<size_t>(n));
            return n > 0;
        };
        while (req.find("\r\n\r\n") == std::string::npos)
            if (!leggi()) return;
        const size_t testa = req.find("\r\n\r\n") + 4;
        size_t lunghezza = 0;
        for (const char* nome : {"Content-Length: ", "content-length: "})
            if (auto at = req.find(nome); at != std::string::npos && at < testa) lunghezza = std::stoul(req.substr(at + 16));
        while (req.size() < testa + lunghezza)
            if (!leggi()) return;
        const size_t da = req.find(' ') + 1;
        const std::string corpo = risposta(req.substr(da, req.find(' ', da) - da), req.substr(testa)).dump();
        const std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                            "Connection: close\r\n\r\n{}", corpo.size(), corpo);
        for (size_t fatto = 0; fatto < out.size();) {
            ssize_t n = write(c, out.data() + fatto, out.size() - fatto);
            if (n <= 0) return;
            fatto += static_cast<size_t>(n);
        }
    }

    int fd_;
    int port_ = 0;
    std::thread th_;
};

std::string ultima_riga(azk::console::App& app) {
    auto* log = app.findChild<QPlainTextEdit*>("log");
    return log->document()->lastBlock().previous().text().toStdString();
}

void TickRemote(benchmark::State& state) {
    Stazione s;
    StazioneHttp http;
    azk::console::App app(s.dir.str(), s.conf(), std::make_shared<azk::Remoto>(http.indirizzo()));
    app.show();
    QApplication::processEvents();
    Misure m;
    long long con_risposta = 0;
    for (auto _ : state) {
        // The probe's round runs while the window waits for its next tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::string prima = ultima_riga(app);
        m.misura(app);
        state.SetIterationTime(m.tick.back() / 1e3);
        // The rows a tick takes are shown by the next one.
        if (ultima_riga(app) != prima) ++con_risposta;
    }
    m.riporta(state);
    state.counters["ticks_with_new_rows"] = static_cast<double>(con_risposta);
}
BENCHMARK(TickRemote)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

long long campo_status(pid_t pid, const std::string& nome) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string riga; std::getline(in, riga);)
        if (riga.rfind(nome + ":", 0) == 0) return std::stoll(riga.substr(nome.size() + 1));
    return 0;
}

double cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string testo((std::istreambuf_iterator<char>(in)), {});
    std::istringstream resto(testo.substr(testo.rfind(')') + 2));
    std::string campo;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && resto >> campo; ++i) {
        if (i == 14) utime = std::stod(campo);
        if (i == 15) stime = std::stod(campo);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Idle(benchmark::State& state) {
    for (auto _ : state) {
        Stazione s;
        s.scrivi_stato();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        azk::test::Process p({azk::test::station_binary(), "--data", s.dir.str(), "--qui", "--non-avviare"});
        azk::test::OutputDrain drain(p);
        auto aspetta = [&](int secondi) {
            for (int i = 0; i < secondi; i += 2) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                s.scrivi_stato();
            }
        };
        aspetta(4);  // started, first ticks done
        if (p.wait(std::chrono::milliseconds(0))) {
            state.SkipWithError(("the console ended: " + p.output()).c_str());
            break;
        }
        double c0 = cpu_s(p.pid()), t0 = ora_ms(CLOCK_MONOTONIC);
        aspetta(10);
        double cpu = cpu_s(p.pid()) - c0, wall = (ora_ms(CLOCK_MONOTONIC) - t0) / 1e3;
        state.counters["cpu_percent_of_a_core"] = 100 * cpu / wall;
        state.counters["rss_MiB"] = static_cast<double>(campo_status(p.pid(), "VmRSS")) / 1024;
        state.counters["rss_peak_MiB"] = static_cast<double>(campo_status(p.pid(), "VmHWM")) / 1024;
        p.signal(SIGKILL);
        p.wait(std::chrono::seconds(5));
    }
}
BENCHMARK(Idle)->Unit(benchmark::kSecond)->Iterations(1);

// The child of FirstPaint: opens the window on `dir` and says when any of its widgets was first
// painted, counted from `t0` (the parent's monotonic clock before it started this process).
class PrimoDisegno : public QObject {
public:
    explicit PrimoDisegno(double t0) : t0_(t0) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            std::printf("%.3f\n", ora_ms(CLOCK_MONOTONIC) - t0_);
            std::fflush(stdout);
            std::_Exit(0);
        }
        return false;
    }

private:
    double t0_;
};

int figlio(int argc, char** argv) {
    double t0 = std::stod(argv[2]);
    QApplication qapp(argc, argv);
    azk::console::App app(argv[3], (fs::path(argv[3]) / "bbs.conf").string());
    PrimoDisegno filtro(t0);
    qapp.installEventFilter(&filtro);
    app.show();
    // Never painted: the parent reads an empty answer.
    QTimer::singleShot(30000, [] { std::_Exit(1); });
    return qapp.exec();
}

void FirstPaint(benchmark::State& state) {
    Stazione s;
    s.scrivi_stato();
    std::vector<double> ms;
    for (auto _ : state) {
        std::string t0 = std::to_string(ora_ms(CLOCK_MONOTONIC));
        std::vector<std::string> args = {"/proc/self/exe", "--primo-disegno", t0, s.dir.str()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int tubo[2];
        if (pipe(tubo) != 0) break;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, tubo[1], 1);
        pid_t pid = 0;
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(tubo[1]);
        std::string out;
        char buf[64];
        for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(tubo[0]);
        waitpid(pid, nullptr, 0);
        if (!out.empty()) ms.push_back(std::stod(out));
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["max_ms"] = percentile(ms, 1);
}
BENCHMARK(FirstPaint)->Unit(benchmark::kSecond)->Iterations(5);

constexpr int MESSAGGI = 100000;
constexpr int UTENTI = 5000;
constexpr double LIMITE_S = 120;  // one load that takes longer is reported as an error

// A station's data folder whose archive holds MESSAGGI messages (a third to ALL, the rest to the
// users; one in ten urgent, one in twenty deleted; most read) and UTENTI users with a name, a
// place and a few visits. Built once for the whole run.
struct ArchivioGrande {
    ArchivioGrande() {
        azk::test::write_file(dir / "bbs.conf", "[bbs]\ncall = BENCH\nport = auto\n");
        const std::string file = (dir / "bbs.db").string();
        azk::Store st(file);
        st.in_one_commit([&] {
            for (int u = 0; u < UTENTI; ++u) {
                const std::string call = utente(u);
                st.user_register(call);
                st.set_user_info(call, "Nome " + std::to_string(u), "Citta " + std::to_string(u % 300));
                for (int v = 0; v < u % 4; ++v) st.user_visit(call);
            }
        });
        {
            azk::store_detail::Db raw(file);
            const std::string body(300, 'b');
            raw.run("BEGIN");
            for (int i = 0; i < MESSAGGI; ++i) {
                const std::string to = i % 3 == 0 ? "ALL" : utente(i % UTENTI);
                const std::string date = azk::Clock::format(azk::STORE_TIME, azk::Clock::now() - (MESSAGGI - i) * 60.0);
                raw.run("INSERT INTO messages (sender, recipient, subject, body, date, urgent, deleted) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        utente((i * 7) % UTENTI), to, "subject " + std::to_string(i), body, date, i % 10 == 0 ? 1 : 0,
                        i % 20 == 0 ? 1 : 0);
                const long long id = raw.last_id();
                if (i % 4 != 0) raw.run("INSERT INTO reads (msg, call) VALUES (?, ?)", id, to);
            }
            raw.run("COMMIT");
        }
        st.checkpoint();
    }
    static std::string utente(int u) { return fmt::format("IZ{}{:04d}", u % 10, u); }
    std::string conf() const { return (dir / "bbs.conf").string(); }
    azk::test::TempDir dir;
};

ArchivioGrande& archivio_grande() {
    static ArchivioGrande a;
    return a;
}

// The list of a tab found by its name, or nothing when the tab has none (a placeholder).
azk::console::Elenco* lista_di(azk::console::App& app, const char* tab) {
    auto* w = app.findChild<QWidget*>(tab);
    return w ? w->findChild<azk::console::Elenco*>() : nullptr;
}

// The window thread's share of one reload: the call, then the deliveries of what the background
// reads found, until `fatto` holds and no read is left. It never runs the event loop, so no timer
// fires: what it measures is the reload alone.
struct Carico {
    double latency_ms = 0, window_cpu_ms = 0, window_held_ms = 0;
    bool finito = false;

    template <class Chiamata, class Fatto>
    void misura(azk::console::App& app, Chiamata chiamata, Fatto fatto) {
        const double t0 = ora_ms(CLOCK_MONOTONIC), c0 = ora_ms(CLOCK_THREAD_CPUTIME_ID);
        auto tratto = [&](auto&& fn) {
            const double a = ora_ms(CLOCK_MONOTONIC);
            fn();
            window_held_ms = std::max(window_held_ms, ora_ms(CLOCK_MONOTONIC) - a);
        };
        tratto(chiamata);
        while (ora_ms(CLOCK_MONOTONIC) - t0 < LIMITE_S * 1e3) {
            // Blocked here, the window thread spends no CPU: the read goes on in the pool.
            const bool ferme = app.letture().waitForDone(20);
            tratto([] { QCoreApplication::sendPostedEvents(); });
            // A delivery may start another read (one asked while the first ran).
            if (ferme && app.letture().waitForDone(0) && fatto()) {
                finito = true;
                break;
            }
        }
        latency_ms = ora_ms(CLOCK_MONOTONIC) - t0;
        window_cpu_ms = ora_ms(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
};

struct Serie {
    std::vector<double> latency, cpu, held;
    void aggiungi(const Carico& c) {
        latency.push_back(c.latency_ms);
        cpu.push_back(c.window_cpu_ms);
        held.push_back(c.window_held_ms);
    }
    void riporta(benchmark::State& state, int righe) const {
        state.counters["latency_median_ms"] = percentile(latency, 0.5);
        state.counters["latency_max_ms"] = percentile(latency, 1);
        state.counters["window_cpu_median_ms"] = percentile(cpu, 0.5);
        state.counters["window_cpu_max_ms"] = percentile(cpu, 1);
        state.counters["window_held_max_ms"] = percentile(held, 1);
        state.counters["rows"] = righe;
    }
};

// Whether this build's window has a list in `tab` (asked on an empty folder, before the big
// archive is built for nothing).
bool ha_lista(const char* tab) {
    azk::test::TempDir d;
    azk::test::write_file(d / "bbs.conf", "[bbs]\ncall = BENCH\nport = auto\n");
    azk::console::App app(d.str(), (d / "bbs.conf").string());
    return lista_di(app, tab) != nullptr;
}

// Each iteration a new window on the same archive: showing the tab starts its first load.
void TabFirstLoad(benchmark::State& state, const char* tab) {
    if (!ha_lista(tab)) {
        state.SkipWithError((std::string(tab) + " has no list on this build").c_str());
        return;
    }
    auto& a = archivio_grande();
    Serie serie;
    int righe = 0;
    for (auto _ : state) {
        azk::console::App app(a.dir.str(), a.conf());
        app.show();
        QCoreApplication::sendPostedEvents();
        auto* lista = lista_di(app, tab);
        auto* w = app.findChild<QWidget*>(tab);
        Carico c;
        c.misura(app, [&] { app.tabs()->setCurrentWidget(w); }, [&] { return lista->tabella()->rowCount() > 0; });
        if (!c.finito) {
            state.SkipWithError("the list stayed empty");
            break;
        }
        // What the new rows cost to paint, on the same thread.
        const double c1 = ora_ms(CLOCK_THREAD_CPUTIME_ID);
        QCoreApplication::sendPostedEvents();
        c.window_cpu_ms += ora_ms(CLOCK_THREAD_CPUTIME_ID) - c1;
        state.SetIterationTime(c.latency_ms / 1e3);
        serie.aggiungi(c);
        righe = lista->tabella()->rowCount();
        app.letture().waitForDone();
    }
    serie.riporta(state, righe);
}
BENCHMARK_CAPTURE(TabFirstLoad, Messages, "tab_Messages")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(TabFirstLoad, Users, "tab_Users")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One window, the tab loaded once and nothing selected: the reload of every fourth tick.
void TabReloadUnchanged(benchmark::State& state, const char* tab) {
    if (!ha_lista(tab)) {
        state.SkipWithError((std::string(tab) + " has no list on this build").c_str());
        return;
    }
    auto& a = archivio_grande();
    azk::console::App app(a.dir.str(), a.conf());
    app.show();
    QCoreApplication::sendPostedEvents();
    auto* lista = lista_di(app, tab);
    Carico primo;
    primo.misura(app, [&] { app.tabs()->setCurrentWidget(app.findChild<QWidget*>(tab)); },
                 [&] { return lista->tabella()->rowCount() > 0; });
    if (!primo.finito) {
        state.SkipWithError("the list stayed empty");
        return;
    }
    lista->clearSelection();
    QCoreApplication::sendPostedEvents();
    Serie serie;
    for (auto _ : state) {
        Carico c;
        c.misura(app, [&] { app.refresh_tab(false); }, [] { return true; });
        if (!c.finito) {
            state.SkipWithError("the reload did not end");
            break;
        }
        state.SetIterationTime(c.latency_ms / 1e3);
        serie.aggiungi(c);
    }
    serie.riporta(state, lista->tabella()->rowCount());
    app.letture().waitForDone();
}
BENCHMARK_CAPTURE(TabReloadUnchanged, Messages, "tab_Messages")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(TabReloadUnchanged, Users, "tab_Users")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && std::string(argv[1]) == "--primo-disegno") return figlio(argc, argv);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
