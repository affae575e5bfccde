/*
 * Routes radio lines and telnet connections to screen sessions, each running on a thread of its
 * own. A radio line enters at on_line, which sets beacons and other BBS stations aside, tries the
 * live session, and leaves the rest to smista, at once or on the worker; smista restarts a
 * session, refuses it, answers an exit key or opens a new one. Radio and telnet sessions share one
 * table under lock_, and an entry whose alive flag is false counts as no session. Links are closed
 * and threads joined with lock_ released, because an ending session takes that lock to remove its
 * entry.
 */
#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "azkbbs/bulletins.hpp"
#include "azkbbs/modem.hpp"
#include "azkbbs/router.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Remembers `call` at `now`; a full table forgets the callsign heard longest ago.
void ricorda(std::map<std::string, double>& tabella, const std::string& call, double now) {
    // A callsign already in the table is only refreshed, so it pushes nobody out. With 256
    // entries, a new callsign first removes the one with the smallest time, and the size stays
    // 256.
    if (tabella.size() >= Router::NOMINATIVI_MAX && !tabella.contains(call))
        tabella.erase(std::min_element(tabella.begin(), tabella.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; }));
    tabella[call] = now;
}

}  // namespace

// The worker is built from log_, so log_ must stay declared before disparte_: members are
// initialised in declaration order, not in the order written here. The store, bulletins and
// station are held by reference or pointer and must outlive the router.
Router::Router(Store& st, Bulletins* bul, std::string mycall, std::string grid, std::vector<std::string> admins,
               std::string profile, Station* station, Logger log, std::function<SessionSettings()> settings)
    : st_(st), bul_(bul), mycall_(std::move(mycall)), grid_(std::move(grid)), admins_(std::move(admins)),
      profile_(std::move(profile)), station_(station), log_(log ? std::move(log) : log_su_stdout()),
      settings_(std::move(settings)), guardia_(std::make_shared<LoginGuard>()),
      disparte_("smistamento", IN_DISPARTE_MAX, log_) {}

Router::~Router() { close(); }

// Goes through the whole table without looking at alive, and a failed send does not keep the line
// from the sessions after it.
void Router::hang_up() {
    std::vector<Entry> open;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [key, e] : sessions_) open.push_back(e);
    }
    for (auto& e : open) {
        try {
            e.link->send(std::string("NO CARRIER") + CRLF);
        } catch (const std::exception&) {
            // A link already gone has nobody left to tell.
        }
    }
}

void Router::close() {
    // The lines already handed over are dealt with first: no session opens after this.
    disparte_.close();
    // Copied entries share ownership of their links, so a session that removes itself from the
    // table meanwhile does not pull its link away from this loop.
    std::vector<Entry> open;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [key, e] : sessions_) open.push_back(e);
    }
    for (auto& e : open) {
        try {
            e.link->chiudi("stazione spenta");
        } catch (const std::exception& e) {
            log(fmt::sprintf("chiusura di una sessione: %s", e.what()));
        }
    }
    // Links are closed before the joins, since a thread still waiting for input would not end. The
    // list is swapped out so that the joins run without threads_lock_.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> ending;
    {
        std::lock_guard<std::mutex> g(threads_lock_);
        ending.swap(threads_);
    }
    for (auto& [t, alive] : ending)
        if (t.joinable()) t.join();
}

// The first word must be the sender's own callsign and the last must look like a time: from AB1CD,
// "ab1cd test 12:34" passes and "ab1cd 1:34" does not. Only the shape counts, so 99:99 passes too.
bool Router::e_un_beacon(const std::string& call, const std::string& line) {
    auto parts = split_ws(trim(line));
    if (parts.size() < 2 || upper(parts.front()) != upper(call)) return false;
    const std::string& t = parts.back();
    return t.size() == 5 && t[2] == ':' && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[3]) && is_digit(t[4]);
}

// Looks at the text alone; consegna adds the test on silence before it takes such a line as a
// restart.
bool Router::e_un_login(const std::string& line) {
    const Presentazione s = leggi_presentazione(line);
    return s.in_testa && !s.parole.empty();
}

// Hands out a shared copy, so a driver replaced by set_modem stays alive while a caller is still
// using it.
std::shared_ptr<ServerDriver> Router::modem() const {
    std::lock_guard<std::mutex> g(modem_lock_);
    return modem_;
}

