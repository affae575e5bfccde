// The modem driver: opening and resetting the radio's port, its greeting, command mode and the
// configuration commands, and the single-session link. Used by one thread at a time: the
// supervisor while it sets the radio up, then the single-session loop and the session it runs;
// other threads leave work for the port, which that loop runs between two waits.
#include <fmt/printf.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <regex>
#include <thread>

#include "azkbbs/radio.hpp"

namespace azk {

namespace {

// Recognises the modem by the greeting it prints after a reset; otherwise +++ has to bring the
// MERAK> prompt, where settings go out as text lines. The greeting is kept in saluto_, and setup
// leaves the modem alone when it already matches. Session input goes from leggi through
// aggiungi_letto into buf_ and comes out as lines through taglia_riga. Other threads queue work
// with al_padrone, and wait_session runs it before it reads. A PortError during setup reaches the
// caller, while in the session calls it ends in radio_persa, which sets persa_ and closes the
// port.
const std::regex SALUTO(R"(\*\*\* AZK MERAK (\S+) MODE (\S+) TO (\S+) ACK (\S+) RETRY (\d+))");
// The decimal point is required: "FREQ 433.5" is taken, "FREQ 433" is not and leaves the known
// frequency as it was.
const std::regex SALUTO_FREQ(R"(FREQ (\d+\.\d+))");
const std::regex SALUTO_TXDELAY(R"(TXDELAY (\d+))");
constexpr size_t SALUTO_MAX = 256;  // a real greeting line is under a hundred bytes
// Seconds of silence kept before +++, which a modem takes as an escape only when no data runs into
// it.
constexpr double GUARDIA_S = 1.2;
// Time limit for one write call; send gives it to each block, not to the whole text.
constexpr double BLOCCO_SCRITTURA_S = 60;

using detail::BLOCCO;
using detail::dormi;
using detail::Orologio;
using detail::trascorsi;

}  // namespace

// Finds the first complete greeting in the text. The outputs are written only on a match, and freq
// only when the line carries a frequency; dove is the byte offset of the greeting in the text
// passed in.
std::optional<Saluto> trova_saluto(const std::string& text, std::string* freq, size_t* dove) {
    // The patterns see only the greeting's own line, and at most SALUTO_MAX bytes of it: on an
    // endless run of non-blanks or digits the regular expression engine recurses once per byte and
    // would overflow the stack.
    static const std::string inizio = "*** AZK MERAK";
    // A damaged greeting does not end the search: a good one further on is still found.
    for (size_t pos = text.find(inizio); pos != std::string::npos; pos = text.find(inizio, pos + 1)) {
        size_t fine = text.find_first_of("\r\n", pos);
        // With the greeting at 10 and the CR at 60 the line is 50 bytes; with no line end yet,
        // substr clips to what has arrived.
        std::string riga = text.substr(pos, std::min(SALUTO_MAX, fine == std::string::npos ? fine : fine - pos));
        std::smatch m;
        if (!std::regex_search(riga, m, SALUTO)) continue;
        Saluto s{m[1], m[2], m[3], m[4], m[5], std::nullopt};
        std::smatch t;
        // Stays empty when the greeting has no TXDELAY, and gia_a_posto then leaves that setting
        // out of its comparison.
        if (std::regex_search(riga, t, SALUTO_TXDELAY)) s.txdelay = t[1];
        if (freq && std::regex_search(riga, t, SALUTO_FREQ)) *freq = t[1];
        if (dove) *dove = pos;
        return s;
    }
    return std::nullopt;
}

// Opens the port, pulses its control lines and listens for the greeting. A port that does not open
// throws from here; a missing greeting does not, and only leaves saluto() empty.
Modem::Modem(const std::string& port, int baud, Logger log) : port_name_(port), baud_(baud) {
    logger = log ? std::move(log) : log_su_stdout();
    s_ = std::make_unique<SerialPort>(port, baud);
    _colpo_di_spugna();
    visto_.store(Clock::now());
    // Zero stands for no traffic yet. It has to be stored before the listening below, since a
    // greeting already counts as traffic.
    ultimo_traffico_.store(0);
    if (auto s = _ascolta_il_saluto()) set_saluto(*s);
}

Modem::~Modem() = default;

void Modem::set_log(Logger log) { logger = std::move(log); }

void Modem::mlog(const std::string& text) const { log(text); }

std::string Modem::freq() const {
    std::lock_guard<std::mutex> g(info_lock_);
    return freq_;
}

std::optional<Saluto> Modem::saluto() const {
    std::lock_guard<std::mutex> g(info_lock_);
    return saluto_;
}

void Modem::set_saluto(Saluto s) {
    std::lock_guard<std::mutex> g(info_lock_);
    saluto_ = std::move(s);
}

// The lock covers only the comparison and the store. It is released before logging, so a logger
// that asks for freq() does not deadlock.
void Modem::impara_freq(const std::string& f) {
    {
        std::lock_guard<std::mutex> g(info_lock_);
        if (f == freq_) return;
        freq_ = f;
    }
    mlog(fmt::sprintf("la radio lavora su %s MHz", f));
}

std::optional<double> Modem::ultimo_traffico() const {
    double t = ultimo_traffico_.load();
    if (t == 0) return std::nullopt;
    return t;
}

// DTR drops for 80 ms, then DTR and RTS are raised; a port without control lines returns at once.
void Modem::_colpo_di_spugna() { s_->dtr_pulse(); }

// Stamps the times even when traffic logging is off; the flag decides only whether the line is
// written to the log.
void Modem::_traf(const char* dir, const std::string& call, std::string_view data, const std::string& note) {
    double now = Clock::now();
    // Only received data proves the radio alive, so sending does not move visto_.
    if (std::string(dir) == "<") visto_.store(now);
    ultimo_traffico_.store(now);
    if (traffic && !data.empty())
        mlog(fmt::sprintf("USB %s %-6s %4d B |%s|%s", dir, call.substr(0, 6), data.size(), leggibile(data), note));
}

// Waits up to massimo for the first bytes, then goes on only while they keep coming.
std::optional<Saluto> Modem::_ascolta_il_saluto(double massimo) {
    std::string raccolto;
    auto inizio = Orologio::now();
    while (trascorsi(inizio) < massimo) {
        std::string chunk;
        try {
            chunk = s_->read(256, 0.05);
        } catch (const PortError&) {
            break;  // no greeting from a port that fails: the commands that follow report it
        }
        if (chunk.empty()) {
            // Silence after some input ends the wait early: what came so far was searched already
            // and holds no greeting.
            if (!raccolto.empty()) break;
            continue;
        }
        raccolto += chunk;
        std::string f;
        // The whole collected text is searched each time, because a greeting may be split between
        // reads.
        if (auto s = trova_saluto(da_latin1(raccolto), &f)) {
            _traf("<", "", raccolto, "  (presentazione)");
            if (!f.empty()) impara_freq(f);
            _butta_il_vecchio(0.3);
            return s;
        }
    }
    // Late output is cleared here, so that it is not read as the answer to the first command.
    _butta_il_vecchio(2.0);
    return std::nullopt;
}

// Empties the port's queues, unsent output included, then reads until 50 ms pass in silence or
// massimo is over. Port errors are swallowed, since the next write meets them again.
void Modem::_butta_il_vecchio(double massimo) {
    s_->discard();
    auto inizio = Orologio::now();
    while (trascorsi(inizio) < massimo) {
        try {
            if (s_->read(256, 0.05).empty()) return;
        } catch (const PortError&) {
            return;
        }
    }
}

// Listens for the whole time given, even after an answer has come, so callers that want to stop
// early call it in short slices. A PortError passes through to the caller.
std::string Modem::_drain(double seconds) {
    std::string got;
    auto inizio = Orologio::now();
    double resta;
    while ((resta = seconds - trascorsi(inizio)) > 0) got += s_->read(256, std::min(0.05, resta));
    if (!got.empty()) _traf("<", "", got);
    return da_latin1(got);
}

// Brings the modem to its prompt and returns true once MERAK> is seen. Each success has to be
// paired with an EXIT, or session text would be taken as commands.
bool Modem::command_mode() {
    _butta_il_vecchio();
    dormi(GUARDIA_S);
    try {
        // Bytes that came in during the pause broke the silence, so it is kept once more; there is
        // no third round.
        if (!s_->read(256, 0).empty()) {
            _butta_il_vecchio();
            dormi(GUARDIA_S);
        }
    } catch (const PortError&) {
        // The escape below writes to the same port and reports its failure.
    }
    _traf(">", "CMD", "+++");
    s_->write("+++", 3);
    // The prompt, or the answer of a radio outside the modem, ends the wait early.
    std::string ans;
    auto inizio = Orologio::now();
    // The answer is gathered over the slices, so a prompt cut between two of them is still found.
    while (trascorsi(inizio) < 3.0 && ans.find("MERAK>") == std::string::npos &&
           ans.find("\xC2\xAB\xC3\x8D") == std::string::npos && ans.find("KT9A") == std::string::npos)
        ans += _drain(0.1);
    if (ans.find("MERAK>") != std::string::npos) return true;
    if (ans.find("\xC2\xAB\xC3\x8D") != std::string::npos || ans.find("KT9A") != std::string::npos) {
        mlog("la radio e' collegata e accesa su questa porta, ma NON e' nel MERAK:");
        mlog("  aprile il modulo (menu MERAK, oppure BBS sul terminale) e riprova.");
        // Tells entra_in_comandi that more attempts are pointless.
        fuori_merak_ = true;
        return false;
    }
    mlog("+++ senza prompt: provo un CR (modem forse gia' in comandi)");
    // A modem already in command mode holds the +++ as the start of a line; the CR ends that line
    // and brings the prompt back.
    s_->write("\r", 3);
    return _drain(1.0).find("MERAK>") != std::string::npos;
}

// Sends one command line and returns whether atteso came back. ERROR ends the wait early, so a
// refusal does not cost the full timeout. The answer stays in risposta_ until the next cmd.
bool Modem::cmd(const std::string& line, const std::string& atteso, double timeout) {
    _traf(">", "CMD", line + "\r");
    s_->write(line + "\r", 3);
    std::string ans;
    auto inizio = Orologio::now();
    do ans += _drain(0.1);
    while (ans.find(atteso) == std::string::npos && ans.find("ERROR") == std::string::npos &&
           trascorsi(inizio) < timeout);
    std::string joined;
    size_t pos = 0;
    // Blank lines and CRs are dropped and the rest joined: "A\r\n\r\nB\r\n" becomes "A | B".
    while (pos <= ans.size()) {
        size_t nl = ans.find('\n', pos);
        if (nl == std::string::npos) nl = ans.size();
        std::string piece = ans.substr(pos, nl - pos);
        std::erase(piece, '\r');
        if (!trim(piece).empty()) joined += (joined.empty() ? "" : " | ") + piece;
        pos = nl + 1;
    }
    risposta_ = joined;
    for (size_t a = 0; a <= risposta_.size();) {
        size_t b = risposta_.find('|', a);
        if (b == std::string::npos) b = risposta_.size();
        std::string piece = trim(std::string_view(risposta_).substr(a, b - a));
        // The comparison comes first because it proves the piece has at least five bytes, without
        // which substr(5) could throw.
        if (upper(piece.substr(0, 5)) == "FREQ " && parse_number(piece.substr(5)))
            impara_freq(trim(piece.substr(5)));
        a = b + 1;
    }
    mlog(join_parts("modem>", line, "->", risposta_.substr(0, 100)));
    return ans.find(atteso) != std::string::npos;
}

// Makes up to three attempts, and throws at once when the radio answers from outside the MERAK.
void Modem::entra_in_comandi() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (command_mode()) return;
        if (fuori_merak_) throw std::runtime_error("la radio c'e' ma il MERAK non e' aperto");
        mlog(fmt::sprintf("nessun prompt dopo +++ (tentativo %d)", attempt));
    }
    throw std::runtime_error("il modem non risponde a +++: radio in MERAK sulla porta giusta?");
}

