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
#include "azkbbs/engine.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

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
    // Sessions end before the archive they use is closed.
    set_alert_bbs(nullptr);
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
    if (auto alert = alert_bbs()) s.last_round = alert->last_alert_text();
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
    if (running_.load()) return true;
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

    if (!prendi_il_ruolo()) return false;

    const std::string node_url = trim(config::text(conf_, "node_url"));
    // A station without a key asks for one before anything is built, so that a name the server
    // gives is the one the router and the radio use.
    if (!node_url.empty() && trim(config::text(conf_, "node_token")).empty()) registra_da_solo(node_url);
    const std::string node_token = trim(config::text(conf(), "node_token"));

    store_ = std::make_unique<Store>((std::filesystem::path(data_dir_) / DATA_FILE).string());
    eventi_start();

    std::string grid = trim(config::text(conf_, "grid"));
    if (grid.empty())
        grid = maidenhead(config::text(conf_, "lat"), config::text(conf_, "lon")).value_or("");
    std::vector<std::string> admins;
    std::string admin_list = config::text(conf_, "admin");
    size_t pos = 0;
    while (pos <= admin_list.size()) {
        size_t comma = admin_list.find(',', pos);
        if (comma == std::string::npos) comma = admin_list.size();
        std::string a = upper(trim(admin_list.substr(pos, comma - pos)));
        if (!a.empty()) admins.push_back(a);
        pos = comma + 1;
    }
    {
        std::lock_guard<std::mutex> g(state_lock_);
        grid_ = grid;
        admins_ = admins;
    }

    bul_ = std::make_unique<Bulletins>(data_dir_, config::text(conf_, "lat"), config::text(conf_, "lon"),
                                       config::text(conf_, "place"), logger(),
                                       [this](const Scossa& quake) { return avviso_terremoto(quake); });
    bul_->enabled = config::flag(conf_, "bulletins");
    bul_->alert_mag = config::real(conf_, "quake_alert_mag");
    long long every = config::integer(conf_, "bulletin_every");
    bul_->every = every == 0 ? 1800 : static_cast<int>(every);
    bul_->avvia();

    std::string profile = upper(config::text(conf_, "profile")).substr(0, 1);
    if (profile.empty()) profile = "P";
    auto router = std::make_shared<Router>(*store_, bul_.get(), upper(config::text(conf_, "call")), grid, admins,
                                           profile, this, logger());
    {
        std::lock_guard<std::mutex> g(state_lock_);
        router_ = router;
    }

    annulla_richieste_.store(false);
    running_.store(true);
    {
        std::lock_guard<std::mutex> g(state_lock_);
        started_at_ = Clock::now();
    }
    _avvia("aggiornamenti", [this] { _aggiornamenti_loop(); });

    if (nodo()) {
        // A link set by the owner stays as it is.
    } else if (!node_url.empty() && !node_token.empty()) {
        _accendi_nodo();
    } else if (!node_url.empty()) {
        log("ATTENZIONE: questa stazione NON e' registrata sul server, quindi in rete");
        log("  non la vede nessuno. Ci riprovo da solo fra qualche minuto.");
        _avvia("iscrizione", [this] { _nodo_retry_loop(); });
    } else if (node_url.empty() && !node_token.empty()) {
        log("ATTENZIONE: c'e' node_token ma manca node_url: la stazione non sa a quale server annunciarsi, e in "
            "rete non la vede nessuno.");
    }

    avvia_radio();

    long long tcp_port = config::integer(conf_, "tcp");
    if (tcp_port != 0) {
        try {
            tcp_ = std::make_shared<TcpLink>(static_cast<int>(tcp_port), logger());
            auto tcp = tcp_;
            threads_.emplace_back([router, tcp] { router->serve_tcp(*tcp); });
        } catch (const std::exception& e) {
            log(fmt::sprintf("porta TCP %d non disponibile: %s", tcp_port, e.what()));
            tcp_.reset();
        }
    }

    avvia_sorveglianza();

    long long purge_days = config::integer(conf_, "auto_purge_days");
    if (purge_days != 0) threads_.emplace_back([this, purge_days] { purge_loop(static_cast<int>(purge_days)); });
    threads_.emplace_back([this] { status_loop(); });
    threads_.emplace_back([this] { _avvisi_loop(); });
    threads_.emplace_back([this] { visti_loop(); });

    api_rate_.store(trim(config::text(conf_, "api_rate")).empty() ? 0 : config::integer(conf_, "api_rate"));
    const long long api_port = config::integer(conf_, "api_port");
    api_ = std::make_unique<Api>(*this, static_cast<int>(api_port), config::text(conf_, "api_bind"));
    // Told at once when off, so that the line keeps its place among the start's lines.
    if (api_port == 0)
        log("interfaccia programmi spenta (api_port = 0): il cercapersone e gli altri programmi non possono "
            "collegarsi a questa stazione");
    else
        threads_.emplace_back([this] { apri_api(); });

    const long long announce_port = config::integer(conf_, "announce_port");
    annuncio_ = std::make_unique<Annuncio>(*this, static_cast<int>(announce_port));
    try {
        if (annuncio_->start()) log(fmt::sprintf("annuncio sulla rete: porta UDP %d", announce_port));
    } catch (const std::system_error& e) {
        log(fmt::sprintf("annuncio sulla rete non partito: %s", repr(e.what())));
    }

    const std::string admin_text = join(admins, ", ");
    log(fmt::sprintf("BBS %s pronta come %s%s - amministratori: %s", VERSION, router->mycall(),
                     radio() ? " in " + mode() : tcp_ ? " (solo telnet)" : " SENZA RADIO: solo gestione",
                     admin_text.empty() ? "nessuno" : admin_text));
    return true;
}