void Router::set_modem(std::shared_ptr<ServerDriver> modem) {
    std::lock_guard<std::mutex> g(modem_lock_);
    modem_ = std::move(modem);
}

bool Router::in_disparte(std::function<void()> job) { return disparte_.add(std::move(job)); }

// The job copies both strings because the caller's references may be gone when the worker runs it.
// If the worker's queue is full the entry is dropped, without a log line here.
void Router::senti(const std::string& call, const std::string& kind, bool subito) {
    if (!subito)
        st_.heard(call, kind);
    else if (!st_.heard_now(call, kind))
        in_disparte([this, call, kind] { st_.heard(call, kind); });
}

void Router::vicino(const std::string& call, double now) {
    // Must be read before ricorda adds the callsign, or it would be false for a newcomer too.
    bool nuovo = !vicini_.count(call);
    ricorda(vicini_, call, now);
    senti(call, "BBS", true);
    auto detto = vicini_detto_.find(call);
    // Limits the log, not the tracking: with a beacon every 600 s, one logged at 0 is silent at
    // 1800, since the limit must be exceeded, and logged again at 2400.
    if (nuovo || detto == vicini_detto_.end() || now - detto->second > VICINO_LOG_S) {
        ricorda(vicini_detto_, call, now);
        log(fmt::sprintf("sento la stazione %s: e' un'altra BBS, non le rispondo", call));
    }
}

void Router::on_line(const std::string& call, const std::string& line) {
    double now = Clock::now();
    if (e_un_beacon(call, line)) {
        vicino(call, now);
        return;
    }
    // Each beacon renews the hour: after one at 1000 s, lines are dropped until just before 4600
    // s. This comes before the session table, so a live session of that station gets nothing
    // either.
    if (auto v = vicini_.find(call); v != vicini_.end() && now - v->second < VICINO_S) return;
    bool dietro;  // earlier lines of this station wait for the worker: this one queues behind them
    {
        std::lock_guard<std::mutex> g(lock_);
        dietro = in_attesa_.count(call) > 0;
        // With no place for an ended link, a login after a long silence is refused here and the
        // old session is left as it is; smista then does the restart.
        if (!dietro && consegna(call, line, now, nullptr)) return;
    }
    // Dealt with here while the archive answers at once, else by the worker.
    if (!dietro && smista(call, line, now, true)) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counted before the hand-over. If the worker finished first, it would erase the count and
        // this increment would then leave a 1 that nobody takes away, sending all later lines of
        // the station through the worker.
        ++in_attesa_[call];
    }
    // The arrival time travels with the line, so time spent in the queue is not taken for silence
    // of the station.
    if (in_disparte([this, call, line, now] { smista_in_disparte(call, line, now); })) return;
    log(fmt::sprintf("stazione %s: riga persa, troppe righe in attesa", call));
    std::lock_guard<std::mutex> g(lock_);
    if (--in_attesa_[call] <= 0) in_attesa_.erase(call);
}

// The count goes down only after smista has ended, even by an exception, so a line arriving
// meanwhile still queues behind this one.
void Router::smista_in_disparte(const std::string& call, const std::string& line, double now) {
    auto fatto = [&] {
        std::lock_guard<std::mutex> g(lock_);
        if (--in_attesa_[call] <= 0) in_attesa_.erase(call);
    };
    try {
        smista(call, line, now, false);
    } catch (const std::exception&) {
        fatto();
        throw;  // the worker logs it
    }
    fatto();
}

// False with `ended` filled means the session has left the table but its link is still open: the
// caller must close it after releasing lock_.
bool Router::consegna(const std::string& call, const std::string& line, double now, std::shared_ptr<Link>* ended) {
    auto it = sessions_.find(call);
    if (it == sessions_.end() || !it->second.alive->load()) return false;
    Entry& e = it->second;
    // Only delivered lines move `last`, so output to the station does not shorten the silence. A
    // login line after 121 s restarts the session, while at 120 s it is fed as ordinary input;
    // other lines are fed after any silence.
    double silenzio = now - e.info->get().last;
    if (e_un_login(line) && silenzio > RIENTRO_S) {
        if (!ended) return false;
        *ended = e.link;
        sessions_.erase(it);
        return false;
    }
    // The cast rests on the keys: entries under a callsign come from apri_radio and hold a
    // StationLink, while telnet entries sit under "telnet-" keys.
    static_cast<StationLink&>(*e.link).metti(line);
    e.info->touch(now);
    return true;
}

