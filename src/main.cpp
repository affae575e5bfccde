// The program's entry: the command line, the headless station and the window role.
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/printf.h>
#include <iostream>
#include <thread>

#include "azkbbs/common.hpp"
#include "azkbbs/shared_library.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "console/entry.hpp"

namespace {

constexpr int RETRY_S = 60;
constexpr int SLEEP_S = 3600;

// The signals that end the station: the interrupt (Ctrl-C) and the termination signal that a
// service manager sends. Both stop the station cleanly, so that the sessions are told, the event
// log keeps its last rows and the status file goes.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes the stop signals for the whole process (they are blocked in every thread, the mask being
// set before any thread starts) and turns each into an exit request to the engine, so that the
// owner, even while it waits for a long start, stops the station at once. It sleeps in the wait
// until a signal comes: going away, it sends one to itself.
class SignalWatch {
public:
    explicit SignalWatch(azk::Engine& engine) : thread_([this, &engine] { watch(engine); }) {}
    ~SignalWatch() {
        done_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void watch(azk::Engine& engine) {
        const sigset_t set = stop_signals();
        while (true) {
            const int sig = sigwaitinfo(&set, nullptr);
            if (done_.load()) return;
            if (sig == SIGINT || sig == SIGTERM) engine.request_exit(0);
        }
    }
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The window role: the console lives in a module beside the program, opened only here, so the
// headless station never loads a window library.
int apri_console(int argc, char** argv, const std::string& data, const std::string& conf_path,
                 const std::string& nodo, const std::string& token, bool qui, bool non_avviare) {
#ifdef AZK_CONSOLE_MODULE
    const std::filesystem::path path = azk::module_path(AZK_CONSOLE_MODULE, AZK_CONSOLE_INSTALLED);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = module ? reinterpret_cast<AzkConsoleMain>(dlsym(module, "azk_console_main")) : nullptr;
    if (!entry) {
        const char* why = dlerror();
        std::cerr << fmt::sprintf("console del sysop non disponibile (%s): per la stazione senza finestra usa --servizio\n",
                                  why ? why : path.string());
        return 1;
    }
    AzkConsoleArgs args{argc, argv, data.c_str(), conf_path.c_str(), nodo.c_str(), token.c_str(), qui, non_avviare};
    return entry(&args);
#else
    (void)argc, (void)argv, (void)data, (void)conf_path, (void)nodo, (void)token, (void)qui, (void)non_avviare;
    std::cerr << "questa versione e' costruita senza la console del sysop: per la stazione usa --servizio\n";
    return 1;
#endif
}

// What is wrong with the data folder for a station (it keeps its archive and status files there),
// or empty when nothing is.
std::string cartella_sbagliata(const std::string& dir) {
    std::error_code ec;
    auto kind = std::filesystem::status(dir, ec).type();
    if (kind == std::filesystem::file_type::not_found)
        return fmt::sprintf("la cartella dei dati %s non esiste (--data)", dir);
    if (kind != std::filesystem::file_type::directory)
        return fmt::sprintf("%s non e' una cartella (--data)", dir);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return fmt::sprintf("nella cartella dei dati %s non si puo' scrivere (%s)", dir, std::strerror(errno));
    return "";
}

}  // namespace

namespace azk {

int bbs_senza_finestra(const std::string& data_dir, const std::string& conf_path) {
    // Before the engine starts any thread, so that every thread inherits the mask.
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::vector<std::string> doubts;
    Conf conf = config::read(conf_path, &doubts);
    Engine engine(conf, data_dir, {}, conf_path);
    engine.log(fmt::sprintf("servizio: configurazione da %s", conf_path));
    // A wrong --data would otherwise show only as the missing settings of a file that is not there.
    if (std::string wrong = cartella_sbagliata(data_dir); !wrong.empty()) {
        engine.log(fmt::sprintf("avvio fallito: %s", wrong));
        return 2;
    }
    if (!std::filesystem::exists(conf_path))
        engine.log(fmt::sprintf("ATTENZIONE: %s non c'e': la stazione parte con i valori di serie", conf_path));
    for (const std::string& d : doubts) engine.log(fmt::sprintf("ATTENZIONE: %s %s", conf_path, d));
    SignalWatch signals(engine);
    if (!engine.start()) {
        if (engine.exit_requested()) return engine.finish_exit();
        std::string err = engine.error();
        if (auto rotto = conf.find(config::CONF_ROTTO); rotto != conf.end())
            err = fmt::sprintf("%s non si legge (%s); %s", conf_path, config::as_text(rotto->second), err);
        engine.log(fmt::sprintf("avvio fallito: %s", err.empty() ? "?" : err));
        if (engine.gia_in_servizio() || trim(config::text(conf, "node_token")).empty()) return 2;
        engine.log("resto in piedi per la manutenzione a distanza: riprovo la radio ogni minuto");
        while (true) {
            if (engine.wait_exit(RETRY_S)) return engine.finish_exit();
            if (engine.start()) break;
        }
        engine.log("radio tornata: BBS in servizio");
    }
    while (!engine.wait_exit(SLEEP_S)) {
    }
    return engine.finish_exit();
}

}  // namespace azk

int main(int argc, char** argv) {
    // One allocator arena for the whole process. The allocator would give each new thread (a
    // session, a request) an arena of its own, up to eight per core, each first faulted in and
    // then holding its freed memory; the station's threads mostly wait, and the per-thread
    // caches take the small allocations without the arena's lock anyway.
    mallopt(M_ARENA_MAX, 1);
    // The interrupt is blocked in every thread of every role; the headless station takes it (and
    // the termination signal) through its SignalWatch.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CLI::App app{fmt::sprintf("AZK BBS %s - console del sysop", azk::VERSION)};
    std::string data = azk::cartella_programma(), conf, nodo, token;
    bool start = false, non_avviare = false, qui = false, servizio = false;
    app.add_option("--data", data, "cartella dei dati (archivio, bollettini, bbs.conf)");
    app.add_option("--conf", conf, "file di configurazione");
    app.add_flag("--start", start, "(non serve piu': la BBS si accende da sola) accende la BBS all'apertura");
    app.add_flag("--non-avviare", non_avviare,
                 "apre la console SENZA accendere la stazione (per guardare l'archivio e basta)");
    app.add_option("--nodo", nodo, "stazione lontana (indirizzo:porta): salta la ricerca");
    app.add_option("--token", token, "password del sysop per la stazione lontana");
    app.add_flag("--qui", qui, "non cercare stazioni: lavora su questa macchina");
    app.add_flag("--servizio", servizio,
                 "fa girare la BBS SENZA finestra: e' cosi' che la avvia il servizio di sistema");
    app.set_version_flag("--version", fmt::sprintf("AZK BBS %s", azk::VERSION), "mostra la versione ed esce");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        std::cerr << app.help();
        return 2;
    }

    std::string conf_path = conf.empty() ? (std::filesystem::path(data) / "bbs.conf").string() : conf;
    if (servizio) {
        try {
            return azk::bbs_senza_finestra(data, conf_path);
        } catch (const std::exception& e) {
            std::cerr << "errore: " << e.what() << "\n";
            return 1;
        }
    }

    return apri_console(argc, argv, data, conf_path, nodo, token, qui, non_avviare);
}
