#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/printf.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <filesystem>

#include "azkbbs/api.hpp"
#include "azkbbs/bulletins.hpp"
#include "azkbbs/discovery.hpp"
#include "azkbbs/modem.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/radio/supervisor.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "azkbbs/wire.hpp"

namespace azk {

namespace {

constexpr int STATUS_EVERY_S = 2;
constexpr int CHECKPOINT_ROUNDS = 150;
constexpr int USB_LOG_KEEP = 1500;
constexpr size_t CALL_MAX = 9;  // characters of a callsign in the archive

// The kind under which a log line goes into the archive's event log.
std::string log_kind(const std::string& text) {
    auto begins = [&](const char* p) { return text.rfind(p, 0) == 0; };
    auto has = [&](const char* p) { return text.find(p) != std::string::npos; };
    if (begins("USB ")) return "usb";
    if (has("LOGIN")) return "login";
    if (has("LOGOUT")) return "logout";
    if (begins("MSG")) return "msg";
    if (begins("SYSOP")) return "sysop";
    if (has("avviso a ALL")) return "beacon";
    if (begins("modem")) return "modem";
    return "info";
}

// The callsign an event-log line is about: the word after the event of a login, a refused login,
// a logout, an enrollment or a sysop's action from his session; empty for other lines.
std::string log_call(const std::string& text) {
    for (const char* event : {"LOGIN RIFIUTATO ", "LOGIN ", "LOGOUT ", "ISCRIZIONE ", "SYSOP "}) {
        if (text.rfind(event, 0) != 0) continue;
        const size_t from = std::strlen(event);
        const size_t end = std::min(text.find_first_of(" :", from), text.size());
        const std::string word = text.substr(from, end - from);
        bool call = !word.empty() && word.size() <= CALL_MAX;
        for (char c : word) call = call && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/');
        return call ? word : "";
    }
    return "";
}

}  // namespace

Engine::Engine(Conf conf, std::string data_dir, Logger on_log, std::string conf_path)
    : conf_(std::move(conf)), data_dir_(std::move(data_dir)), conf_path_(std::move(conf_path)),
      on_log_(std::move(on_log)) {
    if (conf_path_.empty()) conf_path_ = (std::filesystem::path(data_dir_) / "bbs.conf").string();
    long long n = config::integer(conf_, "log_lines");
    max_lines_ = n > 0 ? static_cast<size_t>(n) : 500;
}

Engine::~Engine() {
    stop();
    bul_.reset();
    store_.reset();
}

std::shared_ptr<Router> Engine::router() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return router_;
}

void Engine::log_text(const std::string& raw) {
    // Log lines quote what users typed: nothing of it reaches a terminal as a control byte.
    const std::string text = visibile(raw);
    std::string line = Clock::format_now("%H:%M:%S") + " " + text;
    {
        std::lock_guard<std::mutex> g(lines_lock_);
        lines_.push_back(line);
        while (lines_.size() > max_lines_) lines_.pop_front();
    }
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (on_log_) {
        try {
            on_log_(line);
        } catch (...) {
            // The listener's faults are its own.
        }
    }
    // Follow-on lines (two blanks in front) stay out of the event log.
    if (text.rfind("  ", 0) != 0) {
        std::lock_guard<std::mutex> g(eventi_lock_);
        if (!eventi_aperto_) return;
        if (eventi_.size() >= EVENTI_MAX) {
            ++eventi_persi_;
            return;
        }
        eventi_.push_back({log_kind(text), log_call(text), text, Clock::now()});
        // The writer waits for the first line of a batch only; lines joining a waiting batch
        // must not wake it once each (two thread switches per line under a stream of lines).
        if (eventi_.size() == 1) eventi_cv_.notify_one();
    }
}

void Engine::eventi_start() {
    {
        std::lock_guard<std::mutex> g(eventi_lock_);
        eventi_aperto_ = true;
        eventi_fine_ = false;
    }
    eventi_thread_ = std::thread([this] { eventi_loop(); });
}

void Engine::eventi_stop() {
    {
        std::lock_guard<std::mutex> g(eventi_lock_);
        eventi_aperto_ = false;
        eventi_fine_ = true;
        eventi_cv_.notify_all();
    }
    if (eventi_thread_.joinable()) eventi_thread_.join();
}