// Fields that are not known show as "?", so without a greeting the text is "? MODE ? TO ? ACK ?
// RETRY ?".
std::string Modem::riassunto() const {
    auto s = saluto();
    auto v = [](const std::string* x) { return x && !x->empty() ? *x : std::string("?"); };
    std::string out = fmt::sprintf("%s MODE %s TO %s ACK %s RETRY %s", v(s ? &s->call : nullptr),
                                   v(s ? &s->mode : nullptr), v(s ? &s->to : nullptr), v(s ? &s->ack : nullptr),
                                   v(s ? &s->retry : nullptr));
    if (s && s->txdelay) out += " TXDELAY " + *s->txdelay;
    return out;
}

// Compares the wanted settings with the greeting and logs the names of those that differ. Mode,
// retry and txdelay are compared as given against upper-case text, so callers pass the mode in
// capitals. Without a greeting the answer is false and the modem gets configured.
bool Modem::gia_a_posto(const std::string& call, const std::string& mode, const std::string& to,
                        const std::string& ack, const std::string& retry, const std::string& txdelay) {
    auto s = saluto();
    if (!s) return false;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> confronti = {
        {"call", {upper(call), upper(s->call)}},
        {"mode", {mode, upper(s->mode)}},
        {"ack", {upper(ack), upper(s->ack)}},
        {"retry", {retry, upper(s->retry)}},
    };
    // Placed third so that the log names the differences in the greeting's order; in SERVER mode
    // the destination is not compared.
    if (mode != "SERVER") confronti.insert(confronti.begin() + 2, {"to", {upper(to), upper(s->to)}});
    if (s->txdelay) confronti.push_back({"txdelay", {txdelay, upper(*s->txdelay)}});
    std::string diversi;
    for (auto& [key, v] : confronti)
        if (v.first != v.second) diversi += (diversi.empty() ? "" : ", ") + key;
    if (!diversi.empty()) {
        mlog(fmt::sprintf("il modem e' %s: da correggere %s", riassunto(), diversi));
        return false;
    }
    mlog(fmt::sprintf("il modem si e' presentato gia' a posto (%s): niente da configurare", riassunto()));
    return true;
}