bool Router::smista(const std::string& call, const std::string& line, double now, bool subito) {
    const std::optional<bool> bloccata = subito ? st_.is_banned_now(call) : std::optional<bool>(st_.is_banned(call));
    // The only way to return false, and it comes before any change, so the worker can run the same
    // line again from the start.
    if (!bloccata) return false;
    // Decided under the lock; the archive, the log and the driver are used after it.
    std::shared_ptr<Link> ended;
    double silenzio = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Read before consegna, which may erase the entry and its record.
        if (auto it = sessions_.find(call); it != sessions_.end()) silenzio = now - it->second.info->get().last;
        // Needed although on_line has tried already: of two queued first lines, the first opens
        // the session and the second is fed to it here. A live session is fed before the ban is
        // looked at, so a ban stops only the opening of a new one.
        if (consegna(call, line, now, &ended)) return true;
    }
    if (ended) {
        log(fmt::sprintf("stazione %s: rientra dopo %d s di silenzio, riparto da capo", call,
                         static_cast<int>(silenzio)));
        ended->chiudi("rientro della stazione");
    }
    if (*bloccata) {
        log(fmt::sprintf("stazione %s: bloccata, sessione rifiutata", call));
        return true;
    }
    std::string key = upper(trim(line));
    // An exit key with no session must not open one, as any other line would.
    if (key == "*" || key == "Q" || key.empty()) {
        log(fmt::sprintf("stazione %s: tasto di uscita fuori sessione", call));
        auto drv = modem();
        bool rispondi;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto last = uscite_.find(call);
            // Only an answered key is remembered, so repeats do not prolong the pause: answered at
            // 100 s, silent at 103 and 105, answered again at 106.
            rispondi = drv && (last == uscite_.end() || now - last->second > RIPETI_LOGOUT_S);
            if (rispondi) ricorda(uscite_, call, now);
        }
        if (rispondi) drv->accoda(call, std::string("LOGOUT") + CRLF + "Press M to Login" + CRLF);
        return true;
    }
    apri_radio(call, line, now, subito);
    return true;
}

void Router::apri_radio(const std::string& call, const std::string& line, double now, bool subito) {
    auto drv = modem();
    if (!drv) return;  // no radio to answer through
    auto link = std::make_shared<StationLink>(drv, call);
    // The key count starts at 1 because the opening line goes straight to the session and does not
    // pass through touch.
    auto info = std::make_shared<SessionRecord>(SessionInfo{call, now, now, 1, "-", "radio"});
    auto alive = std::make_shared<std::atomic<bool>>(true);
    size_t aperte = 0;
    {
        // Only the reader and the worker open radio sessions, never both for one callsign.
        std::lock_guard<std::mutex> g(lock_);
        // Counting and inserting under one hold of lock_ keeps the limit exact: 31 live sessions
        // let one more in, 32 do not. A dead entry of the same callsign is simply overwritten.
        for (auto& [key, e] : sessions_) aperte += e.radio && e.alive->load();
        if (aperte < SESSIONI_RADIO_MAX) sessions_[call] = Entry{link, info, alive, true};
    }
    if (aperte >= SESSIONI_RADIO_MAX) {
        log(fmt::sprintf("stazione %s: %d sessioni radio aperte, sessione rifiutata", call, aperte));
        drv->accoda(call, std::string(STATION_FULL) + CRLF);
        return;
    }
    senti(call, "session", subito);
    log(fmt::sprintf("stazione %s: sessione aperta", call));
    std::string errore;
    // Without a thread the entry stays dead, and the station's next line opens a session again.
    if (!start_thread([this, link, info, call, line] { station_session(link, info, call, line); }, alive, errore))
        log(fmt::sprintf("stazione %s: sessione non aperta (%s)", call, errore));
}