void Engine::eventi_loop() {
    std::vector<Store::EventRow> batch;
    std::unique_lock<std::mutex> g(eventi_lock_);
    auto prossimo = std::chrono::steady_clock::now();  // the earliest moment of the next commit
    while (true) {
        eventi_cv_.wait(g, [this] { return eventi_fine_ || !eventi_.empty(); });
        if (eventi_.empty()) return;
        eventi_cv_.wait_until(g, prossimo, [this] { return eventi_fine_; });
        batch.assign(std::make_move_iterator(eventi_.begin()), std::make_move_iterator(eventi_.end()));
        eventi_.clear();
        while (!batch.empty()) {
            const bool fine = eventi_fine_;
            g.unlock();
            bool written = false, failed = false;
            try {
                written = store_->log_events_now(batch);
            } catch (const std::exception&) {
                failed = true;
            }
            g.lock();
            // Stopping does not wait for an archive that stays locked.
            if (failed || (!written && fine)) {
                eventi_persi_ += static_cast<long long>(batch.size() + (fine ? eventi_.size() : 0));
                if (fine) eventi_.clear();
                batch.clear();
            } else if (written) {
                batch.clear();
                prossimo = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(EVENTI_OGNI_S));
            } else {
                // Another process holds the write lock: the rows wait, in order, behind this batch.
                eventi_cv_.wait_for(g, std::chrono::duration<double>(EVENTI_RIPROVA_S), [this] { return eventi_fine_; });
            }
        }
    }
}

Logger Engine::logger() {
    return [this](const std::string& text) { log_text(text); };
}

std::string Engine::error() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return error_;
}

void Engine::set_error(const std::string& e) {
    std::lock_guard<std::mutex> g(state_lock_);
    error_ = e;
}

std::string Engine::mode() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return mode_;
}

std::deque<std::string> Engine::lines() const {
    std::lock_guard<std::mutex> g(lines_lock_);
    return lines_;
}

std::shared_ptr<Nodo> Engine::nodo() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return nodo_;
}

void Engine::set_nodo(std::shared_ptr<Nodo> nodo) {
    std::lock_guard<std::mutex> g(state_lock_);
    nodo_ = std::move(nodo);
}

void Engine::visto(const std::string& call) {
    if (!running_.load() || !nodo()) return;
    {
        std::lock_guard<std::mutex> g(visti_lock_);
        // A visit the server did not hear about is told again at the next login.
        if (visti_.size() >= VISTI_MAX) return;
        visti_.push_back(call);
    }
    visti_cv_.notify_one();
}

void Engine::visti_loop() {
    std::unique_lock<std::mutex> g(visti_lock_);
    while (true) {
        visti_cv_.wait(g, [this] { return !running_.load() || !visti_.empty(); });
        if (!running_.load()) break;
        std::string call = std::move(visti_.front());
        visti_.pop_front();
        g.unlock();
        if (auto n = nodo()) {
            try {
                n->visto(call);
            } catch (...) {
                // Told again at the next login.
            }
        }
        g.lock();
    }
    visti_.clear();
}

StationSummary Engine::summary() const {
    StationSummary s;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        if (running_.load() && started_at_) s.uptime = static_cast<long long>(Clock::now() - *started_at_);
    }
    if (auto a = air()) s.last_round = a->last_round_text();
    return s;
}

Conf Engine::conf() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return conf_;
}

std::string Engine::role() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return trim(config::text(conf_, "port")).empty() ? "telnet" : "radio";
}

std::string Engine::status_path() const {
    return (std::filesystem::path(data_dir_) / fmt::sprintf("bbs_status_%s.json", role())).string();
}

bool Engine::prendi_il_ruolo() {
    gia_in_servizio_.store(false);
    auto path = std::filesystem::path(data_dir_) / fmt::sprintf("bbs_%s.lock", role());
    auto lock = std::make_unique<LockFile>(path.string());
    try {
        if (!lock->take()) {
            // The other station owns the status file and the sessions: this one touches nothing.
            gia_in_servizio_.store(true);
            set_error(fmt::sprintf("un'altra stazione %s e' gia' in servizio su questa cartella (processo %s)",
                                   role(), lock->holder()));
            return false;
        }
    } catch (const std::exception& e) {
        // A folder where the lock cannot be written is judged by the archive, which needs it too.
        log(fmt::sprintf("ATTENZIONE: %s", e.what()));
        return true;
    }
    role_lock_ = std::move(lock);
    return true;
}