// Configures the modem for a single session and throws when a required command is refused.
void Modem::setup(const std::string& call, const std::string& to, const std::string& ack, const std::string& retry,
                  const std::string& txdelay) {
    // Stored before the early return, because send and alert need the destination even when
    // nothing has to be configured.
    to_ = upper(to);
    if (gia_a_posto(call, to_ == "ALL" ? "BCAST" : "P2P", to_, ack, retry, txdelay)) return;
    entra_in_comandi();
    // The chain stops at the first refusal, and the later settings are then not sent.
    bool ok = cmd("MYCALL " + call) && cmd("TO " + to) && cmd("ACK " + ack) && cmd("RETRY " + retry);
    // A refused TXDELAY is only logged and does not fail the setup.
    if (ok && !cmd("TXDELAY " + txdelay))
        mlog("il modem non conosce TXDELAY (firmware da aggiornare): si trasmette senza attesa");
    ok = ok && cmd("ECHO OFF");
    // Asked for its side effect: cmd picks the frequency out of the answer. The result is not
    // checked.
    if (ok) cmd("STATUS", "PORT");
    // EXIT stands before the && so that it is sent after a failure too, and the modem is not left
    // at its prompt.
    ok = cmd("EXIT") && ok;
    if (!ok) throw std::runtime_error("configurazione del modem fallita (vedi log)");
    _drain(0.3);
}