void Engine::stop() {
    if (!running_.load()) return;
    spegni_nodo();
    if (!running_.exchange(false)) return;
    annulla_richieste_.store(true);
    // A stopped station's bulletins stay readable but never fetch or alert beside a new engine's.
    if (bul_) bul_->ferma();
    {
        std::lock_guard<std::mutex> g(wake_lock_);
        wake_.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(visti_lock_);
        visti_cv_.notify_all();
    }
    ferma_radio();
    if (tcp_) {
        try {
            tcp_->close();
        } catch (...) {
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
    set_alert_bbs(nullptr);
    std::shared_ptr<Router> router;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        router.swap(router_);
    }
    if (router) router->close();
    {
        std::lock_guard<std::mutex> g(state_lock_);
        mode_ = "-";
    }
    log("BBS fermata");
    eventi_stop();
    role_lock_.reset();
}

void Engine::_refresh_bulletins() {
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
    s["next_beacon"] = -1;
    // Time left to the next beacon: its interval less the time the channel has been quiet.
    if (auto a = alert_bbs(); run && r && a && a->beacon_on) {
        const int every = a->beacon_every.load();
        const double resta = (every > 0 ? every : 60) - (Clock::now() - a->silenzio_da());
        s["next_beacon"] = static_cast<long long>(std::max(0.0, resta));
    }
    if (stats)
        for (auto& [k, v] : stats->items()) s["db_" + k] = v;
    s["event_log_lost"] = eventi_persi_.load();
    return s;
}

namespace {

// One JSON value as the status file writes it (compact, ASCII only).
std::string json_value(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// The status file's text: the status map, then `sessions_list`, `ts`, `pid` and `role`. The
// session records are written piece by piece: the file is rewritten every two seconds with every
// session in it, and building them as a JSON tree cost more than all the rest of a quiet station.
std::string status_text(const nlohmann::ordered_json& status, const std::vector<SessionInfo>& open,
                        const std::string& role) {
    std::string text = json_value(status);
    text.pop_back();  // the closing brace
    const std::string quoted_role = json_value(role);
    text += text.size() > 1 ? ",\"sessions_list\":[" : "\"sessions_list\":[";
    for (size_t i = 0; i < open.size(); ++i) {
        const SessionInfo& si = open[i];
        text += fmt::format("{}{{\"call\":{},\"since\":{},\"last\":{},\"keys\":{},\"where\":{},\"kind\":{},\"role\":{}}}",
                            i ? "," : "", json_value(si.call), json_value(si.since), json_value(si.last), si.keys,
                            json_value(si.where), json_value(si.kind), quoted_role);
    }
    text += fmt::format("],\"ts\":{},\"pid\":{},\"role\":{}}}", json_value(Clock::now()),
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
    if (fd < 0) return;
    // Cut only when the spare held a longer text: cutting costs the file system work even when
    // nothing is cut.
    struct stat held {};
    bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
              ::fstat(fd, &held) == 0 &&
              (held.st_size <= static_cast<off_t>(text.size()) || ::ftruncate(fd, static_cast<off_t>(text.size())) == 0);
    ok = ::close(fd) == 0 && ok;
    if (!ok) return;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
        ::rename(tmp.c_str(), path.c_str());  // the first round, or a file system that cannot swap
}

void Engine::status_loop() {
    for (long long round = 1; running_.load(); ++round) {
        try {
            write_status();
        } catch (...) {
            // A status file that cannot be written is tried again next round.
        }
        _do_cmds(role());
        if (round % CHECKPOINT_ROUNDS == 0 && store_) {
            store_->checkpoint();
            try {
                store_->prune_log("usb", USB_LOG_KEEP);
            } catch (...) {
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