bool Engine::start() {
    std::lock_guard<std::mutex> life(life_lock_);
    if (built_) return true;
    set_error("");
    if (auto it = conf_.find(config::CONF_ROTTO); it != conf_.end()) {
        log(fmt::sprintf("ATTENZIONE: il bbs.conf non si legge (%s).", config::as_text(it->second)));
        log("  la stazione parte con i valori di serie: correggi il file e riavvia");
    }
    auto problems = config::check(conf_);
    if (!problems.empty()) {
        const std::string joined = join(problems, "; ");
        set_error(joined);
        log("configurazione da correggere:", joined);
        return false;
    }
    if (exit_requested()) {
        set_error("avvio interrotto: il programma si sta chiudendo");
        return false;
    }
    if (!prendi_il_ruolo()) return false;
    built_ = true;
    starting_.store(true);
    try {
        build();
    } catch (const std::exception& e) {
        starting_.store(false);
        // Whatever was built goes, so that the process stays up with a clean engine.
        set_error(e.what());
        teardown();
        return false;
    }
    starting_.store(false);
    ready_ = true;
    return true;
}

void Engine::unless_stopping() const {
    if (stopping_.load() || exit_requested()) throw std::runtime_error("avvio interrotto");
}

void Engine::build() {
    annulla_richieste_.store(false);
    // Set before any step may wait, so that a stop meanwhile ends the wait: either the stop sees
    // the start running, or the start sees the stop.
    running_.store(true);
    unless_stopping();

    const std::string node_url = trim(config::text(conf_, "node_url"));
    // A station without a key asks for one before anything is built, so that a name the server
    // gives is the one the router and the radio use.
    if (!node_url.empty() && trim(config::text(conf_, "node_token")).empty()) registra_da_solo(node_url);
    settings_ = StartSettings::read(conf());
    unless_stopping();

    open_archive();
    open_bulletins();
    auto router = open_router();
    open_air();
    {
        std::lock_guard<std::mutex> g(state_lock_);
        started_at_ = Clock::now();
    }
    _avvia("aggiornamenti", [this] { _aggiornamenti_loop(); });
    open_node();
    avvia_radio();
    unless_stopping();
    open_telnet(router);
    avvia_sorveglianza();
    start_loops();
    open_interfaces();
    unless_stopping();

    std::string admin_text;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        admin_text = join(admins_, ", ");
    }
    log(fmt::sprintf("BBS %s pronta come %s%s - amministratori: %s", VERSION, router->mycall(),
                     radio() ? " in " + mode() : tcp_ ? " (solo telnet)" : " SENZA RADIO: solo gestione",
                     admin_text.empty() ? "nessuno" : admin_text));
}

void Engine::open_archive() {
    store_ = std::make_unique<Store>((std::filesystem::path(data_dir_) / DATA_FILE).string());
    eventi_start();
}

void Engine::open_bulletins() {
    try {
        bul_ = std::make_unique<Bulletins>(data_dir_, settings_.lat, settings_.lon, settings_.place, logger(),
                                           [this](const Scossa& quake) { return avviso_terremoto(quake); });
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::runtime_error(fmt::sprintf("la cartella dei bollettini %s non si prepara (%s)",
                                              e.path1().string(), e.code().message()));
    }
    bul_->enabled = settings_.bulletins;
    bul_->alert_mag = settings_.quake_alert_mag;
    bul_->every = settings_.bulletin_every;
    bul_->start();
}

std::shared_ptr<Router> Engine::open_router() {
    {
        std::lock_guard<std::mutex> g(state_lock_);
        grid_ = settings_.grid;
        admins_ = settings_.admins;
    }
    auto router = std::make_shared<Router>(*store_, bul_.get(), settings_.call, settings_.grid, settings_.admins,
                                           settings_.profile, this, logger(), [this] { return session_settings(); });
    std::lock_guard<std::mutex> g(state_lock_);
    router_ = router;
    return router;
}