// Failure leaves setup as an exception, so returning at all means success.
bool Modem::prepara(const RadioSetup& s) {
    setup(s.call, s.to, s.ack, s.retry, s.txdelay);
    return true;
}

// ---- work for the port, from other threads

bool Modem::al_padrone(std::function<void(RadioDriver&)> lavoro) {
    // Queues the work and returns at once; false means the queue is full and the work was not
    // taken.
    std::lock_guard<std::mutex> g(lavori_lock_);
    if (lavori_.size() >= LAVORI_MAX) return false;
    lavori_.push_back(std::move(lavoro));
    return true;
}

// Runs the queued work on the calling thread, which must be the one using the port.
void Modem::lavori_in_sospeso() {
    std::deque<std::function<void(RadioDriver&)>> lavori;
    {
        std::lock_guard<std::mutex> g(lavori_lock_);
        // The queue is emptied under the lock and run outside it, so a job may queue another
        // without deadlock; that one waits for the next call.
        lavori.swap(lavori_);
    }
    for (auto& lavoro : lavori) {
        if (persa_.load() || chiuso_.load()) return;  // nobody runs them any more: they are dropped
        try {
            // A PortError loses the radio, and the check above then drops the remaining jobs.
            // Other exceptions cost only the job that threw.
            lavoro(*this);
        } catch (const PortError& e) {
            radio_persa(e.what());
        } catch (const std::exception& e) {
            mlog(fmt::sprintf("modem: lavoro fallito (%s)", utf8_prefix(e.what(), 80)));
        }
    }
}