bool Router::start_thread(std::function<void()> body, std::shared_ptr<std::atomic<bool>> alive,
                          std::string& errore) {
    // Ended threads are joined whenever a new one is asked for, so the list does not grow with
    // past sessions. It must run before threads_lock_ is taken, as reap takes the same mutex.
    reap();
    std::lock_guard<std::mutex> g(threads_lock_);
    try {
        // Room first: a thread made and then not stored would end the process when dropped.
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back(std::thread([body = std::move(body), alive] {
                                  try {
                                      body();
                                  } catch (...) {
                                      // A session never takes the station down with it.
                                  }
                                  // Comes last, after the body has done its own clean-up, so reap
                                  // can join a thread marked dead almost without waiting.
                                  alive->store(false);
                              }),
                              alive);
    } catch (const std::exception& e) {
        alive->store(false);
        errore = e.what();
        return false;
    }
    return true;
}

void Router::reap() {
    std::lock_guard<std::mutex> g(threads_lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (!it->second->load()) {
            if (it->first.joinable()) it->first.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void Router::station_session(std::shared_ptr<StationLink> link, std::shared_ptr<SessionRecord> info, std::string call,
                             std::string first_line) {
    auto bbs = make_session(*link);
    bbs->sessione = info;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (auto p = profili_.find(call); p != profili_.end()) {
            // The profile the station last used replaces the general one, also as the default.
            bbs->set_profile(p->second);
            bbs->profile_default = bbs->profile;
        }
    }
    // Blocks until the session ends. If it throws, the steps below are skipped and the entry stays
    // in the table, but counts as dead once alive turns false.
    bbs->run_one(first_line);
    std::lock_guard<std::mutex> g(lock_);
    // Profiles carry no time, so a full table drops its first callsign in sort order, not the
    // oldest.
    if (profili_.size() >= NOMINATIVI_MAX && !profili_.contains(call)) profili_.erase(profili_.begin());
    profili_[call] = bbs->profile;
    auto it = sessions_.find(call);
    // After a restart the table may already hold a newer session under this callsign; comparing
    // links keeps the old thread from removing it.
    if (it != sessions_.end() && it->second.link == link) sessions_.erase(it);
}

// The session keeps a reference to the link, so the caller must keep the link alive longer than
// the returned object.
std::unique_ptr<Bbs> Router::make_session(Link& link) {
    auto b = std::make_unique<Bbs>(link, st_, mycall_, bul_, grid_);
    b->admins = admins_;
    b->station = station_;
    if (settings_) {
        const SessionSettings s = settings_();
        b->session_timeout = s.session_timeout;
        b->resend_after = s.resend_after;
        b->welcome_line = s.welcome_line;
        if (!s.sysop_call.empty()) b->sysop_call = s.sysop_call;
        b->lang = s.lang;
        b->enroll_on = s.enroll_on;
    }
    // A letter that names no profile changes nothing, and the session's built-in profile then
    // becomes the default as well.
    b->set_profile(profile_);
    b->profile_default = b->profile;
    return b;
}

void Router::serve_tcp(TcpLink& tcp) {
    while (true) {
        std::shared_ptr<TcpConn> conn;
        try {
            conn = tcp.accept_conn();
        } catch (const std::exception& e) {
            // Any accept error ends the loop for good; it is logged only when the listener was not
            // closed on purpose.
            if (!tcp.chiuso()) log(fmt::sprintf("ATTENZIONE: telnet, non accetto piu' connessioni (%s)", e.what()));
            return;
        }
        apri_telnet(conn, tcp.capienza());
    }
}

void Router::apri_telnet(const std::shared_ptr<TcpConn>& conn, int capienza) {
    std::string errore;
    if (telnet_aperte_.load() < capienza) {
        std::string key = "telnet-" + std::to_string(++telnet_numero_);
        double now = Clock::now();
        auto info = std::make_shared<SessionRecord>(SessionInfo{key, now, now, 0, "-", "telnet"});
        auto alive = std::make_shared<std::atomic<bool>>(true);
        // Registered before its thread runs, so that a stop in between still closes it.
        {
            std::lock_guard<std::mutex> g(lock_);
            sessions_[key] = Entry{conn, info, alive, false};
        }
        // Raised before the thread starts, because the session lowers it when it ends; a very
        // short session could otherwise take it below zero.
        ++telnet_aperte_;
        if (start_thread([this, conn, key, info] { telnet_session(conn, key, info); }, alive, errore)) {
            // An admitted connection rearms the warning, so a run of refusals logs one line and
            // the next run logs another.
            telnet_pieno_ = false;
            return;
        }
        --telnet_aperte_;
        std::lock_guard<std::mutex> g(lock_);
        sessions_.erase(key);
    } else {
        errore = fmt::sprintf("%d connessioni aperte", capienza);
    }
    // Refused at once, so that the client is not left waiting for a banner that never comes.
    try {
        conn->send(std::string(STATION_FULL) + CRLF);
    } catch (const std::exception&) {
        // A client that cannot take the line is refused all the same, by the close below.
    }
    conn->end_session();
    if (!std::exchange(telnet_pieno_, true))
        log(fmt::sprintf("ATTENZIONE: telnet pieno (%s): rifiuto le nuove connessioni", errore));
}

void Router::telnet_session(std::shared_ptr<TcpConn> conn, std::string key, std::shared_ptr<SessionRecord> info) {
    try {
        auto bbs = make_session(*conn);
        bbs->sessione = info;
        bbs->guardia = guardia_;
        bbs->da_dove = conn->indirizzo();
        bbs->run_one();
    } catch (const std::exception& e) {
        log(fmt::sprintf("sessione %s: errore %s", key, e.what()));
    }
    // Reached after a std::exception too, so a failed session still gives back its place in the
    // telnet count. The session object, which refers to the link, is already destroyed here.
    conn->end_session();
    --telnet_aperte_;
    std::lock_guard<std::mutex> g(lock_);
    sessions_.erase(key);
}

// Asks the links to close and returns without waiting: each entry leaves the table when its own
// thread ends.
void Router::chiudi_sessioni_radio(const std::string& reason) {
    std::vector<std::pair<std::string, std::shared_ptr<Link>>> radio;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [key, e] : sessions_)
            if (e.radio && e.alive->load()) radio.emplace_back(key, e.link);
    }
    std::vector<std::string> calls;
    for (auto& [key, link] : radio) {
        link->chiudi(reason);
        calls.push_back(key);
    }
    if (!radio.empty()) log(fmt::sprintf("%s: chiudo le sessioni radio aperte (%s)", reason, join(calls, ", ")));
}