std::shared_ptr<Air> Engine::air() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return air_;
}

AirSettings Engine::air_settings() const {
    const Conf c = conf();
    AirSettings s;
    s.call = settings_.call;
    s.grid = settings_.grid;
    s.cols = misure(profilo(settings_.profile).value_or(*profilo(PROFILE_DEFAULT))).cols;
    s.alert_every = static_cast<int>(config::integer(c, "alert_every"));
    s.beacon_on = config::flag(c, "beacon");
    s.beacon_every = static_cast<int>(config::integer(c, "beacon_every"));
    s.urgent_on = config::flag(c, "urgent_alerts");
    return s;
}

AirHooks Engine::air_hooks() {
    AirHooks h;
    h.log = logger();
    h.sessions = [this] { return sessions(); };
    // The single-session driver's callers share one screen session, which never shows in the
    // list of live sessions.
    h.sessioni_su = [this](RadioDriver& d) -> std::function<void(const std::string&)> {
        auto router = this->router();
        if (!router) return {};
        std::shared_ptr<Bbs> b = router->make_session(d);
        const double now = Clock::now();
        b->sessione = std::make_shared<SessionRecord>(SessionInfo{"-", now, now, 0, "-", "radio"});
        return [b](const std::string& first) { b->run_one(first); };
    };
    return h;
}

void Engine::open_air() {
    auto air = std::make_shared<Air>(*store_, air_settings(), air_hooks());
    {
        std::lock_guard<std::mutex> g(state_lock_);
        air_ = air;
    }
    air->avvia();
}

SessionSettings Engine::session_settings() const {
    const Conf c = conf();
    SessionSettings s;
    s.session_timeout = static_cast<int>(config::integer(c, "session_timeout"));
    s.resend_after = static_cast<int>(config::integer(c, "resend_after"));
    s.welcome_line = config::text(c, "welcome");
    s.sysop_call = upper(trim(config::text(c, "sysop")));
    s.lang = config::text(c, "lang");
    s.enroll_on = config::flag(c, "enroll");
    return s;
}

Engine::StartSettings Engine::StartSettings::read(const Conf& c) {
    StartSettings s;
    s.call = upper(config::text(c, "call"));
    s.lat = config::text(c, "lat");
    s.lon = config::text(c, "lon");
    s.place = config::text(c, "place");
    s.grid = trim(config::text(c, "grid"));
    if (s.grid.empty()) s.grid = maidenhead(s.lat, s.lon).value_or("");
    const std::string admin_list = config::text(c, "admin");
    for (size_t pos = 0; pos <= admin_list.size();) {
        const size_t comma = std::min(admin_list.find(',', pos), admin_list.size());
        if (std::string a = upper(trim(admin_list.substr(pos, comma - pos))); !a.empty()) s.admins.push_back(a);
        pos = comma + 1;
    }
    s.profile = upper(config::text(c, "profile")).substr(0, 1);
    if (s.profile.empty()) s.profile = "P";
    s.node_url = trim(config::text(c, "node_url"));
    s.node_token = trim(config::text(c, "node_token"));
    s.bulletins = config::flag(c, "bulletins");
    s.quake_alert_mag = config::real(c, "quake_alert_mag");
    if (const long long every = config::integer(c, "bulletin_every"); every != 0) s.bulletin_every = static_cast<int>(every);
    s.tcp = config::integer(c, "tcp");
    s.purge_days = config::integer(c, "auto_purge_days");
    s.api_rate = trim(config::text(c, "api_rate")).empty() ? 0 : config::integer(c, "api_rate");
    s.api_port = config::integer(c, "api_port");
    s.api_bind = config::text(c, "api_bind");
    s.announce_port = config::integer(c, "announce_port");
    return s;
}

void Engine::open_node() {
    const std::string& node_url = settings_.node_url;
    const std::string& node_token = settings_.node_token;
    if (nodo()) {
        // A link set by the owner stays as it is.
    } else if (!node_url.empty() && !node_token.empty()) {
        accendi_nodo();
    } else if (!node_url.empty()) {
        log("ATTENZIONE: questa stazione NON e' registrata sul server, quindi in rete");
        log("  non la vede nessuno. Ci riprovo da solo fra qualche minuto.");
        _avvia("iscrizione", [this] { _nodo_retry_loop(); });
    } else if (!node_token.empty()) {
        log("ATTENZIONE: c'e' node_token ma manca node_url: la stazione non sa a quale server annunciarsi, e in "
            "rete non la vede nessuno.");
    }
}