// Runs one command from within a session link and returns to data mode; only the thread that uses
// the port may call it.
std::string Modem::comando(const std::string& line) {
    if (!command_mode()) {
        mlog(fmt::sprintf("modem> %s: niente prompt dopo +++", line));
        return "niente prompt dopo +++, comando non dato";
    }
    // The answer is complete when the prompt comes back.
    cmd(line, "MERAK>");
    // Copied before EXIT, whose own answer overwrites risposta_.
    std::string answer = risposta();
    cmd("EXIT");
    return answer;
}

// For threads other than the port's: the port's own thread would wait for a job that only it can
// run. A full queue, a dropped job and a timeout all give NESSUNA_RISPOSTA.
std::string Modem::admin_cmd(const std::string& line, double timeout) {
    struct Attesa {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::string> risposta;
    };
    // Shared with the job, so that one running after the caller has given up still writes to live
    // memory.
    auto a = std::make_shared<Attesa>();
    bool preso = al_padrone([this, a, line](RadioDriver&) {
        std::string ans;
        std::exception_ptr errore;
        try {
            ans = comando(line);
        } catch (const std::exception& e) {
            ans = fmt::sprintf("comando fallito: %s", e.what());
            errore = std::current_exception();
        }
        {
            // The answer is stored before the exception goes on, so the waiting thread wakes also
            // when the port failed.
            std::lock_guard<std::mutex> g(a->m);
            a->risposta = ans;
        }
        a->cv.notify_all();
        if (errore) std::rethrow_exception(errore);  // a port error is the radio lost
    });
    if (!preso) return NESSUNA_RISPOSTA;
    std::unique_lock<std::mutex> g(a->m);
    // The predicate covers an answer that arrives before the wait begins, as well as spurious
    // wake-ups.
    if (!a->cv.wait_for(g, std::chrono::duration<double>(timeout), [&] { return a->risposta.has_value(); }))
        return NESSUNA_RISPOSTA;  // a late answer goes nowhere
    return *a->risposta;
}

// ---- the single-session link

std::optional<std::string> Modem::leggi(size_t n, double timeout) {
    // An empty optional means the radio is gone or closed, while an empty string means only that
    // nothing came in time.
    if (persa_.load() || chiuso_.load()) return std::nullopt;
    try {
        return s_->read(n, timeout);
    } catch (const PortError& e) {
        radio_persa(e.what());
        return std::nullopt;
    }
}

void Modem::send(const std::string& text) {
    if (persa_.load()) return;
    std::string data = a_latin1(per_la_radio(text));
    _traf(">", to_, data);
    try {
        for (size_t off = 0; off < data.size(); off += BLOCCO) {
            s_->write(std::string_view(data).substr(off, BLOCCO), BLOCCO_SCRITTURA_S);
            // The pause after each block gives the modem time to pass the data on.
            dormi(0.05);
        }
    } catch (const PortError& e) {
        radio_persa(e.what());
    }
}

// Lines already buffered are served before the port is read, so they come back even with a zero
// timeout. An unfinished line stays in buf_ for the next call. An empty result means timeout or
// lost port alike.
std::optional<std::string> Modem::readline(double timeout) {
    auto inizio = Orologio::now();
    while (true) {
        while (auto line = taglia_riga(buf_, dopo_cr_)) {
            // Lines starting with *** are the modem's own messages: they are logged and do not
            // reach the session.
            if (line->rfind("***", 0) == 0) {
                mlog("modem: " + *line);
                continue;
            }
            return line;
        }
        // The time left is counted from the start of the call, so a trickle of bytes cannot
        // prolong the wait.
        double resta = timeout - trascorsi(inizio);
        if (resta <= 0) return std::nullopt;
        auto chunk = leggi(256, std::min(0.05, resta));
        if (!chunk) return std::nullopt;
        if (chunk->empty()) continue;
        _traf("<", "", *chunk);
        aggiungi_letto(buf_, dopo_cr_, *chunk);
    }
}