std::vector<SessionInfo> Router::sessions() {
    std::vector<SessionInfo> out;
    std::lock_guard<std::mutex> g(lock_);
    // Each record's mutex is taken inside lock_; the record's methods take no other lock, so the
    // two cannot block each other.
    for (auto& [key, e] : sessions_)
        if (e.alive->load()) out.push_back(e.info->get());
    return out;
}

std::vector<Router::Consegna> Router::manda_alle_sessioni(const std::optional<std::string>& call,
                                                          const std::string& text) {
    std::vector<std::pair<std::shared_ptr<Link>, std::string>> scelte;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [key, e] : sessions_) {
            if (!e.alive->load()) continue;
            // The callsign comes from the record, not from the key: a telnet entry stays under
            // "telnet-3" while its record takes the user's name through set_call.
            std::string c = e.info->get().call;
            if (!call || upper(c) == upper(*call)) scelte.emplace_back(e.link, c);
        }
    }
    std::vector<Consegna> out;
    for (auto& [link, c] : scelte) {
        Consegna esito{c, std::nullopt};
        try {
            link->send(text);
        } catch (const std::exception& e) {
            esito.errore = e.what();
        }
        out.push_back(std::move(esito));
    }
    return out;
}

bool Router::kick(const std::string& key) {
    Entry found;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) {
            // The exact key wins; only when it is absent are callsigns compared, ignoring case,
            // and the first match in key order is taken.
            it = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](auto& kv) { return upper(kv.second.info->get().call) == upper(key); });
            if (it == sessions_.end()) return false;
        }
        found = it->second;
    }
    if (found.radio) {
        // The radio ends its session on this line, as after a logout or a time-out.
        try {
            found.link->send(std::string("NO CARRIER") + CRLF);
        } catch (const ConnectionLost&) {
            // Gone already: closing it below is all that is left to do.
        }
    }
    // The session's next read fails with the reason, whatever it had received before.
    found.link->chiudi("chiusa dal sysop");
    // True means the link was told to close; the session's thread may still be finishing.
    return true;
}

}  // namespace azk