void Engine::open_telnet(const std::shared_ptr<Router>& router) {
    const long long tcp_port = settings_.tcp;
    if (tcp_port == 0) return;
    try {
        tcp_ = std::make_shared<TcpLink>(static_cast<int>(tcp_port), logger());
        auto tcp = tcp_;
        threads_.emplace_back([router, tcp] { router->serve_tcp(*tcp); });
    } catch (const std::exception& e) {
        log(fmt::sprintf("porta TCP %d non disponibile: %s", tcp_port, e.what()));
        tcp_.reset();
    }
}

void Engine::start_loops() {
    const long long purge_days = settings_.purge_days;
    if (purge_days != 0) threads_.emplace_back([this, purge_days] { purge_loop(static_cast<int>(purge_days)); });
    threads_.emplace_back([this] { status_loop(); });
    threads_.emplace_back([this] { _avvisi_loop(); });
    threads_.emplace_back([this] { visti_loop(); });
}

void Engine::open_interfaces() {
    api_rate_.store(settings_.api_rate);
    const long long api_port = settings_.api_port;
    api_ = std::make_unique<Api>(*this, static_cast<int>(api_port), settings_.api_bind);
    // Told at once when off, so that the line keeps its place among the start's lines.
    if (api_port == 0)
        log("interfaccia programmi spenta (api_port = 0): il cercapersone e gli altri programmi non possono "
            "collegarsi a questa stazione");
    else
        threads_.emplace_back([this] { apri_api(); });

    const long long announce_port = settings_.announce_port;
    annuncio_ = std::make_unique<Annuncio>(
        [this] {
            nlohmann::ordered_json now = nlohmann::ordered_json::object();
            try {
                now = status();
            } catch (const std::exception&) {
                // The packet goes out with the settings alone while the status cannot be read.
            }
            return cartellino(conf(), now);
        },
        static_cast<int>(announce_port));
    try {
        if (annuncio_->start()) log(fmt::sprintf("annuncio sulla rete: porta UDP %d", announce_port));
    } catch (const std::system_error& e) {
        log(fmt::sprintf("annuncio sulla rete non partito: %s", repr(e.what())));
    }
}

void Engine::interrupt() {
    stopping_.store(true);
    running_.store(false);
    annulla_richieste_.store(true);
    {
        std::lock_guard<std::mutex> g(wake_lock_);
        wake_.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(visti_lock_);
        visti_cv_.notify_all();
    }
    if (starting_.load()) {
        // The start may be waiting for the radio's port: the supervisor gives up; the driver it
        // may hold is released again by the teardown, which is safe.
        std::shared_ptr<RadioSupervisor> sup;
        {
            std::lock_guard<std::mutex> g(radio_lock_);
            sup = radio_;
        }
        if (sup) sup->ferma();
    }
}

void Engine::stop() {
    interrupt();
    std::lock_guard<std::mutex> life(life_lock_);
    if (built_) teardown();
    stopping_.store(false);
}

void Engine::teardown() {
    running_.store(false);
    if (auto a = air()) a->interrompi();
    spegni_nodo();
    // A stopped station's bulletins stay readable but never fetch or alert beside a new engine's.
    if (bul_) bul_->stop();
    // Every session is told before its link goes: the radio's while the driver still sends.
    if (auto router = this->router()) router->hang_up();
    ferma_radio();
    // After the radio: a session on the single-session driver ends with its port.
    std::shared_ptr<Air> air;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        air.swap(air_);
    }
    if (air) air->ferma();
    if (tcp_) {
        try {
            tcp_->close();
        } catch (const std::exception&) {
            // A listener that fails to close is dropped just the same.
        }
    }
    ferma_fili();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // After the opener thread has ended, so that a start in progress is never missed.
    if (api_) api_->stop();
    api_.reset();
    if (annuncio_) annuncio_->stop();
    annuncio_.reset();
    tcp_.reset();
    // The sessions end here, before a later start replaces the archive and bulletins they use.
    air.reset();
    std::shared_ptr<Router> router;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        router.swap(router_);
        mode_ = "-";
    }
    if (router) router->close();
    if (ready_) log("BBS fermata");
    eventi_stop();
    role_lock_.reset();
    built_ = ready_ = false;
}