// Takes one line off the buffer: "CIAO\r\nOK" gives "CIAO" and leaves "OK". A blank line gives an
// empty string, which is different from no line.
std::optional<std::string> taglia_riga(std::string& buf, bool& dopo_cr) {
    // A line ends at the first CR or LF; the LF of a CR LF pair belongs to the line before it,
    // also when the pair is split between two reads.
    size_t fine = buf.find_first_of("\r\n");
    if (fine == std::string::npos) return std::nullopt;
    // Text beyond RIGA_MAX is dropped, since the erase below removes everything up to the line
    // end.
    std::string line = trim(da_latin1(buf.substr(0, std::min(fine, Modem::RIGA_MAX))));
    bool cr = buf[fine] == '\r';
    buf.erase(0, fine + 1);
    if (cr && !buf.empty() && buf[0] == '\n') buf.erase(0, 1);
    // Set only when the CR was the last byte held, as its LF may still come with the next read.
    dopo_cr = cr && buf.empty();
    return line;
}

void aggiungi_letto(std::string& buf, bool& dopo_cr, std::string_view chunk) {
    // An empty chunk must not clear dopo_cr, for the LF it waits for may still come.
    if (chunk.empty()) return;
    if (dopo_cr && chunk[0] == '\n') chunk.remove_prefix(1);
    dopo_cr = false;
    buf += chunk;
    // A sender that never ends its line cannot grow the buffer: the first RIGA_MAX bytes are kept
    // and the rest dropped until a line end arrives.
    if (buf.size() > Modem::RIGA_MAX && buf.find_first_of("\r\n") == std::string::npos) buf.resize(Modem::RIGA_MAX);
}

// Queued work runs before the wait, so it may be delayed by as much as one timeout. Any line opens
// the session, even a blank one.
std::optional<std::string> Modem::wait_session(double timeout) {
    lavori_in_sospeso();
    auto line = readline(timeout);
    if (!line) return std::nullopt;
    mlog("sessione aperta da una riga: " + utf8_prefix(*line, 40));
    return line;
}

// Points the modem at another station, sends the text and points it back. Only a delivery to a
// single station can return true; a broadcast to ALL returns false even when it was sent.
bool Modem::alert(const std::string& call, const std::string& text) {
    if (persa_.load()) return false;
    bool consegnato = false;
    try {
        if (!command_mode()) {
            mlog("avviso: niente prompt MERAK>");
            return false;
        }
        if (!cmd("TO " + call) || !cmd("EXIT")) return false;
        _drain(0.3);
        std::string data = a_latin1(per_la_radio(text + CRLF));
        _traf(">", call, data);
        s_->write(data, BLOCCO_SCRITTURA_S);
        // Listens 15 seconds for a NO ACK, whose absence counts as delivery, or 3 after a
        // broadcast. What is heard meanwhile does not enter buf_.
        std::string dopo = _drain(call == "ALL" ? 3 : 15);
        consegnato = call != "ALL" && dopo.find("NO ACK") == std::string::npos;
        // The destination is restored, because send relies on the one set in the modem.
        if (command_mode()) {
            cmd("TO " + to_);
            cmd("EXIT");
        }
    } catch (const PortError& e) {
        radio_persa(e.what());
        return false;
    }
    mlog(fmt::sprintf("avviso a %s: %s", call,
                      call == "ALL" ? "beacon" : (consegnato ? "consegnato" : "nessuna risposta")));
    return consegnato;
}

// The exchange lets only the first caller through, so on_lost runs once, on the thread that met
// the error and after the port is closed.
void Modem::radio_persa(const std::string& reason) {
    if (chiuso_.load() || persa_.exchange(true)) return;
    mlog(fmt::sprintf("radio persa (%s): la stazione resta accesa e la ricerca", utf8_prefix(reason, 70)));
    s_->close();
    if (on_lost) {
        try {
            on_lost();
        } catch (...) {
            // The listener's faults are its own.
        }
    }
}

void Modem::chiudi() {
    // Set before the close, so that a read ended by it is not reported by radio_persa as a lost
    // radio.
    chiuso_.store(true);
    s_->close();
}

}  // namespace azk