void Engine::request_exit(int status, std::function<int()> after_stop) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> g(exit_lock_);
        if (exit_status_) return;
        exit_status_ = status;
        after_stop_ = std::move(after_stop);
        listener = exit_listener_;
        exit_cv_.notify_all();
    }
    interrupt();
    if (listener) listener();
}

bool Engine::wait_exit(double seconds) {
    std::unique_lock<std::mutex> g(exit_lock_);
    return exit_cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return exit_status_.has_value(); });
}

bool Engine::exit_requested() const {
    std::lock_guard<std::mutex> g(exit_lock_);
    return exit_status_.has_value();
}

int Engine::finish_exit() {
    stop();
    std::function<int()> after;
    int status;
    {
        std::lock_guard<std::mutex> g(exit_lock_);
        status = exit_status_.value_or(0);
        after.swap(after_stop_);
    }
    if (after) status = after();
    std::fflush(nullptr);
    return status;
}

void Engine::set_exit_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> g(exit_lock_);
    exit_listener_ = std::move(listener);
}

void Engine::refresh_bulletins() {
    if (bul_) bul_->aggiorna_subito();
}

bool Engine::pause(double seconds) {
    std::unique_lock<std::mutex> g(wake_lock_);
    wake_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return !running_.load(); });
    return running_.load();
}

std::vector<SessionInfo> Engine::sessions() {
    auto router = this->router();
    if (!router) return {};
    return router->sessions();
}

bool Engine::kick(const std::string& key) {
    auto router = this->router();
    if (!router) return false;
    try {
        if (!router->kick(key)) return false;
        log(fmt::sprintf("SYSOP: chiusa la sessione di %s", key));
        return true;
    } catch (const std::exception& e) {
        log(fmt::sprintf("chiusura sessione %s: %s", key, e.what()));
        return false;
    }
}

nlohmann::ordered_json Engine::status() {
    return status_of(sessions().size());
}

nlohmann::ordered_json Engine::status_of(size_t open_sessions) {
    // The archive and the router are asked before the state lock is taken, never under it.
    std::optional<nlohmann::json> stats;
    if (store_) {
        try {
            stats = nlohmann::json(store_->stats());
        } catch (...) {
            // Counters are left out while the archive fails.
        }
    }
    nlohmann::ordered_json s;
    bool run = running_.load();
    {
        std::lock_guard<std::mutex> g(state_lock_);
        s["running"] = run;
        s["mode"] = mode_;
        s["call"] = config::text(conf_, "call");
        s["version"] = VERSION;
        s["update"] = aggiornamento_;
        s["grid"] = grid_.empty() ? maidenhead(config::text(conf_, "lat"), config::text(conf_, "lon")).value_or("")
                                  : grid_;
        s["port"] = porta_usata_.empty() ? config::text(conf_, "port") : porta_usata_;
        s["tcp"] = config::integer(conf_, "tcp");
        s["uptime"] = run && started_at_ ? static_cast<long long>(Clock::now() - *started_at_) : 0;
        s["sessions"] = open_sessions;
        s["error"] = error_;
    }
    auto r = radio();
    s["radio_ok"] = r != nullptr;
    s["radio_muta_da"] = r ? static_cast<long long>(Clock::now() - r->visto()) : -1;
    // Time left to the next beacon, while the air serves a radio with the beacon on.
    auto a = air();
    s["next_beacon"] = run && r && a ? a->next_beacon().value_or(-1) : -1;
    if (stats)
        for (auto& [k, v] : stats->items()) s["db_" + k] = v;
    s["event_log_lost"] = eventi_persi_.load();
    return s;
}

namespace {

// The status file's text: the status map, then `sessions_list`, `ts`, `pid` and `role`. The
// session records are written piece by piece: the file is rewritten every two seconds with every
// session in it, and building them as a JSON tree cost more than all the rest of a quiet station.
std::string status_text(const nlohmann::ordered_json& status, const std::vector<SessionInfo>& open,
                        const std::string& role) {
    std::string text = wire::compact(status);
    text.pop_back();  // the closing brace
    const std::string quoted_role = wire::compact(role);
    text += text.size() > 1 ? ",\"sessions_list\":[" : "\"sessions_list\":[";
    for (size_t i = 0; i < open.size(); ++i) {
        if (i) text += ',';
        text += wire::session_text(open[i], "\"role\":" + quoted_role);
    }
    text += fmt::format("],\"ts\":{},\"pid\":{},\"role\":{}}}", wire::compact(Clock::now()),
                        static_cast<long long>(getpid()), quoted_role);
    return text;
}

}  // namespace

void Engine::write_status() {
    const std::string role = this->role();
    const std::vector<SessionInfo> open = sessions();
    const std::string path = status_path(), tmp = path + ".tmp",
                      text = status_text(status_of(open.size()), open, role);
    // Readers always see a whole file. Written every round, so no file is created and freed each
    // time: the text goes over the spare file, which then swaps names with the current one.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && ::unlink(tmp.c_str()) == 0)  // something else in the way
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp);
    // Cut only when the spare held a longer text: cutting costs the file system work even when
    // nothing is cut.
    struct stat held {};
    bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
              ::fstat(fd, &held) == 0 &&
              (held.st_size <= static_cast<off_t>(text.size()) || ::ftruncate(fd, static_cast<off_t>(text.size())) == 0);
    const int write_errno = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) throw std::system_error(errno, std::generic_category(), tmp);
    if (!ok) throw std::system_error(write_errno, std::generic_category(), tmp);
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0 &&
        ::rename(tmp.c_str(), path.c_str()) != 0)  // the first round, or a file system that cannot swap
        throw std::system_error(errno, std::generic_category(), path);
}

void Engine::status_loop() {
    // A status file that cannot be written (folder read-only, disk full) is tried again every
    // round; the log says so when it starts failing and when it is written again, not every round.
    bool scritto = true;
    for (long long round = 1; running_.load(); ++round) {
        try {
            write_status();
            if (!scritto) log("file di stato di nuovo scritto");
            scritto = true;
        } catch (const std::exception& e) {
            if (scritto) log(fmt::sprintf("file di stato non scritto: %s", utf8_prefix(e.what(), 120)));
            scritto = false;
        }
        do_cmds(role());
        if (round % CHECKPOINT_ROUNDS == 0 && store_) {
            store_->checkpoint();
            try {
                store_->prune_log("usb", USB_LOG_KEEP);
            } catch (...) {
                // The traffic rows are pruned again at the next checkpoint.
            }
        }
        if (!pause(STATUS_EVERY_S)) break;
    }
    std::error_code ec;
    std::filesystem::remove(status_path(), ec);
    std::filesystem::remove(status_path() + ".tmp", ec);
}

void Engine::apri_api() {
    const Conf conf = this->conf();
    const long long port = config::integer(conf, "api_port");
    const std::string bind = config::text(conf, "api_bind");
    if (trim(config::text(conf, "port")).empty() && !pause(3)) return;
    if (!running_.load()) return;
    try {
        if (!api_->start()) return;
        log(fmt::sprintf("interfaccia programmi in ascolto su %s:%d (HTTP)", bind, port));
        if (bind.rfind("127.", 0) == 0)
            log(fmt::sprintf("attenzione: l'interfaccia risponde SOLO da questo computer (api_bind = %s). Per usarla "
                             "dal cercapersone su un altro computer serve api_bind = 0.0.0.0",
                             bind));
    } catch (const std::system_error& e) {
        if (e.code().value() == EADDRINUSE)
            log("interfaccia programmi: la serve gia' l'altro servizio");
        else
            log(fmt::sprintf("interfaccia programmi non partita: %s", e.what()));
    }
}

void Engine::purge_loop(int days) {
    while (running_.load()) {
        try {
            int n = store_->purge(days);
            if (n > 0) log(fmt::sprintf("pulizia automatica: tolti %d messaggi piu' vecchi di %d giorni", n, days));
        } catch (const std::exception& e) {
            log(fmt::sprintf("pulizia automatica: %s", e.what()));
        }
        if (!pause(3600)) break;
    }
}

}  // namespace azk
